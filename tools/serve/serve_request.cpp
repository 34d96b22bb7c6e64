/*
 * Checks one client frame and turns it into a line request, then builds the frame that goes back.
 * parseRequest() stops at the first fault and records it in the request's exception; only a
 * request with exception 0 may go on to lineRequest(). The answer builders take the same request
 * again, because its transaction, unit and function must come back in the reply.
 */
#include "tools/serve/serve_request.h"

#include "tools/rtu/mbap.h"

namespace velko_serve {

using velko_rtu::be16;

namespace {

constexpr std::size_t kPduOffset = velko_rtu::kMbapHeadBytes;  // the function code
constexpr std::size_t kFixedPdu = 5;                           // function, two words
constexpr std::size_t kWriteMultiplePduHead = 6;               // function, start, count, byte count
constexpr long kRegisterSpace = 65536;

bool passedFunction(std::uint8_t fc)
{
    return fc == velko_rtu::kFcReadHolding || fc == velko_rtu::kFcReadInput ||
           fc == velko_rtu::kFcWriteSingle || fc == velko_rtu::kFcWriteMultiple;
}

void answer(velko_rtu::Bytes& out, const ClientRequest& r, const velko_rtu::Bytes& pdu)
{
    velko_rtu::Bytes unitAndPdu;
    unitAndPdu.reserve(pdu.size() + 1);
    unitAndPdu.push_back(r.unit);
    unitAndPdu.insert(unitAndPdu.end(), pdu.begin(), pdu.end());
    velko_rtu::mbapFrame(out, r.transaction, unitAndPdu.data(), unitAndPdu.size());
}

}  // namespace

SPModbus::Request ClientRequest::lineRequest() const
{
    SPModbus::Request q{};
    q.start = start;
    q.count = count;
    if (read()) {
        q.kind = SPModbus::RequestKind::ReadRegisters;
    } else {
        // Whatever is neither a read nor function 6 comes out as WriteRegisters, so a refused
        // function must be caught by its exception before this point.
        q.kind = function == velko_rtu::kFcWriteSingle ? SPModbus::RequestKind::WriteRegister
                                                       : SPModbus::RequestKind::WriteRegisters;
        q.values = values;
    }
    return q;
}

// The function code is read before any size is checked, so length must cover the MBAP head and at
// least one byte more.
ClientRequest parseRequest(const std::uint8_t* f, std::size_t length)
{
    ClientRequest r;
    const velko_rtu::MbapHead head = velko_rtu::mbapHead(f);
    r.transaction = head.transaction;
    r.unit = head.unit;
    r.function = f[kPduOffset];
    const std::uint8_t* pdu = f + kPduOffset;
    const std::size_t size = length - kPduOffset;
    if (!passedFunction(r.function)) {
        r.exception = velko_rtu::kExIllegalFunction;
        return r;
    }
    const auto bad = [&r](std::uint8_t code) {
        r.exception = code;
        // The address check comes after a write's values are taken, so a refusal empties them
        // again.
        r.values.clear();
        return r;
    };
    if (size < kFixedPdu) {
        return bad(velko_rtu::kExIllegalValue);
    }
    r.start = be16(pdu + 1);
    if (r.function == velko_rtu::kFcWriteSingle) {
        if (size != kFixedPdu) {
            return bad(velko_rtu::kExIllegalValue);
        }
        r.count = 1;
        r.values.push_back(be16(pdu + 3));
        return r;
    }
    r.count = be16(pdu + 3);
    if (r.read()) {
        if (size != kFixedPdu || r.count < 1 || r.count > velko_rtu::kMaxReadRegisters) {
            return bad(velko_rtu::kExIllegalValue);
        }
    } else {
        // The size test comes first because pdu[5] is read after it. Two registers need a byte
        // count of 4 and a PDU of 6 + 4 = 10 bytes.
        if (size < kWriteMultiplePduHead || r.count < 1 ||
            r.count > velko_rtu::kMaxWriteRegisters || pdu[5] != 2 * r.count ||
            size != kWriteMultiplePduHead + pdu[5]) {
            return bad(velko_rtu::kExIllegalValue);
        }
        for (std::size_t i = 0; i < r.count; ++i) {
            r.values.push_back(be16(pdu + kWriteMultiplePduHead + 2 * i));
        }
    }
    // Start 65535 with count 1 ends at 65536 and passes; count 2 is refused. A single write has
    // already returned, as its one register fits at any start.
    if (static_cast<long>(r.start) + r.count > kRegisterSpace) {
        return bad(velko_rtu::kExIllegalAddress);
    }
    return r;
}

void exceptionAnswer(velko_rtu::Bytes& out, const ClientRequest& r, std::uint8_t code)
{
    answer(out, r, {static_cast<std::uint8_t>(r.function | velko_rtu::kExceptionFlag), code});
}

void readAnswer(velko_rtu::Bytes& out, const ClientRequest& r,
                const std::vector<std::uint16_t>& words)
{
    // The byte count has one byte, so words may hold at most 127 registers; two registers give 4.
    velko_rtu::Bytes pdu{r.function, static_cast<std::uint8_t>(2 * words.size())};
    for (const std::uint16_t w : words) {
        velko_rtu::appendBe16(pdu, w);
    }
    answer(out, r, pdu);
}

void writeAnswer(velko_rtu::Bytes& out, const ClientRequest& r,
                 const std::vector<std::uint16_t>& words)
{
    velko_rtu::Bytes pdu{r.function};
    velko_rtu::appendBe16(pdu, r.start);
    // Index of the word to echo: a single write's value is words[0], a multiple write's count is
    // words[1], after the function.
    const std::size_t echoed = r.function == velko_rtu::kFcWriteSingle ? 0 : 1;
    velko_rtu::appendBe16(pdu, words.size() > echoed ? words[echoed] : r.count);
    answer(out, r, pdu);
}

std::string describeRequest(const ClientRequest& r)
{
    // Fields a refusal left unset print as they stand: a read cut short gives "read 0+0", a single
    // write "write 0=?".
    const std::string at = std::to_string(r.start);
    switch (r.function) {
    case velko_rtu::kFcReadHolding:
        return "read " + at + "+" + std::to_string(r.count);
    case velko_rtu::kFcReadInput:
        return "read " + at + "+" + std::to_string(r.count) + " (function 4)";
    case velko_rtu::kFcWriteSingle:
        return "write " + at + "=" + (r.values.empty() ? "?" : std::to_string(r.values[0]));
    case velko_rtu::kFcWriteMultiple: {
        std::string t = "write " + at + "=";
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            t += (i == 0 ? "" : ",") + std::to_string(r.values[i]);
        }
        return t;
    }
    default:
        return "function " + std::to_string(r.function);
    }
}

}  // namespace velko_serve
