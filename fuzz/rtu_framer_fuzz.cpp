// The Modbus-RTU reply framer over arbitrary bytes, with no line and no
// clock: the reply a request calls for (expectReply), the check of every
// prefix of a reply as it would arrive (checkReply), the words of a complete
// one (replyWords), and the framing of the bus either way (frameLength, and
// meter-sim's choice between a request and a reply). Each is checked against
// an oracle written here from the frame rules alone, with a CRC computed bit
// by bit. The request and the reply are either raw bytes or made by the
// frame builders from fuzzed fields and then edited, so that replies with a
// good CRC and a wrong head, or a good head and a wrong CRC, are reached; an
// unedited reply must round-trip to the fields it was made from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/rtu/frame.h"
#include "tools/rtu/reply_framer.h"
#include "tools/sim/sim_server.h"

namespace {

using velko_rtu::Bytes;
using velko_rtu::Direction;
using velko_rtu::Failure;
using velko_rtu::Verdict;

constexpr std::size_t kMaxBytes = 300;  // beyond any frame: the framer must say so
constexpr int kMaxEdits = 4;

// ------------------------------------------------------------------ oracle

std::uint16_t bitwiseCrc(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

bool crcGood(const std::uint8_t* p, std::size_t n)
{
    if (n < 2) {
        return false;
    }
    const std::uint16_t crc = bitwiseCrc(p, n - 2);
    return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

void addCrc(Bytes& b)
{
    const std::uint16_t crc = bitwiseCrc(b.data(), b.size());
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
}

unsigned word(const Bytes& b, std::size_t at)
{
    return (static_cast<unsigned>(b[at]) << 8) | b[at + 1];
}

bool isRead(unsigned fc)
{
    return fc == 3 || fc == 4;
}

// The reply a request calls for, from the request's first six bytes.
struct Want {
    unsigned slave = 0, function = 0, start = 0, count = 0;
    std::size_t bytes = 0;  // 0: none
};

Want want(const Bytes& q)
{
    Want w;
    if (q.size() < 6) {
        return w;
    }
    w.slave = q[0];
    w.function = q[1];
    w.start = word(q, 2);
    w.count = word(q, 4);
    if (isRead(w.function) && w.count >= 1 && w.count <= 125) {
        w.bytes = 5 + 2 * w.count;
    } else if (w.function == 6) {
        w.count = 1;
        w.bytes = 8;
    } else if (w.function == 16 && w.count >= 1 && w.count <= 123) {
        w.bytes = 8;
    }
    return w;
}

// What `n` bytes of a reply are, by the rules: the reply (its length), on
// the way to it (the length once its head tells, else 0), or not it; and
// whether a wrong CRC alone spoils it.
struct Judgement {
    Verdict verdict = Verdict::NeedMore;
    std::size_t length = 0;
    bool crcAlone = false;
    bool exception = false;
};

Judgement judge(const Want& w, const Bytes& r, std::size_t n)
{
    Judgement j;
    if (w.bytes == 0) {
        j.verdict = Verdict::Bad;
        return j;
    }
    if (n == 0) {
        return j;
    }
    if (r[0] != w.slave) {
        j.verdict = Verdict::Bad;
        return j;
    }
    if (n == 1) {
        return j;
    }
    std::size_t length = 0;
    if (r[1] == (w.function | 0x80)) {
        length = 5;
        j.exception = true;
    } else if (r[1] != w.function) {
        j.verdict = Verdict::Bad;
        return j;
    } else if (isRead(w.function)) {
        if (n == 2) {
            return j;
        }
        if (r[2] != 2 * w.count) {
            j.verdict = Verdict::Bad;
            return j;
        }
        length = w.bytes;
    } else {
        length = 8;
    }
    j.length = length;
    if (n < length) {
        return j;
    }
    if (n > length) {
        j.verdict = Verdict::Bad;
        return j;
    }
    if (!crcGood(r.data(), n)) {
        j.verdict = Verdict::Bad;
        j.crcAlone = true;
        return j;
    }
    j.verdict = Verdict::Complete;
    return j;
}

// A whole request frame for the bus, by the rules: its length or nothing.
std::optional<std::size_t> requestFrame(const Bytes& b)
{
    if (b.size() < 2) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (isRead(b[1]) || b[1] == 6) {
        length = 8;
    } else if (b[1] == 16 && b.size() >= 7) {
        length = 9 + b[6];
    } else {
        return std::nullopt;
    }
    if (b.size() < length || !crcGood(b.data(), length)) {
        return std::nullopt;
    }
    return length;
}

// ---------------------------------------------------------------- inputs

// A request from fuzzed fields through the module's own framing, CRC
// appended; nothing when frameRequest refuses it (then the request the
// fields describe must be one no frame can carry).
Bytes madeRequest(FuzzedDataProvider& in)
{
    SPModbus::Request r{};
    r.kind = static_cast<SPModbus::RequestKind>(in.ConsumeIntegralInRange<int>(0, 2));
    const auto slave = in.ConsumeIntegral<std::uint8_t>();
    r.start = in.ConsumeIntegral<std::uint16_t>();
    r.count = in.ConsumeIntegralInRange<int>(-1, 130);
    const std::size_t values = in.ConsumeIntegralInRange<std::size_t>(0, 130);
    for (std::size_t i = 0; i < values; ++i) {
        r.values.push_back(static_cast<std::uint16_t>(0x1000 + i));
    }
    Bytes frame{0xEE};
    std::string why;
    const bool framed = velko_rtu::frameRequest(r, slave, frame, why);
    bool fits = false;
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        fits = r.count >= 1 && r.count <= 125;
        break;
    case SPModbus::RequestKind::WriteRegister:
        fits = !r.values.empty();
        break;
    case SPModbus::RequestKind::WriteRegisters:
        fits =
            r.count >= 1 && r.count <= 123 && r.values.size() == static_cast<std::size_t>(r.count);
        break;
    }
    FUZZ_CHECK(framed == fits);
    FUZZ_CHECK(framed == why.empty());
    if (!framed) {
        return {};
    }
    // The frame says what the request said.
    const unsigned fc[] = {3, 6, 16};
    FUZZ_CHECK(frame.size() >= 6 && frame[0] == slave && frame[1] == fc[static_cast<int>(r.kind)] &&
               word(frame, 2) == static_cast<std::uint16_t>(r.start));
    if (r.kind == SPModbus::RequestKind::WriteRegister) {
        FUZZ_CHECK(frame.size() == 6 && word(frame, 4) == r.values[0]);
    } else {
        FUZZ_CHECK(word(frame, 4) == static_cast<unsigned>(r.count));
    }
    if (r.kind == SPModbus::RequestKind::WriteRegisters) {
        FUZZ_CHECK(frame.size() == 7 + r.values.size() * 2 && frame[6] == 2 * r.values.size());
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            FUZZ_CHECK(word(frame, 7 + 2 * i) == r.values[i]);
        }
    } else {
        FUZZ_CHECK(frame.size() == 6);
    }
    addCrc(frame);
    return frame;
}

// The reply a meter would send, made by the builders: words for a read,
// the echo of a write, or an exception; `made` says what it carries.
struct Made {
    bool exception = false;
    std::uint8_t code = 0;
    std::vector<std::uint16_t> words;  // a read's registers, or a write's echo
};

Bytes madeReply(FuzzedDataProvider& in, const Want& w, Made& made)
{
    Bytes r;
    const auto slave = static_cast<std::uint8_t>(w.slave);
    const auto fc = static_cast<std::uint8_t>(w.function);
    if (in.ConsumeBool()) {
        made.exception = true;
        made.code = in.ConsumeIntegral<std::uint8_t>();
        velko_rtu::exceptionReply(r, slave, fc, made.code);
    } else if (isRead(w.function)) {
        for (unsigned i = 0; i < w.count; ++i) {
            made.words.push_back(in.ConsumeIntegral<std::uint16_t>());
        }
        velko_rtu::readReply(r, slave, fc, made.words.data(), made.words.size());
    } else {
        const auto echo = static_cast<std::uint16_t>(
            in.ConsumeBool() ? w.count : in.ConsumeIntegral<std::uint16_t>());
        made.words = {static_cast<std::uint16_t>(w.start), echo};
        velko_rtu::writeReply(r, slave, fc, made.words[0], echo);
    }
    velko_rtu::appendCrc(r);
    return r;
}

// Byte edits, a cut or more bytes; the CRC made good again on request.
bool edit(FuzzedDataProvider& in, Bytes& b)
{
    const int edits = in.ConsumeIntegralInRange<int>(0, kMaxEdits);
    for (int i = 0; i < edits && !b.empty(); ++i) {
        const auto at = in.ConsumeIntegralInRange<std::size_t>(0, b.size() - 1);
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            b[at] = in.ConsumeIntegral<std::uint8_t>();
            break;
        case 1:
            b.resize(at);
            break;
        default:
            b.push_back(in.ConsumeIntegral<std::uint8_t>());
            break;
        }
    }
    if (edits > 0 && b.size() > 2 && in.ConsumeBool()) {
        b.resize(b.size() - 2);
        addCrc(b);
    }
    return edits > 0;
}

// ---------------------------------------------------------------- checks

void checkExpected(const Bytes& request, const velko_rtu::Expected& e, const Want& w)
{
    FUZZ_CHECK(e.bytes == w.bytes);
    if (request.size() >= 6) {
        FUZZ_CHECK(e.slave == w.slave && e.function == w.function && e.start == w.start &&
                   e.count == w.count);
    }
}

// Every prefix of the reply, as the bytes would arrive.
void checkPrefixes(const velko_rtu::Expected& e, const Want& w, const Bytes& reply)
{
    bool wasBad = false;
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        const velko_rtu::ReplyCheck c = velko_rtu::checkReply(e, reply.data(), n);
        const Judgement j = judge(w, reply, n);
        FUZZ_CHECK(c.verdict == j.verdict);
        // Once bad, no byte more can make it good.
        FUZZ_CHECK(!wasBad || c.verdict == Verdict::Bad);
        wasBad = c.verdict == Verdict::Bad;
        switch (c.verdict) {
        case Verdict::NeedMore:
            FUZZ_CHECK(c.length == j.length);
            FUZZ_CHECK(c.failure() == Failure::None);
            break;
        case Verdict::Complete:
            FUZZ_CHECK(c.length == n && c.exception == j.exception);
            FUZZ_CHECK(c.failure() == (j.exception ? Failure::Exception : Failure::None));
            break;
        case Verdict::Bad:
            FUZZ_CHECK(c.failure() == (j.crcAlone ? Failure::Crc : Failure::Reply));
            FUZZ_CHECK(!velko_rtu::describe(e, c).empty());
            break;
        }
    }
}

// The words of the whole reply, when it is complete.
void checkWords(const velko_rtu::Expected& e, const Want& w, const Bytes& reply, const Made* made)
{
    const velko_rtu::ReplyCheck c = velko_rtu::checkReply(e, reply.data(), reply.size());
    if (c.verdict != Verdict::Complete) {
        FUZZ_CHECK(made == nullptr);  // an unedited reply is always complete
        return;
    }
    std::vector<std::uint16_t> words{0xDEAD};
    int code = -1;
    std::string why;
    const Failure f = velko_rtu::replyWords(e, reply.data(), c, words, code, why);
    if (c.exception) {
        FUZZ_CHECK(f == Failure::Exception && code == reply[2]);
        FUZZ_CHECK(made == nullptr || (made->exception && made->code == code));
        return;
    }
    FUZZ_CHECK(made == nullptr || !made->exception);
    if (isRead(w.function)) {
        FUZZ_CHECK(f == Failure::None && words.size() == w.count);
        for (std::size_t i = 0; i < w.count; ++i) {
            FUZZ_CHECK(words[i] == word(reply, 3 + 2 * i));
        }
        FUZZ_CHECK(made == nullptr || words == made->words);
        return;
    }
    if (word(reply, 2) != w.start) {
        FUZZ_CHECK(f == Failure::Reply && !why.empty());
        return;
    }
    FUZZ_CHECK(f == Failure::None && why.empty());
    const std::uint16_t echo = static_cast<std::uint16_t>(word(reply, 4));
    if (w.function == 6) {
        FUZZ_CHECK(words == std::vector<std::uint16_t>{echo});
    } else {
        FUZZ_CHECK((words == std::vector<std::uint16_t>{16, echo}));
    }
    FUZZ_CHECK(made == nullptr || made->words[1] == echo);
}

// The bus framing, either way, over the same bytes.
void checkBus(const Bytes& b)
{
    const std::size_t asRequest = velko_rtu::frameLength(Direction::Request, b.data(), b.size());
    const std::size_t asReply = velko_rtu::frameLength(Direction::Reply, b.data(), b.size());
    if (b.size() < 2) {
        FUZZ_CHECK(asRequest == velko_rtu::kNeedMore && asReply == velko_rtu::kNeedMore);
    } else if ((b[1] & 0x80) != 0) {
        FUZZ_CHECK(asRequest == velko_rtu::kNotAFrame && asReply == 5);
    } else if (isRead(b[1])) {
        FUZZ_CHECK(asRequest == 8 && asReply == (b.size() > 2 ? 5u + b[2] : velko_rtu::kNeedMore));
    } else if (b[1] == 6) {
        FUZZ_CHECK(asRequest == 8 && asReply == 8);
    } else if (b[1] == 16) {
        FUZZ_CHECK(asReply == 8 && asRequest == (b.size() >= 7 ? 9u + b[6] : velko_rtu::kNeedMore));
    } else {
        FUZZ_CHECK(asRequest == velko_rtu::kNotAFrame && asReply == velko_rtu::kNotAFrame);
    }
    // meter-sim's choice: a request it takes must be one by the rules.
    bool request = false;
    const int taken = velko_sim::frameLength(b.data(), b.size(), request);
    FUZZ_CHECK(taken >= -1 && taken <= static_cast<int>(b.size()));
    const std::optional<std::size_t> rule = requestFrame(b);
    if (taken > 0) {
        FUZZ_CHECK(crcGood(b.data(), static_cast<std::size_t>(taken)));
        FUZZ_CHECK(request == (rule && *rule == static_cast<std::size_t>(taken)));
    } else {
        FUZZ_CHECK(!rule);  // a whole request is never passed over
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Bytes request;
    if (in.ConsumeBool()) {
        request = madeRequest(in);
    } else {
        request = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 16));
    }
    const Want w = want(request);
    const velko_rtu::Expected e = velko_rtu::expectReply(request.data(), request.size());
    checkExpected(request, e, w);

    Bytes reply;
    Made made;
    bool unedited = false;
    if (w.bytes != 0 && in.ConsumeBool()) {
        reply = madeReply(in, w, made);
        unedited = !edit(in, reply);
    } else {
        reply = in.ConsumeBytes<std::uint8_t>(kMaxBytes);
    }
    if (unedited) {
        // The builders and the framer agree: the reply made for the request
        // is its reply, at its full length and not before.
        FUZZ_CHECK(reply.size() == (made.exception ? 5 : w.bytes));
        FUZZ_CHECK(velko_rtu::crc16(reply.data(), reply.size() - 2) ==
                   bitwiseCrc(reply.data(), reply.size() - 2));
    }
    checkPrefixes(e, w, reply);
    checkWords(e, w, reply, unedited ? &made : nullptr);
    checkBus(reply);
    checkBus(request);
    return 0;
}
