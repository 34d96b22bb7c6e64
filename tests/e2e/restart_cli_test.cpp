// velko-host run twice on one history: the second run restores the first
// run's last record and then shows its own first poll, even when that poll
// completes within the same second as the restore.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"

namespace {

constexpr const char* kSoundSwitch = "声控报警开关";  // register 37: 1 on, 0 off

std::vector<std::string> hostArgs(const std::string& db, std::vector<std::string> more)
{
    std::vector<std::string> args = {VELKO_HOST_PATH, "--simulate", "--rounds", "3",
                                     "--json",        "--history",  db};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(RestartOnOneHistory, TheSecondRunShowsItsOwnFirstPoll)
{
    e2e::TempDir dir;
    const std::string db = dir.file("h.db");

    // The first run switches the sound alarm off after its first round, so
    // its last record differs from what a freshly started meter answers.
    ChildProcess first(hostArgs(db, {"--write", "37=0"}));
    ASSERT_EQ(first.finish(), 0) << first.err;
    const auto firstLines = first.outLines();
    ASSERT_EQ(firstLines.size(), 3u) << first.out;
    ASSERT_EQ(e2e::parseJson(firstLines.back())[kSoundSwitch], Json::Value("关闭开关"));

    ChildProcess second(hostArgs(db, {}));
    ASSERT_EQ(second.finish(), 0) << second.err;
    EXPECT_NE(second.err.find("restored the record of "), std::string::npos) << second.err;
    const auto lines = second.outLines();
    ASSERT_EQ(lines.size(), 3u) << second.out;
    for (const auto& line : lines) {
        EXPECT_EQ(e2e::parseJson(line)[kSoundSwitch], Json::Value("打开开关"))
            << "a line of the second run shows the restored record: " << line;
    }
}

}  // namespace
