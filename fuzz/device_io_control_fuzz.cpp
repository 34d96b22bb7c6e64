// DeviceIoControl on a velko device with completed rounds behind it (so 801
// and 803 hand out a built snapshot): a short sequence of control calls whose
// code, input bytes, claimed input length and output size come from the fuzz
// input, interleaved with replies to the queued request (so 206 and 210 get
// their acknowledgement) and with further rounds. Every call's result and the
// state it leaves are checked against the documented behaviour of the code.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using velko_fuzz::CountingHost;

// The first six have their own case in controlCall; the others, mostly their neighbours, must end
// in its default case.
constexpr int kKnownCodes[] = {206, 210, 310, 320, 801, 803, 0,  -1,
                               205, 207, 209, 211, 800, 802, 804};
constexpr int kModes[] = {1, 3, 5, 0};
constexpr int kMaxOperations = 8;
constexpr std::size_t kMaxInputBytes = 3000;  // write-multiples and deeply nested JSON
constexpr int kMaxOutputBytes = 8192;         // a built snapshot is about 4 KiB of text
constexpr int kMaxWriteRegisters = 123;       // one Modbus write-multiple request
constexpr int kMaxReplyWords = 125;           // one Modbus read

// What a control call may change, copied before and after it so that the two can be compared.
struct DeviceState {
    int pollStep;
    int writeResult;
    int writeExpect;
    std::size_t pending;
    int hostCalls;
};

DeviceState stateOf(const velko& dev, const CountingHost& host)
{
    return {dev.PollStep(), dev.WriteResult(), dev.WriteExpect(), dev.PendingRequestCount(),
            host.total()};
}

// Used for refused writes: no new step, outcome or expectation, no queued request and no host
// call.
bool sameState(const DeviceState& a, const DeviceState& b)
{
    return a.pollStep == b.pollStep && a.writeResult == b.writeResult &&
           a.writeExpect == b.writeExpect && a.pending == b.pending && a.hostCalls == b.hostCalls;
}

// Copies bytes because p need not be aligned for a 16-bit read. The caller must have checked that
// 2 * index + 2 bytes exist.
std::uint16_t wordAt(const unsigned char* p, std::size_t index)
{
    std::uint16_t w = 0;
    std::memcpy(&w, p + 2 * index, sizeof w);
    return w;
}

// Fills the tables directly rather than through a configuration. It runs after Init and before the
// first round, so both opening rounds evaluate these entries.
void configure(velko& dev, int mode)
{
    dev.b_mode_ = mode;
    // Names the snapshot has, one it lacks, and ids shorter than the nine
    // characters a template id rewrites.
    dev.alarmSignalIdMap_["A相电压"] = {"012345678901", "A相电压"};
    dev.alarmSignalIdMap_["B相电流"] = {"0123", "B相电流"};
    dev.alarmSignalIdMap_["no such name"] = {"ab", "x"};
    dev.upThresholdMap_["A相电压"] = ThresholdRule("SIG001", 253.0F, 250.0F, false, 2);
    dev.lowThresholdMap_["A相电压"] = ThresholdRule("SIG003", 187.0F, 190.0F, false, 3);
    dev.up2ThresholdMap_["A相过压报警（0x0113）"] = ThresholdRule("SIG002", 1.0F, 0.0F, false, 1);
    dev.aoSettingMap_["012645671901"] = {true, 1.0F, true, 5.0F, true, 1.0F, 0, 0.0F};
}

void controlCall(FuzzedDataProvider& in, velko& dev, CountingHost& host)
{
    const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
    // Of 256 pick values, 224 choose a listed code and 32 take an arbitrary int. For example, pick
    // 17 gives index 17 % 15 = 2, code 310.
    const int code =
        pick < 224 ? kKnownCodes[pick % std::size(kKnownCodes)] : in.ConsumeIntegral<int>();
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    // Both bits must be set for a null pointer, so one flags value in four gives one and the other
    // calls carry a buffer.
    const bool nullIn = (flags & 0x01) != 0 && (flags & 0x02) != 0;
    const bool nullOut = (flags & 0x04) != 0 && (flags & 0x08) != 0;
    const bool claimOther = (flags & 0x10) != 0;
    int outLen = in.ConsumeIntegralInRange<int>(-4, kMaxOutputBytes);
    const std::vector<unsigned char> bytes =
        in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, kMaxInputBytes));
    // Exactly sized heap blocks, so a read or write past them is caught.
    std::unique_ptr<unsigned char[]> input(new unsigned char[bytes.size()]);
    if (!bytes.empty()) {
        std::memcpy(input.get(), bytes.data(), bytes.size());
    }
    int inLen = static_cast<int>(bytes.size());
    if (claimOther) {
        // Never more than the buffer holds: that would be the caller's fault.
        inLen = in.ConsumeIntegralInRange<int>(-8, inLen);
    }
    // A negative outLen gets an empty block here but is still passed to the device as it is.
    const std::size_t outSize = outLen > 0 ? static_cast<std::size_t>(outLen) : 0;
    std::unique_ptr<unsigned char[]> output(new unsigned char[outSize]);
    std::memset(output.get(), 0xA5, outSize);
    // inLen keeps its value when the pointer is null, so a null buffer with a positive length is
    // tried too.
    const void* inPtr = nullIn ? nullptr : input.get();
    void* outPtr = nullOut ? nullptr : output.get();

    const DeviceState before = stateOf(dev, host);
    const int ioBefore = host.ioControls;
    // None of the checks below expects this value, so an 801, 803 or default call that leaves
    // outUsed unset is caught.
    int outUsed = -12345;
    const int result = dev.DeviceIoControl(code, inPtr, inLen, outPtr, outLen, outUsed);
    const DeviceState after = stateOf(dev, host);

    switch (code) {
    // The input is two words, register then value, hence the minimum of four bytes.
    case 206: {
        if (inPtr == nullptr || inLen < 4) {
            FUZZ_CHECK(result == -1);
            FUZZ_CHECK(sameState(before, after));
            break;
        }
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(after.pollStep == 206 && after.writeResult == -1);
        // Word 1 is the value written, which the acknowledgement must echo.
        FUZZ_CHECK(after.writeExpect == wordAt(input.get(), 1));
        FUZZ_CHECK(after.pending == before.pending + 1);
        break;
    }
    case 210: {
        // The first word is the start register and the rest are values: 10 bytes give 10 / 2 - 1 =
        // 4 registers, and an odd eleventh byte is dropped. 249 bytes still give 123, while 250
        // give 124 and are refused.
        const int count = inLen / 2 - 1;
        if (inPtr == nullptr || inLen < 4 || count > kMaxWriteRegisters) {
            FUZZ_CHECK(result == -1);
            FUZZ_CHECK(sameState(before, after));
            break;
        }
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(after.pollStep == 210 && after.writeResult == -1);
        FUZZ_CHECK(after.writeExpect == count);
        FUZZ_CHECK(after.pending == before.pending + 1);
        break;
    }
    case 310:
    case 320: {
        // The step and outcome change before the text is examined, so this holds for refused
        // commands too.
        FUZZ_CHECK(after.pollStep == code && after.writeResult == -1);
        FUZZ_CHECK(after.writeExpect == before.writeExpect);
        FUZZ_CHECK(after.pending == before.pending);
        // Taken from the host's call counter, so that the result can be checked against it
        // independently.
        const bool reachedHost = host.ioControls == ioBefore + 1;
        FUZZ_CHECK(reachedHost ? result == velko_fuzz::kHostIoControlResult : result == -1);
        // In mode 1 code 320 skips the JSON text check, so even malformed or null input must be
        // passed on.
        if (code == 320 && dev.b_mode_ == 1) {
            FUZZ_CHECK(reachedHost);
        }
        break;
    }
    case 801: {
        std::string text;
        {
            // Locked after the call has returned, since the device takes this same mutex when it
            // rebuilds the snapshot.
            std::lock_guard<std::mutex> lock(dev.recordMutex_);
            text = Json::FastWriter().write(dev.valueJson_);
        }
        // The full size is reported even when the text does not fit, so a caller can learn how
        // much room it needs.
        FUZZ_CHECK(outUsed == static_cast<int>(text.size()));
        const bool fits = outPtr != nullptr && outLen >= outUsed;
        FUZZ_CHECK(result == (fits ? 0 : -1));
        if (fits) {
            FUZZ_CHECK(std::memcmp(output.get(), text.data(), text.size()) == 0);
        }
        FUZZ_CHECK(after.pollStep == before.pollStep && after.writeResult == before.writeResult);
        FUZZ_CHECK(after.hostCalls == before.hostCalls);
        break;
    }
    case 803: {
        FUZZ_CHECK(outUsed == static_cast<int>(sizeof(void*)));
        const bool fits = outPtr != nullptr && outLen >= outUsed;
        FUZZ_CHECK(result == (fits ? 0 : -1));
        if (fits) {
            const Json::Value* address = nullptr;
            std::memcpy(&address, output.get(), sizeof address);
            // The caller gets the address of the device's own live member, not of a copy.
            FUZZ_CHECK(address == &dev.valueJson_);
        }
        FUZZ_CHECK(after.hostCalls == before.hostCalls);
        break;
    }
    default: {
        FUZZ_CHECK(result == velko_fuzz::kHostIoControlResult);
        FUZZ_CHECK(host.ioControls == ioBefore + 1);
        FUZZ_CHECK(after.pollStep == before.pollStep && after.writeResult == before.writeResult);
        // The device writes the four-byte outcome before passing the call to the host; with less
        // room it writes nothing and reports 0.
        const bool room = outPtr != nullptr && outLen >= 4;
        FUZZ_CHECK(outUsed == (room ? 4 : 0));
        if (room) {
            std::int32_t outcome = 0;
            std::memcpy(&outcome, output.get(), sizeof outcome);
            FUZZ_CHECK(outcome == before.writeResult);
        }
        break;
    }
    }
    // -1 means no acknowledgement has been judged since the last command, 1 acknowledged and 3
    // failed.
    FUZZ_CHECK(after.writeResult == -1 || after.writeResult == 1 || after.writeResult == 3);
}

// The meter's reply to the oldest queued request, with fuzzed words.
void deliverReply(FuzzedDataProvider& in, velko& dev)
{
    if (!dev.HasPendingRequest()) {
        return;
    }
    dev.TakeRequest();
    const int count = in.ConsumeIntegralInRange<int>(0, kMaxReplyWords);
    std::vector<std::uint16_t> words;
    for (int i = 0; i < count; ++i) {
        words.push_back(in.ConsumeIntegral<std::uint16_t>());
    }
    // Read before delivery, because the reply can advance the step and overwrite the outcome.
    const int step = dev.PollStep();
    const int expect = dev.WriteExpect();
    const int resultBefore = dev.WriteResult();
    dev.DeliverReply(words);
    // A word missing from a short reply counts as zero, so an empty reply acknowledges a 206 write
    // of the value 0.
    const std::uint16_t w0 = words.size() > 0 ? words[0] : 0;
    const std::uint16_t w1 = words.size() > 1 ? words[1] : 0;
    // The step decides how a reply is judged, not the request it was taken for: with a 206 and
    // then a 210 queued, the first reply is checked as the acknowledgement of the 210.
    if (step == 206) {
        FUZZ_CHECK(dev.WriteResult() == (w0 == expect ? 1 : 3));
    } else if (step == 210) {
        // For a write of 4 registers, the words 16 and 4 give 1, while 16 alone gives 3.
        FUZZ_CHECK(dev.WriteResult() == (w0 == 16 && w1 == expect ? 1 : 3));
    } else {
        // Replies to polling reads, or those arriving after a 310 or 320, leave the write outcome
        // alone.
        FUZZ_CHECK(dev.WriteResult() == resultBefore);
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so the silencing covers all runs.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::silenceStdout();
    return 0;
}

// Each input gets its own host, controller and device, so no state carries over and a finding can
// be replayed from its input alone. Exhausted input yields the lowest values: an empty one runs
// mode 1 with seed 0 and then no operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    auto host = std::make_shared<CountingHost>();
    auto controller = std::make_shared<SMDController>(host);
    velko dev;
    dev.Init(controller, 17, Json::Value());
    configure(dev, kModes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kModes) - 1)]);
    const std::uint16_t seed = in.ConsumeIntegral<std::uint16_t>();
    FUZZ_CHECK(velko_fuzz::runRound(dev, *host, seed) == 1);
    // The cast wraps seed 65535 to 0.
    FUZZ_CHECK(velko_fuzz::runRound(dev, *host, static_cast<std::uint16_t>(seed + 1)) == 1);

    // Stopping when the bytes run out avoids repeating case 0 with the same lowest values.
    for (int i = 0; i < kMaxOperations && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
        case 2:
            controlCall(in, dev, *host);
            break;
        case 3:
        case 4:
            deliverReply(in, dev);
            break;
        default:
            // May begin while a write still awaits its reply, so abandoned writes are covered as
            // well.
            FUZZ_CHECK(velko_fuzz::runRound(dev, *host, in.ConsumeIntegral<std::uint16_t>()) == 1);
            break;
        }
    }
    return 0;
}
