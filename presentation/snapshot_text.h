// The compact JSON text of a snapshot, byte for byte what Json::FastWriter
// writes for the same value (members in name order, keys and strings in
// jsoncpp's escaping, reals as "%.17g" with ".0" where that shows no point or
// exponent, a closing line feed), made without FastWriter's per-call cost:
// the quoted text of every member name and string, and the text of every
// real, are kept from the last write and reused while unchanged.
#pragma once

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"

#include <json/value.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace presentation {

// Appends a real as jsoncpp's compact writers give it: "%.17g", with ".0"
// where that shows no point or exponent; null and +-1e+9999 for what JSON
// cannot say.
void appendRealText(double d, std::string& out);

// The JSON text FastWriter gives a register word as the snapshot holds it:
// unscaled (divisor 1) or over its divisor in single precision, widened.
// Writes into out (room for RecordTextWriter::kValueCapacity characters)
// and returns the length.
std::size_t registerRealText(std::uint16_t word, std::uint16_t divisor, char* out);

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

// The same text for a snapshot that holds the 84 keys and no other member,
// made from the record it was built from rather than from the object, so it
// can be made with no lock of the snapshot held. The keys in jsoncpp's
// member order, each with its quoted form, are fixed once per process; a
// value is formatted again only when its source changed since the last
// write. After the first write, writing allocates nothing.
class RecordTextWriter {
public:
    // FastWriter's text of buildSnapshot(record) into an object with no
    // other members; valid until the next write.
    std::string_view write(const velko_Data_t& record);
    // The same text copied into text.
    void write(const velko_Data_t& record, std::string& text) { text.assign(write(record)); }

    // Room for the text of one value: a real, a quoted set text or the time.
    static constexpr std::size_t kValueCapacity = 40;

private:
    // The entries in the text's order (jsoncpp's member order).
    struct Value {
        std::uint64_t source = ~std::uint64_t{0};  // the register or stamp it was made from
        std::uint8_t length = 0;
        char text[kValueCapacity];
    };
    std::array<Value, kSnapshotKeyCount> values_{};
    // Where each value stands in the text, apart from the values: a length
    // that changes moves all that follow, in one pass over these.
    std::array<std::uint16_t, kSnapshotKeyCount> offsets_{};
    // Two buffers with room for the longest text, current_ the one written
    // last, length_ of it.
    std::array<std::string, 2> text_;
    std::size_t current_ = 0;
    std::size_t length_ = 0;
    bool written_ = false;
};

}  // namespace presentation
