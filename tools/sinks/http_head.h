// The head of an HTTP request (request line and header lines) checked as it
// arrives, before any worker sees it. The server is read-only: a request
// with a body is never accepted, so no body is ever read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sinks/http_access.h"

namespace velko_sinks {

struct HeadRules {
    std::size_t maxLineBytes = 8 * 1024;   // the request line
    std::size_t maxHeadBytes = 16 * 1024;  // the request line and every header line
    std::size_t maxHeaderLines = 64;
    // Not empty: the one Host header must be one of these (compared
    // ignoring case), as "name:port".
    std::vector<std::string> hosts;
    const AccessToken* token = nullptr;  // set: every request presents it
};

struct HeadCheck {
    enum class Outcome {
        More,    // not whole yet, and nothing wrong so far
        Serve,   // whole and acceptable: hand the first `length` bytes on
        Refuse,  // answer `status` and close the connection
    };
    Outcome outcome = Outcome::More;
    int status = 0;          // Refuse
    std::string why;         // Refuse: one line for the answer's body
    std::size_t length = 0;  // Serve: bytes of the head, its blank line included
    std::string path;        // Serve: the target without its query
    bool headMethod = false;  // HEAD: an answer without a body (known once the method is)
    bool badToken = false;    // Refuse 401: a token was presented and is not the one
};

// Looks at the bytes received so far of one request. Refuses as soon as the
// bytes show the fault: another method than GET or HEAD from its first word
// (405, before anything of a body could follow), a request line over
// maxLineBytes (414), a head over maxHeadBytes or maxHeaderLines (431),
// malformed lines or a sign of a body (Content-Length other than 0,
// Transfer-Encoding) (400), a missing, repeated (400) or unknown Host (421),
// a missing or wrong token (401).
HeadCheck examineHead(std::string_view bytes, const HeadRules& rules);

}  // namespace velko_sinks
