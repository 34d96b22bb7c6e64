/*
 * Runs the server side of TLS without touching a socket. A TlsContext loads and checks the
 * certificate and key once, and sessions are made from it. Encrypted bytes from the peer enter
 * through receive(), which also drives the handshake; what the session wants to send gathers in a
 * memory buffer until take() moves it out. The caller therefore calls take() after receive(),
 * send() and close(), or the peer waits for bytes that never leave.
 */
#include "tools/sinks/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "tools/common/cli.h"
#include "tools/common/setting_file.h"

namespace velko_sinks {

using velko_common::UsageError;

namespace {

// OpenSSL's reason for the last failure, its queue emptied.
std::string lastError()
{
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // Reason strings are static in OpenSSL, so the pointer outlives the cleared queue.
    const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
    return reason != nullptr ? reason : "unknown error";
}

}  // namespace

TlsContext::TlsContext(const std::string& certFile, const std::string& keyFile)
{
    // Regular files only, so that OpenSSL never waits on a FIFO or a device.
    velko_common::checkSettingFile(certFile, "http: certificate file");
    velko_common::checkSettingFile(keyFile, "http: key file");
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) {
        throw std::runtime_error("http: TLS: " + lastError());
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A TLS 1.2 peer cannot start a second handshake on a running connection.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    // Idle connections give their record buffers back, which matters when many are held open.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    // A key protected by a passphrase is refused instead of asked for on a
    // terminal that a service has not got.
    SSL_CTX_set_default_passwd_cb(ctx_, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1) {
        // The reason is read before anything else can change the queue. The context is freed by
        // hand on each failure, because a constructor that throws never gets its destructor run.
        const std::string why = lastError();
        SSL_CTX_free(ctx_);
        throw UsageError("http: certificate file " + certFile +
                                    ": not a PEM certificate (" + why + ")");
    }
    // The certificate has to be loaded first: OpenSSL then compares the key with it while loading,
    // and a key of another certificate fails here with a reason containing "mismatch" although its
    // PEM is good.
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = lastError();
        SSL_CTX_free(ctx_);
        const bool mismatch = why.find("mismatch") != std::string::npos;
        throw UsageError(
            mismatch ? "http: key file " + keyFile + " is not the key of certificate file " +
                           certFile
                     : "http: key file " + keyFile + ": not a PEM private key (" + why + ")");
    }
    // A key of another type than the certificate, such as EC beside RSA, is not compared while
    // loading, so the pair is checked once more.
    if (SSL_CTX_check_private_key(ctx_) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx_);
        throw UsageError("http: key file " + keyFile +
                                    " is not the key of certificate file " + certFile);
    }
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(ctx_);
}

TlsSession::TlsSession(const TlsContext& context) : ssl_(SSL_new(context.get()))
{
    if (ssl_ == nullptr) {
        throw std::runtime_error("http: TLS: " + lastError());
    }
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        // Until SSL_set_bio hands them over, the buffers are not the session's and are freed
        // separately; BIO_free accepts null.
        BIO_free(in_);
        BIO_free(out_);
        SSL_free(ssl_);
        throw std::runtime_error("http: TLS: out of memory");
    }
    // An empty memory buffer is "try again", not the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    // With the role set, SSL_read carries out the handshake by itself as the peer's bytes arrive.
    SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession()
{
    SSL_free(ssl_);
}

TlsSession::Status TlsSession::receive(const char* data, std::size_t size, std::string& plain)
{
    ERR_clear_error();
    if (size > 0 && BIO_write(in_, data, static_cast<int>(size)) != static_cast<int>(size)) {
        return Status::Failed;
    }
    char buf[16 * 1024];
    // One call may bring several records or part of one, so reading goes on until OpenSSL asks for
    // more; an incomplete record stays in in_ for the next call.
    for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:  // memory buffers: the output is taken later
            return Status::Open;
        case SSL_ERROR_ZERO_RETURN:
            // Text decrypted before the close_notify has already been appended to `plain`, so the
            // caller still has it to handle.
            return Status::Closed;
        default:
            ERR_clear_error();
            return Status::Failed;
        }
    }
}

// Call it once established() is true: before that SSL_write cannot finish, and the text would be
// dropped by the return below.
void TlsSession::send(std::string_view plain)
{
    ERR_clear_error();
    while (!plain.empty()) {
        const int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
        if (n <= 0) {
            ERR_clear_error();
            return;  // a broken session: the connection is closed after this
        }
        plain.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TlsSession::close()
{
    ERR_clear_error();
    // OpenSSL treats a shutdown in mid-handshake as an error. The peer's own close_notify is not
    // waited for.
    if (established()) {
        SSL_shutdown(ssl_);
    }
    ERR_clear_error();
}

bool TlsSession::established() const
{
    return SSL_is_init_finished(ssl_) == 1;
}

void TlsSession::take(std::string& raw)
{
    char buf[16 * 1024];
    int n = 0;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) {
        raw.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace velko_sinks
