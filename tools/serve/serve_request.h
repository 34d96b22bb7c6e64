// A Modbus TCP request as the face takes it from a client, checked before
// anything of it can reach a line: the MBAP frame, then its PDU (function,
// address, quantity, byte count), so that only a well-formed read (function
// 3 or 4) or write (6 or 16) is ever turned into a request on the bus, with
// the client's transaction id kept for the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/rtu/frame.h"

namespace velko_serve {

constexpr std::uint8_t kExGatewayPath = 0x0A;    // no device behind the unit id
constexpr std::uint8_t kExGatewayTarget = 0x0B;  // the device did not answer in time

struct ClientRequest {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    // When not 0, the exception the face answers with at once: 0x01 for a
    // function it does not pass, 0x02 for registers past the end, 0x03 for
    // a quantity or byte count out of bounds or a PDU of the wrong length.
    std::uint8_t exception = 0;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
    std::vector<std::uint16_t> values;  // a write's

    bool read() const { return function == velko_rtu::kFcReadHolding || function == velko_rtu::kFcReadInput; }
    bool write() const { return function == velko_rtu::kFcWriteSingle || function == velko_rtu::kFcWriteMultiple; }
    // The request for the line; only for one without an exception.
    SPModbus::Request lineRequest() const;
};

// `frame` is one whole MBAP frame (mbapFrameLength said so).
ClientRequest parseRequest(const std::uint8_t* frame, std::size_t length);

// Answers in their MBAP frames, replacing what `out` held.
void exceptionAnswer(velko_rtu::Bytes& out, const ClientRequest& r, std::uint8_t code);
// A read's registers.
void readAnswer(velko_rtu::Bytes& out, const ClientRequest& r, const std::vector<std::uint16_t>& words);
// A write's echo as the meter gave it: the line's words (single: the value;
// multiple: the function and the count).
void writeAnswer(velko_rtu::Bytes& out, const ClientRequest& r, const std::vector<std::uint16_t>& words);

// "read 256+2 (function 4)", "write 37=1", "write 37+2": for log lines.
std::string describeRequest(const ClientRequest& r);

}  // namespace velko_serve
