// The option parser of tools/common/cli.h on CLI11.
#include "tools/common/cli.h"

#include <CLI/CLI.hpp>

namespace velko_common {

struct OptionParser::Parser {
    explicit Parser(std::string program) : app(std::move(program)) {}
    CLI::App app;
};

OptionParser::OptionParser(std::string program, std::string head, std::string tail)
    : app_(std::make_unique<Parser>(std::move(program))),
      head_(std::move(head)),
      tail_(std::move(tail))
{
    auto& app = app_->app;
    // CLI11 adds its own help flag by default, and the "-h,--help" that flag() registers would
    // clash with it.
    app.set_help_flag();  // help is an ordinary flag here
    app.allow_extras();   // unknown words get our own message
    // Words starting with '/', such as device paths, stay plain words on every platform.
    app.allow_windows_style_options(false);
    app.positionals_at_end(false);
}

// Defined here, where Parser is complete, because the unique_ptr must be able to delete it.
OptionParser::~OptionParser() = default;

void OptionParser::flag(const std::string& name, const std::string& help,
                        std::function<void()> given)
{
    add(name, "", help);
    flags_.push_back(name);
    // Triggering on parse runs the handler as its word is reached, which keeps handlers in
    // command-line order. With overrides disabled, "--json=1" raises the ArgumentMismatch that
    // parse() explains by means of flags_.
    app_->app.add_flag_callback(name == "--help" ? "-h,--help" : name, std::move(given))
        ->trigger_on_parse()
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void OptionParser::option(const std::string& name, const std::string& valueName,
                          const std::string& help, std::function<void(const std::string&)> given)
{
    add(name, valueName, help);
    auto* opt = app_->app.add_option_function<std::string>(name, std::move(given));
    opt->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Each occurrence takes one value only, so a further word is left over for parse() to report.
    opt->allow_extra_args(false);
}

// A UsageError thrown by a handler is no CLI::ParseError, so it passes both catches unchanged.
// ArgumentMismatch derives from ParseError and has to be caught first.
void OptionParser::parse(int argc, char** argv)
{
    auto& app = app_->app;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch&) {
        // Either a switch was given a value (--json=1) or a value option
        // came last without its value.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            for (const auto& f : flags_) {
                // True only when the word starts with the switch and '=', so a longer option name
                // sharing its beginning does not match.
                if (word.rfind(f + "=", 0) == 0) {
                    throw UsageError(f + ": a switch takes no value");
                }
            }
        }
        const std::string last = argc > 1 ? argv[argc - 1] : "an option";
        // Cuts off an '=' and what follows: "--baud=" is reported as "--baud needs a value".
        throw UsageError(last.substr(0, last.find('=')) + " needs a value");
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    auto rest = app.remaining();
    // Past "--" every word is an argument, and none is taken.
    const bool pastOptions = !rest.empty() && rest.front() == "--";
    if (pastOptions) {
        rest.erase(rest.begin());
    }
    if (!rest.empty()) {
        const std::string& word = rest.front();
        // A lone "-" counts as an argument, not as an option.
        if (!pastOptions && word.size() > 1 && word[0] == '-') {
            throw UsageError("unknown option " + word.substr(0, word.find('=')) + " (see --help)");
        }
        throw UsageError("unexpected argument \"" + word + "\" (see --help)");
    }
}

std::string OptionParser::help() const
{
    std::string text = head_;
    for (const auto& l : lines_) {
        text += l;
    }
    return text + tail_;
}

// Builds whole lines, each ending in a newline, for help() to join in order of declaration. Each
// '\n' in the help text starts another line indented to the same column.
void OptionParser::add(const std::string& name, const std::string& valueName,
                       const std::string& help)
{
    std::string left = "  " + name + (valueName.empty() ? "" : " " + valueName);
    std::size_t from = 0;
    bool first = true;
    do {
        const auto nl = help.find('\n', from);
        const std::string part =
            help.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        // At least two spaces must separate the columns: a left part of 23 characters still fits
        // before column 25, one of 24 gets its own line.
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

}  // namespace velko_common
