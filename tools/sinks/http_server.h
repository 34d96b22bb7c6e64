// The cpp-httplib binding: a server on one address that answers GET (and
// HEAD) with the handlers it was given. Nothing else of the outputs
// includes httplib.h. The library only parses a request's head, routes it
// and writes the answer, into memory: the connections, their deadlines and
// limits, access and TLS are the front's (http_front.h), which hands it
// whole, checked heads on its workers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/sinks/http_front.h"

namespace velko_sinks {

class HttpEngine;

struct HttpRequest {
    std::string path;
    std::multimap<std::string, std::string> params;  // the query, decoded

    bool has(const std::string& name) const { return params.count(name) != 0; }
    // The first value of the parameter; empty when it is not there.
    std::string param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType;
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Light: answered at once from what is in memory (the page, /metrics);
    // such requests also have a worker of their own. Heavy: may read the
    // history.
    enum class Cost { Light, Heavy };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Everything up to listen() is set before it.
    // Sent with every answer.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers);
    void get(const std::string& path, Handler handler, Cost cost = Cost::Light);
    // Called for every answer of 400 or above that the library gives (no
    // route, a handler's error) with its status set and its body as it is.
    void onError(Handler handler);
    void setLimits(const HttpLimits& limits) { limits_ = limits; }
    // Every request must present this token.
    void requireToken(const std::string& token);
    // HTTPS with this certificate and key.
    void useTls(std::shared_ptr<const TlsContext> tls) { tls_ = std::move(tls); }

    // Binds the address (port 0: any free port) and serves on threads of its
    // own; the port bound, or -1 when it cannot (in use, not an address of
    // this machine). A port in use by another server is refused, not shared.
    int listen(const std::string& address, int port);
    // Bound to a loopback address (only loopback Host names are answered).
    bool loopback() const;
    // Stops serving and joins the threads; nothing when not listening.
    void stop();

private:
    std::unique_ptr<HttpEngine> engine_;
    std::unique_ptr<HttpFront> front_;
    HttpLimits limits_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::vector<std::string> lightPaths_;
    std::shared_ptr<const AccessToken> token_;
    std::shared_ptr<const TlsContext> tls_;
};

}  // namespace velko_sinks
