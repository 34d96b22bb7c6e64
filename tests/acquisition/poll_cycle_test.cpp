// The polling cycle through the host's Modbus seam: which reads are issued,
// where each reply lands in the record, when a round completes, and how the
// reply to a register write is taken as its acknowledgement.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

// A meter whose register r holds a value that tells the register apart.
std::uint16_t registerTag(int reg)
{
    // The largest address read is 0x013F, so tags run from 0xA000 to 0xA13F and fit in 16 bits.
    // The high byte is never zero, so an unwritten word or swapped bytes cannot pass for a tag.
    return static_cast<std::uint16_t>(0xA000 + reg);
}

// Records the poll step the device shows at the moment each request is queued.
class StepWatchingHost : public RecordingHost {
public:
    // The step is sampled before the base class handles the request, so the vector gets one entry
    // per request, in the order of issue. The cast holds only while the device passed in is a
    // velko.
    void modbusRequest(SPModbus& dev, const SPModbus::Request& request) override
    {
        stepsAtRequest.push_back(static_cast<velko&>(dev).PollStep());
        RecordingHost::modbusRequest(dev, request);
    }
    std::vector<int> stepsAtRequest;
};

// Each pair is the start address and the register count of one read, as decimal text: {"32", "4"}
// covers registers 0x0020 to 0x0023.
std::vector<std::pair<std::string, std::string>> reads(const RecordingHost& host)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : host.callsNamed("read")) {
        out.emplace_back(c.args.at(0), c.args.at(1));
    }
    return out;
}

TEST(PollCycle, FullCycleReadsTheSevenBlocksInOrderAndCompletesOneRound)
{
    // Init hands the fixture's device to a controller built around this host, so the calls of this
    // test are checked on host and not on f.host.
    auto host = std::make_shared<StepWatchingHost>();
    auto controller = std::make_shared<SMDController>(host);
    DeviceFixture f;
    f.dev->Init(controller, 17, Json::Value());
    StdoutCapture out;

    f.dev->RefreshStatus();
    EXPECT_EQ(host->names().front(), "refreshStatus") << "the host's RefreshStatus comes first";
    EXPECT_EQ(f.dev->PollStep(), 11);
    std::vector<int> results;
    // The loop relies on each reply but the last queuing the next read. It ends by itself after
    // the seventh reply, which queues nothing.
    while (f.dev->HasPendingRequest()) {
        const SPModbus::Request r = f.dev->TakeRequest();
        results.push_back(f.dev->DeliverReply(DeviceFixture::replyFor(r, registerTag)));
    }
    out.lines();

    // The counts add up to 65 registers, or 130 bytes, which fill the record from byte 4 up to
    // byte 133.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"0", "5"},  {"32", "4"},   {"37", "2"},  {"48", "3"},
        {"64", "1"}, {"256", "34"}, {"304", "16"}};
    EXPECT_EQ(reads(*host), expected);
    EXPECT_EQ(host->stepsAtRequest, (std::vector<int>{11, 12, 13, 14, 15, 16, 17}))
        << "the step is advanced before the next read is requested";
    // A reply returns 1 while the cycle goes on and 0 when it completes the round.
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(host->callsNamed("sendSP").size(), 1u);
    EXPECT_EQ(host->callsNamed("saveDeviceHistory").size(), 1u);
    EXPECT_EQ(f.dev->PollStep(), 17) << "the step stays on the last block";
    EXPECT_TRUE(f.dev->DataReady());
}

TEST(PollCycle, RepliesLandAtTheirRecordBytesLowByteFirst)
{
    DeviceFixture f;
    StdoutCapture out;
    f.runRound(registerTag);
    out.lines();
    const velko_Data_t rec = f.dev->RecordCopy();
    const unsigned char* b = acquisition::bytes(rec);

    // Blocks are packed without gaps although their addresses are not contiguous: register 0x0004
    // sits at byte 12 and the next one read, 0x0020, at byte 14. Within a block the byte is the
    // block's first byte plus twice the offset, so 0x0121 is at 34 + 2 * 33 = 100.
    struct Expect {
        int reg;
        std::size_t byte;
    };
    // First and last register of every block, at the documented bytes.
    const Expect cases[] = {{0x0000, 4},  {0x0001, 6},   {0x0004, 12},  {0x0020, 14}, {0x0023, 20},
                            {0x0025, 22}, {0x0026, 24},  {0x0030, 26},  {0x0032, 30}, {0x0040, 32},
                            {0x0100, 34}, {0x0121, 100}, {0x0130, 102}, {0x013F, 132}};
    for (const Expect& e : cases) {
        const std::uint16_t v = registerTag(e.reg);
        // Register 0x0100 has the tag 0xA100, so byte 34 must hold 0x00 and byte 35 must hold
        // 0xA1.
        EXPECT_EQ(b[e.byte], v & 0xFF) << "register " << e.reg;
        EXPECT_EQ(b[e.byte + 1], v >> 8) << "register " << e.reg;
    }
    EXPECT_EQ(acquisition::dataId(rec), 0u) << "the data id is not a register";
}

TEST(PollCycle, ASecondReplyAtTheLastStepCompletesAnotherRound)
{
    DeviceFixture f;
    StdoutCapture out;
    f.runRound(registerTag);
    // Sixteen words match the count of the last block. The step is still 17 after the round, so
    // this reply is taken as block 7 again without a new RefreshStatus.
    std::vector<std::uint16_t> block7(16, 0x1234);
    EXPECT_EQ(f.dev->DeliverReply(block7), 0);
    out.lines();
    EXPECT_EQ(f.host->callsNamed("sendSP").size(), 2u);
    const velko_Data_t rec = f.dev->RecordCopy();
    EXPECT_EQ(acquisition::word(rec, 102), 0x1234);
    // The last of the sixteen words lands at 102 + 2 * 15 = 132.
    EXPECT_EQ(acquisition::word(rec, 132), 0x1234);
    EXPECT_EQ(acquisition::word(rec, 34), registerTag(0x0100)) << "older blocks are kept";
}

TEST(PollCycle, AnAbandonedCycleKeepsTheBlocksReadSoFar)
{
    DeviceFixture f;
    StdoutCapture out;
    // The first round fills every register with 1, so a later 2 shows exactly which block was
    // refreshed.
    f.runRound([](int) { return std::uint16_t{1}; });
    // Dropping the first round's calls makes the empty sendSP list below speak for the abandoned
    // cycle alone.
    f.host->clear();
    f.dev->RefreshStatus();
    // This answer also moves the step to 12 and queues the read of block 2, which is then dropped
    // unanswered.
    f.answerNext([](int) { return std::uint16_t{2}; });  // block 1 only, then the line goes quiet
    f.dev->ClearPendingRequests();
    out.lines();
    const velko_Data_t rec = f.dev->RecordCopy();
    EXPECT_EQ(acquisition::word(rec, 4), 2);
    EXPECT_EQ(acquisition::word(rec, 14), 1) << "block 2 still from the previous cycle";
    EXPECT_TRUE(f.host->callsNamed("sendSP").empty());
    EXPECT_EQ(f.dev->PollStep(), 12);
}

class StepsOutsideTheCycle : public testing::TestWithParam<int> {};

TEST_P(StepsOutsideTheCycle, ChangeNothingAndReturnOne)
{
    DeviceFixture f;
    const velko_Data_t before = f.dev->RecordCopy();
    f.dev->pollStep_ = GetParam();
    // The reply is as long as the longest block, so a step wrongly treated as a block read would
    // have enough words to change the record.
    EXPECT_EQ(f.dev->DeliverReply(std::vector<std::uint16_t>(34, 0xBEEF)), 1);
    const velko_Data_t after = f.dev->RecordCopy();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_TRUE(f.host->calls().empty()) << "no read, no reset, no round";
    EXPECT_EQ(f.dev->PollStep(), GetParam());
    EXPECT_EQ(f.dev->WriteResult(), -1);
    EXPECT_FALSE(f.dev->DataReady());
}

// The values sit right beside the handled steps: 10 and 18 around the cycle's 11 to 17, 205 and
// 207 around 206, 209 and 211 around 210.
INSTANTIATE_TEST_SUITE_P(Steps, StepsOutsideTheCycle,
                         testing::Values(0, 10, 18, 205, 207, 209, 211, 300, 310, 320));

// At step 206 the reply is one word compared with expect. At step 210 it is a function word, which
// must be 16, followed by a count compared with expect. The result is 1 for a match and 3 for a
// mismatch.
struct AckCase {
    const char* name;
    int step;
    int expect;
    std::vector<std::uint16_t> reply;
    int result;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const AckCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteAcknowledgement : public testing::TestWithParam<AckCase> {};

TEST_P(WriteAcknowledgement, SetsTheOutcomeResetsAndKeepsTheStep)
{
    const AckCase& c = GetParam();
    DeviceFixture f;
    // Step and expected value are set directly, so the reply is judged without a write request
    // having been queued.
    f.dev->pollStep_ = c.step;
    f.dev->writeExpect_ = c.expect;
    // The return value is 0 for a match and for a mismatch alike, so the outcome can only be read
    // from WriteResult.
    EXPECT_EQ(f.dev->DeliverReply(c.reply), 0);
    EXPECT_EQ(f.dev->WriteResult(), c.result);
    EXPECT_EQ(f.host->names(), std::vector<std::string>{"reset"});
    EXPECT_EQ(f.dev->PollStep(), c.step);
    EXPECT_FALSE(f.dev->HasPendingRequest());
}

// The comparison must not narrow expect to 16 bits: -1 would then equal 65535, and 65543 would
// equal 7. In the swapped case the second word does match expect, but the first is 4 and not 16,
// so the result is still 3.
INSTANTIATE_TEST_SUITE_P(
    Acks, WriteAcknowledgement,
    testing::Values(AckCase{"SingleEchoMatches", 206, 5, {5}, 1},
                    AckCase{"SingleEchoDiffers", 206, 5, {6}, 3},
                    AckCase{"SingleTopValueMatches", 206, 65535, {65535}, 1},
                    AckCase{"SingleNegativeExpectNeverMatches", 206, -1, {65535}, 3},
                    AckCase{"SingleExpectAbove16BitsNeverMatches", 206, 65536 + 7, {7}, 3},
                    AckCase{"MultipleFunctionAndCountMatch", 210, 4, {16, 4}, 1},
                    AckCase{"MultipleCountDiffers", 210, 4, {16, 3}, 3},
                    AckCase{"MultipleWrongFunctionEvenWithMatchingCount", 210, 4, {15, 4}, 3},
                    AckCase{"MultipleWordsSwapped", 210, 16, {4, 16}, 3}),
    [](const testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

}  // namespace
