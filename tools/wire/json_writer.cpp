#include "tools/wire/json_writer.h"

#include <charconv>
#include <cmath>

#include "tools/common/number_text.h"

namespace velko_wire {

void appendQuoted(std::string& out, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void JsonWriter::separate()
{
    if (comma_) {
        out_ += ',';
    }
    comma_ = true;
}

JsonWriter& JsonWriter::open(char c)
{
    separate();
    out_ += c;
    comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::close(char c)
{
    out_ += c;
    comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    separate();
    appendQuoted(out_, name);
    out_ += ':';
    comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    separate();
    appendQuoted(out_, text);
    return *this;
}

JsonWriter& JsonWriter::value(bool b)
{
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

template <typename T>
JsonWriter& JsonWriter::number(T v)
{
    if (!std::isfinite(v)) {
        return null();
    }
    separate();
    velko_common::appendShortest(out_, v);
    return *this;
}

JsonWriter& JsonWriter::value(double v)
{
    return number(v);
}

JsonWriter& JsonWriter::value(float v)
{
    return number(v);
}

template <typename T>
JsonWriter& JsonWriter::whole(T v)
{
    separate();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v)
{
    return whole(v);
}

JsonWriter& JsonWriter::integer(std::uint64_t v)
{
    return whole(v);
}

JsonWriter& JsonWriter::null()
{
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json)
{
    separate();
    out_.append(json.data(), json.size());
    return *this;
}

}  // namespace velko_wire
