/*
 * Reads the HTTP access token from its file and checks what a request presents against it.
 * readTokenFile() refuses a token that is empty, malformed or too short, AccessToken keeps the
 * digest of one, and presentedToken() takes the candidate out of an Authorization value for
 * matches() to compare. The caller joins these steps. A bad token file throws, while a bad header
 * value only yields nothing.
 */
#include "tools/sinks/http_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "tools/common/cli.h"
#include "tools/common/setting_file.h"

namespace velko_sinks {

using velko_common::UsageError;

namespace {

constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

bool tokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// RFC 6750's b64token: token characters, then any number of '='.
bool wellFormedToken(std::string_view t)
{
    // Accepts "ab=" but neither "=" nor "a=b": after the first '=' only more of them may follow,
    // up to the end.
    std::size_t i = 0;
    while (i < t.size() && tokenChar(t[i])) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    while (i < t.size() && t[i] == '=') {
        ++i;
    }
    return i == t.size();
}

// Folds ASCII letters only, whatever the locale, which is enough for the scheme names compared
// here.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Standard base64 with its padding; nothing when it is not that.
std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t pad = 0;
    // Takes off at most two '='. A third one, as in "A===", has no base64 value and makes the loop
    // below refuse the text.
    while (pad < 2 && text[text.size() - 1 - pad] == '=') {
        ++pad;
    }
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        // Six bits come in per character and eight go out as soon as they are there. For "YTpi"
        // the values 24 and 19 make 12 bits: the upper eight are 97, which is 'a', and four wait
        // for the next character.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view text)
{
    std::array<unsigned char, 32> d{};
    unsigned int length = 0;
    // Throws rather than return a digest that was not filled in, as two of those would compare
    // equal.
    if (EVP_Digest(text.data(), text.size(), d.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != d.size()) {
        throw std::runtime_error("http: SHA-256 is not available");
    }
    return d;
}

}  // namespace

std::string readTokenFile(const std::string& path)
{
    const std::string text =
        velko_common::readSettingFile(path, "http: token file", kMaxTokenFileBytes);
    // Without a line feed find() gives npos and the whole text is the line. The '\r' of a CRLF
    // line end is taken off below, or the token would count as malformed.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::string what = "http: token file " + path;
    if (line.empty()) {
        throw UsageError(what + ": the first line is empty");
    }
    if (!wellFormedToken(line)) {
        throw UsageError(what + ": a token holds only A-Z a-z 0-9 - . _ ~ + / (and = at its end)");
    }
    if (line.size() < kMinTokenLength) {
        throw UsageError(what + ": the token is shorter than " + std::to_string(kMinTokenLength) +
                         " characters; make one with: head -c 32 /dev/urandom | base64");
    }
    return line;
}

AccessToken::AccessToken(std::string_view token) : digest_(sha256(token)) {}

bool AccessToken::matches(std::string_view presented) const
{
    // Digests of equal length, compared in constant time: neither the
    // length nor a matching prefix of the token shows in the timing.
    const auto d = sha256(presented);
    return CRYPTO_memcmp(d.data(), digest_.data(), d.size()) == 0;
}

std::optional<std::string> presentedToken(std::string_view authorization)
{
    const auto space = authorization.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view scheme = authorization.substr(0, space);
    std::string_view credentials = authorization.substr(space);
    while (!credentials.empty() && credentials.front() == ' ') {
        credentials.remove_prefix(1);
    }
    if (credentials.empty()) {
        return std::nullopt;
    }
    if (equalsIgnoringCase(scheme, "Bearer")) {
        return std::string(credentials);
    }
    if (equalsIgnoringCase(scheme, "Basic")) {
        const auto decoded = base64Decode(credentials);
        if (!decoded) {
            return std::nullopt;
        }
        const auto colon = decoded->find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        // Cut at the first colon, so the password may hold more of them: "user:ab:cd" gives
        // "ab:cd".
        return decoded->substr(colon + 1);
    }
    return std::nullopt;
}

}  // namespace velko_sinks
