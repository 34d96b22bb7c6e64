// A bare HTTP client on a socket of its own, for the tests that need what a
// library client cannot do: send half a head, a byte at a time or nothing
// at all, connect from another loopback address, see when the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace raw_http {

using Clock = std::chrono::steady_clock;

class Client {
public:
    // Connects to 127.0.0.1:port from the loopback address `from`.
    explicit Client(int port, const std::string& from = "127.0.0.1")
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close(fd_);
            throw std::runtime_error("cannot connect from " + from + " to port " +
                                     std::to_string(port));
        }
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False once the server has closed or reset the connection.
    bool send(const std::string& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One whole answer (its head, then Content-Length bytes of body unless
    // `head` asked with HEAD), or what came until the server closed or the
    // time was up.
    std::string answer(std::chrono::milliseconds timeout, bool head = false)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t total = end + 4 + (head ? 0 : contentLength(buffer_));
                if (buffer_.size() >= total) {
                    std::string a = buffer_.substr(0, total);
                    buffer_.erase(0, total);
                    return a;
                }
            }
            if (!readSome(deadline)) {
                std::string a;
                a.swap(buffer_);
                return a;
            }
        }
    }

    // Whether the server closed the connection before the time was up;
    // what it sent meanwhile is kept in `before`.
    bool closedWithin(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (readSome(deadline)) {
        }
        before = buffer_;
        return closed_;
    }

    std::string before;

private:
    static std::size_t contentLength(const std::string& head)
    {
        const auto at = head.find("\r\nContent-Length: ");
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }

    // Appends what comes; false at the close, a reset or the deadline.
    bool readSome(Clock::time_point deadline)
    {
        if (closed_) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            return r < 0 && errno == EINTR;
        }
        char buf[16384];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// The status of an answer's first line; 0 when it is not an HTTP answer.
inline int status(const std::string& answer)
{
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) {
        return 0;
    }
    return std::atoi(answer.c_str() + 9);
}

// The value of the first header line NAME of an answer; empty when none.
inline std::string header(const std::string& answer, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const auto at = answer.find(key);
    if (at == std::string::npos || at > answer.find("\r\n\r\n")) {
        return {};
    }
    const auto start = at + key.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

inline std::string body(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

inline std::string request(const std::string& path, int port, const std::string& extra = "",
                           const std::string& method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + extra + "\r\n";
}

}  // namespace raw_http
