// A plain TCP client on loopback for tests: connects to "HOST:PORT", sends
// bytes, and reads what comes within a time.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Owns one blocking, connected socket from construction to destruction. Copying is deleted because
// two objects would otherwise close the same descriptor.
class TcpClient {
public:
    explicit TcpClient(const std::string& address)
    {
        // Splits at the last colon: "localhost:8080" gives host "localhost" and port "8080".
        const auto colon = address.rfind(':');
        const std::string host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
            throw std::runtime_error("cannot resolve " + address);
        }
        // The socket takes its family from the first resolved address, the one connected to.
        // SOCK_CLOEXEC keeps the descriptor out of programs started by exec, which could otherwise
        // hold the connection open after this object closes it.
        fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!ok) {
            throw std::runtime_error("cannot connect to " + address);
        }
        int on = 1;
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to
        // be acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~TcpClient()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void send(const std::vector<std::uint8_t>& bytes)
    {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would by default end the test program. A partial send throws as well.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send failed");
        }
    }
    // Reads until `count` bytes are in or `within` has passed; `closed` says
    // whether the other side closed the connection.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds within,
                                      bool* closed = nullptr)
    {
        std::vector<std::uint8_t> got;
        const auto until = std::chrono::steady_clock::now() + within;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The wait is recomputed on each pass, so data trickling in cannot extend the total
            // time.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t chunk[512];
            // Reads up to 512 bytes whatever is still wanted, so the result can exceed `count`:
            // asking for 4 with 10 waiting may return all 10.
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // Set on a recv error too, and never set to false, so the caller must initialise
                // the flag.
                if (closed != nullptr) {
                    *closed = true;
                }
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};
