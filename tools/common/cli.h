// Command-line helpers shared by velko-host and meter-sim: an option parser on
// CLI11 that keeps our one-line error messages and help layout, strict number
// parsing, and the usage error that ends a program with exit code 2.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko_common {

constexpr int kExitUsage = 2;  // bad option or site file

// Control characters of the input (a newline in a key name or an option's
// value) as \xNN, so that every message stays one line of plain text.
inline std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(printable(message)) {}
};

// A whole decimal number in [min, max]; `what` names it in the error.
inline long long parseInteger(const std::string& text, long long min, long long max,
                              const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    const long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || v < min || v > max) {
        throw UsageError(what + ": \"" + text + "\" is not a number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    }
    return v;
}

inline double parseFraction(const std::string& text, const std::string& what)
{
    char* end = nullptr;
    const double v = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
        throw UsageError(what + ": \"" + text + "\" is not a probability from 0 to 1");
    }
    return v;
}

inline char parseParity(const std::string& text, const std::string& what)
{
    if (text == "N" || text == "E" || text == "O") {
        return text[0];
    }
    throw UsageError(what + ": \"" + text + "\" is not N, E or O");
}

// The options of one program. Each option is declared once, with its help
// text and what it does, so adding one is a single call:
//
//     opts.option("--baud", "N", "line speed (default 9600)",
//                 [&](const std::string& v) { baud = parseInteger(v, 300, 1000000, "--baud"); });
//
// Handlers run in command-line order, once per occurrence (a repeated option
// is seen again: the last value wins unless the handler collects them), and
// throw UsageError for a bad value. `--name=value` works like `--name value`.
class OptionParser {
public:
    // `head` and `tail` frame the option list in the help text.
    OptionParser(std::string program, std::string head, std::string tail = "");
    ~OptionParser();
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    // A switch without a value.
    void flag(const std::string& name, const std::string& help, std::function<void()> given);

    // An option with one value; `valueName` shows in the help text.
    void option(const std::string& name, const std::string& valueName, const std::string& help,
                std::function<void(const std::string&)> given);

    // A whole number in [min, max] into `target`.
    template <class T>
    void integer(const std::string& name, const std::string& valueName, const std::string& help,
                 long long min, long long max, T& target)
    {
        option(name, valueName, help, [&target, name, min, max](const std::string& v) {
            target = static_cast<T>(parseInteger(v, min, max, name));
        });
    }

    // A line of its own in the help text, between options (a group title).
    void heading(const std::string& text) { lines_.push_back(text + "\n"); }

    // Reads argv; every problem is a UsageError with a one-line message.
    void parse(int argc, char** argv);

    std::string help() const;

private:
    static constexpr std::size_t kHelpColumn = 25;

    void add(const std::string& name, const std::string& valueName, const std::string& help);

    // The CLI11 parser, in cli.cpp only: its header is heavy to compile, and
    // most users of this header need only the errors and number parsing.
    struct Parser;
    std::unique_ptr<Parser> app_;
    std::string head_;
    std::string tail_;
    std::vector<std::string> lines_;
    std::vector<std::string> flags_;
};

}  // namespace velko_common
