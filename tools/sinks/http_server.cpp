#include "tools/sinks/http_server.h"

#include <httplib.h>

#include <chrono>

namespace velko_sinks {

namespace {

HttpRequest request(const httplib::Request& req)
{
    HttpRequest r;
    r.path = req.path;
    r.params.insert(req.params.begin(), req.params.end());
    return r;
}

// The handler's answer into the library's; a content type is set only with
// a body, as the library itself does.
void answer(const HttpResponse& from, httplib::Response& to)
{
    to.status = from.status;
    if (!from.contentType.empty()) {
        to.set_content(from.body, from.contentType);
    }
}

}  // namespace

std::string HttpRequest::param(const std::string& name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setHeaders(std::vector<std::pair<std::string, std::string>> headers)
{
    httplib::Headers h;
    for (auto& [name, value] : headers) {
        h.emplace(std::move(name), std::move(value));
    }
    server_->set_default_headers(std::move(h));
}

void HttpServer::get(const std::string& path, Handler handler)
{
    server_->Get(
        path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            HttpResponse r;
            handler(request(req), r);
            answer(r, res);
        });
}

void HttpServer::onError(Handler handler)
{
    server_->set_error_handler(
        [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            HttpResponse r;
            r.status = res.status;
            r.body = res.body;
            handler(request(req), r);
            if (r.body != res.body) {
                answer(r, res);
            }
        });
}

int HttpServer::listen(const std::string& address, int port, int threads)
{
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The library's default adds SO_REUSEPORT, which lets a second server
    // share the port silently; a port in use must be an error.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = -1;
    if (port == 0) {
        bound = server_->bind_to_any_port(address.c_str());
    } else if (server_->bind_to_port(address.c_str(), port)) {
        bound = port;
    }
    if (bound <= 0) {
        return -1;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return bound;
}

void HttpServer::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    // stop() only ends a server that is running: let listen start first.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_->stop();
    thread_.join();
}

}  // namespace velko_sinks
