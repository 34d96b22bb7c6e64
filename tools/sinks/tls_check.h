// Why a TLS connection to a server fails, in words a person can act on.
// libmosquitto says only "A TLS error occurred"; when a connection with TLS
// fails, the handshake is made once more here, with the same trust, and the
// check that failed is named: the server is not TLS at all, its certificate
// is not for the host name, or it is not signed by the CA file.
#pragma once

#include <chrono>
#include <string>

namespace velko_sinks {

// "TLS: host name: ...", "TLS: trust: ...", "TLS: not TLS at all: ..." or
// "TLS: the handshake failed: ..."; empty when the server cannot be reached
// or the handshake and its checks pass (the failure was not TLS's).
std::string tlsFailure(const std::string& host, int port, const std::string& caFile,
                       std::chrono::milliseconds timeout);

}  // namespace velko_sinks
