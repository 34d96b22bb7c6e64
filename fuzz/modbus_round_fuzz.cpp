// Two polling rounds of the device over the runner's Modbus master
// (velko_lines::SerialLine) on a real pseudo-terminal, with a meter whose
// every answer the fuzz input scripts: on time, in pieces, twice, after a
// frame of another slave, late past the time-out, held back and sent with
// the next answer, replaced by another block's reply, or raw bytes.
//
// Every register of a round's true answers carries that round's tag, so a
// record that mixes answers of two rounds shows. Whatever the meter does, a
// round the device completes holds one round's answers and nothing else, and
// a round ends either completed or failed. The meter answers its requests in
// order, as a serial meter does; that is all the master relies on to keep an
// answer that comes after the next request went out (a late one, on a
// pseudo-terminal whose bytes take no time) from being taken for its reply.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/poll_cycle.h"
#include "fuzz/fuzz_support.h"
#include "tools/rtu/frame.h"
#include "tools/lines/serial_line.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kSlave = 1;
constexpr int kTimeoutMs = 15;
constexpr int kByteTimeoutMs = 8;
constexpr int kRequestWaitMs = 300;  // the meter gives up on further requests after this
constexpr int kRounds = 2;
constexpr std::size_t kMaxRawBytes = 300;

enum class Act : std::uint8_t {
    OnTime,        // the answer, whole
    Split,         // the answer in two pieces, a little apart
    Twice,         // the answer, twice in a row
    ForeignFirst,  // another slave's frame, then the answer
    Late,          // the answer after the time-out
    Hold,          // nothing now; sent in front of the next answer, in one write
    OtherBlock,    // the answer of another block of the same round
    Raw,           // bytes from the input
    Silent,        // nothing
    kCount
};

std::uint16_t tagged(std::uint16_t tag, int reg)
{
    return static_cast<std::uint16_t>(tag * 977u + static_cast<unsigned>(reg));
}

Bytes readAnswer(std::uint8_t slave, int start, int count, std::uint16_t tag)
{
    Bytes f{slave, velko_rtu::kFcReadHolding, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        velko_rtu::appendBe16(f, tagged(tag, start + i));
    }
    velko_rtu::appendCrc(f);
    return f;
}

using velko_fuzz::PtyLine;

PtyLine& line()
{
    static PtyLine l = velko_fuzz::openPtyLine(kSlave, kTimeoutMs, kByteTimeoutMs, O_NONBLOCK);
    return l;
}

void writeAll(int fd, const Bytes& b)
{
    std::size_t sent = 0;
    while (sent < b.size()) {
        const ssize_t n = ::write(fd, b.data() + sent, b.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            std::abort();
        }
    }
}

// One read request from the master, or nothing within the wait.
bool takeRequest(int fd, int& start, int& count, const std::atomic<bool>& done)
{
    Bytes got;
    const auto until = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    while (got.size() < 8 && Clock::now() < until && !done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0) {
            std::uint8_t b[8];
            const ssize_t n = ::read(fd, b, 8 - got.size());
            if (n > 0) {
                got.insert(got.end(), b, b + n);
            }
        }
    }
    if (got.size() < 8) {
        return false;
    }
    FUZZ_CHECK(got.size() == 8 && got[0] == kSlave && got[1] == velko_rtu::kFcReadHolding);
    start = velko_rtu::be16(&got[2]);
    count = velko_rtu::be16(&got[4]);
    return true;
}

struct Script {
    std::vector<Act> acts;
    std::vector<int> delaysMs;  // per request: Split's gap, Late's lateness
    std::vector<Bytes> raw;
};

// The meter: answers each request as the script says, with the tag of the
// round the request belongs to (a request for register 0 starts a round).
void meter(int fd, const Script& s, std::atomic<bool>& done)
{
    Bytes held;
    int tag = 0;
    std::size_t i = 0;
    int start = 0;
    int count = 0;
    while (!done && takeRequest(fd, start, count, done)) {
        if (start == 0) {
            ++tag;
        }
        const Act act = i < s.acts.size() ? s.acts[i] : Act::OnTime;
        const int delay = i < s.delaysMs.size() ? s.delaysMs[i] : 0;
        Bytes answer = readAnswer(kSlave, start, count, static_cast<std::uint16_t>(tag));
        if (!held.empty() && act != Act::Hold) {
            answer.insert(answer.begin(), held.begin(), held.end());
            held.clear();
        }
        switch (act) {
        case Act::OnTime:
            writeAll(fd, answer);
            break;
        case Act::Split: {
            const std::size_t half = answer.size() / 2;
            writeAll(fd, Bytes(answer.begin(), answer.begin() + static_cast<long>(half)));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay % (kByteTimeoutMs / 2)));
            writeAll(fd, Bytes(answer.begin() + static_cast<long>(half), answer.end()));
            break;
        }
        case Act::Twice: {
            Bytes two = answer;
            two.insert(two.end(), answer.begin(), answer.end());
            writeAll(fd, two);
            break;
        }
        case Act::ForeignFirst: {
            Bytes both = readAnswer(kSlave + 1, start, count, static_cast<std::uint16_t>(tag));
            both.insert(both.end(), answer.begin(), answer.end());
            writeAll(fd, both);
            break;
        }
        case Act::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + delay));
            writeAll(fd, answer);
            break;
        case Act::Hold:
            held.insert(held.end(), answer.begin(), answer.end());
            break;
        case Act::OtherBlock: {
            const auto& b = velko_poll::kPollBlocks[static_cast<std::size_t>(delay) %
                                                    velko_poll::kPollBlockCount];
            writeAll(fd,
                     readAnswer(kSlave, b.firstRegister, b.count, static_cast<std::uint16_t>(tag)));
            break;
        }
        case Act::Raw:
            if (i < s.raw.size() && !s.raw[i].empty()) {
                writeAll(fd, s.raw[i]);
            }
            break;
        case Act::Silent:
        case Act::kCount:
            break;
        }
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::silenceStdout();
    line();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Script script;
    const std::size_t requests = kRounds * velko_poll::kPollBlockCount;
    for (std::size_t i = 0; i < requests && in.remaining_bytes() > 0; ++i) {
        script.acts.push_back(
            static_cast<Act>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Act::kCount) - 1)));
        script.delaysMs.push_back(in.ConsumeIntegralInRange<int>(0, 30));
        script.raw.push_back(script.acts.back() == Act::Raw
                                 ? in.ConsumeBytes<std::uint8_t>(
                                       in.ConsumeIntegralInRange<std::size_t>(0, kMaxRawBytes))
                                 : Bytes{});
    }

    PtyLine& l = line();
    std::atomic<bool> done{false};
    std::thread meterThread(meter, l.pty.meter, std::cref(script), std::ref(done));

    auto host = std::make_shared<velko_fuzz::CountingHost>();
    auto controller = std::make_shared<SMDController>(host);
    velko dev;
    dev.Init(controller, 17, Json::Value());
    for (int round = 1; round <= kRounds; ++round) {
        const int sentBefore = host->sendSPs;
        bool failed = false;
        dev.RefreshStatus();
        while (dev.HasPendingRequest()) {
            const SPModbus::Request r = dev.TakeRequest();
            const velko_lines::Exchange ex = l.master->perform(r);
            if (!ex.ok) {
                dev.FailRequest();
                dev.ClearPendingRequests();
                failed = true;
                break;
            }
            FUZZ_CHECK(ex.words.size() == static_cast<std::size_t>(r.count));
            dev.DeliverReply(ex.words);
        }
        const bool completed = host->sendSPs == sentBefore + 1;
        FUZZ_CHECK(completed != failed);
        if (completed) {
            // The round's tag is the meter's count of rounds begun.
            const velko_Data_t record = dev.RecordCopy();
            const std::uint16_t first =
                velko_record::word(record, velko_poll::kPollBlocks[0].recordOffset);
            for (const auto& b : velko_poll::kPollBlocks) {
                for (int k = 0; k < b.count; ++k) {
                    const std::uint16_t w = velko_record::word(
                        record, b.recordOffset + 2 * static_cast<std::size_t>(k));
                    // Every word of the record from the same round as register 0's.
                    FUZZ_CHECK(static_cast<std::uint16_t>(w - tagged(0, b.firstRegister + k)) ==
                               static_cast<std::uint16_t>(first - tagged(0, 0)));
                }
            }
        }
    }
    done = true;
    meterThread.join();
    // What the meter sent after the master gave up is no part of the next input.
    ::tcflush(l.pty.holder, TCIOFLUSH);
    std::uint8_t junk[256];
    while (::read(l.pty.meter, junk, sizeof junk) > 0) {
    }
    return 0;
}
