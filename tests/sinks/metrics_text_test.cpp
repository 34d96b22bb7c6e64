// The /metrics text: every reading of the table in the family of its
// quantity, named by the Prometheus naming guide, and the text well formed
// (each family declared once, its samples together, no series twice).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tools/common/iso_time.h"
#include "tools/sinks/metrics.h"
#include "tools/wire/readings.h"

using namespace velko_sinks;
using velko_events::DeviceState;
using velko_wire::Quantity;
using velko_wire::Reading;
using velko_wire::ReadingKind;

namespace {

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The suffix of the base unit each unit of the table is exported in, by the
// naming guide: SI base units, ratios from 0 to 1, energy as a counter.
const std::map<std::string, std::string> kBaseUnitSuffix = {
    {"V", "_volts"},   {"A", "_amperes"},  {"W", "_watts"},         {"Hz", "_hertz"},
    {"°C", "_celsius"}, {"%", "_ratio"},    {"kWh", "_joules_total"}, {"", "_ratio"}};

TEST(MetricFamilies, EveryQuantityReadingHasTheFamilyOfItsBaseUnit)
{
    std::map<Quantity, std::string> familyOf;
    for (const Reading& r : velko_wire::kReadings) {
        const ReadingFamily* f = readingFamily(r);
        const bool exported = (r.kind == ReadingKind::Measurement ||
                               r.kind == ReadingKind::Counter) &&
                              r.quantity != Quantity::None;
        ASSERT_EQ(f != nullptr, exported) << r.id;
        if (!f) {
            continue;
        }
        const std::string name = f->family.name;
        EXPECT_EQ(name.rfind("velko_", 0), 0u) << name;
        ASSERT_TRUE(kBaseUnitSuffix.count(r.unit)) << r.id << " has unit " << r.unit;
        EXPECT_TRUE(endsWith(name, kBaseUnitSuffix.at(r.unit))) << r.id << ": " << name;
        if (r.kind == ReadingKind::Counter) {
            EXPECT_STREQ(f->family.type, "counter") << name;
            EXPECT_TRUE(endsWith(name, "_total")) << name;
        } else {
            EXPECT_STREQ(f->family.type, "gauge") << name;
            EXPECT_FALSE(endsWith(name, "_total")) << name;
        }
        // One family per quantity, and one quantity per family.
        const auto [it, fresh] = familyOf.emplace(r.quantity, name);
        EXPECT_EQ(it->second, name) << r.id;
        if (fresh) {
            for (const auto& [q, other] : familyOf) {
                EXPECT_TRUE(q == r.quantity || other != name) << name;
            }
        }
    }
}

TEST(MetricFamilies, ScaledValuesAreTheExactDecimalProduct)
{
    const struct {
        const char* decimal;
        double factor;
        int digits;
        const char* text;
    } cases[] = {
        {"1.23", 3.6e6, 2, "4428000"},  // kWh to joules
        {"12345.67", 3.6e6, 2, "44444412000"},
        {"0.1", 3.6e6, 2, "360000"},
        {"0.1234567890123", 3.6e6, 2, "444444.44044428"},  // 15 digits: still exact
        {"52.3", 0.01, 1, "0.523"},                        // percent to ratio
        {"100", 0.01, 1, "1"},
        {"0", 3.6e6, 2, "0"},
        {"-2.5", 0.01, 1, "-0.025"},
        {"1e+308", 3.6e6, 2, "+Inf"},
        // Beyond 15 digits the product is written as the double it is.
        {"0.12345678901234567", 3.6e6, 2, "444444.44044444436"},
        {"x", 3.6e6, 2, "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scaledValue(c.decimal, c.factor, c.digits), c.text)
            << c.decimal << " x " << c.factor;
    }
}

// A reading the driver computed as a float and widened is exported at the
// float's precision, scaled from there; a raw register's number as it is.
TEST(MetricFamilies, ReadingsAreExportedAtTheirOwnPrecision)
{
    const struct {
        const char* key;
        double value;
        const char* text;
    } cases[] = {
        {"A相电压", static_cast<double>(230.4f), "230.4"},
        {"三相有功总电能", static_cast<double>(12345.67f), "44444412000"},
        {"第一路湿度值", static_cast<double>(52.3f), "0.523"},
        {"A相电压", 230.4, "230.4"},  // no float: as it is
        {"A相有功功率", 2375, "2375"},
    };
    for (const auto& c : cases) {
        const Reading* r = velko_wire::readingByKey(c.key);
        ASSERT_TRUE(r) << c.key;
        const ReadingFamily* f = readingFamily(*r);
        ASSERT_TRUE(f) << c.key;
        EXPECT_EQ(readingSample(*r, *f, c.value), c.text) << c.key;
    }
}

TEST(MetricFamilies, IsoTimesBecomeSecondsSinceTheEpoch)
{
    // The expected values from `date -u -d ... +%s`.
    const struct {
        const char* iso;
        long long seconds;
    } cases[] = {{"2026-12-18T10:00:00+00:00", 1797588000},
                 {"2026-03-07T09:05:02+01:00", 1772870702},
                 {"2026-03-07T08:05:02Z", 1772870702},
                 {"2026-03-07T02:35:02-05:30", 1772870702},
                 {"1970-01-01T00:00:00+01:00", -3600},
                 {"2024-02-29T23:59:59+00:00", 1709251199}};
    for (const auto& c : cases) {
        const auto s = velko_common::isoSeconds(c.iso);
        ASSERT_TRUE(s.has_value()) << c.iso;
        EXPECT_EQ(*s, c.seconds) << c.iso;
    }
    for (const char* bad : {"", "2026-12-18 10:00:00", "2026-12-18T10:00:00", "2026-13-01T00:00:00Z",
                            "2026-12-18T10:00:00+0100", "2026-12-18T10:00:00+01:00x"}) {
        EXPECT_FALSE(velko_common::isoSeconds(bad).has_value()) << bad;
    }
}

// A device as the live state shows it, online with one value of each kind.
DeviceView meter(std::uint32_t id, DeviceState state)
{
    DeviceView d;
    d.dataId = id;
    d.state = state;
    d.time = "2026-12-18T10:00:00+00:00";
    d.completed = 4;
    d.abandoned = 2;
    d.errors["crc"] = 2;
    d.roundSecondsSum = 0.5;
    d.snapshot["A相电压"] = 230.5;
    d.snapshot["A相电压（0x0134）"] = 230.4;
    d.snapshot["L12线电压"] = 400.1;
    d.snapshot["三相有功总电能"] = 12345.67;
    d.snapshot["第一路湿度值"] = 52.3;
    d.snapshot["第一路温度值"] = 21.5;
    d.snapshot["总功率因数"] = 0.98;
    d.snapshot["频率"] = 50.01;
    d.snapshot["第一路温度（保留）"] = 4001;  // a register of no known quantity
    d.snapshot["型号1"] = "DT \"3\"";
    d.snapshot["电压量程"] = 250;
    d.snapshot["波特率"] = 9600;
    d.snapshot["A相过压报警"] = "未过压";
    d.snapshot["更新时间"] = "2026-12-18 10:00:00";
    return d;
}

TEST(MetricsText, ReadingsAreInTheirFamilyInBaseUnitsWhileOnline)
{
    const std::string text = formatMetrics({meter(5, DeviceState::Online)});
    for (const char* line : {
             "velko_voltage_volts{data_id=\"5\",reading=\"voltage_a\",phase=\"a\"} 230.5\n",
             "velko_voltage_volts{data_id=\"5\",reading=\"voltage_a_0134\",phase=\"a\"} 230.4\n",
             "velko_voltage_volts{data_id=\"5\",reading=\"line_voltage_12\",phase=\"l12\"} 400.1\n",
             "velko_energy_joules_total{data_id=\"5\",reading=\"energy_total\",phase=\"total\"} "
             "44444412000\n",
             "velko_humidity_ratio{data_id=\"5\",reading=\"humidity_1\",channel=\"1\"} 0.523\n",
             "velko_temperature_celsius{data_id=\"5\",reading=\"temperature_1\",channel=\"1\"} "
             "21.5\n",
             "velko_power_factor_ratio{data_id=\"5\",reading=\"power_factor_total\","
             "phase=\"total\"} 0.98\n",
             "velko_frequency_hertz{data_id=\"5\",reading=\"frequency\"} 50.01\n",
             "velko_meter_info{data_id=\"5\",model_1=\"DT \\\"3\\\"\"} 1\n",
             "velko_meter_settings_info{data_id=\"5\",voltage_range=\"250\",baud_rate=\"9600\"} 1\n",
             "velko_last_round_timestamp_seconds{data_id=\"5\"} 1797588000\n",
             "velko_rounds_completed_total{data_id=\"5\"} 4\n",
             "velko_rounds_abandoned_total{data_id=\"5\"} 2\n",
             "velko_round_duration_seconds_sum{data_id=\"5\"} 0.5\n",
             "velko_round_duration_seconds_count{data_id=\"5\"} 4\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
    // Texts, the meter's time stamp and numbers of no known quantity are no samples.
    for (const char* absent : {"未过压", "更新时间", "reserved_temperature_1", "4001", "velko_reading"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}

// Every kind of failure has its series from the start, at 0 until it happens.
TEST(MetricsText, EveryErrorKindIsCountedFromZero)
{
    DeviceView d = meter(5, DeviceState::Online);
    d.errors.clear();
    d.errors["timeout"] = 3;
    const std::string text = formatMetrics({d});
    const std::map<std::string, int> expected = {{"timeout", 3}, {"crc", 0},  {"exception", 0},
                                                 {"reply", 0},   {"line", 0}, {"device", 0}};
    for (const auto& [kind, n] : expected) {
        const std::string line = "velko_request_errors_total{data_id=\"5\",kind=\"" + kind +
                                 "\"} " + std::to_string(n) + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// An offline (or not yet polled) device keeps its state, counts and the time
// of its last good round, and exports no reading.
TEST(MetricsText, AnOfflineDevicesReadingsAreNotExported)
{
    for (DeviceState state : {DeviceState::Offline, DeviceState::Unknown}) {
        const std::string text = formatMetrics({meter(5, state)});
        for (const char* family :
             {"velko_voltage_volts{", "velko_energy_joules_total{", "velko_meter_info{",
              "velko_meter_settings_info{"}) {
            EXPECT_EQ(text.find(family), std::string::npos) << family;
        }
        for (const char* line : {"velko_last_round_timestamp_seconds{data_id=\"5\"} 1797588000\n",
                                 "velko_request_errors_total{data_id=\"5\",kind=\"crc\"} 2\n",
                                 "velko_rounds_completed_total{data_id=\"5\"} 4\n"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
    // No last round yet: no time of it.
    DeviceView fresh = meter(6, DeviceState::Unknown);
    fresh.time.clear();
    EXPECT_EQ(formatMetrics({fresh}).find("velko_last_round_timestamp_seconds{"),
              std::string::npos);
}

// The text as a Prometheus parser reads it: each family's HELP and TYPE once,
// before its samples, which come together; every sample of a declared
// family; counters end in _total and nothing else does; no series twice.
TEST(MetricsText, EachFamilyIsDeclaredOnceWithItsSamplesTogether)
{
    DeviceView a = meter(1, DeviceState::Online);
    DeviceView b = meter(2, DeviceState::Online);
    // Every reading of the table, numbers where the table has a quantity.
    for (const Reading& r : velko_wire::kReadings) {
        if (r.quantity != Quantity::None) {
            b.snapshot[r.key] = 1.5;
        } else if (!b.snapshot.isMember(r.key)) {
            b.snapshot[r.key] = "x";
        }
    }
    b.label = std::make_shared<const velko_events::DeviceLabel>(
        velko_events::DeviceLabel{"Feeder 2", {{"site", "north"}}});
    b.trimmed["mqtt"] = 3;
    b.periodMs = 1000.0;
    const DeviceView c = meter(3, DeviceState::Offline);
    velko_events::UnitHealthEvent unit;
    unit.historyRows = 10;
    unit.historyBytes = 4096;
    unit.freeBytes = 1 << 20;
    unit.oldestUndeliveredSeconds = {{"mqtt", 3.0}};
    unit.siteFileSha256 = "00ff";
    const std::string text = formatMetrics({a, b, c}, HistoryView{}, &unit);

    std::map<std::string, std::string> types;
    std::set<std::string> helps, finished, series;
    std::string current;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helps.insert(name).second) << "HELP twice: " << name;
            EXPECT_GT(line.size(), 8 + name.size()) << "no help text: " << name;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            EXPECT_TRUE(helps.count(name)) << "TYPE before HELP: " << name;
            EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice: " << name;
            EXPECT_EQ(type == "counter", endsWith(name, "_total")) << name << " is a " << type;
            if (!current.empty()) {
                finished.insert(current);
            }
            current = name;
            continue;
        }
        const std::string name = line.substr(0, line.find_first_of("{ "));
        std::string familyName = name;
        if (types[current] == "summary" &&
            (endsWith(name, "_sum") || endsWith(name, "_count"))) {
            familyName = current;
        }
        EXPECT_EQ(familyName, current) << "a sample outside its family: " << line;
        EXPECT_FALSE(finished.count(familyName)) << line;
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second)
            << "a series twice: " << line;
    }
    // Every quantity's family is there, and the device information.
    for (const Reading& r : velko_wire::kReadings) {
        if (const ReadingFamily* f = readingFamily(r)) {
            EXPECT_EQ(types[f->family.name], f->family.type) << f->family.name;
        }
    }
    for (const char* name : {"velko_device_info", "velko_device_state", "velko_meter_info",
                             "velko_meter_settings_info", "velko_last_round_timestamp_seconds",
                             "velko_request_errors_total", "velko_round_duration_seconds",
                             "velko_request_retries_total", "velko_request_duration_seconds",
                             "velko_round_period_seconds", "velko_history_rows",
                             "velko_history_size_bytes", "velko_history_filesystem_free_bytes",
                             "velko_oldest_undelivered_age_seconds", "velko_site_file_info"}) {
        EXPECT_TRUE(types.count(name)) << name;
    }
    EXPECT_NE(text.find("velko_device_info{data_id=\"2\",name=\"Feeder 2\",site=\"north\"} 1\n"),
              std::string::npos);
}

}  // namespace

namespace {

// The device's retries, its requests' times and its achieved period; the
// unit's health as told last, what it does not know left out.
TEST(MetricsText, TheHealthOfTheDevicesAndTheUnitIsExported)
{
    DeviceView d = meter(5, DeviceState::Online);
    d.retries = 3;
    d.responses = 14;
    d.responseSecondsSum = 0.25;
    d.periodMs = 1000.5;
    velko_events::UnitHealthEvent unit;
    unit.historyRows = 1200;
    unit.historyBytes = 4096000;
    unit.freeBytes = -1;  // not known
    unit.oldestUndeliveredSeconds = {{"mqtt", -1.0}};
    unit.siteFileSha256 = "dc3cf4ce";
    const std::string text = formatMetrics({d}, HistoryView{}, &unit);
    for (const char* line : {"velko_request_retries_total{data_id=\"5\"} 3\n",
                             "velko_request_duration_seconds_sum{data_id=\"5\"} 0.25\n",
                             "velko_request_duration_seconds_count{data_id=\"5\"} 14\n",
                             "velko_round_period_seconds{data_id=\"5\"} 1.0005\n",
                             "velko_history_rows 1200\n", "velko_history_size_bytes 4096000\n",
                             // none owed: no age
                             "velko_oldest_undelivered_age_seconds{output=\"mqtt\"} 0\n",
                             "velko_site_file_info{sha256=\"dc3cf4ce\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
    EXPECT_EQ(text.find("velko_history_filesystem_free_bytes"), std::string::npos);

    unit.oldestUndeliveredSeconds = {{"mqtt", 75.5}};
    unit.siteFileSha256.clear();
    const std::string owed = formatMetrics({d}, HistoryView{}, &unit);
    EXPECT_NE(owed.find("velko_oldest_undelivered_age_seconds{output=\"mqtt\"} 75.5\n"),
              std::string::npos);
    EXPECT_EQ(owed.find("velko_site_file_info"), std::string::npos);

    // Before the unit told its health, and before a device's first turn.
    d.periodMs = -1.0;
    const std::string early = formatMetrics({d});
    for (const char* absent : {"velko_history_rows", "velko_round_period_seconds{"}) {
        EXPECT_EQ(early.find(absent), std::string::npos) << absent;
    }
}

}  // namespace
