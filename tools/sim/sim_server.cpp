/*
 * Simulates Modbus slaves on a serial line, a pseudo-terminal and TCP ports, with faults injected
 * into their replies. Set-up calls fill the slave map and the list of links, then start() launches
 * one thread that polls the links until stop() joins it. Bytes read from a link gather in its
 * pending buffer, where they are cut into frames; an MBAP request is first rebuilt as an RTU
 * frame, so both framings share one path through the slave lookup, the fault choice and the model.
 * The reply goes back on the link the request came from. Slaves, links and observers are read by
 * the thread without a lock and are set up before it starts, while fault settings have a mutex and
 * the silence flags and counters are atomic.
 */
#include "tools/sim/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tools/rtu/bus_time.h"
#include "tools/rtu/frame.h"
#include "tools/rtu/mbap.h"
#include "tools/rtu/reply_framer.h"

namespace velko_sim {

namespace {

using velko_rtu::be16;
using velko_rtu::kExDeviceFailure;
using velko_rtu::kExIllegalFunction;
using velko_rtu::kExIllegalValue;
using velko_rtu::kFcReadHolding;
using velko_rtu::kFcReadInput;
using velko_rtu::kFcWriteMultiple;
using velko_rtu::kFcWriteSingle;
using velko_rtu::kMaxWriteRegisters;

constexpr int kPollSliceMs = 100;  // how often the serving thread looks at stop
// A frame cut short is dropped after this much silence: far above any gap
// inside a frame, whether the line is a pseudo-terminal or a real bus.
constexpr int kFrameAbandonMs = 200;
constexpr std::size_t kMaxPending = 512;  // more than any frame: the line is noise
constexpr int kListenBacklog = 8;
// A gateway's own exception when the meter's reply did not reach it whole.
constexpr std::uint8_t kExGatewayTargetFailed = 0x0B;
// A wrong transaction id is far from the ones a master uses next.
constexpr std::uint16_t kWrongTransaction = 0x8000;

struct FaultName {
    Fault fault;
    const char* name;
};
// Searched in both directions, by name and by value. Fault::None has no entry, so an unknown name
// parses to None and None prints as "none".
constexpr FaultName kFaultNames[] = {
    {Fault::NoReply, "no-reply"},     {Fault::BadCrc, "bad-crc"}, {Fault::Exception, "exception"},
    {Fault::WrongEcho, "wrong-echo"}, {Fault::Slow, "slow"},   {Fault::WrongTransaction, "wrong-tid"},
};

// Takes errno at the moment of the call. Callers that still have a descriptor to close build the
// error first, because close() may overwrite errno.
std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// "HOST:PORT" of a socket address, an IPv6 host in brackets.
std::string addressText(const sockaddr* address, socklen_t length)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags keep name lookups out of this call, which the serving thread makes for
    // each client it accepts; a slow resolver would hold up every link.
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    const bool v6 = address->sa_family == AF_INET6;
    return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + port;
}

// HOST and PORT of "HOST:PORT" or "[HOST]:PORT"; false when it is neither.
bool splitAddress(const std::string& text, std::string& host, std::string& port)
{
    // The last colon splits, since an IPv6 host has colons of its own: "[::1]:502" gives "[::1]"
    // and "502", and the brackets come off below. "::1:502" leaves the host "::1" without brackets
    // and is refused, as are "host:" and ":502".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 host without its brackets
    }
    return !host.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Fault parseFault(const std::string& name)
{
    for (const auto& f : kFaultNames) {
        if (name == f.name) {
            return f.fault;
        }
    }
    return Fault::None;
}

const char* faultName(Fault fault)
{
    for (const auto& f : kFaultNames) {
        if (fault == f.fault) {
            return f.name;
        }
    }
    return "none";
}

std::chrono::microseconds replyTime(int requestBytes, int replyBytes, int baud, int bitsPerChar)
{
    const double seconds = velko_rtu::replySeconds(requestBytes, replyBytes, baud, bitsPerChar);
    // Adding 0.5 before the cast rounds to the nearest microsecond: 0.0123456 s is 12345.6 us and
    // becomes 12346, where the cast alone would cut it to 12345.
    return std::chrono::microseconds(static_cast<long long>(seconds * 1e6 + 0.5));
}

int frameLength(const std::uint8_t* b, std::size_t size, bool& request)
{
    // Requests first: a frame that reads as both is taken for the request,
    // which is what a slave must not miss.
    bool waiting = false;
    for (const auto direction : {velko_rtu::Direction::Request, velko_rtu::Direction::Reply}) {
        const std::size_t length = velko_rtu::frameLength(direction, b, size);
        if (length == velko_rtu::kNotAFrame) {
            continue;  // no function this line speaks, this way
        }
        // One direction that still needs bytes is enough to wait, even if the other has failed its
        // CRC. The first 8 bytes of a 25-byte read reply have the length of a read request but a
        // wrong CRC for one; the answer is then 0 and the rest of the reply can still arrive.
        if (length == velko_rtu::kNeedMore || length > size) {
            waiting = true;
        } else if (velko_rtu::crcOk(b, length)) {
            request = direction == velko_rtu::Direction::Request;
            return static_cast<int>(length);
        }
    }
    // Gives -1 when neither direction can gain from more bytes: each was either no frame at all or
    // whole with a bad CRC.
    return waiting ? 0 : -1;
}

// The same seed and the same sequence of requests and fault settings give the same random faults.
// The model is kept by pointer, so it must outlive the server.
SimServer::SimServer(MeterModel& model, SimSettings settings)
    : settings_(settings), rng_(settings.seed)
{
    addSlave(settings.slave, model);
}

void SimServer::refuseWhileServing(const char* what) const
{
    // A joinable thread means the line is being served. After stop() has joined it, set-up calls
    // are accepted again.
    if (thread_.joinable()) {
        throw std::logic_error(std::string(what) + " before the simulated line starts");
    }
}

void SimServer::addSlave(std::uint8_t slave, MeterModel& model)
{
    refuseWhileServing("slaves are added");
    // Address 0 is the Modbus broadcast, which handle() passes to every slave, and addresses above
    // 247 are reserved.
    if (slave < 1 || slave > 247) {
        throw std::invalid_argument("slave address " + std::to_string(slave) + " is not 1-247");
    }
    // Adding an address a second time swaps its model but keeps the entry, and with it the silent
    // flag.
    auto& s = slaves_[slave];
    if (!s) {
        s = std::make_unique<Slave>();
    }
    s->model = &model;
}

SimServer::~SimServer()
{
    // The thread has to be gone before a descriptor is closed, or it could poll or read one that
    // is closed or already reused.
    stop();
    // The line's descriptor is skipped here because it is closed below, by libmodbus for a device
    // or directly for a pseudo-terminal. Closing it twice could hit an unrelated file.
    for (const Link& link : links_) {
        if (link.kind != Link::Kind::Line) {
            ::close(link.fd);
        }
    }
    if (ctx_ != nullptr) {
        if (ownsDevice_) {
            modbus_close(ctx_);
        }
        // A pseudo-terminal's descriptors are ours: libmodbus only borrowed them.
        modbus_free(ctx_);
    }
    if (!ownsDevice_ && fd_ >= 0) {
        ::close(fd_);
    }
    if (ptyHolder_ >= 0) {
        ::close(ptyHolder_);
    }
}

std::string SimServer::openPty()
{
    if (ctx_ != nullptr) {
        throw std::logic_error("the simulated meter is already open");
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        throw systemError("posix_openpt");
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // The error text is built before close(), which may change errno.
        const auto err = systemError("pseudo-terminal set-up");
        ::close(master);
        throw err;
    }
    // On Linux, reading the master side fails with EIO while nobody has the slave side open. This
    // handle prevents that between two sessions of a master, and it keeps the raw settings made
    // below in force.
    const int holder = ::open(name, O_RDWR | O_NOCTTY);
    if (holder < 0) {
        const auto err = systemError(std::string("open ") + name);
        ::close(master);
        throw err;
    }
    // Raw mode on the line discipline: no echo, no line editing, no CR/LF
    // translation, so every byte passes as on a serial line.
    termios tio{};
    tcgetattr(holder, &tio);
    cfmakeraw(&tio);
    tcsetattr(holder, TCSANOW, &tio);

    ctx_ = modbus_new_rtu(name, settings_.baud, settings_.parity, settings_.dataBits,
                          settings_.stopBits);
    if (ctx_ == nullptr) {
        ::close(holder);
        ::close(master);
        throw std::runtime_error("libmodbus: cannot create an RTU context");
    }
    // The context is given the descriptor and never connected. Polling, reading and writing go
    // straight to the descriptor through the link.
    modbus_set_socket(ctx_, master);
    fd_ = master;
    ptyHolder_ = holder;
    ownsDevice_ = false;
    path_ = name;
    links_.push_back(Link{fd_, Framing::Rtu, Link::Kind::Line, path_, {}, {}, false});
    return path_;
}

void SimServer::openDevice(const std::string& path)
{
    if (ctx_ != nullptr) {
        throw std::logic_error("the simulated meter is already open");
    }
    ctx_ = modbus_new_rtu(path.c_str(), settings_.baud, settings_.parity, settings_.dataBits,
                          settings_.stopBits);
    if (ctx_ == nullptr) {
        throw std::runtime_error("libmodbus: bad serial settings for " + path);
    }
    // libmodbus opens the port and applies the speed, parity and bit settings; from then on its
    // descriptor is read and written directly.
    if (modbus_connect(ctx_) != 0) {
        // The reason is copied before modbus_free(), which may change errno.
        const std::string why = modbus_strerror(errno);
        modbus_free(ctx_);
        // With ctx_ null again the destructor does not free it a second time, and another open may
        // be tried on the same object.
        ctx_ = nullptr;
        throw std::runtime_error(path + ": " + why);
    }
    fd_ = modbus_get_socket(ctx_);
    ownsDevice_ = true;
    path_ = path;
    links_.push_back(Link{fd_, Framing::Rtu, Link::Kind::Line, path_, {}, {}, false});
}

std::string SimServer::listen(const std::string& address, Framing framing)
{
    refuseWhileServing("a port is opened");
    std::string host;
    std::string port;
    if (!splitAddress(address, host, port)) {
        throw std::invalid_argument("\"" + address + "\" is not HOST:PORT");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        throw std::runtime_error(address + ": " + gai_strerror(rc));
    }
    // Only the first address found is used, so a host name that resolves to both IPv4 and IPv6 is
    // listened on at one of them.
    const addrinfo& a = *found;
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
    int on = 1;
    // A restarted simulator takes its port back at once, as a gateway that
    // reboots does.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, a.ai_addr, a.ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const auto err = systemError("listen on " + address);
        if (fd >= 0) {
            ::close(fd);
        }
        freeaddrinfo(found);
        throw err;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string text = addressText(reinterpret_cast<sockaddr*>(&bound), length);
    links_.push_back(Link{fd, framing, Link::Kind::Listener, text, {}, {}, false});
    return text;
}

void SimServer::start()
{
    if (links_.empty()) {
        throw std::logic_error("open the simulated meter before starting it");
    }
    // A second start() while serving changes nothing; after stop() this check lets a new thread be
    // made.
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    // Simulated time counts from here. Without the reset the first request would advance its model
    // by all the time that passed while nothing was served.
    for (auto& s : slaves_) {
        s.second->lastAdvance = std::chrono::steady_clock::now();
    }
    // Bytes left from an earlier run are half of a frame whose rest is long gone, and would spoil
    // the first new one.
    for (Link& link : links_) {
        link.pending.clear();
    }
    thread_ = std::thread([this] { serve(); });
}

void SimServer::stop()
{
    {
        // The flag changes under the mutex that pause() waits with. Otherwise the notification
        // could fall between its check of the flag and its sleep, and the pause would run its full
        // length.
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // May be called repeatedly, and the destructor does call it again. It must not be called from
    // an observer: those run on the serving thread, which cannot join itself.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SimServer::failNext(Fault fault)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Faults wait in the order given, and a fault queued twice strikes twice. Fault::None can be
    // queued too: it uses up one request, which then gets no random fault either.
    oneShots_.push_back(fault);
}

void SimServer::failAt(Fault fault, unsigned long request)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Request numbers only rise, so an entry for a number already passed, or one that does not
    // apply to the request with that number, stays unused.
    scheduled_.emplace(request, fault);
}

void SimServer::setFaultRate(Fault fault, double probability)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Replaces the earlier rate of this fault; 0 turns it off.
    rates_[fault] = probability;
}

void SimServer::setWriteFaultRate(Fault fault, double probability)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    writeRates_[fault] = probability;
}

unsigned long SimServer::injected(Fault fault) const
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Uses find() because operator[] would insert an entry, which a const method cannot do.
    const auto it = injected_.find(fault);
    return it == injected_.end() ? 0 : it->second;
}

void SimServer::setSilent(bool silent)
{
    silent_ = silent;
}

void SimServer::setSilent(std::uint8_t slave, bool silent)
{
    // Needs no lock while serving: the map itself does not change then, and the flag is atomic.
    const auto it = slaves_.find(slave);
    if (it == slaves_.end()) {
        throw std::invalid_argument("slave " + std::to_string(slave) + " is not served here");
    }
    it->second->silent = silent;
}

void SimServer::setLog(std::function<void(const std::string&)> log)
{
    refuseWhileServing("the log is set");
    log_ = std::move(log);
}

void SimServer::setOnRequest(std::function<void(std::uint8_t function, Fault fault)> onRequest)
{
    refuseWhileServing("the request observer is set");
    onRequest_ = std::move(onRequest);
}

void SimServer::emit(const std::string& line)
{
    if (log_) {
        log_(line);
    }
}

bool SimServer::pause(std::chrono::microseconds duration)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    // The wait returns the value of the stop flag, so the result is true when the full time has
    // passed and false when stop() cut it short. Callers that get false give up what they were
    // about to do.
    return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

Fault SimServer::pickFault(unsigned long request, bool isWrite, Framing framing)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Choice and count happen under one lock, so injected() agrees with what was handed out. The
    // count rises when the fault is chosen, before any reply is sent.
    const Fault f = chooseFault(request, isWrite, framing);
    if (f != Fault::None) {
        ++injected_[f];
    }
    return f;
}

// The order of precedence is faults set for this request number, queued one-shots, write rates,
// then general rates. The first match ends the search, so a request gets at most one fault. The
// generator is also used only here, under the same mutex.
Fault SimServer::chooseFault(unsigned long request, bool isWrite, Framing framing)
{
    // A wrong echo needs a write to echo, and a wrong transaction id needs a frame that carries
    // one.
    const auto applies = [isWrite, framing](Fault f) {
        return (f != Fault::WrongEcho || isWrite) &&
               (f != Fault::WrongTransaction || framing == Framing::Mbap);
    };
    for (auto it = scheduled_.find(request); it != scheduled_.end() && it->first == request; ++it) {
        if (applies(it->second)) {
            const Fault f = it->second;
            scheduled_.erase(it);
            return f;
        }
    }
    // A fault that does not apply keeps its place while later ones pass it. With wrong-echo and
    // slow queued, a read takes slow and the next write takes wrong-echo.
    for (auto it = oneShots_.begin(); it != oneShots_.end(); ++it) {
        if (applies(*it)) {
            const Fault f = *it;
            oneShots_.erase(it);
            return f;
        }
    }
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    if (isWrite) {
        for (const auto& r : writeRates_) {
            if (roll(rng_) < r.second) {
                return r.first;
            }
        }
    }
    // Rates are rolled one after another in the order of the enum, and each is reached only if
    // those before it missed. With no-reply and bad-crc both at 0.1, bad-crc strikes 0.9 * 0.1 =
    // 0.09 of the requests.
    for (const auto& r : rates_) {
        if (applies(r.first) && roll(rng_) < r.second) {
            return r.first;
        }
    }
    return Fault::None;
}

void SimServer::serve()
{
    std::vector<pollfd> polled;
    while (!stopping_) {
        // Entry i of polled stands for links_[i] during the whole turn. New clients are appended
        // at the end and closed links are erased only after the last use of the index, so the two
        // stay in step.
        polled.clear();
        bool partial = false;
        for (const Link& link : links_) {
            polled.push_back(pollfd{link.fd, POLLIN, 0});
            partial = partial || !link.pending.empty();
        }
        // A partial frame waits for its rest only so long.
        const int ready =
            ::poll(polled.data(), polled.size(),
                   partial || settings_.idleCloseMs > 0 ? kFrameAbandonMs / 4 : kPollSliceMs);
        // An interrupted poll is not an error: it falls through with ready below 0, so the time
        // limits are still checked and no link is read.
        if (ready < 0 && errno != EINTR) {
            emit(std::string("poll: ") + std::strerror(errno));
            pause(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        for (Link& link : links_) {
            // The check runs once per turn and a poll with a partial frame waits 50 ms at most, so
            // on an otherwise quiet server a cut frame goes about 200 to 250 ms after its last
            // byte.
            if (!link.pending.empty() &&
                now - link.lastByte >= std::chrono::milliseconds(kFrameAbandonMs)) {
                emit("frame cut short: " + std::to_string(link.pending.size()) +
                     " bytes dropped");
                link.pending.clear();
            }
            // A client's lastByte starts at the moment it was accepted, so one that connects and
            // never sends is timed out as well.
            if (link.kind == Link::Kind::Client && settings_.idleCloseMs > 0 &&
                now - link.lastByte >= std::chrono::milliseconds(settings_.idleCloseMs)) {
                emit(link.name + " idle for " + std::to_string(settings_.idleCloseMs) + " ms");
                link.closing = true;
            }
        }
        // Links accepted now are polled from the next turn on.
        const std::size_t count = polled.size();
        for (std::size_t i = 0; i < count && ready > 0 && !stopping_; ++i) {
            if (polled[i].revents == 0) {
                continue;
            }
            // The reference is taken anew for each entry, because accept() may grow links_ and
            // move its elements. After the call to accept() this one must not be used.
            Link& link = links_[i];
            if (link.kind == Link::Kind::Listener) {
                accept(link);
            } else if (!receive(links_[i])) {
                links_[i].closing = true;
            }
        }
        // The one place where links are closed during serving. Other code only sets the closing
        // flag, which keeps references and indexes valid until here.
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->closing) {
                emit(it->name + " closed");
                ::close(it->fd);
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void SimServer::accept(Link& listener)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::string name =
        "client " + addressText(reinterpret_cast<sockaddr*>(&peer), length);
    // Counted over all ports together, so maxClients limits the server and not each listener.
    const auto clients = static_cast<std::size_t>(std::count_if(
        links_.begin(), links_.end(), [](const Link& l) { return l.kind == Link::Kind::Client; }));
    if (clients >= static_cast<std::size_t>(settings_.maxClients)) {
        emit(name + " refused: " + std::to_string(settings_.maxClients) + " clients already");
        ::close(fd);
        return;
    }
    // Replies are small and each is awaited: none waits for the next.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    emit(name + " on " + listener.name);
    // Copied before the push_back, which may move the vector's elements and leave listener
    // dangling.
    const Framing framing = listener.framing;
    links_.push_back(
        Link{fd, framing, Link::Kind::Client, name, {}, std::chrono::steady_clock::now(), false});
}

bool SimServer::receive(Link& link)
{
    std::uint8_t chunk[256];
    // One read per turn, after poll() reported the link. Whatever exceeds the buffer stays in the
    // kernel and makes the next poll() return at once.
    const ssize_t got = ::read(link.fd, chunk, sizeof chunk);
    if (got <= 0) {
        if (link.kind == Link::Kind::Client) {
            // The client went (0) or its connection failed.
            return got < 0 && (errno == EINTR || errno == EAGAIN);
        }
        // Hang-up or error on a real device: wait instead of spinning.
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            pause(std::chrono::milliseconds(kPollSliceMs));
        }
        return true;
    }
    link.pending.insert(link.pending.end(), chunk, chunk + got);
    link.lastByte = std::chrono::steady_clock::now();
    if (link.framing == Framing::Rtu) {
        rtuFrames(link);
    } else {
        mbapFrames(link);
    }
    // The flag may have been set while the frames were handled, by a stream that is not Modbus TCP
    // or by a failed send.
    return !link.closing;
}

void SimServer::rtuFrames(Link& link)
{
    // Every whole frame in what has come: requests to a served slave are
    // answered, everything else on the bus is passed over.
    std::vector<std::uint8_t>& pending = link.pending;
    while (!pending.empty() && !stopping_) {
        bool request = false;
        const int length = frameLength(pending.data(), pending.size(), request);
        // With 11 bytes pending, an 8-byte request is answered first; the other 3 then give 0 and
        // wait here for the next read. A buffer that reaches kMaxPending without a frame counts as
        // noise.
        if (length == 0 && pending.size() < kMaxPending) {
            break;
        }
        if (length <= 0) {
            emit("bad frame: " + std::to_string(pending.size()) + " bytes dropped");
            // The whole buffer goes, with no search for a later start inside it; framing begins
            // afresh with the next bytes read.
            pending.clear();
            break;
        }
        // The frame is copied out because the erase below shifts the bytes it came from, and
        // handle() still needs them.
        const std::vector<std::uint8_t> frame(pending.begin(), pending.begin() + length);
        pending.erase(pending.begin(), pending.begin() + length);
        if (!request) {
            emit("reply of slave " + std::to_string(frame[0]) + " passed over");
            continue;
        }
        const Answer a = handle(frame.data(), length, Framing::Rtu);
        if (a.send) {
            sendTo(link, a.reply);
        }
    }
}

void SimServer::mbapFrames(Link& link)
{
    std::vector<std::uint8_t>& pending = link.pending;
    velko_rtu::Bytes rtu;
    velko_rtu::Bytes out;
    while (!pending.empty() && !stopping_ && !link.closing) {
        const std::size_t length = velko_rtu::mbapFrameLength(pending.data(), pending.size());
        if (length == velko_rtu::kNotAFrame) {
            // Not Modbus: the stream's framing is lost, as a gateway would
            // see it, and the connection goes.
            emit(link.name + ": not a Modbus TCP frame");
            link.closing = true;
            return;
        }
        if (length == velko_rtu::kNeedMore || pending.size() < length) {
            return;
        }
        // The header is read before the erase: the transaction id is needed again for the reply.
        const velko_rtu::MbapHead head = velko_rtu::mbapHead(pending.data());
        // The RTU frame the gateway puts on the bus: unit id, PDU, CRC.
        rtu.assign(pending.begin() + velko_rtu::kMbapUnitOffset, pending.begin() + length);
        pending.erase(pending.begin(), pending.begin() + length);
        velko_rtu::appendCrc(rtu);
        // The rebuilt frame must be as long as its function calls for. A read request of 12 bytes
        // over TCP loses 6 in front of the unit id and gains 2 of CRC, which makes the 8 bytes of
        // an RTU read; a body with bytes too many or too few is skipped, and the connection stays.
        const std::size_t framed =
            velko_rtu::frameLength(velko_rtu::Direction::Request, rtu.data(), rtu.size());
        if (framed != rtu.size()) {
            emit(link.name + ": malformed request passed over");
            continue;
        }
        Answer a = handle(rtu.data(), static_cast<int>(rtu.size()), Framing::Mbap);
        if (!a.send) {
            continue;
        }
        // The corrupted reply is thrown away and replaced by an exception for the same unit and
        // function. On the other path the CRC is cut off, since MBAP frames have none.
        if (a.fault == Fault::BadCrc) {
            velko_rtu::exceptionReply(a.reply, rtu[0], rtu[1], kExGatewayTargetFailed);
        } else {
            a.reply.resize(a.reply.size() - velko_rtu::kCrcBytes);
        }
        // Flipping the top bit always gives a different id: 0x0005 goes out as 0x8005.
        const auto transaction = static_cast<std::uint16_t>(
            a.fault == Fault::WrongTransaction ? head.transaction ^ kWrongTransaction
                                               : head.transaction);
        velko_rtu::mbapFrame(out, transaction, a.reply.data(), a.reply.size());
        sendTo(link, out);
    }
}

void SimServer::sendTo(Link& link, const velko_rtu::Bytes& bytes)
{
    std::size_t sent = 0;
    // A send or write may take only part of the bytes, so the loop goes on from the offset
    // reached.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished client show up as an error instead of a SIGPIPE, which
        // would end the process. The line is no socket, so it needs plain write().
        const ssize_t n = link.kind == Link::Kind::Client
                              ? ::send(link.fd, bytes.data() + sent, bytes.size() - sent,
                                       MSG_NOSIGNAL)
                              : ::write(link.fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            emit(link.name + ": write: " + std::strerror(errno));
            // Only a client is closed after a failed write. The line stays and may answer the next
            // request.
            link.closing = link.kind == Link::Kind::Client;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Reached only when the whole reply was written, so a failed send is not counted.
    ++replies_;
}

SimServer::Answer SimServer::handle(const std::uint8_t* req, int length, Framing framing)
{
    const std::uint8_t address = req[0];
    if (address == 0) {
        // A broadcast: every slave here takes it, none answers.
        for (auto& s : slaves_) {
            // Number 0 marks a broadcast: requests_ is not raised, so the numbering that failAt()
            // relies on does not shift.
            answer(*s.second, req, length, 0, framing);
        }
        return {};
    }
    const auto it = slaves_.find(address);
    if (it == slaves_.end()) {
        emit("request for slave " + std::to_string(address) + " passed over");
        return {};
    }
    // The increment comes first, so the first request to a served slave is number 1. Requests for
    // other addresses never get this far and are not counted.
    return answer(*it->second, req, length, ++requests_, framing);
}

SimServer::Answer SimServer::answer(Slave& target, const std::uint8_t* req, int length,
                                    unsigned long number, Framing framing)
{
    Answer a;
    const auto now = std::chrono::steady_clock::now();
    MeterModel& model = *target.model;
    // The model moves on only when a request arrives, by the real time since the last one, so that
    // a read sees values for the present moment.
    model.advance(std::chrono::duration<double>(now - target.lastAdvance).count());
    target.lastAdvance = now;

    const std::uint8_t slave = req[0];
    const std::uint8_t fc = req[1];
    const bool isWrite = fc == kFcWriteSingle || fc == kFcWriteMultiple;
    const bool broadcast = slave == 0;

    char what[112];
    // The fields at offsets 2 and 4 are read alike for every function. For a single write the
    // second one is the value to write and not a count.
    const int start = length >= 4 ? be16(req + 2) : 0;
    const int quantity = length >= 6 ? be16(req + 4) : 0;
    std::snprintf(what, sizeof what, "request %lu: slave %d, function %d, register %d, %s %d",
                  number, slave, fc, start, fc == kFcWriteSingle ? "value" : "count", quantity);

    // Comes before the silence and fault checks, so the model learns of a read even when it goes
    // unanswered.
    if (!broadcast && (fc == kFcReadHolding || fc == kFcReadInput)) {
        model.requested(start);
    }
    // Leaves before a fault is picked: an unanswered request uses up no one-shot and does not
    // reach onRequest_, though its number is already taken.
    if (silent_ || target.silent) {
        emit(std::string(what) + ": silent");
        return a;
    }
    const Fault fault = broadcast ? Fault::None : pickFault(number, isWrite, framing);
    a.fault = fault;
    if (!broadcast && onRequest_) {
        onRequest_(fc, fault);
    }
    // Returns before the model is touched, so a write lost this way is not carried out.
    if (fault == Fault::NoReply) {
        emit(std::string(what) + ": fault no-reply");
        return a;
    }

    velko_rtu::Bytes& reply = a.reply;
    std::uint8_t exception = 0;
    // This fault also bypasses the model: the master gets the exception and the registers stay as
    // they were.
    if (fault == Fault::Exception) {
        exception = kExDeviceFailure;
    } else if (fc == kFcReadHolding || fc == kFcReadInput) {
        std::vector<std::uint16_t> words;
        exception = model.read(start, quantity, words);
        if (exception == 0) {
            velko_rtu::readReply(reply, slave, fc, words.data(), words.size());
        }
    } else if (fc == kFcWriteSingle) {
        exception = model.write(start, {static_cast<std::uint16_t>(quantity)});
    } else if (fc == kFcWriteMultiple) {
        // The request was framed by its byte count, at offset 6.
        const int byteCount = length >= 7 ? req[6] : -1;
        // A write of 2 registers must have a byte count of 4 and a length of at least 13: 7 bytes
        // up to the data, 4 of data and 2 of CRC. Checking this first keeps the loop below inside
        // the frame.
        if (quantity < 1 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity ||
            length < 9 + byteCount) {
            exception = kExIllegalValue;
        } else {
            std::vector<std::uint16_t> values;
            for (int k = 0; k < quantity; ++k) {
                values.push_back(be16(req + 7 + 2 * k));
            }
            exception = model.write(start, values);
        }
    } else {
        exception = kExIllegalFunction;
    }
    if (exception != 0) {
        velko_rtu::exceptionReply(reply, slave, fc, exception);
    } else if (isWrite) {
        // Either write is echoed with its register and its value or count.
        const int echo = fault == Fault::WrongEcho ? quantity + 1 : quantity;
        velko_rtu::writeReply(reply, slave, fc, static_cast<std::uint16_t>(start),
                              static_cast<std::uint16_t>(echo & 0xFFFF));
    }
    velko_rtu::appendCrc(reply);
    if (fault == Fault::BadCrc) {
        // Done after the CRC is appended. Inverting its last byte always makes it wrong, while the
        // length and content of the reply stay as they were.
        reply.back() = static_cast<std::uint8_t>(reply.back() ^ 0xFFu);
    }
    // By now the write has reached the model. Leaving with send still false is what keeps a
    // broadcast unanswered.
    if (broadcast) {
        emit(std::string(what) + ": broadcast, no reply");
        return a;
    }

    std::chrono::microseconds delay(0);
    if (settings_.lineTiming) {
        // Both lengths include the CRC. A Modbus TCP request arrives here as its rebuilt RTU
        // frame, so it is paced like one on the serial line.
        delay += replyTime(
            length, static_cast<int>(reply.size()), settings_.baud,
            velko_rtu::bitsPerChar(settings_.dataBits, settings_.parity, settings_.stopBits));
    }
    if (fault == Fault::Slow) {
        // Added to the line time, not used in its place.
        delay += std::chrono::milliseconds(settings_.slowMs);
    }
    // When stop() cuts the delay short the reply is dropped, although a write has already been
    // done. The wait runs on the serving thread, so the other links wait as well.
    if (delay.count() > 0 && !pause(delay)) {
        return a;
    }
    emit(std::string(what) +
         (fault == Fault::None ? "" : std::string(": fault ") + faultName(fault)) +
         (exception != 0 ? ": exception " + std::to_string(exception) : ""));
    // Set only at the very end, so every earlier return means that nothing is sent.
    a.send = true;
    return a;
}

}  // namespace velko_sim
