/*
 * Serves the live state, the trends and the stored history as a web page, JSON and metrics. Events
 * come in through write(), which updates live_ and tells feed_ which devices have newly stored
 * rows; feed_ works on trends_. The handlers run on the server's threads and read live_, trends_,
 * the history pointer and the chart files. open() fills or starts what they read before the server
 * listens, and close() ends the server before the feed, so no handler runs outside that span.
 */
#include "tools/sinks/http_sink.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tools/common/local_time.h"
#include "tools/sinks/http_settings.h"
#include "tools/sinks/metrics.h"
#include "tools/wire/event_json.h"
#include "tools/sinks/page.h"
#include "tools/wire/json_writer.h"

namespace velko_sinks {

namespace {

constexpr std::size_t kMaxHistoryPoints = 600;  // one per pixel or so of a plot
constexpr std::size_t kMaxHistoryRows = 10000;  // rows one /api/history may read
constexpr int kMaxTrendMinutes = static_cast<int>(kMaxTrendSeconds / 60);

// Sets the status too, unlike sendText, so a status set before the call is lost unless it is
// passed in.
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
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good id.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull takes a minus sign and negates the result: "-18446744073709551615" would come out
    // as 1, hence the test of the first character. The test of *end refuses trailing text, as in
    // "12x".
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFULL) {
        sendError(res, 400, "id must be a data id from 0 to 4294967295");
        return false;
    }
    id = static_cast<std::uint32_t>(v);
    return true;
}

// Leaves the status as it is: 200 unless the caller, or the library before an error handler, has
// set another.
void sendText(HttpResponse& res, std::string body, const char* contentType)
{
    res.body = std::move(body);
    res.contentType = contentType;
}

// The id, key and minutes of a history or trend request; false (with the
// answer set) when one is bad.
bool rangeParams(const HttpRequest& req, HttpResponse& res, int defaultMinutes,
                 std::uint32_t& id, std::string& key, int& minutes)
{
    if (!dataIdParam(req, res, id)) {
        return false;
    }
    key = req.param("key");
    if (key.empty()) {
        sendError(res, 400, "missing key");
        return false;
    }
    minutes = defaultMinutes;
    // The default stands only for an absent parameter; "minutes=" is there but empty, and is
    // refused.
    if (req.has("minutes")) {
        const std::string m = req.param("minutes");
        char* end = nullptr;
        const long v = std::strtol(m.c_str(), &end, 10);
        // Needs no look at errno: on overflow strtol gives the largest or smallest long, which the
        // range test refuses.
        if (m.empty() || *end != '\0' || v < 1 || v > kMaxTrendMinutes) {
            sendError(res, 400, "minutes must be from 1 to " + std::to_string(kMaxTrendMinutes));
            return false;
        }
        minutes = static_cast<int>(v);
    }
    return true;
}

// The unit's zone now, which the page shows every time in: "zone":
// {"name": "CET", "offset_s": 3600}, and the unit's clock as "now_ms".
void zoneMembers(velko_wire::JsonWriter& w)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char name[16] = "";
    {
        // localtime_r and %Z both use the zone data of the whole process, so both stay under the
        // lock. The JSON is written from the copies after it is released.
        std::lock_guard<std::mutex> lock(velko_common::zoneMutex());
        localtime_r(&now, &tm);
        std::strftime(name, sizeof name, "%Z", &tm);
    }
    w.key("zone")
        .beginObject()
        .field("name", name)
        .field("offset_s", static_cast<long long>(tm.tm_gmtoff))
        .endObject()
        .field("now_ms", static_cast<long long>(now) * 1000);
}

// A file that cannot be opened gives an empty string, the same as an empty file; the chart routes
// take either for a missing one.
std::string readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

// trends_ is built from settings_, not from the parameter, which has been moved from by then. The
// history is not owned and may be null; setHistory can replace it later.
HttpSink::HttpSink(HttpSettings settings, velko_store::HistoryRows* history,
                   std::function<void(const std::string&)> notice)
    : settings_(std::move(settings)),
      notice_(std::move(notice)),
      history_(history),
      trends_(settings_.trendKeys),
      feed_(trends_)
{
    feed_.setHistory(history);
}

// Beyond the form of the parameters, the device must be known to live_. On false the answer is
// already set, and the handler just returns.
bool HttpSink::trendParams(const HttpRequest& req, HttpResponse& res, std::uint32_t& id,
                           std::string& key, int& minutes) const
{
    if (!rangeParams(req, res, settings_.trendMinutes, id, key, minutes)) {
        return false;
    }
    if (!live_.has(id)) {
        sendError(res, 404, "no device " + std::to_string(id));
        return false;
    }
    return true;
}

void HttpSink::write(const velko_events::Event& event)
{
    using namespace velko_events;
    live_.write(event);
    // live_ has taken the event already; only some events concern the feed as well. A round counts
    // only when it has a row in the history (historyId above 0), and a removed device is forgotten
    // only when a reload removed it, so after any other removal the feed is not told to drop it.
    std::visit(Overloaded{[this](const RoundEvent& e) {
                              if (e.historyId > 0) {
                                  feed_.stored(e.dataId, e.historyFile);
                              }
                          },
                          [this](const DeviceAddedEvent& e) { feed_.stored(e.dataId); },
                          [this](const DeviceRemovedEvent& e) {
                              if (e.why == DeviceChange::Reload) {
                                  feed_.forget(e.dataId);
                              }
                          },
                          [](const auto&) {}},
               event);
}

HttpSink::~HttpSink()
{
    close();
}

void HttpSink::setHistory(velko_store::HistoryRows* history)
{
    // Stored atomically, because a worker may load it at the same moment. A history request
    // already running goes on with the pointer it loaded, so the old history has to outlive that
    // request.
    history_.store(history);
    feed_.setHistory(history);
}

std::string HttpSink::url() const
{
    const bool v6 = settings_.address.find(':') != std::string::npos;
    return (settings_.certFile.empty() ? "http://" : "https://") + (v6 ? "[" + settings_.address + "]" : settings_.address) + ":" +
           std::to_string(port_) + "/";
}

// Registers everything on a fresh server_, so open() calls it before listen(). The handlers
// capture this and must not outlive the sink.
void HttpSink::routes()
{
    auto& s = *server_;
    // The policy "default-src 'self'" also stops inline scripts and styles, which is why the
    // page's script and style have routes of their own. With nosniff the browser goes by the
    // declared type, so each route has to send the right one.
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
        w.endArray().field("trend_minutes", settings_.trendMinutes);
        zoneMembers(w);
        w.endObject();
        sendJson(res, std::move(body));
    });
    s.get("/api/health", [this](const HttpRequest&, HttpResponse& res) {
        // As the health was told last, the same objects as MQTT's retained
        // health topics; the unit's null until it is first told.
        std::string body;
        velko_wire::JsonWriter w(body);
        w.beginObject().key("unit");
        if (const auto unit = live_.unitHealth()) {
            w.raw(velko_wire::eventJson(*unit));
        } else {
            w.null();
        }
        w.key("devices").beginArray();
        for (const auto& h : live_.healths()) {
            w.raw(velko_wire::eventJson(*h));
        }
        w.endArray().endObject();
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
    // The only Heavy route: it reads rows from the history, so it stays off the worker kept for
    // light requests.
    s.get("/api/history", [this](const HttpRequest& req, HttpResponse& res) {
        std::uint32_t id = 0;
        std::string key;
        int minutes = 0;
        if (!trendParams(req, res, id, key, minutes)) {
            return;
        }
        if (!numericReading(key)) {
            sendError(res, 400, "\"" + key + "\" is not a numeric reading");
            return;
        }
        std::vector<HistoryPoint> points;
        // Loaded once, so the test for null and the read use the same pointer even if setHistory
        // runs in between. Without a history the points stay empty and the answer is still 200.
        velko_store::HistoryRows* history = history_.load();
        try {
            if (history != nullptr) {
                // One row more than allowed tells whether the window holds more.
                const auto rows = history->newest(id, kMaxHistoryRows + 1);
                // The window is measured back from the newest row, not from now. For 60 minutes,
                // 10001 rows that span 3600 s are refused; if they span 3601 s, the oldest lies
                // outside the window and the request goes on.
                if (rows.size() > kMaxHistoryRows &&
                    isoSeconds(rows.back().time) - isoSeconds(rows.front().time) <=
                        60LL * minutes) {
                    sendError(res, 400,
                              "more than " + std::to_string(kMaxHistoryRows) +
                                  " rows in the last " + std::to_string(minutes) +
                                  " minutes: ask for fewer minutes, or for /api/trend");
                    return;
                }
                points = historyPoints(rows, key, minutes, kMaxHistoryPoints);
            }
        } catch (const std::invalid_argument& e) {
            // Has to come before the std::exception handler, its base class, or a bad argument
            // would be answered with 503 instead of 400.
            sendError(res, 400, e.what());
            return;
        } catch (const std::exception& e) {
            sendError(res, 503, e.what());
            return;
        }
        sendJson(res, historyJson(id, key, points));
    }, HttpServer::Cost::Heavy);
    s.get("/api/trend", [this](const HttpRequest& req, HttpResponse& res) {
        std::uint32_t id = 0;
        std::string key;
        int minutes = 0;
        if (!trendParams(req, res, id, key, minutes)) {
            return;
        }
        if (!trends_.tracks(key)) {
            sendError(res, 400, "\"" + key + "\" is not a trended reading (see trendKeys)");
            return;
        }
        const auto series =
            trends_.series(id, key, 60LL * minutes, static_cast<std::int64_t>(std::time(nullptr)));
        // The result of readingByKey is dereferenced without a test, so the refusal of untracked
        // keys above has to stay ahead of it.
        sendJson(res, trendJson(id, *velko_wire::readingByKey(key), series));
    });
    for (std::size_t i = 0; i < std::size(kChartFiles); ++i) {
        // i is captured by value, since the loop is long over when a request comes; it picks the
        // same entry in kChartFiles and chartFiles_.
        s.get(kChartFiles[i].url, [this, i](const HttpRequest&, HttpResponse& res) {
            const LibraryFile& f = kChartFiles[i];
            if (chartFiles_[i].empty()) {
                res.status = 404;
                sendText(res,
                         std::string(f.file) +
                             " is missing: the trends need it (apt-get install libjs-dygraphs)\n",
                         "text/plain; charset=utf-8");
                return;
            }
            sendText(res, chartFiles_[i], f.contentType);
        });
    }
    // Built from live_ alone, without touching the history, which keeps it fit for a light worker.
    s.get("/metrics", [this](const HttpRequest&, HttpResponse& res) {
        sendText(res, formatMetrics(live_.devices(), live_.history(), live_.unitHealth().get()), kMetricsContentType);
    });
    // Fills in only answers that have no body, such as "404 /nope" for an unknown path; the JSON
    // errors and the missing chart text set by the handlers pass through unchanged.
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
    // Limits not set here keep the defaults of HttpLimits.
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
    for (std::size_t i = 0; i < std::size(kChartFiles); ++i) {
        // Read once, before any worker exists, and not changed while serving, so the handlers need
        // no lock. A chart library installed later shows up only after the next open().
        chartFiles_[i] = readFile(kChartFiles[i].file);
    }
    feed_.start();
    server_ = std::make_unique<HttpServer>();
    routes();
    try {
        // Must come before listen(), which hands the limits, the token and TLS to the front; set
        // later, they would not reach it. A bad file throws, and the half-configured server is
        // dropped before the error goes on.
        guard();
    } catch (...) {
        server_.reset();
        throw;
    }
    // Keeps the port really bound, which differs from the setting when that is 0; url() relies on
    // it.
    port_ = server_->listen(settings_.address, settings_.port);
    if (port_ <= 0) {
        server_.reset();
        throw std::runtime_error("http: cannot listen on " + settings_.address + ":" +
                                 std::to_string(settings_.port) +
                                 " (in use, or not an address of this machine)");
    }
    // Asked only after listen(), since loopback() is false until then. At most one notice is
    // given: the missing token comes first, and missing TLS is mentioned only once there is a
    // token to protect.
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
    // Destroying the server joins its threads, so no handler is still running when the feed stops.
    // The destructor calls close() again, so feed_.stop() can run twice, or without a start()
    // before it.
    server_.reset();  // stops serving first
    feed_.stop();
}

}  // namespace velko_sinks
