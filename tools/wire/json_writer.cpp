/*
 * Writes JSON straight into the caller's string, with one flag, comma_, as its whole state.
 * separate() puts a comma when the flag is set and then sets it; opening a bracket or writing a
 * key clears it, and closing a bracket sets it again. Keys and texts first try appendPlain(),
 * which writes short ones in one append, and fall back to separate() and appendQuoted().
 */
#include "tools/wire/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tools/common/number_text.h"

namespace velko_wire {

void appendQuoted(std::string& out, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // The bytes between two that need escaping go in as one piece.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of UTF-8 text from 0x80 up would be negative in a signed char and fall below 0x20;
        // as unsigned they pass unescaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the run before this byte, then starts the next run behind it: for a"b it appends
        // a, writes the escaped quote, and leaves b for the append after the loop.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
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
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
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
    // The bracket begins a value and may need a comma before it; its own first member must not
    // have one, hence the flag is cleared after.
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

namespace {

// True when no byte of the text needs escaping in a JSON string.
bool plain(std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

constexpr std::size_t kPieceBytes = 96;  // a key or a short text, with its quotes and comma

}  // namespace

// A short text that needs no escaping, with what goes before and after it,
// in one append: most keys and texts of an event are such.
bool JsonWriter::appendPlain(std::string_view text, char after)
{
    // The 4 are the comma, two quotes and the byte after, so up to 92 bytes of text fit. On false
    // nothing has been written, and the caller can start over the long way.
    if (text.size() + 4 > kPieceBytes || !plain(text)) {
        return false;
    }
    char piece[kPieceBytes];
    std::size_t n = 0;
    // Reads the flag but does not change it: key() and value() set it afterwards, each to its own
    // need.
    if (comma_) {
        piece[n++] = ',';
    }
    piece[n++] = '"';
    std::memcpy(piece + n, text.data(), text.size());
    n += text.size();
    piece[n++] = '"';
    if (after != '\0') {
        piece[n++] = after;
    }
    out_.append(piece, n);
    return true;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    if (!appendPlain(name, ':')) {
        separate();
        appendQuoted(out_, name);
        out_ += ':';
    }
    comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    if (!appendPlain(text, '\0')) {
        separate();
        appendQuoted(out_, text);
    }
    comma_ = true;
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
    // Must come before separate(), since null() places its own comma.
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
    // The longest 64-bit numbers take 20 characters, sign included, so the conversion cannot run
    // out of room. It adds no terminating zero; the returned pointer gives the length.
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

// The text counts as one value and is not checked: it has to be one complete JSON value, or the
// whole message is broken.
JsonWriter& JsonWriter::raw(std::string_view json)
{
    separate();
    out_.append(json.data(), json.size());
    return *this;
}

}  // namespace velko_wire
