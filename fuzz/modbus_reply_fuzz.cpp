// The meter's reply from the fuzz input, on a real pseudo-terminal, into the
// runner's Modbus master (velko_lines::SerialLine) and on to
// the device, one request per input, as velko-host's line loop does it: the
// reply words go to process_payload, a failed exchange to on_error.
//
// The request is one of the seven poll reads or a register write (206 or
// 210). The input may ask for a CRC to be appended to its bytes, so that the
// fuzzer reaches past the master's frame check. Every exchange is checked
// against the Modbus-RTU frame rules on its own: only a well-formed reply
// for this request may reach the device, and what the device stores or
// concludes must follow from the reply's words.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/poll_cycle.h"
#include "fuzz/fuzz_support.h"
#include "tools/rtu/frame.h"
#include "tools/lines/serial_line.h"

namespace {

using velko_fuzz::CountingHost;
using Bytes = std::vector<std::uint8_t>;

using velko_rtu::kFcReadHolding;
using velko_rtu::kFcWriteMultiple;
using velko_rtu::kFcWriteSingle;
using velko_rtu::kMaxWriteRegisters;

constexpr int kSlave = 1;
// First byte of a reply, written at once when the request is in; also the
// silence the line waits for after a time-out before the next request.
constexpr int kReplyTimeoutMs = 5;
constexpr int kByteTimeoutMs = 1;     // silence that ends a reply cut short
constexpr int kRequestWaitMs = 2000;  // the master's request must arrive by then

bool crcAt(const Bytes& frame, std::size_t length)
{
    if (frame.size() < length + 2) {
        return false;
    }
    const std::uint16_t crc = velko_rtu::crc16(frame.data(), length);
    return frame[length] == (crc & 0xFF) && frame[length + 1] == (crc >> 8);
}

std::uint16_t be16(const Bytes& b, std::size_t at)
{
    return velko_rtu::be16(&b[at]);
}

// The words a well-formed reply to this request carries, or nothing when
// the bytes are not one (wrong slave, function, length, CRC, an exception).
std::optional<std::vector<std::uint16_t>> wellFormedReply(const SPModbus::Request& r,
                                                          const Bytes& b)
{
    if (b.size() < 5 || b[0] != kSlave) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> words;
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters: {
        const std::size_t n = 2 * static_cast<std::size_t>(r.count);
        // Exactly one frame: bytes after it cast doubt on it.
        if (b[1] != kFcReadHolding || b[2] != n || b.size() != 5 + n || !crcAt(b, 3 + n)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < n; i += 2) {
            words.push_back(be16(b, 3 + i));
        }
        return words;
    }
    case SPModbus::RequestKind::WriteRegister:
    case SPModbus::RequestKind::WriteRegisters: {
        const bool single = r.kind == SPModbus::RequestKind::WriteRegister;
        if (b[1] != (single ? kFcWriteSingle : kFcWriteMultiple) || b.size() != 8 || !crcAt(b, 6) ||
            be16(b, 2) != r.start) {
            return std::nullopt;
        }
        if (single) {
            words = {be16(b, 4)};
        } else {
            words = {kFcWriteMultiple, be16(b, 4)};
        }
        return words;
    }
    }
    return std::nullopt;
}

// Bytes of the request frame the master sends.
std::size_t requestLength(const SPModbus::Request& r)
{
    if (r.kind == SPModbus::RequestKind::WriteRegisters) {
        return 9 + 2 * static_cast<std::size_t>(r.count);
    }
    return 8;
}

using velko_fuzz::PtyLine;

PtyLine& line()
{
    static PtyLine l = velko_fuzz::openPtyLine(kSlave, kReplyTimeoutMs, kByteTimeoutMs);
    return l;
}

// The meter: waits for the whole request, then sends the reply bytes; sets
// `late` when that took so long that the master may have timed out already.
// A read may be preceded by the master's fence (the same start, one register
// fewer or more) when an earlier input left its answer owed: the fence is
// answered at once, with zeros. When the master gives up at the fence, the
// request never comes: `done` ends the wait.
void answer(int fd, const SPModbus::Request& request, std::size_t requestBytes, const Bytes& reply,
            bool& late, const std::atomic<bool>& done)
{
    auto started = std::chrono::steady_clock::now();
    Bytes got;
    std::uint8_t buf[512];
    const auto isFence = [&request](const Bytes& b) {
        return request.kind == SPModbus::RequestKind::ReadRegisters && b.size() >= 8 &&
               b[1] == kFcReadHolding && be16(b, 2) == request.start && be16(b, 4) != request.count;
    };
    while (true) {
        while (isFence(got)) {
            const std::vector<std::uint16_t> zeros(be16(got, 4), 0);
            Bytes f;
            velko_rtu::readReply(f, kSlave, kFcReadHolding, zeros.data(), zeros.size());
            velko_rtu::appendCrc(f);
            if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
                std::abort();
            }
            got.erase(got.begin(), got.begin() + 8);
            started = std::chrono::steady_clock::now();
        }
        if (got.size() >= requestBytes) {
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                std::abort();
            }
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        if (done && got.empty()) {
            return;
        }
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kRequestWaitMs)) {
            std::fprintf(stderr, "the master's request did not arrive\n");
            std::abort();
        }
    }
    FUZZ_CHECK(got.size() == requestBytes);
    if (!reply.empty() &&
        ::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
        std::abort();
    }
    late =
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kReplyTimeoutMs) / 2;
}

// Brings a fresh device to the point where `kind` is the request awaited:
// 0..6 the poll reads of steps 11..17, 7 a single write, 8 a multiple write.
void prepare(velko& dev, int kind, FuzzedDataProvider& in)
{
    if (kind < 7) {
        dev.RefreshStatus();
        for (int i = 0; i < kind; ++i) {
            const SPModbus::Request r = dev.TakeRequest();
            dev.DeliverReply(std::vector<std::uint16_t>(static_cast<std::size_t>(r.count), 0));
        }
        return;
    }
    int used = 0;
    if (kind == 7) {
        const std::uint16_t w[] = {in.ConsumeIntegral<std::uint16_t>(),
                                   in.ConsumeIntegral<std::uint16_t>()};
        FUZZ_CHECK(dev.DeviceIoControl(206, w, sizeof w, nullptr, 0, used) == 0);
        return;
    }
    const int count = in.ConsumeIntegralInRange<int>(1, kMaxWriteRegisters);
    std::vector<std::uint16_t> w(static_cast<std::size_t>(count) + 1);
    w[0] = in.ConsumeIntegral<std::uint16_t>();
    for (int i = 1; i <= count; ++i) {
        w[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
    }
    FUZZ_CHECK(
        dev.DeviceIoControl(210, w.data(), static_cast<int>(2 * w.size()), nullptr, 0, used) == 0);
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
    const int kind = in.ConsumeIntegralInRange<int>(0, 8);
    const bool appendCrc = in.ConsumeBool();

    auto host = std::make_shared<CountingHost>();
    auto controller = std::make_shared<SMDController>(host);
    velko dev;
    dev.Init(controller, 17, Json::Value());
    prepare(dev, kind, in);
    Bytes reply = in.ConsumeRemainingBytes<std::uint8_t>();
    if (appendCrc) {
        velko_rtu::appendCrc(reply);
    }

    const SPModbus::Request request = dev.TakeRequest();
    FUZZ_CHECK(!dev.HasPendingRequest());
    const int step = dev.PollStep();
    const int expect = dev.WriteExpect();
    const velko_Data_t before = dev.RecordCopy();

    // An empty reply is silence: the line loop's time-out, without the wait.
    velko_lines::Exchange ex;
    bool late = false;
    if (!reply.empty()) {
        PtyLine& l = line();
        std::atomic<bool> done{false};
        std::thread meter(answer, l.pty.meter, std::cref(request), requestLength(request),
                          std::cref(reply), std::ref(late), std::cref(done));
        ex = l.master->perform(request);
        done = true;
        meter.join();
    }
    const auto expected = wellFormedReply(request, reply);
    // Nothing malformed may pass; a well-formed reply must, unless this
    // machine was too slow to send or deliver it within the time-outs (a
    // busy scheduler can hold the pty's bytes past the 1 ms byte time-out).
    FUZZ_CHECK(!ex.ok || expected.has_value());
    // Its own time-out, or its fence's on a busy machine.
    const bool timedOut = ex.error.find(std::strerror(ETIMEDOUT)) != std::string::npos;
    if (!ex.ok && expected && !late && !timedOut) {
        std::fprintf(stderr, "well-formed reply refused: %s\n", ex.error.c_str());
    }
    FUZZ_CHECK(ex.ok || !expected || late || timedOut);
    if (ex.ok) {
        FUZZ_CHECK(ex.words == *expected);
        dev.DeliverReply(ex.words);
    } else {
        dev.FailRequest();
    }

    const velko_Data_t after = dev.RecordCopy();
    if (kind < 7) {
        const velko_poll::PollBlock& block = velko_poll::kPollBlocks[kind];
        for (int i = 0; i < block.count; ++i) {
            const std::size_t at = block.recordOffset + 2 * static_cast<std::size_t>(i);
            const std::uint16_t stored = velko_record::word(after, at);
            FUZZ_CHECK(stored == (ex.ok ? ex.words[static_cast<std::size_t>(i)]
                                        : velko_record::word(before, at)));
        }
        const bool last = kind == 6;
        FUZZ_CHECK(host->sendSPs == (ex.ok && last ? 1 : 0));
        FUZZ_CHECK(dev.PollStep() == (ex.ok && !last ? step + 1 : step));
        FUZZ_CHECK(dev.HasPendingRequest() == (ex.ok && !last));
        FUZZ_CHECK(dev.WriteResult() == -1);
    } else {
        int outcome = -1;  // no acknowledgement
        if (ex.ok) {
            const bool echoed =
                kind == 7 ? ex.words[0] == expect : ex.words[0] == 16 && ex.words[1] == expect;
            outcome = echoed ? 1 : 3;
        }
        FUZZ_CHECK(dev.WriteResult() == outcome);
        FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0);
        FUZZ_CHECK(!dev.HasPendingRequest());
    }
    return 0;
}
