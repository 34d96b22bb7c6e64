// Modbus-RTU frames as velko-host and meter-sim put them on the line: the
// function and exception codes, the frame sizes, the CRC and the big-endian
// 16-bit fields, and builders for the requests and replies both sides send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko_rtu {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFcReadHolding = 0x03;
constexpr std::uint8_t kFcReadInput = 0x04;
constexpr std::uint8_t kFcWriteSingle = 0x06;
constexpr std::uint8_t kFcWriteMultiple = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;  // set in the function code of an exception reply

constexpr std::uint8_t kExIllegalFunction = 0x01;
constexpr std::uint8_t kExIllegalAddress = 0x02;
constexpr std::uint8_t kExIllegalValue = 0x03;
constexpr std::uint8_t kExDeviceFailure = 0x04;

constexpr int kMaxReadRegisters = 125;   // one read-holding request
constexpr int kMaxWriteRegisters = 123;  // one write-multiple request
constexpr std::uint8_t kMaxSlave = 247;  // 0 is the broadcast address

// Frame sizes, CRC included.
constexpr std::size_t kCrcBytes = 2;
constexpr std::size_t kMaxFrameBytes = 256;
constexpr std::size_t kReadRequestBytes = 8;     // slave, function, start, count, CRC
constexpr std::size_t kWriteSingleBytes = 8;     // slave, function, register, value, CRC
constexpr std::size_t kWriteReplyBytes = 8;      // slave, function, register, value or count, CRC
constexpr std::size_t kExceptionReplyBytes = 5;  // slave, function | 0x80, code, CRC
constexpr std::size_t kReadReplyHeadBytes = 3;   // slave, function, byte count
constexpr std::size_t kWriteMultipleHeadBytes = 7;  // slave, function, start, count, byte count

constexpr std::size_t readReplyBytes(int registers)
{
    return kReadReplyHeadBytes + 2 * static_cast<std::size_t>(registers) + kCrcBytes;
}
constexpr std::size_t writeMultipleRequestBytes(int registers)
{
    return kWriteMultipleHeadBytes + 2 * static_cast<std::size_t>(registers) + kCrcBytes;
}

namespace detail {
// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF) a byte at a
// time from a table, instead of eight shifts per byte.
struct CrcTable {
    std::uint16_t entry[256];
    constexpr CrcTable() : entry()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int b = 0; b < 8; ++b) {
                crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
            }
            entry[i] = static_cast<std::uint16_t>(crc);
        }
    }
};
inline constexpr CrcTable kCrcTable;
}  // namespace detail

// The CRC of `length` bytes; a frame carries it low-order byte first.
constexpr std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ detail::kCrcTable.entry[(crc ^ bytes[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

// True when the last two of `length` bytes are the CRC of the ones before.
constexpr bool crcOk(const std::uint8_t* frame, std::size_t length)
{
    if (length < kCrcBytes) {
        return false;
    }
    const std::uint16_t crc = crc16(frame, length - kCrcBytes);
    return frame[length - 2] == (crc & 0xFFU) && frame[length - 1] == (crc >> 8);
}

inline void appendCrc(Bytes& frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

constexpr std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void appendBe16(Bytes& frame, std::uint16_t v)
{
    frame.push_back(static_cast<std::uint8_t>(v >> 8));
    frame.push_back(static_cast<std::uint8_t>(v & 0xFFU));
}

// The builders below write a whole frame but its CRC into `out`, replacing
// what it held (its capacity is kept): a master that hands the frame to
// libmodbus has the CRC added there, everyone else calls appendCrc.

void readRequest(Bytes& out, std::uint8_t slave, std::uint16_t start, std::uint16_t count,
                 std::uint8_t function = kFcReadHolding);
void writeSingleRequest(Bytes& out, std::uint8_t slave, std::uint16_t reg, std::uint16_t value);
void writeMultipleRequest(Bytes& out, std::uint8_t slave, std::uint16_t start,
                          const std::uint16_t* values, std::size_t count);

void readReply(Bytes& out, std::uint8_t slave, std::uint8_t function, const std::uint16_t* words,
               std::size_t count);
// The reply to a write: the register and the value (single) or the count
// (multiple) it echoes.
void writeReply(Bytes& out, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                std::uint16_t valueOrCount);
void exceptionReply(Bytes& out, std::uint8_t slave, std::uint8_t function, std::uint8_t code);

}  // namespace velko_rtu
