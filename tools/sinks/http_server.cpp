#include "tools/sinks/http_server.h"

#include <httplib.h>

#include <cstring>

#include "tools/sinks/http_access.h"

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

// One request's head as the library reads it, and the answer it writes.
// The head is whole and ends the input: nothing is ever waited for.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(const FrontRequest& r) : r_(r) {}

    bool is_readable() const override { return at_ < r_.head.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t n = std::min(size, r_.head.size() - at_);
        std::memcpy(ptr, r_.head.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = r_.peerAddress;
        port = r_.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = r_.localAddress;
        port = r_.localPort;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string out;

private:
    const FrontRequest& r_;
    std::size_t at_ = 0;
};

}  // namespace

// The library's server without its sockets and threads: its request parsing,
// routing and answer writing, on one head at a time.
class HttpEngine : public httplib::Server {
public:
    FrontAnswer serve(const FrontRequest& r)
    {
        MemoryStream s(r);
        bool closed = false;
        const bool ok = process_request(s, r.last, closed, nullptr);
        return {std::move(s.out), ok && !closed && !r.last};
    }
};

std::string HttpRequest::param(const std::string& name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

HttpServer::HttpServer() : engine_(std::make_unique<HttpEngine>()) {}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setHeaders(std::vector<std::pair<std::string, std::string>> headers)
{
    httplib::Headers h;
    for (const auto& [name, value] : headers) {
        h.emplace(name, value);
    }
    engine_->set_default_headers(std::move(h));
    headers_ = std::move(headers);
}

void HttpServer::get(const std::string& path, Handler handler, Cost cost)
{
    if (cost == Cost::Light) {
        lightPaths_.push_back(path);
    }
    engine_->Get(
        path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            HttpResponse r;
            handler(request(req), r);
            answer(r, res);
        });
}

void HttpServer::onError(Handler handler)
{
    engine_->set_error_handler(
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

void HttpServer::requireToken(const std::string& token)
{
    token_ = std::make_shared<const AccessToken>(token);
}

int HttpServer::listen(const std::string& address, int port)
{
    // The Keep-Alive header tells the client what the front does: the
    // library's idle time-out of 5 s is the front's by default (the setter
    // takes a time_t, which the armhf build, with a 64-bit time_t, cannot
    // hand the library).
    engine_->set_keep_alive_max_count(static_cast<std::size_t>(limits_.maxRequestsPerConnection));
    // The library builds its patterns (the request line's, the Range
    // header's) on first use: once here, before any worker runs.
    FrontRequest warmUp;
    warmUp.head = "HEAD /.warm-up HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n";
    engine_->serve(warmUp);
    front_ = std::make_unique<HttpFront>(
        limits_, [engine = engine_.get()](const FrontRequest& r) { return engine->serve(r); });
    for (const auto& p : lightPaths_) {
        front_->lightPath(p);
    }
    front_->setHeaders(headers_);
    if (token_) {
        front_->requireToken(token_);
    }
    if (tls_) {
        front_->useTls(tls_);
    }
    const int bound = front_->listen(address, port);
    if (bound <= 0) {
        front_.reset();
        return -1;
    }
    return bound;
}

bool HttpServer::loopback() const
{
    return front_ && front_->loopback();
}

void HttpServer::stop()
{
    if (front_) {
        front_->stop();
    }
}

}  // namespace velko_sinks
