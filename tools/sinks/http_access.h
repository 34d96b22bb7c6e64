// Who may read the HTTP server: an optional token that every request
// carries, as "Authorization: Bearer TOKEN" (scrapers, scripts) or as the
// password of "Authorization: Basic" (a browser asks for it by itself).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velko_sinks {

// The first line of a token file, without its line end; throws
// velko_common::UsageError naming the file and the fault, never the
// content. It must be a regular file (read without blocking). A token is at
// least 16 characters of A-Z a-z 0-9 - . _ ~ + / with optional = at the
// end: what a Bearer header can carry.
std::string readTokenFile(const std::string& path);

// Keeps only the token's SHA-256, and compares what a request presents with
// it in a time that does not depend on how much of it is right.
class AccessToken {
public:
    explicit AccessToken(std::string_view token);
    bool matches(std::string_view presented) const;

private:
    std::array<unsigned char, 32> digest_{};
};

// What an Authorization header's value presents as the token: the
// credentials of "Bearer", the password of "Basic" (the user name is not
// looked at); nothing for another scheme or a malformed value.
std::optional<std::string> presentedToken(std::string_view authorization);

}  // namespace velko_sinks
