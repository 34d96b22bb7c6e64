// The line worker's exchange (velko_lines::RtuMaster) over a line in memory
// whose clock and other side the fuzz input scripts: the line's settings
// (paced or not, speed, time-outs, retries, pause), a run of reads and
// writes, and for every request sent what arrives and when: its true answer
// (whole, in pieces, twice, late), an exception, another slave's frame, a
// corrupted or cut copy, an earlier request's answer, raw bytes, an
// interrupt or the port's failure, and the time between two requests.
//
// What every exchange must satisfy, whatever the script:
// - An answer taken (ok) is exactly one frame that matches the request:
//   slave, function, byte count (a read) or the echoed register (a write),
//   and a CRC that checks (computed here bit by bit, apart from the
//   master's table); its words are that frame's; every one of its bytes
//   arrived after the request was sent; on a paced line it was complete no
//   sooner than the request and the reply take on the bus, and nothing
//   arrived within the silence that ends a frame.
// - An exception reply is a well-formed exception frame for the request,
//   and its code is the one given.
// - The outcome is consistent: ok with no failure and no text, a failure
//   with its kind and a text; stopped and lost exactly for those kinds.
// Taken answers that match but are not this request's own are counted, not
// refused: an earlier request's answer that comes after this request went
// out looks the same on the wire (undecidable on an unpaced line, and on a
// paced one once the bus time has passed), and so does a frame the input
// forged with a right CRC.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/lines/memory_transport.h"
#include "tools/lines/rtu_master.h"
#include "tools/rtu/frame.h"

namespace {

using velko_lines::Exchange;
using velko_lines::MemoryTransport;
using velko_lines::RtuMaster;
using velko_rtu::Failure;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr std::uint8_t kSlave = 1;
constexpr int kMaxRequests = 12;
constexpr int kMaxActs = 3;  // arrivals scripted per request sent
constexpr std::size_t kMaxRawBytes = 40;

// CRC-16/MODBUS bit by bit, as the protocol defines it.
std::uint16_t crcBitwise(const std::uint8_t* p, std::size_t n)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void addCrc(Bytes& f)
{
    const std::uint16_t crc = crcBitwise(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crcGood(const Bytes& f)
{
    if (f.size() < 3) {
        return false;
    }
    const std::uint16_t crc = crcBitwise(f.data(), f.size() - 2);
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

std::uint16_t be16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A request as the driver queues it, and the true answer of the meter.
struct Planned {
    SPModbus::Request request;
    int tag = 0;  // the request's place in the run: its answer's words carry it
};

Bytes trueAnswer(const Planned& p, std::uint8_t slave = kSlave)
{
    const SPModbus::Request& r = p.request;
    Bytes f{slave};
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        f.push_back(velko_rtu::kFcReadHolding);
        f.push_back(static_cast<std::uint8_t>(2 * r.count));
        for (int i = 0; i < r.count; ++i) {
            put16(f, static_cast<unsigned>(((p.tag + 1) << 8) | (i & 0xFF)));
        }
        break;
    case SPModbus::RequestKind::WriteRegister:
        f.push_back(velko_rtu::kFcWriteSingle);
        put16(f, static_cast<unsigned>(r.start));
        put16(f, r.values.empty() ? 0U : r.values[0]);
        break;
    case SPModbus::RequestKind::WriteRegisters:
        f.push_back(velko_rtu::kFcWriteMultiple);
        put16(f, static_cast<unsigned>(r.start));
        put16(f, static_cast<unsigned>(r.count));
        break;
    }
    addCrc(f);
    return f;
}

std::uint8_t functionOf(const SPModbus::Request& r)
{
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        return velko_rtu::kFcReadHolding;
    case SPModbus::RequestKind::WriteRegister:
        return velko_rtu::kFcWriteSingle;
    case SPModbus::RequestKind::WriteRegisters:
        return velko_rtu::kFcWriteMultiple;
    }
    return 0;
}

enum class Act : std::uint8_t {
    Answer,     // the true answer, whole
    Split,      // the true answer in two pieces
    Twice,      // the true answer, and again
    Exception,  // an exception reply with the input's code
    Foreign,    // the true answer, from another slave
    Corrupt,    // the true answer with one byte changed
    Cut,        // the true answer cut short
    Earlier,    // the true answer of an earlier request of the run
    Raw,        // bytes from the input
    Interrupt,  // the line interrupted
    Lose,       // the port fails
    kCount
};

struct Script {
    velko_lines::LineSettings settings;
    bool arrivalCheck = false;
    int timeoutMs = 0;
    int byteTimeoutMs = 0;
    std::vector<Planned> run;
    std::vector<int> pausesUs;  // between two requests of the run
};

SPModbus::Request request(FuzzedDataProvider& in, int tag)
{
    static constexpr int kCounts[] = {1, 2, 5, 34, 125};
    static constexpr int kStarts[] = {0, 32, 256, 65530};
    const int start = kStarts[in.ConsumeIntegralInRange<int>(0, 3)];
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return SPModbus::Request{SPModbus::RequestKind::WriteRegister,
                                 start,
                                 1,
                                 {static_cast<std::uint16_t>(((tag + 1) << 8) | 0x55)}};
    case 1: {
        const int n = in.ConsumeIntegralInRange<int>(1, 3);
        return SPModbus::Request{SPModbus::RequestKind::WriteRegisters, start, n,
                                 std::vector<std::uint16_t>(static_cast<std::size_t>(n),
                                                            static_cast<std::uint16_t>(tag))};
    }
    default:
        return SPModbus::Request{SPModbus::RequestKind::ReadRegisters,
                                 start,
                                 kCounts[in.ConsumeIntegralInRange<int>(0, 4)],
                                 {}};
    }
}

struct Run {
    explicit Run(const Script& s) : script(s), master(line, s.settings)
    {
        master.setSlave(kSlave);
        master.setTimeout(s.timeoutMs);
        master.setByteTimeout(s.byteTimeoutMs);
        master.setArrivalCheck(s.arrivalCheck);
    }

    // What arrives after a request goes out, from the input.
    void schedule(FuzzedDataProvider& in, Clock::time_point sent)
    {
        const Planned& now = script.run[static_cast<std::size_t>(current)];
        const int acts = in.ConsumeIntegralInRange<int>(0, kMaxActs);
        for (int i = 0; i < acts && in.remaining_bytes() > 0; ++i) {
            const auto act = static_cast<Act>(
                in.ConsumeIntegralInRange<int>(0, static_cast<int>(Act::kCount) - 1));
            // Up to four response time-outs after the request, to the microsecond.
            const auto at = sent + microseconds(in.ConsumeIntegralInRange<int>(
                                       0, 4 * script.timeoutMs * 1000 + 1000));
            Bytes answer = trueAnswer(now);
            switch (act) {
            case Act::Answer:
                arrive(at, answer);
                break;
            case Act::Split: {
                const std::size_t cut =
                    in.ConsumeIntegralInRange<std::size_t>(1, answer.size() - 1);
                const auto later = at + microseconds(in.ConsumeIntegralInRange<int>(
                                            0, 2 * script.byteTimeoutMs * 1000 + 1000));
                arrive(at, Bytes(answer.begin(), answer.begin() + static_cast<long>(cut)));
                arrive(later, Bytes(answer.begin() + static_cast<long>(cut), answer.end()));
                break;
            }
            case Act::Twice:
                arrive(at, answer);
                arrive(at + microseconds(in.ConsumeIntegralInRange<int>(0, 20000)), answer);
                break;
            case Act::Exception: {
                Bytes f{kSlave, static_cast<std::uint8_t>(functionOf(now.request) | 0x80),
                        in.ConsumeIntegral<std::uint8_t>()};
                addCrc(f);
                arrive(at, f);
                break;
            }
            case Act::Foreign:
                arrive(at, trueAnswer(now, static_cast<std::uint8_t>(
                                               in.ConsumeIntegralInRange<int>(2, 247))));
                break;
            case Act::Corrupt: {
                const std::size_t pos =
                    in.ConsumeIntegralInRange<std::size_t>(0, answer.size() - 1);
                answer[pos] ^= static_cast<std::uint8_t>(in.ConsumeIntegralInRange<int>(1, 255));
                arrive(at, answer);
                break;
            }
            case Act::Cut:
                answer.resize(in.ConsumeIntegralInRange<std::size_t>(1, answer.size() - 1));
                arrive(at, answer);
                break;
            case Act::Earlier:
                arrive(at, trueAnswer(script.run[in.ConsumeIntegralInRange<std::size_t>(
                               0, static_cast<std::size_t>(current))]));
                break;
            case Act::Raw:
                arrive(at, in.ConsumeBytes<std::uint8_t>(
                               in.ConsumeIntegralInRange<std::size_t>(1, kMaxRawBytes)));
                break;
            case Act::Interrupt:
                line.interruptAt(at);
                break;
            case Act::Lose:
                line.loseAt(at);
                break;
            case Act::kCount:
                break;
            }
        }
    }

    void arrive(Clock::time_point at, const Bytes& b)
    {
        if (!b.empty()) {
            line.arrive(at, b);
            arrivals.push_back(at);
        }
    }

    // Checks the outcome of the request just performed.
    void check(const Exchange& ex, bool sentNow, Clock::time_point sent)
    {
        const Planned& p = script.run[static_cast<std::size_t>(current)];
        const SPModbus::Request& r = p.request;
        FUZZ_CHECK(ex.ok == (ex.failure == Failure::None));
        FUZZ_CHECK(ex.ok == ex.error.empty());
        FUZZ_CHECK(ex.stopped == (ex.failure == Failure::Stopped));
        FUZZ_CHECK(ex.lineLost == (ex.failure == Failure::LineLost));
        FUZZ_CHECK(ex.failure == Failure::Exception || ex.exceptionCode == 0);
        // An answer or an exception is only ever the reply to a request sent.
        FUZZ_CHECK(sentNow || (!ex.ok && ex.failure != Failure::Exception));
        if (!sentNow) {
            return;
        }
        const Bytes& got = line.receivedSinceSend();
        if (ex.failure == Failure::Exception) {
            FUZZ_CHECK(got.size() == velko_rtu::kExceptionReplyBytes && crcGood(got));
            FUZZ_CHECK(got[0] == kSlave && got[1] == (functionOf(r) | 0x80));
            FUZZ_CHECK(ex.exceptionCode == got[2]);
        }
        if (!ex.ok) {
            return;
        }
        // One frame that matches the request, and nothing else.
        FUZZ_CHECK(crcGood(got));
        FUZZ_CHECK(got[0] == kSlave && got[1] == functionOf(r));
        std::vector<std::uint16_t> words;
        if (r.kind == SPModbus::RequestKind::ReadRegisters) {
            FUZZ_CHECK(got.size() == 5 + 2 * static_cast<std::size_t>(r.count));
            FUZZ_CHECK(got[2] == 2 * r.count);
            for (int i = 0; i < r.count; ++i) {
                words.push_back(be16(got, 3 + 2 * static_cast<std::size_t>(i)));
            }
        } else {
            FUZZ_CHECK(got.size() == 8);
            FUZZ_CHECK(be16(got, 2) == r.start);
            if (r.kind == SPModbus::RequestKind::WriteRegister) {
                words = {be16(got, 4)};
            } else {
                words = {velko_rtu::kFcWriteMultiple, be16(got, 4)};
            }
        }
        FUZZ_CHECK(ex.words == words);
        // Every byte came after the request went out.
        for (const auto at : line.arrivedSinceSend()) {
            FUZZ_CHECK(at >= sent);
        }
        if (script.arrivalCheck) {
            const double charS =
                1.0 *
                (1 + script.settings.dataBits + (script.settings.parity == 'N' ? 0 : 1) +
                 script.settings.stopBits) /
                script.settings.baud;
            const auto complete = line.readSinceSend().back();
            const std::size_t requestBytes = line.sent().back().size();
            FUZZ_CHECK(std::chrono::duration<double>(complete - sent).count() >=
                       static_cast<double>(requestBytes + got.size()) * charS - 1e-9);
            // Nothing within the silence after it (3.5 characters, rounded up
            // to the clock's tick).
            const auto gap =
                std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(3.5 * charS));
            for (const auto at : arrivals) {
                FUZZ_CHECK(!(at > complete && at <= complete + gap));
            }
        }
        if (got == trueAnswer(p)) {
            ++own;
        } else {
            ++others;  // an earlier answer come late, or a frame the input forged
        }
    }

    const Script& script;
    MemoryTransport line;
    RtuMaster master;
    int current = 0;
    std::vector<Clock::time_point> arrivals;
    long own = 0;
    long others = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Script s;
    static constexpr int kBauds[] = {1200, 9600, 19200, 115200};
    s.settings.baud = kBauds[in.ConsumeIntegralInRange<int>(0, 3)];
    s.settings.parity = in.ConsumeBool() ? 'E' : 'N';
    s.settings.retries = in.ConsumeIntegralInRange<int>(0, 2);
    s.settings.pauseMs = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, 30) : 0;
    s.arrivalCheck = in.ConsumeBool();
    s.timeoutMs = in.ConsumeIntegralInRange<int>(1, 200);
    s.byteTimeoutMs = in.ConsumeIntegralInRange<int>(1, 50);
    const int requests = in.ConsumeIntegralInRange<int>(1, kMaxRequests);
    for (int k = 0; k < requests; ++k) {
        s.run.push_back(Planned{request(in, k), k});
    }

    Run run(s);
    Clock::time_point sent;
    run.line.onSend = [&](const Bytes&, Clock::time_point at) {
        sent = at;
        run.schedule(in, at);
    };
    for (run.current = 0; run.current < requests; ++run.current) {
        const std::size_t sendsBefore = run.line.sent().size();
        const Exchange ex =
            run.master.perform(s.run[static_cast<std::size_t>(run.current)].request);
        run.check(ex, run.line.sent().size() > sendsBefore, sent);
        if (ex.stopped) {
            run.line.resume();
        }
        if (ex.lineLost) {
            run.line.close();
            run.line.reopen();
            run.master.reset();
        }
        run.line.advance(microseconds(in.ConsumeIntegralInRange<int>(0, 300000)));
    }
    return 0;
}
