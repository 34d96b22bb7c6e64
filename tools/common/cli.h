// Command-line helpers shared by velko-host and meter-sim: an option parser on
// CLI11 that keeps our one-line error messages and help layout, strict number
// parsing, and the usage error that ends a program with exit code 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko_cli {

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
    OptionParser(std::string program, std::string head, std::string tail = "")
        : app_(std::move(program)), head_(std::move(head)), tail_(std::move(tail))
    {
        app_.set_help_flag();  // help is an ordinary flag here
        app_.allow_extras();   // unknown words get our own message
        app_.allow_windows_style_options(false);
        app_.positionals_at_end(false);
    }

    // A switch without a value.
    void flag(const std::string& name, const std::string& help, std::function<void()> given)
    {
        add(name, "", help);
        flags_.push_back(name);
        app_.add_flag_callback(name == "--help" ? "-h,--help" : name, std::move(given))
            ->trigger_on_parse()
            ->disable_flag_override()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }

    // An option with one value; `valueName` shows in the help text.
    void option(const std::string& name, const std::string& valueName, const std::string& help,
                std::function<void(const std::string&)> given)
    {
        add(name, valueName, help);
        auto* opt = app_.add_option_function<std::string>(name, std::move(given));
        opt->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        opt->allow_extra_args(false);
    }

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
    void parse(int argc, char** argv)
    {
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ArgumentMismatch&) {
            // Either a switch was given a value (--json=1) or a value option
            // came last without its value.
            for (int i = 1; i < argc; ++i) {
                const std::string word = argv[i];
                for (const auto& f : flags_) {
                    if (word.rfind(f + "=", 0) == 0) {
                        throw UsageError(f + ": a switch takes no value");
                    }
                }
            }
            const std::string last = argc > 1 ? argv[argc - 1] : "an option";
            throw UsageError(last.substr(0, last.find('=')) + " needs a value");
        } catch (const CLI::ParseError& e) {
            throw UsageError(e.what());
        }
        auto rest = app_.remaining();
        // Past "--" every word is an argument, and none is taken.
        const bool pastOptions = !rest.empty() && rest.front() == "--";
        if (pastOptions) {
            rest.erase(rest.begin());
        }
        if (!rest.empty()) {
            const std::string& word = rest.front();
            if (!pastOptions && word.size() > 1 && word[0] == '-') {
                throw UsageError("unknown option " + word.substr(0, word.find('=')) +
                                 " (see --help)");
            }
            throw UsageError("unexpected argument \"" + word + "\" (see --help)");
        }
    }

    std::string help() const
    {
        std::string text = head_;
        for (const auto& l : lines_) {
            text += l;
        }
        return text + tail_;
    }

private:
    static constexpr std::size_t kHelpColumn = 25;

    void add(const std::string& name, const std::string& valueName, const std::string& help)
    {
        std::string left = "  " + name + (valueName.empty() ? "" : " " + valueName);
        std::size_t from = 0;
        bool first = true;
        do {
            const auto nl = help.find('\n', from);
            const std::string part =
                help.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            if (first && left.size() + 2 > kHelpColumn) {
                lines_.push_back(left + "\n");
                left.clear();
            }
            left.resize(kHelpColumn, ' ');
            lines_.push_back(left + part + "\n");
            left.clear();
            first = false;
            from = nl == std::string::npos ? std::string::npos : nl + 1;
        } while (from != std::string::npos);
    }

    CLI::App app_;
    std::string head_;
    std::string tail_;
    std::vector<std::string> lines_;
    std::vector<std::string> flags_;
};

}  // namespace velko_cli
