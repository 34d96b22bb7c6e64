// Control codes: the register writes and the state they arm, the JSON checks
// of 310 and 320, the snapshot hand-out of 801 and 803, the write outcome put
// in front of the host's own handling, and every buffer at its boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/control_codes.h"
#include "driver/velko.h"
#include "tests/support/recording_host.h"
#include "tests/support/stdout_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The snapshot a test chooses, in place of one built from polled rounds.
class SnapshotStubDevice : public velko {
public:
    // Takes recordMutex_ itself, so whoever triggers a rebuild must not already hold it:
    // std::mutex is not recursive.
    void GenJsonData() override
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        ++rebuilds;
        valueJson_ = snapshot;
    }
    // A default-constructed value is JSON null, so a test that sets nothing hands out a null
    // snapshot.
    Json::Value snapshot;
    // Lets a test see that one control call rebuilds once, also when the call then fails for lack
    // of room.
    int rebuilds = 0;
};

// Words in host order, stored byte-wise at an odd offset so that nothing may
// read them through an aligned pointer; the buffer ends exactly at the last
// byte handed over, so a read past it is caught under AddressSanitizer.
class WordBuffer {
public:
    // The extra bytes follow the words as 0xEE and make odd or overlong inputs. Three words with
    // one extra byte give 1 + 6 + 1 = 8 stored bytes, of which size() reports 7.
    explicit WordBuffer(const std::vector<std::uint16_t>& words, std::size_t extraBytes = 0)
        : storage_(1 + words.size() * 2 + extraBytes, 0xEE)
    {
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::memcpy(storage_.data() + 1 + 2 * i, &words[i], 2);
        }
    }
    // Points into storage_, so the WordBuffer has to outlive the call that reads it.
    const void* data() const { return storage_.data() + 1; }
    int size() const { return static_cast<int>(storage_.size() - 1); }

private:
    Bytes storage_;
};

// Exact-size copy of a text, without a terminating NUL.
Bytes textBytes(const std::string& s)
{
    // An empty text gives an empty vector, whose data() may be null; the case with "" can
    // therefore reach the device as a null pointer with length 0.
    return Bytes(s.begin(), s.end());
}

// gtest builds a new fixture for each test, so no write state, recorded call or snapshot carries
// over. Tests go through call(), then look at the device's members and at what the host recorded.
class ControlTest : public testing::Test {
protected:
    ControlTest()
        : host_(std::make_shared<RecordingHost>()),
          controller_(std::make_shared<SMDController>(host_))
    {
        // Tests that expect an empty call list rely on this step leaving nothing recorded in the
        // host.
        dev_.Init(controller_, 17, Json::Value());
    }

    // The capture spans the whole device call, and lines_ is replaced each time, so it holds the
    // output of the latest call only. outUsed goes in with the caller's value, which lets a test
    // see whether the device set it.
    int call(int code, const void* in, int inLen, void* out, int outLen, int& outUsed)
    {
        StdoutCapture capture;
        const int result = dev_.DeviceIoControl(code, in, inLen, out, outLen, outUsed);
        lines_ = capture.lines();
        return result;
    }
    // For codes tested without an output buffer; the used length is dropped.
    int call(int code, const void* in, int inLen)
    {
        int used = -5;
        return call(code, in, inLen, nullptr, 0, used);
    }

    // A state no control code would produce, to see what a call changes.
    void presetWriteState()
    {
        // An accepted 206 with value 5 would leave step 206, outcome -1 and expectation 5, so each
        // of these three values shows up a change.
        dev_.pollStep_ = 15;
        dev_.writeResult_ = 1;
        dev_.writeExpect_ = 999;
    }
    void expectWriteStateUntouched()
    {
        // Meaningful only after presetWriteState(), whose three values it repeats; change both
        // together.
        EXPECT_EQ(dev_.PollStep(), 15);
        EXPECT_EQ(dev_.WriteResult(), 1);
        EXPECT_EQ(dev_.WriteExpect(), 999);
    }

    // Declared before controller_, which is initialised from it. The device comes after both and
    // is therefore destroyed first.
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<SMDController> controller_;
    SnapshotStubDevice dev_;
    std::vector<std::string> lines_;
};

// ------------------------------------------------------------- the log line

struct LogCase {
    int code;
    int inLen;  // bytes of a zeroed input buffer
    int outLen;
};

class LogLineTest : public ControlTest, public testing::WithParamInterface<LogCase> {};

TEST_P(LogLineTest, EveryCallWritesItsCodeFirst)
{
    const LogCase& c = GetParam();
    // One byte more than claimed keeps data() non-null for length 0. Lengths in the cases must not
    // be negative: -2 would wrap to a huge size here.
    Bytes in(static_cast<std::size_t>(c.inLen) + 1, 0);
    Bytes out(static_cast<std::size_t>(c.outLen) + 1, 0);
    int used = 0;
    call(c.code, in.data(), c.inLen, out.data(), c.outLen, used);
    // Exactly one line, whether the call is accepted, rejected or passed on.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "velko::DeviceIoControl " + std::to_string(c.code));
}

// Mixes outcomes on purpose: 206 with 4 bytes is accepted and with 0 rejected, 801 has no room and
// then 64 bytes, and 0, -7 and 100 go on to the host.
INSTANTIATE_TEST_SUITE_P(Codes, LogLineTest,
                         testing::Values(LogCase{206, 4, 0}, LogCase{206, 0, 0},
                                         LogCase{210, 10, 0}, LogCase{210, 2, 0},
                                         LogCase{310, 0, 0}, LogCase{320, 3, 0}, LogCase{801, 0, 0},
                                         LogCase{801, 0, 64}, LogCase{803, 0, 2}, LogCase{0, 0, 0},
                                         LogCase{-7, 0, 8}, LogCase{100, 0, 4}));

// --------------------------------------------------------------- code 206

TEST_F(ControlTest, SingleWriteArmsTheAcknowledgementAndQueuesTheWrite)
{
    presetWriteState();
    // Register address first, then the value.
    const WordBuffer in({256, 5});
    EXPECT_EQ(call(206, in.data(), in.size()), 0);
    EXPECT_EQ(dev_.PollStep(), 206);
    EXPECT_EQ(dev_.WriteResult(), -1) << "no outcome until the acknowledgement";
    // For a single write the expected acknowledgement is the value itself; code 210 expects the
    // register count instead.
    EXPECT_EQ(dev_.WriteExpect(), 5);
    // The order counts: the port is opened before the write goes out.
    EXPECT_EQ(host_->names(), (std::vector<std::string>{"openPort", "writeRegister"}));
    EXPECT_EQ(host_->callsNamed("writeRegister")[0].args, (std::vector<std::string>{"256", "5"}));
    ASSERT_EQ(dev_.PendingRequestCount(), 1u);
    const SPModbus::Request r = dev_.TakeRequest();
    EXPECT_EQ(r.kind, SPModbus::RequestKind::WriteRegister);
    EXPECT_EQ(r.start, 256);
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{5}));
}

TEST_F(ControlTest, SingleWriteTakesWordsUnsignedAndIgnoresExtraBytes)
{
    // Seven bytes: three words and a stray byte. Only the first two words matter, 0x0130 = 304 as
    // the register and 65535 as the value, which would come out as -1 if read signed.
    const WordBuffer in({0x0130, 65535, 7}, 1);
    EXPECT_EQ(call(206, in.data(), in.size()), 0);
    EXPECT_EQ(dev_.WriteExpect(), 65535);
    EXPECT_EQ(host_->callsNamed("writeRegister").at(0).args,
              (std::vector<std::string>{"304", "65535"}));
}

// Despite the name it also covers inputs too long for 210. The present and claimed sizes differ
// where the claim itself is under test: {206, 1, 0} has a readable byte but claims none, and a
// null input comes with a length that would otherwise do.
struct ShortInput {
    int code;
    int bytes;  // bytes actually present
    int inLen;  // length claimed
    bool nullInput;
};

class ShortWriteInputTest : public ControlTest, public testing::WithParamInterface<ShortInput> {};

TEST_P(ShortWriteInputTest, IsRejectedWithNothingChangedOrSent)
{
    const ShortInput& c = GetParam();
    presetWriteState();
    Bytes in(static_cast<std::size_t>(c.bytes), 0x11);
    const void* p = c.nullInput ? nullptr : static_cast<const void*>(in.data());
    EXPECT_EQ(call(c.code, p, c.inLen), -1);
    // The write codes check their input before touching any state, unlike 310 and 320, which set
    // step and outcome first.
    expectWriteStateUntouched();
    EXPECT_TRUE(host_->calls().empty()) << "no port opened, nothing written";
    EXPECT_EQ(dev_.PendingRequestCount(), 0u);
}

// Both codes need at least 4 bytes, an address and one value. At the upper end 250 bytes are 125
// words, an address and 124 values, while Modbus allows 123 registers in one write; 251 holds the
// same 125 words.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ShortWriteInputTest,
    testing::Values(ShortInput{206, 3, 3, false}, ShortInput{206, 1, 1, false},
                    ShortInput{206, 1, 0, false}, ShortInput{206, 1, -4, false},
                    ShortInput{206, 0, 4, true}, ShortInput{210, 3, 3, false},
                    ShortInput{210, 2, 2, false}, ShortInput{210, 1, 0, false},
                    ShortInput{210, 1, -10, false}, ShortInput{210, 0, 10, true},
                    // one value word too many for one write
                    ShortInput{210, 250, 250, false}, ShortInput{210, 251, 251, false},
                    ShortInput{210, 4000, 4000, false}));

// --------------------------------------------------------------- code 210

struct MultiCase {
    int inLen;  // with the words 0x0100, 1, 2, 3, ... filling it
    int count;
};

class MultipleWriteTest : public ControlTest, public testing::WithParamInterface<MultiCase> {};

// The first word is the address, the rest are values, and an odd last byte is dropped: 9 bytes
// give 9 / 2 - 1 = 3 registers.
TEST_P(MultipleWriteTest, WritesInLenOverTwoMinusOneRegisters)
{
    const MultiCase& c = GetParam();
    presetWriteState();
    std::vector<std::uint16_t> words = {0x0100};
    // Word i fills bytes 2i and 2i + 1, so it fits while 2i + 2 <= inLen. For 9 bytes that admits
    // i = 1 to 3, and the one remaining byte is added as padding below.
    for (int i = 1; i * 2 + 2 <= c.inLen; ++i) {
        words.push_back(static_cast<std::uint16_t>(1000 + i));
    }
    const WordBuffer in(words, static_cast<std::size_t>(c.inLen % 2));
    // Checks the test's own arithmetic before the device is judged by it.
    ASSERT_EQ(in.size(), c.inLen);
    EXPECT_EQ(call(210, in.data(), in.size()), 0);
    EXPECT_EQ(dev_.PollStep(), 210);
    EXPECT_EQ(dev_.WriteResult(), -1);
    EXPECT_EQ(dev_.WriteExpect(), c.count);
    EXPECT_EQ(host_->names(), (std::vector<std::string>{"openPort", "writeRegisters"}));
    // The host records the start address, then the count, then the values.
    std::vector<std::string> expected = {"256", std::to_string(c.count)};
    for (int i = 1; i <= c.count; ++i) {
        expected.push_back(std::to_string(1000 + i));
    }
    EXPECT_EQ(host_->callsNamed("writeRegisters").at(0).args, expected);
}

// 4 is the shortest valid input, and 248 and 249 are the longest, both with 123 values; the
// rejected 250 is among the short-input cases.
INSTANTIATE_TEST_SUITE_P(Lengths, MultipleWriteTest,
                         testing::Values(MultiCase{10, 4}, MultiCase{9, 3}, MultiCase{4, 1},
                                         MultiCase{5, 1}, MultiCase{248, 123},
                                         MultiCase{249, 123}));

// ---------------------------------------------------------- codes 310, 320

TEST_F(ControlTest, JsonCommandIsCheckedThenPassedOnAsReceived)
{
    presetWriteState();
    // The leading comment has to pass the JSON check and still reach the host, since the text is
    // handed on rather than rewritten.
    const Bytes text = textBytes("// a comment\n{\"signal_id\":\"SIG1\",\"v\":1}");
    Bytes out(16, 0);
    const void* seenIn = nullptr;
    int seenInLen = 0;
    void* seenOut = nullptr;
    // Captures locals by reference, so it may run only while this test body does. The 42 and the
    // used length 3 must both come back to the caller unchanged.
    host_->ioControl = [&](int code, const void* in, int inLen, void* o, int outLen, int& used) {
        EXPECT_EQ(code, 310);
        EXPECT_EQ(outLen, 16);
        seenIn = in;
        seenInLen = inLen;
        seenOut = o;
        used = 3;
        return 42;
    };
    int used = 0;
    EXPECT_EQ(call(310, text.data(), static_cast<int>(text.size()), out.data(), 16, used), 42);
    // Compares addresses, not contents: the caller's own buffers are passed through without a
    // copy.
    EXPECT_EQ(seenIn, text.data());
    EXPECT_EQ(seenInLen, static_cast<int>(text.size()));
    EXPECT_EQ(seenOut, out.data());
    EXPECT_EQ(used, 3);
    EXPECT_EQ(dev_.PollStep(), 310);
    EXPECT_EQ(dev_.WriteResult(), -1);
    EXPECT_EQ(host_->names(), (std::vector<std::string>{"openPort", "deviceIoControl"}));
}

struct JsonCase {
    int code;
    int mode;
    const char* text;
    bool reachesHost;
};

class JsonCheckTest : public ControlTest, public testing::WithParamInterface<JsonCase> {};

TEST_P(JsonCheckTest, TextThatIsNotJsonStopsBeforeTheHost)
{
    const JsonCase& c = GetParam();
    presetWriteState();
    dev_.b_mode_ = c.mode;
    // 9 tells the host's answer from the device's own -1.
    host_->ioControl = [](int, const void*, int, void*, int, int&) { return 9; };
    const Bytes text = textBytes(c.text);
    EXPECT_EQ(call(c.code, text.data(), static_cast<int>(text.size())), c.reachesHost ? 9 : -1);
    EXPECT_EQ(host_->callsNamed("deviceIoControl").size(), c.reachesHost ? 1u : 0u);
    // Step, outcome and port are set before the check, also when it fails.
    EXPECT_EQ(dev_.PollStep(), c.code);
    EXPECT_EQ(dev_.WriteResult(), -1);
    // The JSON codes leave the expectation alone; 206 and 210 set it.
    EXPECT_EQ(dev_.WriteExpect(), 999);
    EXPECT_EQ(host_->names().at(0), "openPort");
}

// 310 checks its text in both modes tried, 1 and 5. 320 lets anything through in mode 1, even an
// empty text, but stops broken JSON in modes 0 and 5; mode 3 is tried with valid text only.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonCheckTest,
    testing::Values(JsonCase{310, 1, "{\"a\":1}", true}, JsonCase{310, 1, "{\"a\":", false},
                    JsonCase{310, 5, "not json", false}, JsonCase{310, 1, "", false},
                    JsonCase{310, 1, "[1,2] /* trailing comment */", true},
                    JsonCase{320, 1, "not json", true}, JsonCase{320, 1, "", true},
                    JsonCase{320, 5, "not json", false}, JsonCase{320, 5, "{\"a\":[1,}", false},
                    JsonCase{320, 5, "{\"signal_id\":[1]}", true},
                    JsonCase{320, 3, "{\"signal_id\":\"S\"}", true}, JsonCase{320, 0, "{", false}));

TEST_F(ControlTest, JsonCommandWithoutInputIsNotJson)
{
    // The claimed 20 bytes do not exist, so the null pointer must be caught before any parsing.
    EXPECT_EQ(call(310, nullptr, 20), -1);
    // In mode 1 code 320 skips the check and would pass the null input on to the host.
    dev_.b_mode_ = 5;
    EXPECT_EQ(call(320, nullptr, 20), -1);
    EXPECT_TRUE(host_->callsNamed("deviceIoControl").empty());
}

// --------------------------------------------------------------- code 801

class SnapshotTextTest : public ControlTest {
protected:
    SnapshotTextTest()
    {
        // This name sorts first because A is byte 0x41, while the other begins with 0xE6 in UTF-8.
        dev_.snapshot["A相电压"] = 230.0;
        dev_.snapshot["更新时间"] = "2024-3-7 9:5:2";
    }
    // FastWriter's compact form: members in name order, non-ASCII escaped,
    // reals with a decimal point, a closing line feed.
    const std::string expected_ =
        "{\"A\\u76f8\\u7535\\u538b\":230.0,\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2024-3-7 9:5:2\"}\n";
};

TEST_F(SnapshotTextTest, FitsExactlyWithoutANul)
{
    const int len = static_cast<int>(expected_.size());
    // The spare last byte is not part of the claimed length and shows any write past it.
    Bytes out(expected_.size() + 1, 0xAA);
    int used = 0;
    EXPECT_EQ(call(801, nullptr, 0, out.data(), len, used), 0);
    EXPECT_EQ(used, len);
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), expected_);
    EXPECT_EQ(out.back(), 0xAA) << "no NUL after the text";
    EXPECT_EQ(dev_.rebuilds, 1);
    // 801 is answered by the device alone, without even opening the port.
    EXPECT_TRUE(host_->calls().empty());
}

TEST_F(SnapshotTextTest, OneByteShortCopiesNothingAndTellsTheLength)
{
    const int len = static_cast<int>(expected_.size());
    // The buffer could hold the whole text; the claimed length, one less, is what decides.
    Bytes out(expected_.size(), 0xAA);
    int used = 0;
    EXPECT_EQ(call(801, nullptr, 0, out.data(), len - 1, used), -1);
    // On failure used carries the length needed, so a caller can come back with a larger buffer.
    // That next call rebuilds the snapshot, and the length may differ by then.
    EXPECT_EQ(used, len);
    EXPECT_EQ(out, Bytes(expected_.size(), 0xAA));
    EXPECT_EQ(dev_.rebuilds, 1);

    // A megabyte is claimed, so the null pointer alone can be the cause of the failure.
    EXPECT_EQ(call(801, nullptr, 0, nullptr, 1 << 20, used), -1) << "no buffer at all";
    EXPECT_EQ(used, len);
}

TEST_F(SnapshotTextTest, NoSnapshotYetIsJsonNull)
{
    dev_.snapshot = Json::Value();
    Bytes out(16, 0);
    int used = 0;
    EXPECT_EQ(call(801, nullptr, 0, out.data(), 16, used), 0);
    // Four letters and the line feed.
    EXPECT_EQ(used, 5);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "null\n");
}

// --------------------------------------------------------------- code 803

TEST_F(ControlTest, SnapshotAddressIsOnePointer)
{
    constexpr int kPointerSize = static_cast<int>(sizeof(void*));
#if defined(__arm__)
    static_assert(kPointerSize == 4, "the 32-bit target hands out 4-byte addresses");
#endif
    // The spare byte in front makes the target address odd, so the pointer has to be stored and
    // read back byte-wise.
    Bytes out(sizeof(void*) + 1, 0xAA);
    int used = 0;
    EXPECT_EQ(call(803, nullptr, 0, out.data() + 1, kPointerSize, used), 0);
    EXPECT_EQ(used, kPointerSize);
    const Json::Value* address = nullptr;
    std::memcpy(&address, out.data() + 1, sizeof address);
    // The address is that of the device's live member, not of a copy: it is valid only as long as
    // the device, and readers need recordMutex_ because a rebuild writes there.
    EXPECT_EQ(address, &dev_.valueJson_);
    EXPECT_EQ(dev_.rebuilds, 1);
}

TEST_F(ControlTest, SnapshotAddressNeedsRoomForAPointer)
{
    const int kPointerSize = static_cast<int>(sizeof(void*));
    // -1 must stay a negative number in the comparison; converted to unsigned it would look like
    // ample room.
    for (int outLen : {kPointerSize - 1, 3, 0, -1}) {
        SCOPED_TRACE(outLen);
        Bytes out(sizeof(void*), 0xAA);
        int used = 0;
        EXPECT_EQ(call(803, nullptr, 0, out.data(), outLen, used), -1);
        EXPECT_EQ(used, kPointerSize);
        EXPECT_EQ(out, Bytes(sizeof(void*), 0xAA));
    }
    // One rebuild for each of the four lengths: a call that fails for lack of room has rebuilt the
    // snapshot all the same.
    EXPECT_EQ(dev_.rebuilds, 4);
}

// ------------------------------------------------------ pass-through codes

class PassThroughTest : public ControlTest, public testing::WithParamInterface<int> {};

TEST_P(PassThroughTest, WriteOutcomeGoesInFrontOfTheHostsHandling)
{
    const int code = GetParam();
    dev_.writeResult_ = 3;
    Bytes in = {1, 2, 3};
    // Bytes 1 to 4 take the outcome and byte 5 is the first that must stay 0xAA.
    Bytes out(7, 0xAA);  // the outcome lands at an odd address
    int usedAtHost = -5;
    std::int32_t outcomeAtHost = 0;
    host_->ioControl = [&](int c, const void* i, int inLen, void* o, int outLen, int& used) {
        EXPECT_EQ(c, code);
        EXPECT_EQ(i, in.data());
        EXPECT_EQ(inLen, 3);
        EXPECT_EQ(o, out.data() + 1);
        EXPECT_EQ(outLen, 4);
        // Read before being overwritten, to prove that the device had already set the length and
        // stored the outcome when the host was called.
        usedAtHost = used;
        std::memcpy(&outcomeAtHost, o, 4);
        used = 2;
        return 77;
    };
    int used = 0;
    EXPECT_EQ(call(code, in.data(), 3, out.data() + 1, 4, used), 77);
    EXPECT_EQ(usedAtHost, 4);
    EXPECT_EQ(outcomeAtHost, 3);
    EXPECT_EQ(used, 2) << "the host may overwrite what the device set";
    EXPECT_EQ(out[5], 0xAA) << "only four bytes written";
    EXPECT_EQ(dev_.PollStep(), 0) << "pass-through codes leave the poll step";
}

// Mostly direct neighbours of the codes the device handles itself, plus zero, a negative and a
// large code, so a range check in place of exact matches would show.
INSTANTIATE_TEST_SUITE_P(Codes, PassThroughTest,
                         testing::Values(0, 1, -1, 205, 207, 209, 211, 309, 311, 321, 800, 802, 804,
                                         100000));

TEST_F(ControlTest, PassThroughWithoutRoomForTheOutcomeWritesNothing)
{
    dev_.writeResult_ = 1;
    int usedAtHost = -5;
    host_->ioControl = [&](int, const void*, int, void*, int, int& used) {
        usedAtHost = used;
        return 0;
    };
    for (int outLen : {3, 0, -2}) {
        SCOPED_TRACE(outLen);
        Bytes out(4, 0xAA);
        int used = 99;
        // Reset on each pass: if the host were not reached, -5 would remain instead of the
        // expected 0. The caller's 99 likewise shows that the device clears used itself.
        usedAtHost = -5;
        EXPECT_EQ(call(500, nullptr, 0, out.data(), outLen, used), 0);
        EXPECT_EQ(usedAtHost, 0);
        EXPECT_EQ(out, Bytes(4, 0xAA));
    }
    int used = 99;
    usedAtHost = -5;
    EXPECT_EQ(call(500, nullptr, 0, nullptr, 4, used), 0);
    EXPECT_EQ(usedAtHost, 0) << "no buffer to write into";
}

TEST_F(ControlTest, PassThroughReportsNoOutcomeBeforeAnyWrite)
{
    // Starts at 0, so the -1 checked below must have been written by the device.
    std::int32_t outcome = 0;
    int used = 0;
    call(1, nullptr, 0, &outcome, 4, used);
    EXPECT_EQ(outcome, -1);
    EXPECT_EQ(host_->callsNamed("deviceIoControl").size(), 1u);
}

// ----------------------------------------------------------- input parsing

// Both the build host and the target are little-endian.
TEST(ControlInput, WordsAreReadInHostOrderFromAnyAddress)
{
    // Parsing starts at raw + 1, an odd offset, where 34 12 reads as 0x1234 and CD AB as 0xABCD.
    // The 7-byte input ends in a lone 0xFF, which must not become a value.
    const unsigned char raw[] = {0x00, 0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0xFF};
    const auto single = control::parseSingleWrite(raw + 1, 4);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->reg, 0x1234);
    EXPECT_EQ(single->value, 0xABCD);
    const auto multi = control::parseMultipleWrite(raw + 1, 7);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->start, 0x1234);
    EXPECT_EQ(multi->values, (std::vector<unsigned short>{0xABCD, 0x0001}));
}

}  // namespace
