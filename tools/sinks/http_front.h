// The HTTP server's front: it accepts the connections, reads every request
// head on one thread of its own without blocking, and hands a worker only a
// whole, checked head. A client that is slow, idle or sends a body holds no
// worker: a slow head is cut off at its deadline, an idle connection at its
// own, a body is refused (405) before anything of it is read. Connections
// per client address and in total are bounded; a new one takes the place of
// the longest-waiting connection of the busiest client rather than being
// turned away, so a scraper always gets in. Light routes have a worker of
// their own besides the shared ones, so heavy requests cannot hold them up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velko_sinks {

class AccessToken;
class TlsContext;

struct HttpLimits {
    int maxConnections = 64;       // open at once, every client together
    int maxClientConnections = 8;  // open at once from one client address
    int workers = 2;               // answer any request
    int lightWorkers = 1;          // answer only requests for the light routes
    int maxRequestsPerConnection = 100;
    std::chrono::milliseconds idleTimeout{5000};     // no byte of the next request yet
                                                     // (the Keep-Alive header says 5 s)
    std::chrono::milliseconds headerTimeout{10000};  // the whole head, from then
    std::chrono::milliseconds writeTimeout{10000};   // an answer sent
    std::chrono::milliseconds lingerTimeout{2000};   // a refused client's bytes read and dropped
    std::size_t lingerBytes = 1024 * 1024;           //   up to so many
    std::size_t maxLineBytes = 8 * 1024;             // the request line
    std::size_t maxHeadBytes = 16 * 1024;            // the request line and the header lines
    std::size_t maxHeaderLines = 64;
};

// A request as a worker gets it: its whole head, and where it came from.
struct FrontRequest {
    std::string head;
    std::string peerAddress;
    int peerPort = 0;
    std::string localAddress;
    int localPort = 0;
    bool last = false;  // the connection closes after the answer
};

struct FrontAnswer {
    std::string bytes;      // the whole answer, status line to body
    bool keepOpen = false;  // the connection may carry another request
};

class HttpFront {
public:
    using Responder = std::function<FrontAnswer(const FrontRequest&)>;

    HttpFront(HttpLimits limits, Responder responder);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // These before listen(). A path (without query) answered cheaply.
    void lightPath(const std::string& path);
    // Sent with the front's own answers (refusals) too.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers);
    void requireToken(std::shared_ptr<const AccessToken> token);
    void useTls(std::shared_ptr<const TlsContext> tls);

    // Binds the address (port 0: any free port) and serves; the port bound,
    // or -1 when it cannot. Bound to a loopback address, only requests that
    // name a loopback Host are answered (DNS rebinding).
    int listen(const std::string& address, int port);
    bool loopback() const;
    // Stops serving, closes every connection and joins the threads.
    void stop();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace velko_sinks
