// TLS for the HTTP server over OpenSSL, on memory buffers: the server moves
// the bytes between a socket and a session itself, so a session never
// blocks, never raises SIGPIPE and is only ever used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace velko_sinks {

// A certificate chain and its private key, both PEM files, checked to match.
class TlsContext {
public:
    // Throws velko_common::UsageError with one line naming the file and
    // what is wrong with it: not a regular file that can be read, not PEM,
    // not the key of the certificate.
    TlsContext(const std::string& certFile, const std::string& keyFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }

private:
    ssl_ctx_st* ctx_ = nullptr;
};

// One connection's TLS, as the server side.
class TlsSession {
public:
    explicit TlsSession(const TlsContext& context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Status { Open, Closed, Failed };
    // Bytes from the peer: the handshake goes on, and what they decrypt to
    // is appended to `plain`. Closed: the peer said close_notify.
    Status receive(const char* data, std::size_t size, std::string& plain);
    // Plain bytes for the peer; encrypted by take().
    void send(std::string_view plain);
    // close_notify for the peer, taken by take().
    void close();
    // The handshake is done: records can be sent.
    bool established() const;
    // Appends to `raw` what the session has for the socket (handshake,
    // records, alerts).
    void take(std::string& raw);

private:
    ssl_st* ssl_ = nullptr;
    bio_st* in_ = nullptr;   // owned by ssl_
    bio_st* out_ = nullptr;  // owned by ssl_
};

}  // namespace velko_sinks
