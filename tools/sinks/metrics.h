// The Prometheus text exposition (format 0.0.4) of the live state: every
// numeric reading as a gauge labelled with its data id and display name,
// device state, round counters, failed requests by kind, round duration;
// whether the history can be written.
#pragma once

#include <string>
#include <vector>

#include "tools/sinks/live_state.h"

namespace velko_sinks {

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabel(const std::string& value);
// A sample value: shortest round-trip decimal, "NaN", "+Inf", "-Inf".
std::string sampleValue(double value);

std::string formatMetrics(const std::vector<DeviceView>& devices,
                          const HistoryView& history = HistoryView{});

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velko_sinks
