// The embedded HTTP server: the live page, its JSON endpoints and /metrics.
// Read-only: it answers GET (and HEAD) and nothing else changes anything.
//   /                         the page (polls the endpoints below by itself)
//   /api/devices              every device: state, main readings, active alarms
//   /api/snapshot?id=N        the device's whole latest snapshot
//   /api/history?id=N&key=K[&minutes=M]    a reading's values from the history
//   /api/trend?id=N&key=K[&minutes=M]      a trended reading from the trend cache
//   /api/health               the unit's and every device's health as told last
//   /metrics                  Prometheus text format
//   /javascript/dygraphs/dygraph.min.{js,css}  the charting library, its
//                             Debian package's files
#pragma once

#include <atomic>
#include <iterator>
#include <functional>
#include <memory>
#include <string>

#include "tools/events/sink.h"
#include "tools/sinks/http_server.h"
#include "tools/sinks/live_state.h"
#include "tools/sinks/page.h"
#include "tools/sinks/sink_settings.h"
#include "tools/sinks/trend_cache.h"
#include "tools/sinks/trend_feed.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

class HttpSink : public velko_events::Sink {
public:
    // `history` may be set later; without it the trends are empty. `notice`
    // hears of settings that work but are unwise. Throws
    // std::invalid_argument when a trend key is not a numeric reading.
    HttpSink(HttpSettings settings, velko_store::HistoryRows* history,
             std::function<void(const std::string&)> notice = {});
    ~HttpSink() override;
    HttpSink(const HttpSink&) = delete;
    HttpSink& operator=(const HttpSink&) = delete;

    void setHistory(velko_store::HistoryRows* history);
    // The runner's table of raised alarms, which the page and /metrics show.
    void setAlarms(std::shared_ptr<const velko_events::AlarmTable> alarms)
    {
        live_.setAlarms(std::move(alarms));
    }
    // Binds the address (port 0: any free port) and starts serving; throws
    // std::runtime_error with the address when it cannot, and
    // velko_common::UsageError when the token, certificate or key file
    // cannot be used (checkHttpSettings).
    void open() override;
    // On the line threads: notes the event, reads nothing.
    void write(const velko_events::Event& event) override;
    void close() override;

    LiveState& live() { return live_; }
    TrendFeed& trendFeed() { return feed_; }
    int port() const { return port_; }
    // "http://127.0.0.1:8080/" ("https://" with TLS)
    std::string url() const;

private:
    void routes();
    // The id, key and minutes of a history or trend request, of a device
    // known; false (with the answer set) when one is bad.
    bool trendParams(const HttpRequest& req, HttpResponse& res, std::uint32_t& id,
                     std::string& key, int& minutes) const;
    void guard();

    HttpSettings settings_;
    std::function<void(const std::string&)> notice_;
    std::atomic<velko_store::HistoryRows*> history_;
    LiveState live_;
    TrendCache trends_;
    TrendFeed feed_;
    std::string chartFiles_[std::size(kChartFiles)];  // as read at open; empty: missing
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
};

}  // namespace velko_sinks
