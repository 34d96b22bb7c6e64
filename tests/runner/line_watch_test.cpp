// The watchdog's gate over the lines' silence: fed while no line is silent;
// a silent line said once, with its silence, and its going on again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/runner/line_watch.h"

namespace {

using namespace std::chrono_literals;
using velko_runner::LineWatch;

// Keeps warnings and notices as prefixed text in the order they come; other kinds of event are
// dropped, so a step would not notice them.
class Lines : public velko_events::Sink {
public:
    void write(const velko_events::Event& e) override
    {
        if (const auto* w = std::get_if<velko_events::WarningEvent>(&e)) {
            said.push_back("warning: " + w->text);
        } else if (const auto* n = std::get_if<velko_events::NoticeEvent>(&e)) {
            said.push_back("notice: " + n->text);
        }
    }
    // Hands over the lines and empties the list, so each step compares only what its own look
    // said.
    std::vector<std::string> take()
    {
        auto out = said;
        said.clear();
        return out;
    }
    std::vector<std::string> said;
};

TEST(LineWatch, FedOnlyWhileNoLineIsSilentAndEachChangeSaidOnce)
{
    // One watch lives through all steps, since what it says depends on the lines it saw silent
    // before.
    LineWatch watch;
    Lines out;
    // 16400 ms is said as 16 s. In the fifth step one line recovers and gets its notice, yet
    // feeding resumes only when the silent list is empty.
    const struct {
        LineWatch::Silent silent;
        bool fed;
        std::vector<std::string> said;
    } steps[] = {
        {{}, true, {}},
        {{{"/dev/ttyUSB0", 16400ms}},
         false,
         {"warning: line /dev/ttyUSB0: its worker has shown no sign of life for 16 s; the "
          "watchdog is no longer fed"}},
        {{{"/dev/ttyUSB0", 17s}}, false, {}},
        {{{"/dev/ttyUSB0", 18s}, {"tcp://gw:502", 15s}},
         false,
         {"warning: line tcp://gw:502: its worker has shown no sign of life for 15 s; the "
          "watchdog is no longer fed"}},
        {{{"tcp://gw:502", 16s}}, false, {"notice: line /dev/ttyUSB0: its worker goes on again"}},
        {{}, true, {"notice: line tcp://gw:502: its worker goes on again"}},
        {{}, true, {}},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        // look must run before take, because it writes the lines that take returns.
        EXPECT_EQ(watch.look(s.silent, out), s.fed);
        EXPECT_EQ(out.take(), s.said);
    }
}

}  // namespace
