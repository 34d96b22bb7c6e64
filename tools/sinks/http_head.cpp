/*
 * Judges a request head from the bytes received so far and keeps nothing between calls:
 * examineHead starts again at the first byte each time, so its caller passes the whole buffer, not
 * just the new bytes. It goes from the method to the request line, the size limits, the header
 * lines and last the Host and the token. One HeadCheck travels through these steps by value and
 * gathers what is known; a step that passes leaves its outcome at More, and only the end of
 * examineHead turns that into Serve.
 */
#include "tools/sinks/http_head.h"

#include <algorithm>

namespace velko_sinks {

namespace {

constexpr std::size_t kMaxMethodBytes = 16;

using Outcome = HeadCheck::Outcome;

// Starts from a copy of what is known so far, so that headMethod survives into a refusal and a
// HEAD request can be answered without a body.
HeadCheck refuse(int status, std::string why, const HeadCheck& soFar = {})
{
    HeadCheck c = soFar;
    c.outcome = Outcome::Refuse;
    c.status = status;
    c.why = std::move(why);
    return c;
}

// A character of an RFC 9110 token (method, header name).
bool tokenChar(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view leaves out the literal's closing NUL, so a zero byte is not found here and is no
    // token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s)
{
    // all_of holds for an empty range, hence the separate test for an empty name.
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    // Sizes first: std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Control characters other than a tab have no place in a field value.
bool cleanValue(std::string_view v)
{
    return std::none_of(v.begin(), v.end(), [](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and pass
        // for control characters.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// "METHOD SP TARGET SP HTTP/1.x", the line end taken off.
HeadCheck checkRequestLine(std::string_view line, HeadCheck c)
{
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces: a doubled one, as in "GET  / HTTP/1.1", makes three and is refused.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(400, "a request line is METHOD TARGET VERSION", c);
    }
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return refuse(400, "only HTTP/1.1 and HTTP/1.0 are spoken", c);
    }
    const bool printable = std::all_of(target.begin(), target.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u > 0x20 && u < 0x7F;
    });
    if (target.empty() || target.front() != '/' || !printable) {
        return refuse(400, "the target is a path from /", c);
    }
    c.path = std::string(target.substr(0, target.find('?')));
    return c;
}

// What checkAccess needs of the header lines. The views point into the caller's bytes, so this
// must not outlive the examineHead call; the counts reveal a repeated header, of which only the
// last value is kept.
struct Fields {
    int hosts = 0;
    std::string_view host;
    int authorizations = 0;
    std::string_view authorization;
};

// The header lines, each ending in CRLF, up to the blank line.
HeadCheck checkHeaderLines(std::string_view lines, const HeadRules& rules, Fields& f, HeadCheck c)
{
    std::size_t count = 0;
    while (!lines.empty()) {
        // Always found, because the slice passed in ends with a CRLF. With any other slice, npos +
        // 2 would wrap round to 1 and cut the lines wrongly.
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 2);
        if (++count > rules.maxHeaderLines) {
            return refuse(431, "more than " + std::to_string(rules.maxHeaderLines) + " header lines", c);
        }
        // A lone CR or LF stays inside the line here. A parser that takes a bare LF for a line end
        // would see a header in it that these checks did not.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return refuse(400, "a header line ends in CRLF", c);
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !token(line.substr(0, colon))) {
            return refuse(400, "a header line is NAME: VALUE", c);
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (!cleanValue(value)) {
            return refuse(400, "a header value holds a control character", c);
        }
        // Compared as text, so "00" or an empty Content-Length is refused as well.
        if (sameIgnoringCase(name, "Transfer-Encoding") ||
            (sameIgnoringCase(name, "Content-Length") && value != "0")) {
            return refuse(400, "a request to this server has no body", c);
        }
        if (sameIgnoringCase(name, "Host")) {
            ++f.hosts;
            f.host = value;
        } else if (sameIgnoringCase(name, "Authorization")) {
            ++f.authorizations;
            f.authorization = value;
        }
    }
    return c;
}

HeadCheck checkAccess(const Fields& f, const HeadRules& rules, HeadCheck c)
{
    // A repeated Host is refused in any case, a missing one only when there is a list to hold it
    // against.
    if (f.hosts > 1 || (f.hosts == 0 && !rules.hosts.empty())) {
        return refuse(400, "a request names one Host", c);
    }
    if (!rules.hosts.empty() &&
        std::none_of(rules.hosts.begin(), rules.hosts.end(),
                     [&f](const std::string& h) { return sameIgnoringCase(h, f.host); })) {
        return refuse(421, "this server does not answer for that Host", c);
    }
    if (rules.token != nullptr) {
        if (f.authorizations != 1) {
            return refuse(401, "a token is needed", c);
        }
        const auto presented = presentedToken(f.authorization);
        if (!presented || !rules.token->matches(*presented)) {
            // Tells a wrong token from none: a missing or repeated Authorization header, or one
            // that presentedToken finds no token in, leaves this false.
            c.badToken = presented.has_value();
            return refuse(401, "a token is needed", c);
        }
    }
    return c;
}

}  // namespace

HeadCheck examineHead(std::string_view bytes, const HeadRules& rules)
{
    HeadCheck c;
    if (bytes.empty()) {
        return c;
    }
    // The method first: any other than GET and HEAD is refused before the
    // rest of the head, let alone a body, is waited for.
    const auto space = bytes.substr(0, kMaxMethodBytes + 1).find(' ');
    if (space == std::string_view::npos) {
        if (bytes.size() > kMaxMethodBytes || !token(bytes)) {
            return refuse(400, "a request starts with its method");
        }
        // Waits only while the bytes are a beginning of GET or HEAD: "GE" may still become GET,
        // but "P" or "GETX" is refused at once.
        const auto starts = [bytes](std::string_view m) { return m.substr(0, bytes.size()) == bytes; };
        if (!starts("GET") && !starts("HEAD")) {
            return refuse(405, "only GET and HEAD are answered", c);
        }
        return c;
    }
    const std::string_view method = bytes.substr(0, space);
    if (!token(method)) {
        return refuse(400, "a request starts with its method");
    }
    c.headMethod = method == "HEAD";
    if (method != "GET" && !c.headMethod) {
        return refuse(405, "only GET and HEAD are answered", c);
    }
    const auto lineEnd = bytes.find("\r\n");
    if (lineEnd == std::string_view::npos || lineEnd > rules.maxLineBytes) {
        // A line of exactly maxLineBytes passes once its CRLF is there; one byte more is refused,
        // whether or not its end has arrived.
        if (bytes.size() > rules.maxLineBytes || (lineEnd != std::string_view::npos)) {
            return refuse(414, "the request line is longer than " +
                                   std::to_string(rules.maxLineBytes) + " bytes", c);
        }
        return c;
    }
    // Searched from the request line's own CRLF, so a head without header lines is found too: in
    // "GET / HTTP/1.1\r\n\r\n" both ends are at 14, the header slice is empty and the length comes
    // to 18.
    const auto headEnd = bytes.find("\r\n\r\n", lineEnd);
    if (headEnd == std::string_view::npos || headEnd + 4 > rules.maxHeadBytes) {
        if (bytes.size() > rules.maxHeadBytes || headEnd != std::string_view::npos) {
            return refuse(431, "the request head is longer than " +
                                   std::to_string(rules.maxHeadBytes) + " bytes", c);
        }
        // Counts the lines already ended, so that a head with too many is refused without waiting
        // for its blank line.
        const auto lines = static_cast<std::size_t>(
            std::count(bytes.begin() + static_cast<std::ptrdiff_t>(lineEnd) + 2, bytes.end(), '\n'));
        if (lines > rules.maxHeaderLines) {
            return refuse(431, "more than " + std::to_string(rules.maxHeaderLines) + " header lines", c);
        }
        return c;
    }
    c = checkRequestLine(bytes.substr(0, lineEnd), c);
    if (c.outcome == Outcome::Refuse) {
        return c;
    }
    Fields fields;
    // From after the request line up to and with the last header line's CRLF.
    c = checkHeaderLines(bytes.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2)), rules, fields, c);
    if (c.outcome == Outcome::Refuse) {
        return c;
    }
    c = checkAccess(fields, rules, c);
    if (c.outcome == Outcome::Refuse) {
        return c;
    }
    c.outcome = Outcome::Serve;
    c.length = headEnd + 4;
    return c;
}

}  // namespace velko_sinks
