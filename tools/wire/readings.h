// What each of the snapshot's 84 readings is, for the outputs that describe
// their data: a stable ASCII id, the unit, the kind of value and the quantity
// it measures where it measures one. The rows follow the driver's own key
// table (presentation/snapshot.h) in its order; the build refuses a table
// whose keys are not exactly the driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "presentation/snapshot.h"

namespace velko_wire {

enum class ReadingKind : std::uint8_t {
    Measurement,  // a value of the moment (a voltage, a power)
    Counter,      // only grows while the meter counts (the energies)
    StateText,    // a coded state shown as its text (an alarm flag, a breaker)
    Setting,      // how the meter is set up (ranges, thresholds, coefficients, its line)
    Identity,     // what the meter is (its model codes)
    Time,         // the meter's time stamp of the round
};

// The quantity a reading measures; None for texts, settings without a
// physical unit, and numbers of unknown meaning.
enum class Quantity : std::uint8_t {
    None,
    Voltage,      // V
    Current,      // A
    ActivePower,  // W
    PowerFactor,  // no unit, 0 to 1
    Frequency,    // Hz
    Energy,       // kWh
    Temperature,  // °C
    Humidity,     // % relative humidity
};

// Where on the meter a reading is taken: a phase, the three phases
// together, between two lines, or one of the two sensor channels.
enum class Place : std::uint8_t { None, A, B, C, Total, L12, L23, L31, Channel1, Channel2 };

struct Reading {
    const char* key;   // the snapshot's display name, byte for byte
    const char* id;    // ASCII, lower snake_case, stable across releases
    const char* unit;  // "" where the reading has none or its unit is not known
    ReadingKind kind;
    Quantity quantity;
    Place place;
};

// The table's rows by kind.
namespace rows {
using Q = Quantity;
using P = Place;
constexpr Reading measurement(const char* key, const char* id, const char* unit, Q q, P p)
{
    return {key, id, unit, ReadingKind::Measurement, q, p};
}
constexpr Reading counter(const char* key, const char* id, const char* unit, Q q, P p)
{
    return {key, id, unit, ReadingKind::Counter, q, p};
}
constexpr Reading stateText(const char* key, const char* id, P p)
{
    return {key, id, "", ReadingKind::StateText, Q::None, p};
}
constexpr Reading setting(const char* key, const char* id, const char* unit, Q q, P p)
{
    return {key, id, unit, ReadingKind::Setting, q, p};
}
constexpr Reading identity(const char* key, const char* id)
{
    return {key, id, "", ReadingKind::Identity, Q::None, P::None};
}
constexpr Reading timeStamp(const char* key, const char* id)
{
    return {key, id, "", ReadingKind::Time, Q::None, P::None};
}

// Keys 52 to 55 are named as reserved temperature and humidity channels but
// carry the line-voltage registers 0x011F to 0x0121 unscaled (55: none): they
// measure no quantity of their own. Keys 69 to 83 are a second copy of the
// phase readings from registers 0x0134 to 0x013F; their ids end in the
// register. The current-loss threshold is an unscaled register whose unit
// the meter does not document.
// clang-format off
inline constexpr Reading kTable[] = {
    identity("型号1", "model_1"),
    identity("型号2", "model_2"),
    setting("电压量程", "voltage_range", "V", Q::Voltage, P::None),
    setting("电流量程", "current_range", "A", Q::Current, P::None),
    setting("地址", "modbus_address", "", Q::None, P::None),
    setting("通讯格式", "serial_format", "", Q::None, P::None),
    setting("波特率", "baud_rate", "", Q::None, P::None),
    setting("过压阀值", "over_voltage_threshold", "V", Q::Voltage, P::None),
    setting("过流阀值", "over_current_threshold", "A", Q::Current, P::None),
    setting("欠压阀值", "under_voltage_threshold", "V", Q::Voltage, P::None),
    setting("失流阀值", "current_loss_threshold", "", Q::None, P::None),
    setting("声控报警开关", "sound_alarm", "", Q::None, P::None),
    setting("液晶显示开关", "lcd_display", "", Q::None, P::None),
    setting("A相电压调整系数", "voltage_coefficient_a", "", Q::None, P::A),
    setting("A相电流调整系数", "current_coefficient_a", "", Q::None, P::A),
    setting("B相电压调整系数", "voltage_coefficient_b", "", Q::None, P::B),
    setting("B相电流调整系数", "current_coefficient_b", "", Q::None, P::B),
    setting("C相电压调整系数", "voltage_coefficient_c", "", Q::None, P::C),
    setting("C相电流调整系数", "current_coefficient_c", "", Q::None, P::C),
    setting("空开检测判断电压", "breaker_detect_voltage", "V", Q::Voltage, P::None),
    measurement("A相电压", "voltage_a", "V", Q::Voltage, P::A),
    measurement("B相电压", "voltage_b", "V", Q::Voltage, P::B),
    measurement("C相电压", "voltage_c", "V", Q::Voltage, P::C),
    measurement("A相电流", "current_a", "A", Q::Current, P::A),
    measurement("B相电流", "current_b", "A", Q::Current, P::B),
    measurement("C相电流", "current_c", "A", Q::Current, P::C),
    measurement("A相有功功率", "power_a", "W", Q::ActivePower, P::A),
    measurement("B相有功功率", "power_b", "W", Q::ActivePower, P::B),
    measurement("C相有功功率", "power_c", "W", Q::ActivePower, P::C),
    measurement("总有功功率", "power_total", "W", Q::ActivePower, P::Total),
    measurement("A相功率因数", "power_factor_a", "", Q::PowerFactor, P::A),
    measurement("B相功率因数", "power_factor_b", "", Q::PowerFactor, P::B),
    measurement("C相功率因数", "power_factor_c", "", Q::PowerFactor, P::C),
    measurement("总功率因数", "power_factor_total", "", Q::PowerFactor, P::Total),
    measurement("频率", "frequency", "Hz", Q::Frequency, P::None),
    counter("A相有功总电能", "energy_a", "kWh", Q::Energy, P::A),
    counter("B相有功总电能", "energy_b", "kWh", Q::Energy, P::B),
    counter("C相有功总电能", "energy_c", "kWh", Q::Energy, P::C),
    counter("三相有功总电能", "energy_total", "kWh", Q::Energy, P::Total),
    stateText("A相过压报警", "over_voltage_alarm_a", P::A),
    stateText("A相欠压报警", "under_voltage_alarm_a", P::A),
    stateText("A相过流报警", "over_current_alarm_a", P::A),
    stateText("A相失流报警", "current_loss_alarm_a", P::A),
    stateText("B相过压报警", "over_voltage_alarm_b", P::B),
    stateText("B相欠压报警", "under_voltage_alarm_b", P::B),
    stateText("B相过流报警", "over_current_alarm_b", P::B),
    stateText("B相失流报警", "current_loss_alarm_b", P::B),
    stateText("C相过压报警", "over_voltage_alarm_c", P::C),
    stateText("C相欠压报警", "under_voltage_alarm_c", P::C),
    stateText("C相过流报警", "over_current_alarm_c", P::C),
    stateText("C相失流报警", "current_loss_alarm_c", P::C),
    measurement("第一路温度（保留）", "reserved_temperature_1", "", Q::None, P::Channel1),
    measurement("第一路湿度（保留）", "reserved_humidity_1", "", Q::None, P::Channel1),
    measurement("第二路温度（保留）", "reserved_temperature_2", "", Q::None, P::Channel2),
    measurement("第二路湿度（保留）", "reserved_humidity_2", "", Q::None, P::Channel2),
    stateText("A相开关状态", "switch_a", P::A),
    stateText("A相跳闸状态", "trip_a", P::A),
    stateText("B相开关状态", "switch_b", P::B),
    stateText("B相跳闸状态", "trip_b", P::B),
    stateText("C相开关状态", "switch_c", P::C),
    stateText("C相跳闸状态", "trip_c", P::C),
    measurement("L12线电压", "line_voltage_12", "V", Q::Voltage, P::L12),
    measurement("L23线电压", "line_voltage_23", "V", Q::Voltage, P::L23),
    measurement("L31线电压", "line_voltage_31", "V", Q::Voltage, P::L31),
    measurement("第一路温度值", "temperature_1", "°C", Q::Temperature, P::Channel1),
    measurement("第一路湿度值", "humidity_1", "%", Q::Humidity, P::Channel1),
    measurement("第二路温度值", "temperature_2", "°C", Q::Temperature, P::Channel2),
    measurement("第二路湿度值", "humidity_2", "%", Q::Humidity, P::Channel2),
    measurement("A相电压（0x0134）", "voltage_a_0134", "V", Q::Voltage, P::A),
    measurement("B相电压（0x0135）", "voltage_b_0135", "V", Q::Voltage, P::B),
    measurement("C相电压（0x0136）", "voltage_c_0136", "V", Q::Voltage, P::C),
    measurement("A相电流（0x0137）", "current_a_0137", "A", Q::Current, P::A),
    measurement("B相电流（0x0138）", "current_b_0138", "A", Q::Current, P::B),
    measurement("C相电流（0x0139）", "current_c_0139", "A", Q::Current, P::C),
    measurement("A相有功功率（0x013A）", "power_a_013a", "W", Q::ActivePower, P::A),
    measurement("B相有功功率（0x013B）", "power_b_013b", "W", Q::ActivePower, P::B),
    measurement("C相有功功率（0x013C）", "power_c_013c", "W", Q::ActivePower, P::C),
    stateText("A相开关状态（0x013D）", "switch_a_013d", P::A),
    stateText("A相跳闸状态（0x013D）", "trip_a_013d", P::A),
    stateText("B相开关状态（0x013E）", "switch_b_013e", P::B),
    stateText("B相跳闸状态（0x013E）", "trip_b_013e", P::B),
    stateText("C相开关状态（0x013F）", "switch_c_013f", P::C),
    stateText("C相跳闸状态（0x013F）", "trip_c_013f", P::C),
    timeStamp("更新时间", "update_time"),
};
// clang-format on
}  // namespace rows

// One row per key of the snapshot, in its order.
inline constexpr const auto& kReadings = rows::kTable;
inline constexpr std::size_t kReadingCount = std::size(kReadings);

namespace detail {
constexpr bool sameText(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
// Row i describes the driver's key i.
constexpr bool followsSnapshotKeys()
{
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        if (!sameText(kReadings[i].key, presentation::kSnapshotKeys[i].key)) {
            return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(kReadingCount == presentation::kSnapshotKeyCount,
              "one reading per key of the snapshot");
static_assert(detail::followsSnapshotKeys(),
              "the readings follow the snapshot's key table, key for key");

// The reading of a display name or of an id; null when there is none.
const Reading* readingByKey(std::string_view key);
const Reading* readingById(std::string_view id);
// The row's place in the table, which is the key's in the snapshot's key table.
inline std::size_t readingIndex(const Reading& r)
{
    return static_cast<std::size_t>(&r - kReadings);
}

// Whether a numeric reading is a float the driver widened to a double (a
// scaled reading), to be written at the float's precision ("230.42", not
// "230.4199981689453"); the whole numbers of the raw registers, and any
// number that is no float, are written as the double they are.
bool atFloatPrecision(const Reading& r, double value);

// "measurement", "counter", "state_text", "setting", "identity", "time".
const char* kindText(ReadingKind kind);
// "voltage", "current", "active_power", "power_factor", "frequency",
// "energy", "temperature", "humidity"; "" for None.
const char* quantityText(Quantity quantity);
// "a", "b", "c", "total", "l12", "l23", "l31", "1", "2"; "" for None.
const char* placeText(Place place);

}  // namespace velko_wire
