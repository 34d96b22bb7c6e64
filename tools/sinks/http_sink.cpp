#include "tools/sinks/http_sink.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tools/sinks/http_settings.h"
#include "tools/sinks/metrics.h"
#include "tools/sinks/page.h"
#include "tools/wire/json_writer.h"

namespace velko_sinks {

namespace {

constexpr std::size_t kMaxTrendPoints = 600;  // one per pixel or so of the plot
constexpr std::size_t kMaxTrendRows = 20000;  // rows read for one plot
constexpr int kMaxTrendMinutes = 7 * 24 * 60;

void sendJson(HttpResponse& res, std::string body, int status = 200)
{
    res.status = status;
    res.body = std::move(body);
    res.contentType = "application/json; charset=utf-8";
}

void sendError(HttpResponse& res, int status, const std::string& message)
{
    std::string body;
    velko_wire::JsonWriter(body).beginObject().field("error", message).endObject();
    sendJson(res, std::move(body), status);
}

// The id parameter as a data id; false (with the answer set) when bad.
bool dataIdParam(const HttpRequest& req, HttpResponse& res, std::uint32_t& id)
{
    if (!req.has("id")) {
        sendError(res, 400, "missing id");
        return false;
    }
    const std::string text = req.param("id");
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

void sendText(HttpResponse& res, std::string body, const char* contentType)
{
    res.body = std::move(body);
    res.contentType = contentType;
}

}  // namespace

HttpSink::HttpSink(HttpSettings settings, velko_store::HistoryRows* history,
                   std::function<void(const std::string&)> notice)
    : settings_(std::move(settings)), notice_(std::move(notice)), history_(history)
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
    return (settings_.certFile.empty() ? "http://" : "https://") + (v6 ? "[" + settings_.address + "]" : settings_.address) + ":" +
           std::to_string(port_) + "/";
}

void HttpSink::routes()
{
    auto& s = *server_;
    s.setHeaders({{"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Content-Security-Policy", "default-src 'self'"}});
    s.get("/", [](const HttpRequest&, HttpResponse& res) {
        sendText(res, kPageHtml, "text/html; charset=utf-8");
    });
    s.get("/page.js", [](const HttpRequest&, HttpResponse& res) {
        sendText(res, kPageScript, "text/javascript; charset=utf-8");
    });
    s.get("/page.css", [](const HttpRequest&, HttpResponse& res) {
        sendText(res, kPageStyle, "text/css; charset=utf-8");
    });
    s.get("/api/devices", [this](const HttpRequest&, HttpResponse& res) {
        std::string body;
        velko_wire::JsonWriter w(body);
        w.beginObject().key("devices").beginArray();
        for (const auto& d : live_.devices()) {
            w.raw(deviceJson(d, false));
        }
        w.endArray().key("trend_keys").beginArray();
        for (const auto& k : settings_.trendKeys) {
            w.value(k);
        }
        w.endArray().field("trend_minutes", settings_.trendMinutes).endObject();
        sendJson(res, std::move(body));
    });
    s.get("/api/snapshot", [this](const HttpRequest& req, HttpResponse& res) {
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
    const auto trend = [this](const HttpRequest& req, HttpResponse& res, bool svg) {
        std::uint32_t id = 0;
        if (!dataIdParam(req, res, id)) {
            return;
        }
        if (!req.has("key") || req.param("key").empty()) {
            sendError(res, 400, "missing key");
            return;
        }
        const std::string key = req.param("key");
        int minutes = settings_.trendMinutes;
        if (req.has("minutes")) {
            const std::string m = req.param("minutes");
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
            sendText(res, trendSvg(key, points), "image/svg+xml; charset=utf-8");
        } else {
            sendJson(res, trendJson(id, key, points));
        }
    };
    s.get(
        "/api/history",
        [trend](const HttpRequest& req, HttpResponse& res) { trend(req, res, false); },
        HttpServer::Cost::Heavy);
    s.get(
        "/api/trend.svg",
        [trend](const HttpRequest& req, HttpResponse& res) { trend(req, res, true); },
        HttpServer::Cost::Heavy);
    s.get("/metrics", [this](const HttpRequest&, HttpResponse& res) {
        sendText(res, formatMetrics(live_.devices(), live_.history()), kMetricsContentType);
    });
    s.onError([](const HttpRequest& req, HttpResponse& res) {
        if (res.body.empty()) {
            sendText(res, std::to_string(res.status) + " " + req.path + "\n",
                     "text/plain; charset=utf-8");
        }
    });
}

// The limits, the token and TLS as the settings have them.
void HttpSink::guard()
{
    HttpLimits limits;
    limits.maxConnections = settings_.maxConnections;
    limits.maxClientConnections = settings_.maxClientConnections;
    server_->setLimits(limits);
    const HttpAccess access = checkHttpSettings(settings_, notice_);
    if (!access.token.empty()) {
        server_->requireToken(access.token);
    }
    if (access.tls) {
        server_->useTls(access.tls);
    }
}

void HttpSink::open()
{
    server_ = std::make_unique<HttpServer>();
    routes();
    try {
        guard();
    } catch (...) {
        server_.reset();
        throw;
    }
    port_ = server_->listen(settings_.address, settings_.port);
    if (port_ <= 0) {
        server_.reset();
        throw std::runtime_error("http: cannot listen on " + settings_.address + ":" +
                                 std::to_string(settings_.port) +
                                 " (in use, or not an address of this machine)");
    }
    if (notice_ && !server_->loopback()) {
        if (settings_.tokenFile.empty()) {
            notice_("http: " + url() +
                    " is reached beyond loopback without a token: whoever reaches the port "
                    "reads the page (see tokenFile)");
        } else if (settings_.certFile.empty()) {
            notice_("http: " + url() +
                    " is reached beyond loopback without TLS: the token crosses the network "
                    "in the clear (see certFile, keyFile)");
        }
    }
}

void HttpSink::close()
{
    server_.reset();  // stops serving first
}

}  // namespace velko_sinks
