// Layout of the 141-byte record on the build's own target (the armhf run is
// the one that proves the unit).
#include "acquisition/velko_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace {

TEST(RecordLayout, SizeAndFieldOffsetsOnThisTarget)
{
    EXPECT_EQ(sizeof(velko_Data_t), 141u);
    EXPECT_EQ(offsetof(velko_Data_t, stamp), 134u);
    EXPECT_EQ(offsetof(velko_Data_t, block7), 102u);
    // An array of records has no gaps either: the cache hands them over packed.
    velko_Data_t two[2];
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&two[1]) - reinterpret_cast<unsigned char*>(&two[0]),
              141);
#if defined(__arm__)
    // The unit: 32-bit ARM, little-endian, 4-byte pointers and longs.
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(long), 4u);
#endif
    const unsigned int probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first, 1) << "the target must be little-endian";
}

TEST(RecordAccess, DataIdWithTopBitStaysUnsigned)
{
    velko_Data_t r{};
    acquisition::setDataId(r, 0x80000001u);
    const unsigned char* b = acquisition::bytes(r);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(b[3], 0x80);
    EXPECT_EQ(acquisition::dataId(r), 2147483649u);
}

TEST(RecordAccess, RegistersAreLowByteFirstAndNeverNegative)
{
    velko_Data_t r{};
    acquisition::setRegisterWord(r, 0, 0x1234);
    acquisition::setRegisterWord(r, 1, 65535);
    acquisition::setRegisterWord(r, 64, 0xA55A);
    const unsigned char* b = acquisition::bytes(r);
    EXPECT_EQ(b[4], 0x34);
    EXPECT_EQ(b[5], 0x12);
    EXPECT_EQ(b[6], 0xFF);
    EXPECT_EQ(b[7], 0xFF);
    EXPECT_EQ(b[132], 0x5A);
    EXPECT_EQ(b[133], 0xA5);
    EXPECT_EQ(acquisition::registerWord(r, 1), 65535);
    EXPECT_EQ(acquisition::word(r, 132), 0xA55A);
    // Neighbours are untouched by a word write at an odd address.
    velko_Data_t s{};
    acquisition::setWord(s, 101, 0xBEEF);
    const unsigned char* sb = acquisition::bytes(s);
    EXPECT_EQ(sb[100], 0);
    EXPECT_EQ(sb[101], 0xEF);
    EXPECT_EQ(sb[102], 0xBE);
    EXPECT_EQ(sb[103], 0);
}

TEST(RecordAccess, StampYearLowByteAtByte134)
{
    velko_Data_t r{};
    unsigned char* b = acquisition::bytes(r);
    const unsigned char stamp[7] = {0xE8, 0x07, 3, 7, 9, 5, 2};  // 2024-03-07 09:05:02
    std::memcpy(b + 134, stamp, 7);
    const auto s = acquisition::stamp(r);
    EXPECT_EQ(s.year, 2024);
    EXPECT_EQ(s.month, 3);
    EXPECT_EQ(s.day, 7);
    EXPECT_EQ(s.hour, 9);
    EXPECT_EQ(s.minute, 5);
    EXPECT_EQ(s.second, 2);
}

}  // namespace
