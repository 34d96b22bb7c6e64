#include "tools/rtu/frame.h"

namespace velko_rtu {

namespace {

void head(Bytes& out, std::uint8_t slave, std::uint8_t function)
{
    out.clear();
    out.push_back(slave);
    out.push_back(function);
}

// The frames that are a head and two words: a read request, a single write
// and the echo of either write.
void twoWords(Bytes& out, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
              std::uint16_t second)
{
    head(out, slave, function);
    appendBe16(out, first);
    appendBe16(out, second);
}

// The words a multiple write sends and a read reply carries, after their
// byte count.
void countedWords(Bytes& out, const std::uint16_t* words, std::size_t count)
{
    out.push_back(static_cast<std::uint8_t>(2 * count));
    for (std::size_t i = 0; i < count; ++i) {
        appendBe16(out, words[i]);
    }
}

}  // namespace

void readRequest(Bytes& out, std::uint8_t slave, std::uint16_t start, std::uint16_t count,
                 std::uint8_t function)
{
    twoWords(out, slave, function, start, count);
}

void writeSingleRequest(Bytes& out, std::uint8_t slave, std::uint16_t reg, std::uint16_t value)
{
    twoWords(out, slave, kFcWriteSingle, reg, value);
}

void writeMultipleRequest(Bytes& out, std::uint8_t slave, std::uint16_t start,
                          const std::uint16_t* values, std::size_t count)
{
    twoWords(out, slave, kFcWriteMultiple, start, static_cast<std::uint16_t>(count));
    countedWords(out, values, count);
}

void readReply(Bytes& out, std::uint8_t slave, std::uint8_t function, const std::uint16_t* words,
               std::size_t count)
{
    head(out, slave, function);
    countedWords(out, words, count);
}

void writeReply(Bytes& out, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                std::uint16_t valueOrCount)
{
    twoWords(out, slave, function, reg, valueOrCount);
}

void exceptionReply(Bytes& out, std::uint8_t slave, std::uint8_t function, std::uint8_t code)
{
    head(out, slave, static_cast<std::uint8_t>(function | kExceptionFlag));
    out.push_back(code);
}

}  // namespace velko_rtu
