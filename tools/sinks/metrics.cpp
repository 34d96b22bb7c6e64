#include "tools/sinks/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velko_sinks {

std::string escapeLabel(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string sampleValue(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[32];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) {
            break;
        }
    }
    return buf;
}

namespace {

void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The device's data id, and its name where the site file gives one.
std::string idLabel(const DeviceView& d)
{
    std::string labels = "data_id=\"" + std::to_string(d.dataId) + "\"";
    if (d.label && !d.label->name.empty()) {
        labels += ",name=\"" + escapeLabel(d.label->name) + "\"";
    }
    return labels;
}

void sample(std::string& out, const char* name, const std::string& labels, double value)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += sampleValue(value);
    out += '\n';
}

}  // namespace

std::string formatMetrics(const std::vector<DeviceView>& devices, const HistoryView& history)
{
    std::string out;
    family(out, "velko_reading", "gauge",
           "A numeric reading of the latest completed round, by display name.");
    for (const auto& d : devices) {
        for (const auto& key : d.snapshot.getMemberNames()) {
            const Json::Value& v = d.snapshot[key];
            if (v.isNumeric() && !v.isBool()) {
                sample(out, "velko_reading", idLabel(d) + ",key=\"" + escapeLabel(key) + "\"",
                       v.asDouble());
            }
        }
    }
    family(out, "velko_device_state", "gauge",
           "1 for the device's current state (online, offline or unknown), 0 for the others.");
    for (const auto& d : devices) {
        for (auto s : {velko_events::DeviceState::Online, velko_events::DeviceState::Offline,
                       velko_events::DeviceState::Unknown}) {
            sample(out, "velko_device_state",
                   idLabel(d) + ",state=\"" + velko_events::stateText(s) + "\"",
                   d.state == s ? 1.0 : 0.0);
        }
    }
    family(out, "velko_rounds_completed_total", "counter", "Rounds completed since start.");
    for (const auto& d : devices) {
        sample(out, "velko_rounds_completed_total", idLabel(d), static_cast<double>(d.completed));
    }
    family(out, "velko_rounds_abandoned_total", "counter",
           "Rounds given up on a failed request since start.");
    for (const auto& d : devices) {
        sample(out, "velko_rounds_abandoned_total", idLabel(d), static_cast<double>(d.abandoned));
    }
    family(out, "velko_request_errors_total", "counter", "Failed Modbus requests by kind.");
    for (const auto& d : devices) {
        for (const auto& [kind, n] : d.errors) {
            sample(out, "velko_request_errors_total",
                   idLabel(d) + ",kind=\"" + escapeLabel(kind) + "\"", static_cast<double>(n));
        }
    }
    family(out, "velko_round_duration_seconds", "summary",
           "Time on the line of the completed rounds.");
    for (const auto& d : devices) {
        sample(out, "velko_round_duration_seconds_sum", idLabel(d), d.roundSecondsSum);
        sample(out, "velko_round_duration_seconds_count", idLabel(d),
               static_cast<double>(d.completed));
    }
    family(out, "velko_rounds_trimmed_undelivered_total", "counter",
           "Saved rounds the history's retention dropped before an output delivered them, "
           "since start.");
    for (const auto& d : devices) {
        for (const auto& [output, n] : d.trimmed) {
            sample(out, "velko_rounds_trimmed_undelivered_total",
                   idLabel(d) + ",output=\"" + escapeLabel(output) + "\"", static_cast<double>(n));
        }
    }
    family(out, "velko_active_alarms", "gauge", "Threshold alarms raised and not cleared.");
    for (const auto& d : devices) {
        sample(out, "velko_active_alarms", idLabel(d), static_cast<double>(d.alarms.size()));
    }
    family(out, "velko_device_info", "gauge",
           "1 for each device, labelled with its name and tags from the site file.");
    for (const auto& d : devices) {
        std::string labels = idLabel(d);
        if (d.label) {
            // Tag keys are label names already: the site file allows no other.
            for (const auto& [key, value] : d.label->tags) {
                labels += "," + key + "=\"" + escapeLabel(value) + "\"";
            }
        }
        sample(out, "velko_device_info", labels, 1.0);
    }
    family(out, "velko_history_writable", "gauge",
           "1 while the history can be written, 0 while rounds wait in memory for it.");
    out += "velko_history_writable " + sampleValue(history.writable ? 1.0 : 0.0) + "\n";
    family(out, "velko_history_faults_total", "counter",
           "Times the history could not be written since start.");
    out += "velko_history_faults_total " + sampleValue(static_cast<double>(history.faults)) + "\n";
    return out;
}

}  // namespace velko_sinks
