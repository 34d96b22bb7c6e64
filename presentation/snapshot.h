// The JSON snapshot of the latest readings: 84 display-name keys, assigned in
// this table's order from one completed round's record. The keys are the
// vocabulary that rule files and threshold settings must use byte for byte.
#pragma once

#include "acquisition/velko_record.h"

#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace presentation {

// The text every code outside a key's set shows, and every set-valued key
// whose register the record does not hold.
inline constexpr const char* kInvalidText = "无效值";

// Coded states: consecutive codes from firstCode on, each with its text.
struct TextSet {
    std::uint16_t firstCode;
    std::size_t count;
    const char* texts[4];
};

inline constexpr TextSet kCommunicationFormat{0, 4, {"8，N，1", "8，E，1", "8，O，1", "8，N，2"}};
inline constexpr TextSet kBaudRate{3, 4, {"1200bps", "2400bps", "4800bps", "9600bps"}};
inline constexpr TextSet kSoundAlarmSwitch{0, 2, {"关闭开关", "打开开关"}};
inline constexpr TextSet kLcdDisplaySwitch{
    0, 4, {"竖屏显示1", "横屏显示1", "竖屏显示2", "横屏显示2"}};
inline constexpr TextSet kOverVoltageAlarm{0, 2, {"未过压", "过压报警"}};
inline constexpr TextSet kUnderVoltageAlarm{0, 2, {"未欠压", "欠压报警"}};
inline constexpr TextSet kOverCurrentAlarm{0, 2, {"未过流", "过流报警"}};
inline constexpr TextSet kCurrentLossAlarm{0, 2, {"未失流", "失流报警"}};
inline constexpr TextSet kSwitchState{0, 2, {"分闸", "合闸"}};
inline constexpr TextSet kTripState{0, 2, {"正常", "跳闸"}};

// The text of a code in its set, or kInvalidText.
constexpr const char* textOf(const TextSet& set, std::uint16_t code)
{
    if (code < set.firstCode || code - set.firstCode >= static_cast<int>(set.count)) {
        return kInvalidText;
    }
    return set.texts[code - set.firstCode];
}

enum class KeyKind : std::uint8_t {
    Raw,         // the 16-bit register as a real
    Scaled,      // register / divisor in single precision, widened to a real
    Coded,       // the register's text in its set
    UpdateTime,  // the record's time stamp as "Y-M-D h:m:s"
};

// The key's place in the key order points to a register that the poll cycle
// does not read: numbers show 0, set-valued keys kInvalidText.
constexpr int kNoSource = -1;

struct SnapshotKey {
    const char* key;
    int offset;  // record byte of the source register, or kNoSource
    KeyKind kind;
    std::uint16_t divisor;
    const TextSet* set;  // coded keys only; coded() takes it by reference
};

constexpr SnapshotKey raw(const char* key, int offset)
{
    return {key, offset, KeyKind::Raw, 1, nullptr};
}
constexpr SnapshotKey scaled(const char* key, int offset, std::uint16_t divisor)
{
    return {key, offset, KeyKind::Scaled, divisor, nullptr};
}
constexpr SnapshotKey coded(const char* key, int offset, const TextSet& set)
{
    return {key, offset, KeyKind::Coded, 1, &set};
}
constexpr SnapshotKey updateTime(const char* key)
{
    return {key, static_cast<int>(acquisition::kStampByte), KeyKind::UpdateTime, 1, nullptr};
}

// Registers 0x011F..0x0121 appear twice: unscaled under the three reserved
// channel names, and as line voltages. The breaker registers 0x013D..0x013F
// each carry one phase's switch and trip state, decoded with both sets.
inline constexpr SnapshotKey kSnapshotKeys[] = {
    raw("型号1", 4),
    raw("型号2", 6),
    raw("电压量程", 8),
    scaled("电流量程", 10, 10),
    raw("地址", 12),
    coded("通讯格式", kNoSource, kCommunicationFormat),
    coded("波特率", kNoSource, kBaudRate),
    raw("过压阀值", 14),
    scaled("过流阀值", 16, 10),
    raw("欠压阀值", 18),
    raw("失流阀值", 20),
    coded("声控报警开关", 22, kSoundAlarmSwitch),
    coded("液晶显示开关", 24, kLcdDisplaySwitch),
    scaled("A相电压调整系数", 26, 10),
    scaled("A相电流调整系数", 28, 10),
    scaled("B相电压调整系数", 30, 10),
    scaled("B相电流调整系数", kNoSource, 10),
    scaled("C相电压调整系数", kNoSource, 10),
    scaled("C相电流调整系数", kNoSource, 10),
    raw("空开检测判断电压", 32),
    scaled("A相电压", 34, 100),
    scaled("B相电压", 36, 100),
    scaled("C相电压", 38, 100),
    scaled("A相电流", 40, 100),
    scaled("B相电流", 42, 100),
    scaled("C相电流", 44, 100),
    raw("A相有功功率", 46),
    raw("B相有功功率", 48),
    raw("C相有功功率", 50),
    raw("总有功功率", 52),
    scaled("A相功率因数", 54, 1000),
    scaled("B相功率因数", 56, 1000),
    scaled("C相功率因数", 58, 1000),
    scaled("总功率因数", 60, 1000),
    scaled("频率", 62, 100),
    scaled("A相有功总电能", 64, 800),
    scaled("B相有功总电能", 66, 800),
    scaled("C相有功总电能", 68, 800),
    scaled("三相有功总电能", 70, 800),
    coded("A相过压报警", 72, kOverVoltageAlarm),
    coded("A相欠压报警", 74, kUnderVoltageAlarm),
    coded("A相过流报警", 76, kOverCurrentAlarm),
    coded("A相失流报警", 78, kCurrentLossAlarm),
    coded("B相过压报警", 80, kOverVoltageAlarm),
    coded("B相欠压报警", 82, kUnderVoltageAlarm),
    coded("B相过流报警", 84, kOverCurrentAlarm),
    coded("B相失流报警", 86, kCurrentLossAlarm),
    coded("C相过压报警", 88, kOverVoltageAlarm),
    coded("C相欠压报警", 90, kUnderVoltageAlarm),
    coded("C相过流报警", 92, kOverCurrentAlarm),
    coded("C相失流报警", 94, kCurrentLossAlarm),
    raw("第一路温度（保留）", 96),
    raw("第一路湿度（保留）", 98),
    raw("第二路温度（保留）", 100),
    raw("第二路湿度（保留）", kNoSource),
    coded("A相开关状态", kNoSource, kSwitchState),
    coded("A相跳闸状态", kNoSource, kTripState),
    coded("B相开关状态", kNoSource, kSwitchState),
    coded("B相跳闸状态", kNoSource, kTripState),
    coded("C相开关状态", kNoSource, kSwitchState),
    coded("C相跳闸状态", kNoSource, kTripState),
    scaled("L12线电压", 96, 100),
    scaled("L23线电压", 98, 100),
    scaled("L31线电压", 100, 100),
    scaled("第一路温度值", 102, 10),
    scaled("第一路湿度值", 104, 10),
    scaled("第二路温度值", 106, 10),
    scaled("第二路湿度值", 108, 10),
    scaled("A相电压（0x0134）", 110, 100),
    scaled("B相电压（0x0135）", 112, 100),
    scaled("C相电压（0x0136）", 114, 100),
    scaled("A相电流（0x0137）", 116, 100),
    scaled("B相电流（0x0138）", 118, 100),
    scaled("C相电流（0x0139）", 120, 100),
    raw("A相有功功率（0x013A）", 122),
    raw("B相有功功率（0x013B）", 124),
    raw("C相有功功率（0x013C）", 126),
    coded("A相开关状态（0x013D）", 128, kSwitchState),
    coded("A相跳闸状态（0x013D）", 128, kTripState),
    coded("B相开关状态（0x013E）", 130, kSwitchState),
    coded("B相跳闸状态（0x013E）", 130, kTripState),
    coded("C相开关状态（0x013F）", 132, kSwitchState),
    coded("C相跳闸状态（0x013F）", 132, kTripState),
    updateTime("更新时间"),
};
constexpr std::size_t kSnapshotKeyCount = std::size(kSnapshotKeys);
static_assert(kSnapshotKeyCount == 84, "the snapshot has 84 keys");

namespace detail {
constexpr bool keysAreWellFormed()
{
    for (const SnapshotKey& k : kSnapshotKeys) {
        if (k.kind == KeyKind::UpdateTime) {
            continue;
        }
        if (k.offset != kNoSource &&
            (k.offset < static_cast<int>(acquisition::kFirstRegisterByte) ||
             k.offset + 2 > static_cast<int>(acquisition::kStampByte) || k.offset % 2 != 0)) {
            return false;
        }
        if (k.kind == KeyKind::Scaled && k.divisor == 0) {
            return false;
        }
    }
    return kSnapshotKeys[kSnapshotKeyCount - 1].kind == KeyKind::UpdateTime;
}
}  // namespace detail
static_assert(detail::keysAreWellFormed(),
              "every source is one register of bytes 4..133; scaled keys divide by a "
              "non-zero number; the update time comes last");

// What one key holds for a record: a real, a static text of its set, or
// (the update time) nothing, the caller writing updateTimeText.
struct KeyValue {
    KeyKind kind;      // Coded for a static text, UpdateTime, or Raw for a real
    double real;       // Raw
    const char* text;  // Coded: static, one of its set's or kInvalidText
};
KeyValue keyValue(const SnapshotKey& k, const velko_Data_t& record);

// "2024-3-7 9:5:2": the record's time stamp in plain decimals, no padding,
// into out (room for kUpdateTimeTextSize characters); returns its length.
inline constexpr std::size_t kUpdateTimeTextSize = 25;  // "65535-255-255 255:255:255"
std::size_t updateTimeText(const velko_Data_t& record, char* out);

// The places of the 84 members in one snapshot object, in table order, found
// by key once and then written through: a jsoncpp member never moves while it
// exists. The snapshot's members are never removed (the driver removes none,
// holders of the live object only read it); should the object be another one,
// no object any more, or smaller than it was, the members are looked up again.
// Beside each, what the last build wrote there and from which source in the
// record, so that a key whose source stands is only checked, not made again.
class SnapshotSlots {
public:
    // The members of snapshot, created where missing on the first call.
    const std::array<Json::Value*, kSnapshotKeyCount>& resolve(Json::Value& snapshot);
    // The members found for snapshot, by key, while they still stand as the
    // last resolve found them; null when the object is another one, no
    // object any more or smaller. Looks up and creates nothing.
    const Json::Value* const* current(const Json::Value& snapshot) const;

    // What a build wrote into a member, and from which register: a real's
    // bits, a coded key's static text, or (the update time) the buffer of the
    // text jsoncpp holds.
    struct Written {
        bool made = false;
        std::uint16_t source = 0;
        std::uint64_t real = 0;
        const char* text = nullptr;
    };
    std::array<Written, kSnapshotKeyCount>& written() { return written_; }

private:
    const Json::Value* object_ = nullptr;
    Json::ArrayIndex size_ = 0;
    std::array<Json::Value*, kSnapshotKeyCount> members_{};
    std::array<Written, kSnapshotKeyCount> written_{};
};

// The 84 keys as text, in table order.
const std::array<std::string_view, kSnapshotKeyCount>& snapshotKeyNames();

// Writes all 84 keys into the snapshot in table order, in place: a member that
// exists is overwritten, members of other names are left alone. With the same
// slots, a rebuild looks up no key, creates no member and allocates nothing,
// but for the update time when its text's length changes.
void buildSnapshot(Json::Value& snapshot, SnapshotSlots& slots, const velko_Data_t& record);

// The same with slots found anew.
void buildSnapshot(Json::Value& snapshot, const velko_Data_t& record);

}  // namespace presentation

// The former name, which tools/ and fuzz/ still use.
namespace velko_snapshot = presentation;
