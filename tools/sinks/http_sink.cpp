#include "tools/sinks/http_sink.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "tools/common/compact_json.h"
#include "tools/sinks/metrics.h"
#include "tools/sinks/page.h"

namespace velko_sinks {

namespace {

constexpr int kServerThreads = 2;             // a page and a scraper at once is plenty on the unit
constexpr std::size_t kMaxTrendPoints = 600;  // one per pixel or so of the plot
constexpr std::size_t kMaxTrendRows = 20000;  // rows read for one plot
constexpr int kMaxTrendMinutes = 7 * 24 * 60;

void sendJson(httplib::Response& res, const Json::Value& v, int status = 200)
{
    res.status = status;
    res.set_content(velko_common::compactUtf8(v), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, int status, const std::string& message)
{
    Json::Value v(Json::objectValue);
    v["error"] = message;
    sendJson(res, v, status);
}

// The id parameter as a data id; false (with the answer set) when bad.
bool dataIdParam(const httplib::Request& req, httplib::Response& res, std::uint32_t& id)
{
    if (!req.has_param("id")) {
        sendError(res, 400, "missing id");
        return false;
    }
    const std::string text = req.get_param_value("id");
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFULL) {
        sendError(res, 400, "id must be a data id from 0 to 4294967295");
        return false;
    }
    id = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

HttpSink::HttpSink(HttpSettings settings, velko_store::HistoryRows* history)
    : settings_(std::move(settings)), history_(history)
{
}

HttpSink::~HttpSink()
{
    close();
}

void HttpSink::setHistory(velko_store::HistoryRows* history)
{
    history_.store(history);
}

std::string HttpSink::url() const
{
    const bool v6 = settings_.address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + settings_.address + "]" : settings_.address) + ":" +
           std::to_string(port_) + "/";
}

void HttpSink::routes()
{
    auto& s = *server_;
    s.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'"}});
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    s.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPageScript, "text/javascript; charset=utf-8");
    });
    s.Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPageStyle, "text/css; charset=utf-8");
    });
    s.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        Json::Value list(Json::arrayValue);
        for (const auto& d : live_.devices()) {
            list.append(deviceJson(d, false));
        }
        v["devices"] = list;
        Json::Value keys(Json::arrayValue);
        for (const auto& k : settings_.trendKeys) {
            keys.append(k);
        }
        v["trend_keys"] = keys;
        v["trend_minutes"] = settings_.trendMinutes;
        sendJson(res, v);
    });
    s.Get("/api/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
        std::uint32_t id = 0;
        if (!dataIdParam(req, res, id)) {
            return;
        }
        for (const auto& d : live_.devices()) {
            if (d.dataId == id) {
                sendJson(res, deviceJson(d, true));
                return;
            }
        }
        sendError(res, 404, "no device " + std::to_string(id));
    });
    const auto trend = [this](const httplib::Request& req, httplib::Response& res, bool svg) {
        std::uint32_t id = 0;
        if (!dataIdParam(req, res, id)) {
            return;
        }
        if (!req.has_param("key") || req.get_param_value("key").empty()) {
            sendError(res, 400, "missing key");
            return;
        }
        const std::string key = req.get_param_value("key");
        int minutes = settings_.trendMinutes;
        if (req.has_param("minutes")) {
            const std::string m = req.get_param_value("minutes");
            char* end = nullptr;
            const long v = std::strtol(m.c_str(), &end, 10);
            if (m.empty() || *end != '\0' || v < 1 || v > kMaxTrendMinutes) {
                sendError(res, 400,
                          "minutes must be from 1 to " + std::to_string(kMaxTrendMinutes));
                return;
            }
            minutes = static_cast<int>(v);
        }
        if (!live_.has(id)) {
            sendError(res, 404, "no device " + std::to_string(id));
            return;
        }
        std::vector<TrendPoint> points;
        velko_store::HistoryRows* history = history_.load();
        try {
            if (history != nullptr) {
                points =
                    trendPoints(history->newest(id, kMaxTrendRows), key, minutes, kMaxTrendPoints);
            }
        } catch (const std::invalid_argument& e) {
            sendError(res, 400, e.what());
            return;
        } catch (const std::exception& e) {
            sendError(res, 503, e.what());
            return;
        }
        if (svg) {
            res.set_content(trendSvg(key, points), "image/svg+xml; charset=utf-8");
        } else {
            sendJson(res, trendJson(id, key, points));
        }
    };
    s.Get("/api/history",
          [trend](const httplib::Request& req, httplib::Response& res) { trend(req, res, false); });
    s.Get("/api/trend.svg",
          [trend](const httplib::Request& req, httplib::Response& res) { trend(req, res, true); });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(formatMetrics(live_.devices()), kMetricsContentType);
    });
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + " " + req.path + "\n",
                            "text/plain; charset=utf-8");
        }
    });
}

void HttpSink::open()
{
    server_ = std::make_unique<httplib::Server>();
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // The library's default adds SO_REUSEPORT, which lets a second server
    // share the port silently; a port in use must be an error.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    routes();
    const std::string where = settings_.address + ":" + std::to_string(settings_.port);
    if (settings_.port == 0) {
        port_ = server_->bind_to_any_port(settings_.address.c_str());
    } else if (server_->bind_to_port(settings_.address.c_str(), settings_.port)) {
        port_ = settings_.port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0) {
        server_.reset();
        throw std::runtime_error("http: cannot listen on " + where +
                                 " (in use, or not an address of this machine)");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpSink::close()
{
    if (server_) {
        // stop() only ends a server that is running: let listen start first.
        for (int i = 0; i < 200 && thread_.joinable() && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

}  // namespace velko_sinks
