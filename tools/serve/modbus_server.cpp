/*
 * Serves Modbus TCP clients from one thread that polls the listening socket, an eventfd and the
 * connections. Received bytes are cut into requests; each is refused, answered from the device's
 * last round, or queued on its line as a job. The line's worker posts the outcome to the Inbox and
 * wakes the thread, which finds the request by job id and sends the answer. Connections and
 * requests refer to each other by id, since either may be gone first. listen() starts the thread
 * and stop() ends it; in between, other threads use only the inbox, the stop flag and the locked
 * counts.
 */
#include "tools/serve/modbus_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/common/socket_address.h"
#include "tools/rtu/mbap.h"
#include "tools/rtu/reply_framer.h"
#include "tools/serve/serve_request.h"

namespace velko_serve {

namespace {

using Clock = std::chrono::steady_clock;
using velko_rtu::Bytes;

constexpr int kListenBacklog = 32;
// Keeps a burst of new clients from holding up the open connections: what stays in the backlog
// makes the next poll return at once.
constexpr int kAcceptsPerTurn = 16;
constexpr std::size_t kReadChunk = 4096;
// Requests of one connection under way at once; its further bytes wait in
// the socket meanwhile.
constexpr int kMaxPendingPerConnection = 4;
// Tested before a read, not after it: with 8191 bytes waiting, one more chunk may still come in,
// which makes 12287.
constexpr std::size_t kMaxInput = 2 * kReadChunk;
constexpr auto kFrameTimeout = std::chrono::seconds(5);   // a request begun, whole
constexpr auto kWriteTimeout = std::chrono::seconds(10);  // an answer sent
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of file descriptors
constexpr auto kLongestWait = std::chrono::milliseconds(1000);
// Clients counted by address; any further ones together under "other".
constexpr std::size_t kMaxCountedClients = 256;

struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;  // address, the key of its counts
    int peerPort = 0;
    // Received and not yet parsed, starting at a request boundary: frames() takes whole requests
    // off the front.
    Bytes in;
    Bytes out;
    // Bytes of `out` the socket has taken. Once all are taken both start again from empty, so sent
    // < out.size() means an answer is still going out.
    std::size_t sent = 0;
    Clock::time_point active;      // the last request in or answer out
    Clock::time_point frameSince;  // a request's first bytes came
    Clock::time_point writeSince;  // an answer began to go out
    // The front of `in` is an unfinished request; frameSince then holds when that was first seen.
    bool partial = false;
    bool closing = false;  // the stream lost its framing: close once the answers are out
    // Entries of State::pending that name this connection. Above 0 it is not closed for idleness
    // nor chosen by idleVictim().
    int pending = 0;
};

// A request on a line's queue, until its answer is sent.
struct Pending {
    std::uint64_t conn = 0;
    ClientRequest request;
    std::uint32_t dataId = 0;
    // Kept so that the request can be given up; the queue is handed the same job.
    std::shared_ptr<velko_lines::ServedJob> job;
    Clock::time_point deadline;
};

// Where the lines' workers leave the outcomes; it lives as long as a job
// that may still call back, so a late one after the face stopped is harmless.
struct Inbox {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, velko_lines::Exchange>> done;
    // An eventfd in the poll set. Wakes that come before the thread reads it merge into one
    // readable event.
    int wakeFd = -1;

    Inbox()
    {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        }
    }
    ~Inbox() { close(wakeFd); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Runs on the thread that finishes the job. The outcome is in the list before the wake, so the
    // face's thread finds it there, and the lock is released first so that thread need not wait
    // for it.
    void post(std::uint64_t id, const velko_lines::Exchange& e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.emplace_back(id, e);
        }
        wake();
    }
    void wake()
    {
        const std::uint64_t one = 1;
        // The result may be ignored: a non-blocking eventfd refuses a write only when its counter
        // is full, and then it is readable already.
        [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
    }
};

}  // namespace

struct ModbusServer::State {
    ServeSettings settings;
    std::shared_ptr<const ServeDirectory> directory;
    Say say;
    std::vector<velko_common::AddressRule> allowed;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    int listenFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // The face's thread alone touches these.
    std::map<std::uint64_t, Conn> conns;
    // Open connections per peer address. acceptAll() raises a count and drop() lowers it, so while
    // the loop runs a connection must be closed through drop() or admit() would count it still.
    std::map<std::string, int> perClient;
    std::map<std::uint64_t, Pending> pending;
    std::uint64_t nextConn = 1;
    std::uint64_t nextJob = 1;
    Clock::time_point acceptPausedUntil{};
    // Scratch space for the answer being built; send() copies it into the connection's `out`, so
    // the next answer may overwrite it.
    Bytes answer;
    // By data id: writes under way, and when the last one was answered. A
    // round from before a write no longer says what the meter holds.
    std::map<std::uint32_t, int> writing;
    std::map<std::uint32_t, Clock::time_point> written;
    std::map<std::uint64_t, std::uint32_t> lateWrites;  // given up while the line had them

    mutable std::mutex countsMutex;  // guards what follows
    std::map<std::string, velko_events::ServedCounts> clients;
    std::map<std::uint32_t, velko_events::ServedCounts> devices;

    void run();
    void acceptAll(Clock::time_point now);
    bool admit(const std::string& peer);
    Conn* idleVictim(const std::string* peer);
    void drop(std::uint64_t id);
    void readable(Conn& c, Clock::time_point now);
    void frames(Conn& c, Clock::time_point now);
    void handle(Conn& c, const ClientRequest& r, Clock::time_point now);
    void send(Conn& c, const Bytes& bytes, Clock::time_point now);
    void flush(Conn& c, Clock::time_point now);
    void takeDone(Clock::time_point now);
    void expire(Clock::time_point now);
    // A request given up without its outcome (its deadline, its connection).
    void abandon(std::uint64_t id, const Pending& p, Clock::time_point now);
    // A write to the device is over: its rounds from before say nothing now.
    void wrote(std::uint32_t dataId, Clock::time_point now);
    Clock::time_point deadline(const Conn& c) const;
    bool writeAllowed(std::uint32_t dataId, const ClientRequest& r) const;

    // Served includes an exception the meter itself gave, since the line did its work. TimedOut
    // also covers the other failures of the line.
    enum class Outcome { Served, Refused, TimedOut };
    void count(const std::string& client, const std::uint32_t* dataId, Outcome outcome);
};

ModbusServer::ModbusServer(ServeSettings settings, std::shared_ptr<const ServeDirectory> directory,
                           Say say)
    : s_(std::make_unique<State>())
{
    s_->settings = std::move(settings);
    s_->directory = std::move(directory);
    s_->say = std::move(say);
    // The rules are built before the face's thread exists; acceptAll() only reads them afterwards,
    // so they need no lock.
    for (const auto& c : s_->settings.clients) {
        s_->allowed.emplace_back(c, "serve clients");
    }
}

ModbusServer::~ModbusServer()
{
    stop();
}

// Binds the first address that works, starts the thread and returns the port in use. If none
// works, the error thrown is that of the last address tried. Meant for one call per server:
// `stopping` is not cleared again after stop().
int ModbusServer::listen()
{
    State& s = *s_;
    const std::string where =
        "serve: cannot listen on " + s.settings.address + ":" + std::to_string(s.settings.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(s.settings.address.c_str(), std::to_string(s.settings.port).c_str(),
                                   &hints, &found);
        rc != 0) {
        throw std::runtime_error(where + ": " + gai_strerror(rc));
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Not SO_REUSEPORT: a port in use by another server must be an error.
        const int yes = 1;
        // Lets a restarted server bind while connections of the one before it are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw std::runtime_error(where + ": " + std::strerror(err));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 in the settings the system picks a free port; asking the socket is how the
    // caller learns which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    int port = 0;
    velko_common::addressText(bound, port);
    s.listenFd = fd;
    // The thread holds a reference to State, so State must outlive it: the destructor calls
    // stop(), which joins, before s_ is released. listenFd is set first because run() polls it.
    s.thread = std::thread([&s] { s.run(); });
    return port;
}

// Does nothing when no thread runs, so it may be called twice. The flag is set before the wake:
// the loop leaves poll, sees it and ends, where it could otherwise sleep on for about
// kLongestWait. Not for the face's own thread, which cannot join itself.
void ModbusServer::stop()
{
    State& s = *s_;
    if (!s.thread.joinable()) {
        return;
    }
    s.stopping = true;
    s.inbox->wake();
    s.thread.join();
}

// For other threads. Both maps are copied under one lock, and count() changes both under the same
// lock, so the client and device figures belong together.
void ModbusServer::counts(velko_events::UnitHealthEvent& e) const
{
    std::lock_guard<std::mutex> lock(s_->countsMutex);
    e.serving = true;
    e.servedClients = s_->clients;
    e.servedDevices = s_->devices;
}

void ModbusServer::State::count(const std::string& client, const std::uint32_t* dataId,
                                Outcome outcome)
{
    const auto add = [outcome](velko_events::ServedCounts& c) {
        switch (outcome) {
        case Outcome::Served:
            ++c.served;
            break;
        case Outcome::Refused:
            ++c.refused;
            break;
        case Outcome::TimedOut:
            ++c.timedOut;
            break;
        }
    };
    std::lock_guard<std::mutex> lock(countsMutex);
    // Bounds the map whatever number of addresses connect: with 256 clients held, a new address is
    // added to "other", so there are at most 257 entries. A client already known keeps its own
    // entry.
    const bool known = clients.count(client) != 0;
    add(clients[known || clients.size() < kMaxCountedClients ? client : std::string("other")]);
    if (dataId != nullptr) {
        add(devices[*dataId]);
    }
}

void ModbusServer::State::run()
{
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping) {
        Clock::time_point now = Clock::now();
        fds.clear();
        ids.clear();
        // Slots 0 and 1 are fixed, and connection i sits at slot i + 2 with its id in ids[i]. A
        // descriptor of -1 is skipped by poll, which is how the listener is left out during a
        // pause while the slots stay in place.
        fds.push_back({inbox->wakeFd, POLLIN, 0});
        fds.push_back({now >= acceptPausedUntil ? listenFd : -1, POLLIN, 0});
        Clock::time_point next = now + kLongestWait;
        for (const auto& [id, c] : conns) {
            short events = 0;
            // A connection at its limit is not read, so its bytes fill the socket and TCP slows
            // the client down. A closing one has no use for further input.
            if (!c.closing && c.pending < kMaxPendingPerConnection && c.in.size() < kMaxInput) {
                events |= POLLIN;
            }
            if (c.sent < c.out.size()) {
                events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
            next = std::min(next, deadline(c));
        }
        for (const auto& [id, p] : pending) {
            next = std::min(next, p.deadline);
        }
        if (acceptPausedUntil > now) {
            next = std::min(next, acceptPausedUntil);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast to milliseconds rounds down, so one is added: with 0.4 ms left, poll would get
        // 0 and the loop would spin until the deadline passed.
        const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        if (n < 0 && errno != EINTR) {
            break;
        }
        now = Clock::now();
        // The eventfd is emptied before takeDone() takes the list. An outcome posted in between is
        // taken now or leaves the descriptor readable for the next turn; the other way round it
        // could lie there until some other event.
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = read(inbox->wakeFd, &count, sizeof count);
        }
        takeDone(now);
        if ((fds[1].revents & POLLIN) != 0) {
            acceptAll(now);
        }
        // takeDone() and acceptAll() may have dropped connections since the poll, so each is
        // looked up again by id. Ids are not reused, while a descriptor number may already belong
        // to a new connection.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const auto it = conns.find(ids[i - 2]);
            if (fds[i].revents == 0 || it == conns.end()) {
                continue;
            }
            Conn& c = it->second;
            if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
                drop(c.id);
                continue;
            }
            if ((fds[i].revents & POLLOUT) != 0) {
                flush(c, now);
                // flush() may drop the connection, and `c` would then refer to an erased entry.
                if (conns.count(ids[i - 2]) == 0) {
                    continue;
                }
            }
            // On a hang-up the read fetches bytes still waiting, or finds the end of the stream
            // and drops the connection.
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                readable(c, now);
            }
        }
        // Requests held back while their connection had its share under way.
        ids.clear();
        for (const auto& [id, c] : conns) {
            ids.push_back(id);
        }
        // Bytes already in `in` cause no POLLIN, so without this pass a held-back request would
        // wait for the client to send more. The ids are copied first because frames() may erase
        // connections.
        for (const std::uint64_t id : ids) {
            const auto it = conns.find(id);
            if (it != conns.end()) {
                frames(it->second, now);
            }
        }
        expire(now);
    }
    // Reached on stop and when poll fails. Jobs are given up so that the lines need not run
    // requests nobody waits for.
    for (auto& [id, p] : pending) {
        p.job->giveUp();
    }
    pending.clear();
    for (auto& [id, c] : conns) {
        close(c.fd);
    }
    conns.clear();
    perClient.clear();
    close(listenFd);
    listenFd = -1;
}

// When the connection is to be dropped if nothing changes. Unsent output comes first, then an
// unfinished request, even with others under way. With only requests under way there is no limit
// here, since each has its own deadline in `pending`. Otherwise the idle time counts from the last
// request or answer.
Clock::time_point ModbusServer::State::deadline(const Conn& c) const
{
    if (c.sent < c.out.size()) {
        return c.writeSince + kWriteTimeout;
    }
    if (c.partial) {
        return c.frameSince + kFrameTimeout;
    }
    if (c.pending > 0) {
        return Clock::time_point::max();
    }
    return c.active + std::chrono::seconds(settings.idleTimeoutS);
}

void ModbusServer::State::acceptAll(Clock::time_point now)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting client keeps the listener readable, so without a pause poll would
                // return at once each time and the loop would spin until a descriptor came free.
                acceptPausedUntil = now + kAcceptPause;
            }
            return;
        }
        Conn c;
        c.peer = velko_common::addressText(peer, c.peerPort);
        // An empty list admits every address. A refusal here is counted; one by admit() is not.
        if (!allowed.empty() &&
            std::none_of(allowed.begin(), allowed.end(),
                         [&peer](const velko_common::AddressRule& r) { return r.matches(peer); })) {
            count(c.peer, nullptr, Outcome::Refused);
            close(fd);
            continue;
        }
        if (!admit(c.peer)) {
            close(fd);
            continue;
        }
        const int yes = 1;
        // Answers are small; without this, Nagle's algorithm could hold one back until the client
        // acknowledged the one before.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        c.id = nextConn++;
        c.fd = fd;
        c.active = now;
        ++perClient[c.peer];
        conns.emplace(c.id, std::move(c));
    }
}

// Room for one more connection from `peer`: the longest-idle connection of
// that client goes when it has its share, and of the client with the most
// connections when all are taken. False when every one has a request under
// way.
bool ModbusServer::State::admit(const std::string& peer)
{
    // Called before the new connection is counted. With a limit of 4 and 4 open, one is dropped to
    // make 3, and the new one makes 4 again.
    if (perClient[peer] >= settings.maxClientConnections) {
        Conn* victim = idleVictim(&peer);
        if (victim == nullptr) {
            return false;
        }
        drop(victim->id);
    }
    if (conns.size() >= static_cast<std::size_t>(settings.maxConnections)) {
        Conn* victim = idleVictim(nullptr);
        if (victim == nullptr) {
            return false;
        }
        drop(victim->id);
    }
    return true;
}

// Picks among connections with no request under way. If one client has 5 connections and another
// 2, the longest idle of the 5 goes, even when one of the 2 has been idle longer. With `peer`
// given the counts are equal, so idle time alone decides. Null when there is none.
Conn* ModbusServer::State::idleVictim(const std::string* peer)
{
    Conn* best = nullptr;
    int bestCount = 0;
    for (auto& [id, c] : conns) {
        if (c.pending > 0 || (peer != nullptr && c.peer != *peer)) {
            continue;
        }
        const int n = perClient[c.peer];
        if (best == nullptr || n > bestCount || (n == bestCount && c.active < best->active)) {
            best = &c;
            bestCount = n;
        }
    }
    return best;
}

// Closes the connection and gives up its requests; an unknown id does nothing. `id` is taken by
// value because callers pass the id inside the very entry erased here. A Conn reference to it is
// dead afterwards, so callers return at once or look the id up again.
void ModbusServer::State::drop(std::uint64_t id)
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
    // Its requests under way are nobody's now.
    const Clock::time_point now = Clock::now();
    for (auto p = pending.begin(); p != pending.end();) {
        if (p->second.conn == id) {
            abandon(p->first, p->second, now);
            p = pending.erase(p);
        } else {
            ++p;
        }
    }
    conns.erase(it);
}

void ModbusServer::State::readable(Conn& c, Clock::time_point now)
{
    std::uint8_t chunk[kReadChunk];
    // One chunk per turn, so that one busy client does not hold up the rest; poll reports what is
    // left. An end of stream drops the connection, with its requests still under way.
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop(c.id);
        return;
    }
    if (n < 0) {
        return;
    }
    c.in.insert(c.in.end(), chunk, chunk + n);
    frames(c, now);
}

void ModbusServer::State::frames(Conn& c, Clock::time_point now)
{
    // Only requests put on a line raise `pending`. Those answered at once, from a round or with an
    // exception, do not use up the share, so the loop goes on to the next.
    while (!c.closing && c.pending < kMaxPendingPerConnection && !c.in.empty()) {
        const std::size_t length = velko_rtu::mbapFrameLength(c.in.data(), c.in.size());
        if (length == velko_rtu::kNotAFrame) {
            // Not Modbus TCP, or a length no request has: nothing after it
            // can be told apart, so the connection ends with what was answered.
            c.closing = true;
            c.in.clear();
            // Nothing left to send or wait for, so it can go now. Otherwise flush() drops it after
            // the last answer.
            if (c.sent >= c.out.size() && c.pending == 0) {
                drop(c.id);
            }
            return;
        }
        if (length == velko_rtu::kNeedMore || c.in.size() < length) {
            // The time is set only on the first sight of the unfinished request, so a client
            // sending byte by byte does not gain a new 5 seconds with each one.
            if (!c.partial) {
                c.partial = true;
                c.frameSince = now;
            }
            return;
        }
        c.partial = false;
        const ClientRequest r = parseRequest(c.in.data(), length);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(length));
        c.active = now;
        const std::uint64_t id = c.id;
        handle(c, r, now);
        // An answer sent from handle() may have dropped the connection, `c` with it.
        if (conns.count(id) == 0) {
            return;
        }
    }
}

// The whole request must lie in one range. With 100 to 109 allowed, start 105 and count 5 ends at
// 109 and passes, while count 6 ends at 110 and is refused. Two adjoining ranges do not add up,
// and with no ranges no write passes.
bool ModbusServer::State::writeAllowed(std::uint32_t dataId, const ClientRequest& r) const
{
    const int last = r.start + r.count - 1;
    return std::any_of(settings.writes.begin(), settings.writes.end(), [&](const WriteRange& w) {
        return w.dataId == dataId && r.start >= w.first && last <= w.last;
    });
}

void ModbusServer::State::handle(Conn& c, const ClientRequest& r, Clock::time_point now)
{
    // The frame was whole but its content was not acceptable, so the stream is still in step and
    // the connection stays open.
    if (r.exception != 0) {
        exceptionAnswer(answer, r, r.exception);
        count(c.peer, nullptr, Outcome::Refused);
        send(c, answer, now);
        return;
    }
    const auto target = directory->find(r.unit);
    if (!target) {
        exceptionAnswer(answer, r, kExGatewayPath);
        count(c.peer, nullptr, Outcome::Refused);
        send(c, answer, now);
        return;
    }
    const std::uint32_t dataId = target->dataId;
    if (r.write() && !writeAllowed(dataId, r)) {
        exceptionAnswer(answer, r, velko_rtu::kExIllegalFunction);
        count(c.peer, &dataId, Outcome::Refused);
        send(c, answer, now);
        return;
    }
    // A read the last round holds, when it is young enough: the meter's
    // own words of that round, and no request on the bus.
    if (settings.roundMaxAgeMs > 0 && r.function == velko_rtu::kFcReadHolding && target->rounds) {
        const auto round = target->rounds->last();
        std::vector<std::uint16_t> words;
        // A round counts only if no write is under way and it completed after the last one ended.
        // After a write answered at 10.0 s, a round completed at 9.8 s is passed over and the read
        // goes to the line, however young the round is.
        const auto w = written.find(dataId);
        const bool afterWrites = writing.count(dataId) == 0 &&
                                 (w == written.end() || round == nullptr || round->completed > w->second);
        if (round && afterWrites &&
            now - round->completed <= std::chrono::milliseconds(settings.roundMaxAgeMs) &&
            round->find(r.start, r.count, words)) {
            readAnswer(answer, r, words);
            count(c.peer, &dataId, Outcome::Served);
            send(c, answer, now);
            return;
        }
    }
    if (r.write()) {
        // Raised once per write put on a line and lowered once by wrote(), whichever way the write
        // ends.
        ++writing[dataId];
        say("serve: " + c.peer + ":" + std::to_string(c.peerPort) + " " + describeRequest(r) +
            " on device " + std::to_string(dataId) + " (unit " + std::to_string(r.unit) + ")");
    }
    const std::uint64_t id = nextJob++;
    const auto deadline = now + std::chrono::milliseconds(settings.timeoutMs);
    // The job holds the inbox weakly: after State is gone lock() gives null and the outcome is
    // dropped. While post() runs, `box` keeps the inbox and its descriptor alive.
    std::weak_ptr<Inbox> inboxRef = inbox;
    auto job = std::make_shared<velko_lines::ServedJob>(
        target->slave, r.read() ? r.function : velko_rtu::kFcReadHolding, r.lineRequest(), deadline,
        [inboxRef, id](const velko_lines::Exchange& e) {
            if (const auto box = inboxRef.lock()) {
                box->post(id, e);
            }
        });
    // The same deadline goes to the job and to this entry, so expire() answers the client in time
    // even if the line is still busy.
    pending.emplace(id, Pending{c.id, r, dataId, job, deadline});
    ++c.pending;
    target->queue->submit(std::move(job));
}

// Queues an answer and tries to send it at once. The write time starts only when nothing was
// queued before, so a further answer does not prolong the wait on a client that has stopped
// reading. May drop the connection.
void ModbusServer::State::send(Conn& c, const Bytes& bytes, Clock::time_point now)
{
    if (c.sent >= c.out.size()) {
        c.out.clear();
        c.sent = 0;
        c.writeSince = now;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    c.active = now;
    flush(c, now);
}

void ModbusServer::State::flush(Conn& c, Clock::time_point now)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            // The socket is full: the rest stays in `out`, run() asks for POLLOUT and calls again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            drop(c.id);
            return;
        }
        c.sent += static_cast<std::size_t>(n);
        // Each bit of progress restarts the time, so kWriteTimeout limits a standstill, not the
        // whole answer.
        c.writeSince = now;
    }
    c.out.clear();
    c.sent = 0;
    if (c.closing && c.pending == 0) {
        drop(c.id);
    }
}

void ModbusServer::State::takeDone(Clock::time_point now)
{
    // The list is swapped out under the lock, so workers can post while the answers are built and
    // sent.
    std::vector<std::pair<std::uint64_t, velko_lines::Exchange>> done;
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        done.swap(inbox->done);
    }
    for (const auto& [id, e] : done) {
        const auto it = pending.find(id);
        if (it == pending.end()) {
            // Answered at its deadline, or its connection is gone; a write
            // given up so is made now, or failed.
            const auto late = lateWrites.find(id);
            if (late != lateWrites.end()) {
                wrote(late->second, now);
                lateWrites.erase(late);
            }
            continue;
        }
        const Pending p = std::move(it->second);
        // Off the list before send(), which may drop the connection and would otherwise abandon
        // this finished request as well.
        pending.erase(it);
        if (p.request.write()) {
            wrote(p.dataId, now);
        }
        const auto conn = conns.find(p.conn);
        if (conn == conns.end()) {
            continue;
        }
        Conn& c = conn->second;
        --c.pending;
        const ClientRequest& r = p.request;
        Outcome outcome = Outcome::Served;
        // A read answered with a number of words other than asked for is not passed on as data;
        // unless a failure below fits, it ends in the last branch.
        if (e.ok && r.read() && e.words.size() == r.count) {
            readAnswer(answer, r, e.words);
        } else if (e.ok && r.write()) {
            writeAnswer(answer, r, e.words);
        } else if (e.failure == velko_rtu::Failure::Exception && e.exceptionCode > 0 &&
                   e.exceptionCode < 256) {
            // The meter's own answer.
            exceptionAnswer(answer, r, static_cast<std::uint8_t>(e.exceptionCode));
        } else if (e.failure == velko_rtu::Failure::Request) {
            // The device left its line (a reload) after the request was made.
            exceptionAnswer(answer, r, kExGatewayPath);
            outcome = Outcome::Refused;
        } else {
            exceptionAnswer(answer, r, kExGatewayTarget);
            outcome = Outcome::TimedOut;
        }
        count(c.peer, &p.dataId, outcome);
        send(c, answer, now);
    }
}

// Tells the line to forget the job; the caller erases the entry from `pending`. A write already on
// the line stays counted in `writing`, so reads keep away from older rounds until takeDone() gets
// its outcome.
void ModbusServer::State::abandon(std::uint64_t id, const Pending& p, Clock::time_point now)
{
    if (p.job->giveUp()) {
        // Never sent: nothing was written.
        if (p.request.write()) {
            wrote(p.dataId, now);
        }
    } else if (p.request.write()) {
        lateWrites[id] = p.dataId;  // on the line now: over when its outcome comes
    }
}

// Two writes under way need two calls before rounds count again, and the later call sets the time
// a round must be newer than.
void ModbusServer::State::wrote(std::uint32_t dataId, Clock::time_point now)
{
    if (--writing[dataId] <= 0) {
        writing.erase(dataId);
    }
    written[dataId] = now;
}

void ModbusServer::State::expire(Clock::time_point now)
{
    for (auto it = pending.begin(); it != pending.end();) {
        // A deadline equal to `now` has passed. Job ids only grow, so lower_bound() further down
        // finds the next request still there, even if the one at nextKey was erased meanwhile.
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        const std::uint64_t id = it->first;
        const Pending p = std::move(it->second);
        it = pending.erase(it);
        // send() below may drop the connection and with it its other
        // requests: the walk goes on from the next key.
        const std::uint64_t nextKey = it == pending.end() ? UINT64_MAX : it->first;
        // Should the line take it still, its outcome is dropped.
        abandon(id, p, now);
        const auto conn = conns.find(p.conn);
        if (conn != conns.end()) {
            --conn->second.pending;
            exceptionAnswer(answer, p.request, kExGatewayTarget);
            count(conn->second.peer, &p.dataId, Outcome::TimedOut);
            send(conn->second, answer, now);
        }
        it = pending.lower_bound(nextKey);
    }
    for (auto it = conns.begin(); it != conns.end();) {
        const std::uint64_t id = it->first;
        const bool expired = deadline(it->second) <= now;
        // Moved on before drop(), which erases this one connection and leaves the other iterators
        // valid.
        ++it;
        if (expired) {
            drop(id);
        }
    }
}

}  // namespace velko_serve
