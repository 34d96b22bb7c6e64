// Command-line helpers shared by velko-host and meter-sim: strict number
// parsing and the usage error that ends a program with exit code 2.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velko_cli {

constexpr int kExitUsage = 2;  // bad option or site file

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

// Walks argv: `value()` takes the argument of the current option.
class ArgReader {
public:
    ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool next()
    {
        ++index_;
        return index_ < argc_;
    }
    std::string option() const { return argv_[index_]; }
    std::string value()
    {
        const std::string opt = argv_[index_];
        if (index_ + 1 >= argc_) {
            throw UsageError(opt + " needs a value");
        }
        return argv_[++index_];
    }

private:
    int argc_;
    char** argv_;
    int index_ = 0;
};

}  // namespace velko_cli
