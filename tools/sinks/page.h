// The live page and the JSON behind it: what each device shows, a
// reading's values from the history, and its trend from the trend cache.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/sinks/live_state.h"
#include "tools/sinks/trend_cache.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

// One row's value of a reading, as /api/history gives it.
struct HistoryPoint {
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

// A reading of the snapshot that is a number (not a text, not the time).
bool numericReading(const std::string& key);

// The rows' values of a numeric key within `minutes` of the newest row,
// thinned to at most `maxPoints` evenly spaced points (the newest kept).
// Throws std::invalid_argument when the key is not a numeric reading.
std::vector<HistoryPoint> historyPoints(const std::vector<velko_store::HistoryRow>& rows,
                                        const std::string& key, int minutes,
                                        std::size_t maxPoints);
std::string historyJson(std::uint32_t dataId, const std::string& key,
                        const std::vector<HistoryPoint>& points);

// A trend as /api/trend gives it: the range, and each point as
// [milliseconds since 1970, lowest, last, highest], a null between two
// points where rounds are missing.
std::string trendJson(std::uint32_t dataId, const velko_wire::Reading& reading,
                      const TrendSeries& series);

// The threshold a raised alarm's message names ("...阈值:253"), as its
// number; nothing when the message names none.
std::optional<double> alarmThreshold(const std::string& message);

// The charting library's files as its Debian package (libjs-dygraphs)
// installs them, and where the page loads them from: the same path below
// /javascript that Debian's web packages use.
struct LibraryFile {
    const char* url;
    const char* file;
    const char* contentType;
};
inline constexpr LibraryFile kChartFiles[] = {
    {"/javascript/dygraphs/dygraph.min.js", "/usr/share/javascript/dygraphs/dygraph.min.js",
     "text/javascript; charset=utf-8"},
    {"/javascript/dygraphs/dygraph.min.css", "/usr/share/javascript/dygraphs/dygraph.min.css",
     "text/css; charset=utf-8"},
};

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace velko_sinks
