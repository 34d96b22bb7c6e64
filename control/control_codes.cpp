#include "control/control_codes.h"

#include <json/reader.h>
#include <json/value.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace control {

namespace {

std::uint16_t wordAt(const unsigned char* bytes, int index)
{
    std::uint16_t w = 0;
    std::memcpy(&w, bytes + static_cast<std::size_t>(index) * kWordSize, sizeof w);
    return w;
}

constexpr int kMinWriteInput = 2 * kWordSize;  // address word and one value word

}  // namespace

std::optional<SingleWrite> parseSingleWrite(const void* in, int inLen)
{
    if (in == nullptr || inLen < kMinWriteInput) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const unsigned char*>(in);
    return SingleWrite{wordAt(bytes, 0), wordAt(bytes, 1)};
}

std::optional<MultipleWrite> parseMultipleWrite(const void* in, int inLen)
{
    if (in == nullptr || inLen < kMinWriteInput) {
        return std::nullopt;
    }
    const int count = inLen / kWordSize - 1;
    if (count < 1 || count > kMaxWriteRegisters) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const unsigned char*>(in);
    MultipleWrite w{wordAt(bytes, 0), std::vector<unsigned short>(static_cast<std::size_t>(count))};
    std::memcpy(w.values.data(), bytes + kWordSize, static_cast<std::size_t>(count) * kWordSize);
    return w;
}

bool isJsonText(const void* in, int inLen)
{
    const char* begin = static_cast<const char*>(in);
    const char* end = begin;
    if (begin != nullptr && inLen > 0) {
        end = begin + inLen;
    } else {
        begin = end = "";
    }
    Json::Reader reader;
    Json::Value root;
    // The Reader throws rather than fails on nesting deeper than its stack
    // limit (1000 levels); such text is no command either, and an exception
    // must not leave a control call whose answer to bad input is -1.
    try {
        return reader.parse(begin, end, root, true);
    } catch (const Json::Exception&) {
        return false;
    }
}

std::string controlLogLine(int code)
{
    char line[kControlLogLineSize];
    return std::string(line, controlLogLine(code, line));
}

std::size_t controlLogLine(int code, char (&line)[kControlLogLineSize])
{
    static constexpr std::string_view kPrefix = "velko::DeviceIoControl ";
    std::memcpy(line, kPrefix.data(), kPrefix.size());
    const std::to_chars_result r = std::to_chars(line + kPrefix.size(), line + sizeof line, code);
    return static_cast<std::size_t>(r.ptr - line);
}

}  // namespace control
