// The live page and the JSON behind it: what each device shows, the trend
// points of one reading from the history, and the trend drawn as SVG.
#pragma once

#include <string>
#include <vector>

#include "tools/sinks/live_state.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

struct TrendPoint {
    std::int64_t row = 0;
    std::string time;
    double value = 0.0;
};

// The readings the page's table shows, in its order, by display name; their
// ids and units are the reading table's.
extern const std::vector<const char*> kMainReadings;

// A device as /api/devices and /api/snapshot show it: its state, its latest
// round, its raised alarms, and its main readings or (fullSnapshot) the
// snapshot text as the device handed it out.
std::string deviceJson(const DeviceView& d, bool fullSnapshot);

// Seconds since 1970 of "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss...",
// read as UTC (only differences are used); -1 when it is neither.
long long timeSeconds(const std::string& text);

// The rows' values of a numeric key within `minutes` of the newest row,
// thinned to at most `maxPoints` evenly spaced points (the newest kept).
// Throws std::invalid_argument when the key is not a numeric reading.
std::vector<TrendPoint> trendPoints(const std::vector<velko_store::HistoryRow>& rows,
                                    const std::string& key, int minutes, std::size_t maxPoints);

std::string trendJson(std::uint32_t dataId, const std::string& key,
                      const std::vector<TrendPoint>& points);
std::string trendSvg(const std::string& key, const std::vector<TrendPoint>& points);

// Text with &, <, >, " and ' escaped for HTML and SVG.
std::string escapeXml(const std::string& text);

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace velko_sinks
