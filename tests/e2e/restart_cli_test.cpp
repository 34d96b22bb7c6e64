// velko-host run twice on one history: the second run restores the first
// run's last record and then shows its own first poll, even when that poll
// completes within the same second as the restore.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"

namespace {

constexpr const char* kSoundSwitch = "声控报警开关";  // register 37: 1 on, 0 off

// The snapshots of the round lines among the JSON lines.
std::vector<Json::Value> roundSnapshots(const std::vector<std::string>& lines)
{
    std::vector<Json::Value> out;
    for (const auto& line : lines) {
        const Json::Value v = e2e::parseJson(line);
        if (v["event"].asString() == "round") {
            out.push_back(v["snapshot"]);
        }
    }
    return out;
}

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
    const auto firstRounds = roundSnapshots(first.outLines());
    ASSERT_EQ(firstRounds.size(), 3u) << first.out;
    ASSERT_EQ(firstRounds.back()[kSoundSwitch], Json::Value("关闭开关"));

    ChildProcess second(hostArgs(db, {}));
    ASSERT_EQ(second.finish(), 0) << second.err;
    EXPECT_NE((second.err + second.out).find("restored the record of "), std::string::npos)
        << second.err;
    const auto rounds = roundSnapshots(second.outLines());
    ASSERT_EQ(rounds.size(), 3u) << second.out;
    for (const auto& snapshot : rounds) {
        EXPECT_EQ(snapshot[kSoundSwitch], Json::Value("打开开关"))
            << "a round of the second run shows the restored record: " << snapshot.toStyledString();
    }
}

}  // namespace
