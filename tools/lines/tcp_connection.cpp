#include "tools/lines/tcp_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/lines/line.h"

namespace velko_lines {

namespace {

// Keep-alive on an idle connection: the first probe after this many seconds
// of silence, then every kKeepInterval, given up after kKeepCount: a gateway
// gone while no round was due is found within about a minute.
constexpr int kKeepIdle = 30;      // s
constexpr int kKeepInterval = 10;  // s
constexpr int kKeepCount = 3;
constexpr std::size_t kReadChunk = 512;  // more than any reply

}  // namespace

TcpConnection::TcpConnection(std::string name, LineAddress address, int connectTimeoutMs)
    : name_(std::move(name)), address_(std::move(address)), connectTimeoutMs_(connectTimeoutMs)
{
}

TcpConnection::~TcpConnection()
{
    close();
}

std::string TcpConnection::tryConnect(const void* address, unsigned length, int family)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::strerror(errno);
    }
    const auto fail = [fd](int err) {
        ::close(fd);
        return std::string(std::strerror(err));
    };
    if (::connect(fd, static_cast<const sockaddr*>(address), length) != 0) {
        if (errno != EINPROGRESS) {
            return fail(errno);
        }
        switch (stop_.waitWritable(fd, connectTimeoutMs_)) {
        case Wait::Stopped:
            ::close(fd);
            return "interrupted";
        case Wait::Ready:
            break;
        default:
            ::close(fd);
            return "no connection within " + std::to_string(connectTimeoutMs_) + " ms";
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            return fail(err != 0 ? err : errno);
        }
    }
    int on = 1;
    // Each request is one small frame that is waited for.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    fd_ = fd;
    return "";
}

void TcpConnection::connect()
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(address_.host.c_str(), address_.service.c_str(), &hints, &found);
    if (rc != 0) {
        throw LineError(name_ + ": " + gai_strerror(rc));
    }
    std::string why;
    for (const addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        why = tryConnect(a->ai_addr, a->ai_addrlen, a->ai_family);
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        throw LineError(name_ + ": " + why);
    }
}

void TcpConnection::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TcpConnection::freshen()
{
    if (fd_ < 0) {
        connect();
        return true;
    }
    // A closed connection reads as its end (0 bytes) or a reset; bytes that
    // wait are the master's to judge.
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        return false;
    }
    connect();
    return true;
}

int TcpConnection::send(const std::uint8_t* bytes, std::size_t length)
{
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        // A full send buffer for a frame this small: the gateway stopped
        // reading. Waited for as long as a connection may take.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, connectTimeoutMs_) <= 0) {
            return ETIMEDOUT;
        }
    }
    return 0;
}

Transport::Wait TcpConnection::waitReadable(Clock::time_point until)
{
    // The end of the connection reads as readable: the read says so.
    return stop_.waitReadable(fd_, until, PortStop::HangUp::AfterData);
}

Transport::Wait TcpConnection::waitUntil(Clock::time_point until)
{
    return stop_.waitUntil(until);
}

bool TcpConnection::readAvailable(std::vector<std::uint8_t>& into)
{
    std::uint8_t buf[kReadChunk];
    while (true) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            continue;
        }
        if (n == 0) {
            errno = ECONNRESET;  // the gateway closed the connection
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool TcpConnection::readReady(std::vector<std::uint8_t>& into)
{
    std::uint8_t buf[kReadChunk];
    while (true) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            return true;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // Said to be readable, yet nothing there after all: the next wait
        // looks again.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace velko_lines
