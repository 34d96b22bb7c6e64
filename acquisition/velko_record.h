// The meter's measurement record: what one polling round produces, what the
// host receives as data kind 5156, stores as history and hands back from its
// cache. Exactly 141 bytes, no padding, every multi-byte field little-endian.
// Stands alone: include it anywhere without the host or driver headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Every field is a byte array, so the record has alignment 1 and no padding
// on any target; multi-byte values are read and written through the
// accessors below, by shifts, never through unaligned pointer casts.
struct velko_Data_t {
    std::uint8_t dataId[4];   // bytes 0-3: the host's data id, unsigned
    std::uint8_t block1[10];  // registers 0x0000-0x0004
    std::uint8_t block2[8];   // registers 0x0020-0x0023
    std::uint8_t block3[4];   // registers 0x0025-0x0026
    std::uint8_t block4[6];   // registers 0x0030-0x0032
    std::uint8_t block5[2];   // register 0x0040
    std::uint8_t block6[68];  // registers 0x0100-0x0121
    std::uint8_t block7[32];  // registers 0x0130-0x013F
    std::uint8_t stamp[7];    // bytes 134-140: year (LE 16-bit), month, day, hour, minute, second
};

namespace acquisition {

constexpr std::size_t kSize = 141;          // bytes on the wire and in the history
constexpr std::size_t kRegisterCount = 65;  // registers of the seven blocks
constexpr std::size_t kFirstRegisterByte = 4;
constexpr std::size_t kStampByte = 134;
constexpr std::size_t kStampSize = 7;

static_assert(sizeof(velko_Data_t) == kSize, "record must be exactly 141 bytes");
static_assert(alignof(velko_Data_t) == 1, "record must have no alignment padding");
static_assert(std::is_trivially_copyable<velko_Data_t>::value, "record is copied as bytes");
static_assert(offsetof(velko_Data_t, block1) == 4, "registers start at byte 4");
static_assert(offsetof(velko_Data_t, block2) == 14, "block 2 offset");
static_assert(offsetof(velko_Data_t, block3) == 22, "block 3 offset");
static_assert(offsetof(velko_Data_t, block4) == 26, "block 4 offset");
static_assert(offsetof(velko_Data_t, block5) == 32, "block 5 offset");
static_assert(offsetof(velko_Data_t, block6) == 34, "block 6 offset");
static_assert(offsetof(velko_Data_t, block7) == 102, "last block starts at byte 102");
static_assert(offsetof(velko_Data_t, stamp) == kStampByte, "time stamp starts at byte 134");
static_assert(kFirstRegisterByte + 2 * kRegisterCount == kStampByte, "65 registers fill 4..133");

inline const std::uint8_t* bytes(const velko_Data_t& r)
{
    return reinterpret_cast<const std::uint8_t*>(&r);
}
inline std::uint8_t* bytes(velko_Data_t& r)
{
    return reinterpret_cast<std::uint8_t*>(&r);
}

// 16-bit little-endian word at a byte offset of the record.
inline std::uint16_t word(const velko_Data_t& r, std::size_t offset)
{
    const std::uint8_t* b = bytes(r);
    return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}
inline void setWord(velko_Data_t& r, std::size_t offset, std::uint16_t v)
{
    std::uint8_t* b = bytes(r);
    b[offset] = static_cast<std::uint8_t>(v & 0xFFu);
    b[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline std::uint32_t dataId(const velko_Data_t& r)
{
    return static_cast<std::uint32_t>(r.dataId[0]) |
           (static_cast<std::uint32_t>(r.dataId[1]) << 8) |
           (static_cast<std::uint32_t>(r.dataId[2]) << 16) |
           (static_cast<std::uint32_t>(r.dataId[3]) << 24);
}
inline void setDataId(velko_Data_t& r, std::uint32_t id)
{
    for (int i = 0; i < 4; ++i) {
        r.dataId[i] = static_cast<std::uint8_t>((id >> (8 * i)) & 0xFFu);
    }
}

// Register i (0..64) in read order: block by block, ascending within a block.
inline std::uint16_t registerWord(const velko_Data_t& r, std::size_t i)
{
    return word(r, kFirstRegisterByte + 2 * i);
}
inline void setRegisterWord(velko_Data_t& r, std::size_t i, std::uint16_t v)
{
    setWord(r, kFirstRegisterByte + 2 * i, v);
}

struct Stamp {
    std::uint16_t year;
    std::uint8_t month, day, hour, minute, second;
};
inline Stamp stamp(const velko_Data_t& r)
{
    return Stamp{static_cast<std::uint16_t>(r.stamp[0] | (r.stamp[1] << 8)),
                 r.stamp[2],
                 r.stamp[3],
                 r.stamp[4],
                 r.stamp[5],
                 r.stamp[6]};
}

}  // namespace acquisition

// The former name, which tools/ and fuzz/ still use.
namespace velko_record = acquisition;
