// The Prometheus text exposition (format 0.0.4) of the live state, named by
// the Prometheus naming guide: one family per quantity in its base unit,
// driven by the reading table (velko_voltage_volts, velko_energy_joules_total,
// ...), each sample labelled with the device, the reading's id and where on
// the meter it is taken; the meter's identity and settings as info metrics;
// the device's state, rounds, failed requests by kind (every kind from the
// start), retries, response times, achieved periods and raised alarms;
// the unit's health: whether the history can be written, its size, the
// space left, the oldest round not yet delivered, the site file's hash. An offline device's readings are not exported: its last good
// round's time is.
#pragma once

#include <string>
#include <vector>

#include "tools/sinks/live_state.h"
#include "tools/wire/readings.h"

namespace velko_sinks {

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabel(const std::string& value);
// A sample value: shortest round-trip decimal, "NaN", "+Inf", "-Inf".
std::string sampleValue(double value);
// A decimal × factor, where the factor is a decimal of factorDigits
// significant digits: the exact decimal product of the two (kWh "1.23" as
// joules is "4428000", not "4427999.9999999991") when they have no more than
// 15 significant digits together, else the product's shortest text.
std::string scaledValue(const std::string& decimal, double factor, int factorDigits);

// A metric family: its name, type ("gauge", "counter", "summary") and help.
struct MetricFamily {
    const char* name;
    const char* type;
    const char* help;
};

// The family of a quantity's readings and how a reading becomes a sample in
// the family's base unit: value × factor (factorDigits as scaledValue).
struct ReadingFamily {
    MetricFamily family;
    double factor;
    int factorDigits;
};
// The family a numeric reading is exported in; null for the readings left
// out of the quantity families: settings and identities (exported as info
// metrics instead), state texts, the meter's time stamp and numbers of no
// known quantity.
const ReadingFamily* readingFamily(const velko_wire::Reading& r);
// A reading's sample in its family's base unit, from the value at the
// precision the driver computed it in ("230.4" for the float 230.4 it widened).
std::string readingSample(const velko_wire::Reading& r, const ReadingFamily& f, double value);

// `unit`: the unit's health as told last; null: not told yet.
std::string formatMetrics(const std::vector<DeviceView>& devices,
                          const HistoryView& history = HistoryView{},
                          const velko_events::UnitHealthEvent* unit = nullptr);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velko_sinks
