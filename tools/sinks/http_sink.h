// The embedded HTTP server: the live page, its JSON endpoints and /metrics.
// Read-only: it answers GET (and HEAD) and nothing else changes anything.
//   /                         the page (polls the endpoints below by itself)
//   /api/devices              every device: state, main readings, active alarms
//   /api/snapshot?id=N        the device's whole latest snapshot
//   /api/history?id=N&key=K[&minutes=M]    a reading's values from the history
//   /api/trend.svg?id=N&key=K[&minutes=M]  the same drawn as SVG
//   /metrics                  Prometheus text format
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tools/events/sink.h"
#include "tools/sinks/http_server.h"
#include "tools/sinks/live_state.h"
#include "tools/sinks/sink_settings.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

class HttpSink : public velko_events::Sink {
public:
    // `history` may be set later; without it the trends are empty. `notice`
    // hears of settings that work but are unwise.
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
    void write(const velko_events::Event& event) override { live_.write(event); }
    void close() override;

    LiveState& live() { return live_; }
    int port() const { return port_; }
    // "http://127.0.0.1:8080/" ("https://" with TLS)
    std::string url() const;

private:
    void routes();
    void guard();

    HttpSettings settings_;
    std::function<void(const std::string&)> notice_;
    std::atomic<velko_store::HistoryRows*> history_;
    LiveState live_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
};

}  // namespace velko_sinks
