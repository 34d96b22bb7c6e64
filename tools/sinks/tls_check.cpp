/*
 * Repeats a TLS handshake as a client and puts its outcome into one line of text. connectTo makes
 * the TCP connection with bounded waits, then tlsFailure loads the CA file, sets the name to
 * check, shakes hands and reads either the handshake error or the result of the certificate
 * checks. No application data is sent. An empty result means there is nothing to say about TLS,
 * including when the connection or the OpenSSL set-up could not be made.
 */
#include "tools/sinks/tls_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velko_sinks {

namespace {

// A TCP connection to host:port within `timeout`, blocking with that
// time-out on every read and write after; -1 when none can be made.
int connectTo(const std::string& host, int port, std::chrono::milliseconds timeout)
{
    // The family stays unspecified, so IPv4 and IPv6 addresses are both tried, in the order the
    // resolver gives them.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    const int ms = static_cast<int>(timeout.count());
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking for the connect alone: it returns at once with EINPROGRESS, and poll bounds
        // the wait that the system would otherwise choose.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        bool up = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A socket turns writable when its connect fails as well, so SO_ERROR decides whether
            // the connection is up.
            up = ::poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0;
        }
        if (up) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // The time-out is split into seconds and microseconds: 2500 ms becomes 2 s and 500000
            // µs.
            timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// True for an IPv4 or IPv6 literal. A certificate lists addresses apart from DNS names, so the two
// need different checks.
bool isAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string tlsFailure(const std::string& host, int port, const std::string& caFile,
                       std::chrono::milliseconds timeout)
{
    const int fd = connectTo(host, port, timeout);
    if (fd < 0) {
        return "";
    }
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        ::close(fd);
        return "";
    }
    // The handshake is completed whatever the certificate, so that the
    // result of its checks can be read after.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) {
        ::close(fd);
        return "";
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (isAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        // The name is also sent in the handshake (SNI), so that a server with several certificates
        // can pick the right one; SNI has no form for a literal address.
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    // SSL_set_fd does not hand over the descriptor: freeing the session leaves it open, hence the
    // explicit close on each way out.
    SSL_set_fd(ssl.get(), fd);
    // SSL_get_error looks at the thread's error queue, so an entry left by earlier work would
    // distort the verdict on this handshake.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    std::string why;
    if (rc != 1) {
        const int kind = SSL_get_error(ssl.get(), rc);
        const unsigned long err = ERR_peek_last_error();
        const int reason = ERR_GET_REASON(err);
        char text[256] = "the connection was closed";
        if (err != 0) {
            ERR_error_string_n(err, text, sizeof text);
        }
        // A server that sends no TLS record back (plain MQTT, which closes
        // on a ClientHello, or anything else) is not TLS at all; one that
        // answers with an alert is TLS that refused us.
        const bool alert = reason >= SSL_AD_REASON_OFFSET && err != 0;
        // A received alert has the reason SSL_AD_REASON_OFFSET (1000) plus the alert's number:
        // handshake_failure, number 40, arrives as 1040 and is worded as a failed handshake below.
        if (kind == SSL_ERROR_SYSCALL || reason == SSL_R_WRONG_VERSION_NUMBER ||
            reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
            (!alert && kind == SSL_ERROR_SSL &&
                                                     reason == SSL_R_UNEXPECTED_MESSAGE)) {
            why = "TLS: not TLS at all: " + host + ":" + std::to_string(port) +
                  " does not answer as a TLS server (" + text + ")";
        } else {
            why = std::string("TLS: the handshake failed: ") + text;
        }
    } else {
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            why = "TLS: host name: the broker's certificate is not for " + host;
        } else if (verify != X509_V_OK) {
            // Verify errors other than the two mismatches end up here, an expired certificate
            // among them; OpenSSL's text in the brackets tells them apart.
            why = "TLS: trust: the broker's certificate is not trusted by CA file " + caFile +
                  " (" + X509_verify_cert_error_string(verify) + ")";
        }
        SSL_shutdown(ssl.get());
    }
    // The queue belongs to the thread, so it is left empty for whatever uses OpenSSL on it next.
    ERR_clear_error();
    ::close(fd);
    return why;
}

}  // namespace velko_sinks
