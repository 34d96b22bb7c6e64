// The HTTP settings checked before the server starts: one clear line for
// each that cannot work, a notice for one that works but is unwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/sinks/sink_settings.h"

namespace velko_sinks {

class TlsContext;

// What the token, certificate and key files come to.
struct HttpAccess {
    std::string token;                      // empty: no token
    std::shared_ptr<const TlsContext> tls;  // empty: plain HTTP
};

// Reads the token file and loads the certificate with its key; throws
// velko_common::UsageError naming the file (never the token) when one
// cannot be used. `notice` hears of a token or key file that every user can
// read.
HttpAccess checkHttpSettings(const HttpSettings& s,
                             const std::function<void(const std::string&)>& notice);

}  // namespace velko_sinks
