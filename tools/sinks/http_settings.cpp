/*
 * Turns the file names in the settings into a token and a TLS context before anything listens; an
 * error in either file ends the check by an exception.
 */
#include "tools/sinks/http_settings.h"

#include <sys/stat.h>

#include "tools/common/cli.h"
#include "tools/sinks/http_access.h"
#include "tools/sinks/tls_session.h"

namespace velko_sinks {

namespace {

// Only gives notice, never fails: a file that stat cannot read is passed over in silence.
void readableByAll(const std::string& file, const char* what,
                   const std::function<void(const std::string&)>& notice)
{
    struct stat st {};
    if (notice && stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        notice(std::string("http: ") + what + " " + file +
               " is readable by every user; chmod o-r it");
    }
}

}  // namespace

HttpAccess checkHttpSettings(const HttpSettings& s,
                             const std::function<void(const std::string&)>& notice)
{
    HttpAccess a;
    if (!s.tokenFile.empty()) {
        a.token = readTokenFile(s.tokenFile);
        readableByAll(s.tokenFile, "token file", notice);
    }
    // One file without the other is refused, so that half a TLS setup does not end up as plain
    // HTTP.
    if (s.certFile.empty() != s.keyFile.empty()) {
        throw velko_common::UsageError("http: a certificate file and a key file go together");
    }
    if (!s.certFile.empty()) {
        a.tls = std::make_shared<const TlsContext>(s.certFile, s.keyFile);
        readableByAll(s.keyFile, "key file", notice);
    }
    return a;
}

}  // namespace velko_sinks
