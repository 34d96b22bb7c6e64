// The value query: never a value, always a message saying why, decided by
// the ready flag and the age of the last round.
#include "presentation/value_query.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>
#include <string>

#include "driver/velko.h"

namespace {

namespace pt = boost::posix_time;

const std::string kNotReady = "数据未就绪";
const std::string kTimedOut = "数据已超时";
const std::string kNotOffered = "不支持变量";

struct AgeCase {
    const char* what;
    // Negative for a round stamped later than now, as the two cases with a round ahead of the
    // clock have it.
    pt::time_duration age;  // now minus the round time
    const std::string* message;
};

class ValueQueryAgeTest : public testing::TestWithParam<AgeCase> {};

TEST_P(ValueQueryAgeTest, RoundsTurnStaleAtSixtyOneSeconds)
{
    // A fixed now keeps the cases off the real clock: with an age of 61 s the round time is
    // 09:03:59 and the message is the timeout.
    const pt::ptime now(boost::gregorian::date(2024, 3, 7), pt::hours(9) + pt::minutes(5));
    const AgeCase& c = GetParam();
    EXPECT_EQ(presentation::valueQueryMessage(now - c.age, now), *c.message);
}

// The limit is on the full duration, not on a rounded one: 60.999999 s still counts as current and
// 61 s does not. A negative age is below the limit too, so a round an hour ahead gives the same
// message as one of the same second.
INSTANTIATE_TEST_SUITE_P(
    Ages, ValueQueryAgeTest,
    testing::Values(AgeCase{"same second", pt::seconds(0), &kNotOffered},
                    AgeCase{"sixty seconds", pt::seconds(60), &kNotOffered},
                    AgeCase{"just under sixty one", pt::microseconds(60'999'999), &kNotOffered},
                    AgeCase{"sixty one seconds", pt::seconds(61), &kTimedOut},
                    AgeCase{"a day", pt::hours(24), &kTimedOut},
                    AgeCase{"round in the future", pt::seconds(-3600), &kNotOffered},
                    AgeCase{"one second ahead", pt::seconds(-1), &kNotOffered}),
    [](const testing::TestParamInfo<AgeCase>& info) {
        // gtest takes letters, digits and underscores in a parameter name, so "a day" becomes
        // "a_day".
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return name;
    });

TEST(ValueQuery, SpecialRoundTimes)
{
    // Special values have no ordinary age. A missing time and one infinitely long ago both count
    // as stale, while one infinitely far ahead counts as current, like any round in the future.
    const pt::ptime now(boost::gregorian::date(2024, 3, 7), pt::hours(9));
    EXPECT_EQ(presentation::valueQueryMessage(pt::ptime(boost::date_time::not_a_date_time), now),
              kTimedOut);
    EXPECT_EQ(presentation::valueQueryMessage(pt::ptime(boost::date_time::neg_infin), now),
              kTimedOut);
    EXPECT_EQ(presentation::valueQueryMessage(pt::ptime(boost::date_time::pos_infin), now),
              kNotOffered);
}

// Get_Value on a device, whose clock is the real local time.
class GetValueTest : public testing::Test {
protected:
    std::string messageOf(unsigned int index, const std::string& name) const
    {
        // An exception of another type is not caught here and fails the test through gtest.
        try {
            dev_.Get_Value(index, name);
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        ADD_FAILURE() << "Get_Value must throw std::out_of_range";
        return {};
    }
    // Sets both things the query looks at, without running a round. The clock has whole seconds
    // and goes on running until the query, so the ages used stay well away from 61 s: 0 and 30
    // must be current, 120 stale.
    void roundCompletedAgo(pt::time_duration age)
    {
        dev_.dataReady_ = true;
        dev_.lastRoundTime_ = pt::second_clock::local_time() - age;
    }

    velko dev_;
};

TEST_F(GetValueTest, NotReadyBeforeAnyRoundWhateverIsAsked)
{
    EXPECT_EQ(messageOf(0, ""), kNotReady);
    EXPECT_EQ(messageOf(42, "A相电压"), kNotReady);
    dev_.lastRoundTime_ = pt::second_clock::local_time();
    EXPECT_EQ(messageOf(1, "A相电压"), kNotReady) << "a round time alone is not readiness";
}

TEST_F(GetValueTest, CurrentDataOffersNoSingleValues)
{
    roundCompletedAgo(pt::seconds(0));
    EXPECT_EQ(messageOf(0, ""), kNotOffered);
    EXPECT_EQ(messageOf(7, "A相电压"), kNotOffered);
    roundCompletedAgo(pt::seconds(30));
    EXPECT_EQ(messageOf(7, "A相电压"), kNotOffered);
}

TEST_F(GetValueTest, StaleDataTimesOut)
{
    roundCompletedAgo(pt::seconds(120));
    EXPECT_EQ(messageOf(0, ""), kTimedOut);
    EXPECT_EQ(messageOf(3, "频率"), kTimedOut);
}

TEST_F(GetValueTest, RoundTimeInTheFutureCountsAsCurrent)
{
    roundCompletedAgo(pt::hours(-1));
    EXPECT_EQ(messageOf(0, ""), kNotOffered);
}

TEST_F(GetValueTest, ReadyWithoutARoundTimeTimesOut)
{
    // The flag alone passes the readiness check, and the round time stays as the new device has
    // it; that must read as stale, not as current.
    dev_.dataReady_ = true;
    EXPECT_EQ(messageOf(0, ""), kTimedOut);
}

TEST_F(GetValueTest, ReachedThroughTheHostInterface)
{
    roundCompletedAgo(pt::seconds(0));
    // The call goes through a reference to the interface, so virtual dispatch has to pick the
    // device's version.
    const VDeviceInterface& base = dev_;
    try {
        base.Get_Value(0, "");
        ADD_FAILURE() << "Get_Value must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(e.what(), kNotOffered) << "the device's override, not the interface default";
    }
}

}  // namespace
