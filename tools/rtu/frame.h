// Modbus-RTU frame helpers shared by the simulated meter and its tests:
// the CRC and the big-endian 16-bit fields of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko_sim {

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

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF); the frame
// carries it low-order byte first.
inline std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
        for (int bit = 0; bit < 8; ++bit) {
            const bool lsb = (crc & 1u) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (lsb) {
                crc = static_cast<std::uint16_t>(crc ^ 0xA001u);
            }
        }
    }
    return crc;
}

inline void appendCrc(std::vector<std::uint8_t>& frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

inline std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void appendBe16(std::vector<std::uint8_t>& frame, std::uint16_t v)
{
    frame.push_back(static_cast<std::uint8_t>(v >> 8));
    frame.push_back(static_cast<std::uint8_t>(v & 0xFFu));
}

}  // namespace velko_sim
