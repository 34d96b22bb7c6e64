/*
 * Serves HTTP connections with one poll loop on a front thread, which owns the connections, and
 * worker threads, which run the responder. A head read by readable() goes to examine(), which
 * refuses it or hands it to the workers. Their answers come back through a list under a mutex and
 * an eventfd, and answered(), respond() and flush() send them. The setters must run before
 * listen(), since the threads read those settings without a lock. drop() frees a connection, so
 * after a call that may reach it the connection is looked up again by id or left alone.
 */
#include "tools/sinks/http_front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tools/common/socket_address.h"
#include "tools/sinks/http_access.h"
#include "tools/sinks/http_head.h"
#include "tools/sinks/tls_session.h"

namespace velko_sinks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
constexpr int kAcceptsPerTurn = 64;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of file descriptors
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// A status without a case here gets the 500 wording: 404 would go out as "404 Internal Server
// Error", so a new refusal status needs its own case.
const char* reason(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 414:
        return "URI Too Long";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Internal Server Error";
    }
}

using velko_common::addressText;
using velko_common::isLoopback;

// The Host values a browser sends for a server on this loopback address:
// the loopback names and the address itself, with the port (without it on
// the scheme's own port).
std::vector<std::string> loopbackHosts(const sockaddr_storage& bound, int port, bool tls)
{
    int ignored = 0;
    const std::string own = addressText(bound, ignored);
    std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
    const std::string ownName = own.find(':') != std::string::npos ? "[" + own + "]" : own;
    if (std::find(names.begin(), names.end(), ownName) == names.end()) {
        names.push_back(ownName);
    }
    std::vector<std::string> hosts;
    for (const auto& n : names) {
        hosts.push_back(n + ":" + std::to_string(port));
        // With TLS on port 443 this gives both localhost:443 and localhost; with TLS on port 8443
        // only localhost:8443.
        if (port == (tls ? 443 : 80)) {
            hosts.push_back(n);
        }
    }
    return hosts;
}

// The workers and their two queues: every worker takes light requests,
// the shared ones heavy requests too, oldest first.
class Workers {
public:
    using Job = std::function<void()>;

    // start(4, 2) makes six threads: the first four take both kinds, the last two light requests
    // only, so slow heavy requests can occupy at most four.
    void start(int shared, int lightOnly)
    {
        for (int i = 0; i < shared + lightOnly; ++i) {
            const bool takesHeavy = i < shared;
            threads_.emplace_back([this, takesHeavy] { work(takesHeavy); });
        }
    }

    void push(Job job, bool light)
    {
        {
            // Both queues draw their numbers from one counter under the lock, so each is in rising
            // order and comparing the two fronts finds the oldest job.
            std::lock_guard<std::mutex> lock(mutex_);
            (light ? light_ : heavy_).push_back({next_++, std::move(job)});
        }
        // Wakes all of them: notify_one could pick a light-only worker for a heavy job, which
        // would go back to waiting and leave the job queued beside an idle shared worker.
        wake_.notify_all();
    }

    // Drops what waits, lets the running jobs end and joins.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            light_.clear();
            heavy_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

private:
    struct Queued {
        std::uint64_t order;
        Job job;
    };

    void work(bool takesHeavy)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return stopping_ || !light_.empty() || (takesHeavy && !heavy_.empty());
            });
            if (stopping_) {
                return;
            }
            std::deque<Queued>* from = &light_;
            // With heavy job 3 and light job 5 at the fronts, a shared worker takes 3 and a
            // light-only one takes 5. The wait ended with a job this worker may take, so the
            // chosen queue is not empty.
            if (takesHeavy && !heavy_.empty() &&
                (light_.empty() || heavy_.front().order < light_.front().order)) {
                from = &heavy_;
            }
            Job job = std::move(from->front().job);
            from->pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> light_;
    std::deque<Queued> heavy_;
    std::uint64_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A connection goes from Reading to Serving to Writing and back to Reading while it is kept open.
// A refusal skips Serving, and Lingering follows only a refusal that asks for it.
enum class Phase {
    Reading,    // waiting for (the rest of) a request head; TLS: the handshake too
    Serving,    // a worker has its request
    Writing,    // its answer goes out
    Lingering,  // refused: the sending side shut, what the client still sends dropped
};

struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    int peerPort = 0;
    std::string local;
    int localPort = 0;
    std::unique_ptr<TlsSession> tls;
    Phase phase = Phase::Reading;
    std::string in;         // plain bytes received and not handed on
    std::string out;        // bytes for the socket
    std::size_t sent = 0;   // of `out`
    Clock::time_point ready;  // since when it waits for a request
    Clock::time_point until;  // Writing, Lingering: the deadline
    bool started = false;     // a byte came since `ready`
    bool closeAfter = false;  // Writing: close once the answer is out
    bool linger = false;      //   and linger first
    int served = 0;
    std::size_t dropped = 0;  // Lingering
};

}  // namespace

struct HttpFront::State {
    HttpLimits limits;
    Responder responder;
    HeadRules rules;
    std::set<std::string> lightPaths;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const AccessToken> token;
    std::shared_ptr<const TlsContext> tls;
    bool loopback = false;

    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    Workers workers;

    // The front thread's own.
    std::map<std::uint64_t, Conn> conns;
    // Open connections by client address. acceptAll() counts up and drop() counts down, so while
    // the loop runs a connection must not leave conns any other way.
    std::map<std::string, int> perClient;
    // Ids are not reused as descriptors are: a late answer for a dropped connection finds no
    // entry, rather than a newer client's.
    std::uint64_t nextId = 1;
    Clock::time_point acceptPausedUntil{};

    // Answers from the workers, by connection.
    std::mutex doneMutex;
    std::vector<std::pair<std::uint64_t, FrontAnswer>> done;

    void run();
    void wake();
    void acceptAll(Clock::time_point now);
    bool admit(const std::string& peer);
    Conn* waitingVictim(const std::string* peer);
    void drop(std::uint64_t id);
    void readable(Conn& c, Clock::time_point now);
    void examine(Conn& c, Clock::time_point now);
    void respond(Conn& c, const std::string& bytes, bool closeAfter, bool linger,
                 Clock::time_point now);
    void flush(Conn& c, Clock::time_point now);
    void answered(Clock::time_point now);
    void expire(Clock::time_point now);
    Clock::time_point deadline(const Conn& c) const;
    std::string refusal(const HeadCheck& h) const;
    void hand(Conn& c, std::size_t length, bool light);
};

HttpFront::HttpFront(HttpLimits limits, Responder responder) : s_(std::make_unique<State>())
{
    s_->limits = limits;
    s_->responder = std::move(responder);
    s_->rules.maxLineBytes = limits.maxLineBytes;
    s_->rules.maxHeadBytes = limits.maxHeadBytes;
    s_->rules.maxHeaderLines = limits.maxHeaderLines;
}

HttpFront::~HttpFront()
{
    stop();
}

// Matched exactly against the path of the request; a path not added here is served from the heavy
// queue.
void HttpFront::lightPath(const std::string& path)
{
    s_->lightPaths.insert(path);
}

void HttpFront::setHeaders(std::vector<std::pair<std::string, std::string>> headers)
{
    s_->headers = std::move(headers);
}

void HttpFront::requireToken(std::shared_ptr<const AccessToken> token)
{
    s_->token = std::move(token);
    // The rules hold a plain pointer, so the shared pointer kept above must own the token for as
    // long as they are used.
    s_->rules.token = s_->token.get();
}

void HttpFront::useTls(std::shared_ptr<const TlsContext> tls)
{
    s_->tls = std::move(tls);
}

bool HttpFront::loopback() const
{
    return s_->loopback;
}

// Returns the port really bound, which differs from `port` when that is 0 and the system picks
// one, or -1 when nothing could be set up. The first address found that binds and listens is used.
int HttpFront::listen(const std::string& address, int port)
{
    State& s = *s_;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // Not SO_REUSEPORT: a port in use by another server must be an error.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    int boundPort = 0;
    addressText(bound, boundPort);
    s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wakeFd < 0) {
        close(fd);
        return -1;
    }
    s.listenFd = fd;
    s.loopback = isLoopback(bound);
    if (s.loopback) {
        s.rules.hosts = loopbackHosts(bound, boundPort, s.tls != nullptr);
    }
    s.workers.start(s.limits.workers, s.limits.lightWorkers);
    s.thread = std::thread([&s] { s.run(); });
    return boundPort;
}

void HttpFront::stop()
{
    State& s = *s_;
    // Does nothing before a successful listen() or on a second call, so the destructor can follow
    // an explicit stop().
    if (!s.thread.joinable()) {
        return;
    }
    s.stopping = true;
    s.wake();
    s.thread.join();
    // The workers end after the front thread, and a job still running calls wake() when it is
    // done. The eventfd must therefore stay open until they are joined; closed earlier, its number
    // could already belong to another file.
    s.workers.stop();
    close(s.wakeFd);
    s.wakeFd = -1;
}

void HttpFront::State::wake()
{
    // The eventfd adds up the writes, so several wake-ups before the loop looks become one, and
    // one read sets it back to zero.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
}

void HttpFront::State::run()
{
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping) {
        Clock::time_point now = Clock::now();
        fds.clear();
        ids.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        // poll() skips a negative descriptor, so during the accept pause slot 1 stays in place and
        // the connections begin at slot 2 either way.
        fds.push_back({now >= acceptPausedUntil ? listenFd : -1, POLLIN, 0});
        Clock::time_point next = now + kLongestWait;
        for (const auto& [id, c] : conns) {
            short events = 0;
            if (c.phase == Phase::Reading || c.phase == Phase::Lingering) {
                events |= POLLIN;
            }
            if (c.sent < c.out.size()) {
                events |= POLLOUT;
            }
            // A connection that is with a worker and has nothing to send is not polled: its
            // further requests stay in the socket, and a hang-up is not seen until the answer is
            // in.
            if (events != 0) {
                fds.push_back({c.fd, events, 0});
                ids.push_back(id);
            }
            if (c.phase != Phase::Serving) {
                next = std::min(next, deadline(c));
            }
        }
        if (acceptPausedUntil > now) {
            next = std::min(next, acceptPausedUntil);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        // The cast cuts off fractions, so 1 ms is added: with 0.4 ms left, a wait of 0 would spin
        // until the deadline. A deadline already past also gives 1 ms, not a negative wait, which
        // would mean no time limit.
        const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0) + 1));
        if (n < 0 && errno != EINTR) {
            break;
        }
        now = Clock::now();
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Read before answered() empties the list. The other way round, an answer added in
            // between would lose its wake-up and sit there until something else ends the next
            // poll().
            [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof count);
        }
        answered(now);
        if ((fds[1].revents & POLLIN) != 0) {
            acceptAll(now);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const auto it = conns.find(ids[i - 2]);
            if (fds[i].revents == 0 || it == conns.end()) {
                continue;  // nothing, or taken out by a newer connection
            }
            Conn& c = it->second;
            if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
                drop(c.id);
                continue;
            }
            // A hang-up while an answer goes out: the send says so.
            if ((fds[i].revents & POLLOUT) != 0 ||
                ((fds[i].revents & POLLHUP) != 0 && c.phase == Phase::Writing)) {
                flush(c, now);
                if (conns.count(ids[i - 2]) == 0) {
                    continue;
                }
            }
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0 &&
                (c.phase == Phase::Reading || c.phase == Phase::Lingering)) {
                readable(c, now);
            }
        }
        expire(now);
    }
    for (auto& [id, c] : conns) {
        close(c.fd);
    }
    conns.clear();
    perClient.clear();
    close(listenFd);
    listenFd = -1;
}

Clock::time_point HttpFront::State::deadline(const Conn& c) const
{
    if (c.phase == Phase::Reading) {
        return c.ready + (c.started ? limits.headerTimeout : limits.idleTimeout);
    }
    return c.until;
}

void HttpFront::State::acceptAll(Clock::time_point now)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog, so poll() would report the listener again
                // at once and the loop would spin. The listener is left out for 100 ms instead.
                acceptPausedUntil = now + kAcceptPause;
            }
            return;
        }
        Conn c;
        c.peer = addressText(peer, c.peerPort);
        if (!admit(c.peer)) {
            close(fd);
            continue;
        }
        sockaddr_storage local{};
        length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        c.local = addressText(local, c.localPort);
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        c.id = nextId++;
        c.fd = fd;
        c.ready = now;
        if (tls) {
            try {
                c.tls = std::make_unique<TlsSession>(*tls);
            } catch (const std::exception&) {
                close(fd);
                continue;
            }
        }
        // Counted only once the connection is sure to be kept, since the failures above close the
        // descriptor without going through drop().
        ++perClient[c.peer];
        conns.emplace(c.id, std::move(c));
    }
}

// Room for one more connection from `peer`: the longest-waiting connection
// of that client goes when it has its share, and of the client with the
// most connections when all are taken. False when every connection is busy
// with a request.
bool HttpFront::State::admit(const std::string& peer)
{
    if (perClient[peer] >= limits.maxClientConnections) {
        Conn* victim = waitingVictim(&peer);
        if (victim == nullptr) {
            return false;
        }
        drop(victim->id);
    }
    if (conns.size() >= static_cast<std::size_t>(limits.maxConnections)) {
        Conn* victim = waitingVictim(nullptr);
        if (victim == nullptr) {
            return false;
        }
        drop(victim->id);
    }
    return true;
}

// The waiting connection (no request with a worker, no answer going out)
// of `peer`, or of the client with the most connections, that has waited
// longest.
Conn* HttpFront::State::waitingVictim(const std::string* peer)
{
    Conn* best = nullptr;
    int bestCount = 0;
    for (auto& [id, c] : conns) {
        if (c.phase != Phase::Reading && c.phase != Phase::Lingering) {
            continue;
        }
        if (peer != nullptr && c.peer != *peer) {
            continue;
        }
        // With a peer given the counts are all equal and the longest wait decides. Without one, a
        // client with 10 connections loses one before a client with 3, however long the latter has
        // waited, provided one of the 10 is waiting.
        const int count = perClient[c.peer];
        if (best == nullptr || count > bestCount || (count == bestCount && c.ready < best->ready)) {
            best = &c;
            bestCount = count;
        }
    }
    return best;
}

void HttpFront::State::drop(std::uint64_t id)
{
    const auto it = conns.find(id);
    if (it == conns.end()) {
        return;
    }
    close(it->second.fd);
    const auto client = perClient.find(it->second.peer);
    if (client != perClient.end() && --client->second <= 0) {
        perClient.erase(client);
    }
    conns.erase(it);
}

void HttpFront::State::readable(Conn& c, Clock::time_point now)
{
    char buf[kReadChunk];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // A client that has shut only its sending side is dropped as well, together with any half-sent
    // head.
    if (n <= 0) {
        drop(c.id);
        return;
    }
    if (c.phase == Phase::Lingering) {
        c.dropped += static_cast<std::size_t>(n);
        if (c.dropped > limits.lingerBytes) {
            drop(c.id);
        }
        return;
    }
    c.started = true;
    if (c.tls) {
        const auto status = c.tls->receive(buf, static_cast<std::size_t>(n), c.in);
        c.tls->take(c.out);
        if (status != TlsSession::Status::Open) {
            drop(c.id);
            return;
        }
    } else {
        c.in.append(buf, static_cast<std::size_t>(n));
    }
    const std::uint64_t id = c.id;
    examine(c, now);
    const auto it = conns.find(id);
    if (it != conns.end() && it->second.sent < it->second.out.size()) {
        flush(it->second, now);
    }
}

void HttpFront::State::examine(Conn& c, Clock::time_point now)
{
    // One request at a time: bytes behind the current one stay in `in` until its answer is out,
    // which keeps the answers in the order of the requests.
    if (c.phase != Phase::Reading || c.in.empty()) {
        return;
    }
    const HeadCheck h = examineHead(c.in, rules);
    switch (h.outcome) {
    case HeadCheck::Outcome::More:
        return;
    case HeadCheck::Outcome::Refuse:
        c.in.clear();
        respond(c, refusal(h), true, true, now);
        return;
    case HeadCheck::Outcome::Serve:
        hand(c, h.length, lightPaths.count(h.path) != 0);
        return;
    }
}

void HttpFront::State::hand(Conn& c, std::size_t length, bool light)
{
    auto request = std::make_shared<FrontRequest>();
    request->head = c.in.substr(0, length);
    // Takes off only this head; a request sent right behind it stays for the examine() at the end
    // of flush().
    c.in.erase(0, length);
    request->peerAddress = c.peer;
    request->peerPort = c.peerPort;
    request->localAddress = c.local;
    request->localPort = c.localPort;
    // With a limit of 100 the hundredth request is the last, and the job below then closes the
    // connection even if the responder asks to keep it open.
    request->last = ++c.served >= limits.maxRequestsPerConnection;
    c.phase = Phase::Serving;
    const std::uint64_t id = c.id;
    workers.push(
        [this, id, request] {
            FrontAnswer a;
            try {
                a = responder(*request);
            } catch (const std::exception&) {
                a.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
                a.keepOpen = false;
            }
            if (request->last) {
                a.keepOpen = false;
            }
            {
                std::lock_guard<std::mutex> lock(doneMutex);
                done.emplace_back(id, std::move(a));
            }
            wake();
        },
        light);
}

std::string HttpFront::State::refusal(const HeadCheck& h) const
{
    const std::string body = std::to_string(h.status) + " " + h.why + "\n";
    std::string a = "HTTP/1.1 " + std::to_string(h.status) + " " + reason(h.status) + "\r\n";
    if (h.status == 405) {
        a += "Allow: GET, HEAD\r\n";
    }
    if (h.status == 401) {
        // Bearer for scrapers and scripts; Basic makes a browser ask for it
        // (the token as the password, any user name).
        a += std::string("WWW-Authenticate: Bearer realm=\"velko-host\"") +
             (h.badToken ? ", error=\"invalid_token\"" : "") + "\r\n";
        a += "WWW-Authenticate: Basic realm=\"velko-host\", charset=\"UTF-8\"\r\n";
    }
    for (const auto& [name, value] : headers) {
        a += name + ": " + value + "\r\n";
    }
    a += "Content-Type: text/plain; charset=utf-8\r\n";
    a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    a += "Connection: close\r\n\r\n";
    // The answer to a HEAD request states the length of the body but must not carry it.
    if (!h.headMethod) {
        a += body;
    }
    return a;
}

void HttpFront::State::respond(Conn& c, const std::string& bytes, bool closeAfter, bool linger,
                               Clock::time_point now)
{
    // Set before flush(), which takes bytes sent in any other phase for a handshake's and would
    // return without closing or reading on.
    c.phase = Phase::Writing;
    c.closeAfter = closeAfter;
    c.linger = linger;
    c.until = now + limits.writeTimeout;
    if (c.tls) {
        if (!c.tls->established()) {
            drop(c.id);  // nothing can be said before the handshake is done
            return;
        }
        c.tls->send(bytes);
        if (closeAfter) {
            c.tls->close();
        }
        c.tls->take(c.out);
    } else {
        c.out += bytes;
    }
    flush(c, now);
}

void HttpFront::State::flush(Conn& c, Clock::time_point now)
{
    while (c.sent < c.out.size()) {
        // A short send leaves the rest for POLLOUT: of 50000 bytes with 20000 taken, `sent` is
        // 20000 and the next try starts there. MSG_NOSIGNAL turns a broken connection into an
        // error instead of a SIGPIPE, which by default ends the process.
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            drop(c.id);
            return;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    if (c.phase != Phase::Writing) {
        return;  // the handshake's bytes
    }
    if (c.closeAfter) {
        if (!c.linger) {
            drop(c.id);
            return;
        }
        // Closing with unread input makes TCP send a reset, which can destroy the refusal before
        // the client reads it. So only the sending side shuts, and input is dropped until the
        // client closes, lingerBytes is exceeded or lingerTimeout runs out.
        shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Lingering;
        c.until = now + limits.lingerTimeout;
        c.dropped = 0;
        return;
    }
    c.phase = Phase::Reading;
    c.ready = now;
    c.started = !c.in.empty();
    // May refuse that request, and so come back into flush() and drop `c`. It goes no deeper,
    // because a refusal closes the connection. Nothing may touch `c` after this call.
    examine(c, now);  // a request that came with the last one
}

void HttpFront::State::answered(Clock::time_point now)
{
    std::vector<std::pair<std::uint64_t, FrontAnswer>> answers;
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        answers.swap(done);
    }
    for (auto& [id, a] : answers) {
        const auto it = conns.find(id);
        if (it != conns.end() && it->second.phase == Phase::Serving) {
            respond(it->second, a.bytes, !a.keepOpen, false, now);
        }
    }
}

void HttpFront::State::expire(Clock::time_point now)
{
    // Collected first, because respond() and drop() can erase from conns, which would break a walk
    // over it.
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : conns) {
        if (c.phase != Phase::Serving && now >= deadline(c)) {
            late.push_back(id);
        }
    }
    for (const std::uint64_t id : late) {
        Conn& c = conns.at(id);
        // Only a head that was begun gets the 408; a connection that sent nothing, or is overdue
        // in Writing or Lingering, is closed without a word.
        if (c.phase == Phase::Reading && c.started) {
            HeadCheck h;
            h.status = 408;
            h.why = "the request head took longer than " +
                    std::to_string(limits.headerTimeout.count()) + " ms";
            c.in.clear();
            respond(c, refusal(h), true, false, now);
        } else {
            drop(id);
        }
    }
}

}  // namespace velko_sinks
