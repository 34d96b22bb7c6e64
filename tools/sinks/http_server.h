// The cpp-httplib binding: a server on one address that answers GET (and
// HEAD) with the handlers it was given, on a small pool of threads of its
// own. Nothing else of the outputs includes httplib.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velko_sinks {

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

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Sent with every answer.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers);
    void get(const std::string& path, Handler handler);
    // Called for every answer of 400 or above (no route, a refused method, a
    // handler's error) with its status set and its body as it is.
    void onError(Handler handler);

    // Binds the address (port 0: any free port) and serves on threads of its
    // own; the port bound, or -1 when it cannot (in use, not an address of
    // this machine). A port in use by another server is refused, not shared.
    int listen(const std::string& address, int port, int threads);
    // Stops serving and joins the threads; nothing when not listening.
    void stop();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace velko_sinks
