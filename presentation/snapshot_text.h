// The compact JSON text of a snapshot, byte for byte what Json::FastWriter
// writes for the same value (members in name order, keys and strings in
// jsoncpp's escaping, reals as "%.17g" with ".0" where that shows no point or
// exponent, a closing line feed), made without FastWriter's per-call cost:
// the quoted text of every member name and string, and the text of every
// real, are kept from the last write and reused while unchanged.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velko_snapshot {

class TextWriter {
public:
    // Replaces text with FastWriter's text of value. Once the shape of an
    // object has been seen, writing it again allocates nothing unless a
    // string member or text grew.
    void write(const Json::Value& value, std::string& text);

private:
    // One member of the top-level object as last written.
    struct Member {
        std::string name;        // the raw member name
        std::string quotedName;  // its JSON text with the ':' after it
        Json::ValueType type = Json::nullValue;
        std::uint64_t realBits = 0;  // a real's bit pattern
        std::string raw;             // a string's raw bytes
        std::string valueText;       // the JSON text of the value, for a real or a string
    };

    Member& memberNamed(std::size_t position, const char* name, std::size_t length);
    void appendValue(Member& m, const Json::Value& value, std::string& text);

    std::vector<Member> members_;
};

}  // namespace velko_snapshot
