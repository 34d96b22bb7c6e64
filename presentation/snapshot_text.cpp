#include "presentation/snapshot_text.h"

#include "alarms/number_text.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velko_snapshot {

namespace {

// FastWriter's own text of a value, without the line feed: the form for
// everything rare (nested values, strings and names met for the first time),
// so that escaping follows jsoncpp exactly.
std::string fastWriterText(const Json::Value& value)
{
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
}

template <typename Integer>
void appendInteger(Integer v, std::string& out)
{
    char buffer[24];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

// jsoncpp writes a finite real as "%.17g" and adds ".0" when that shows
// neither a point nor an exponent; to_chars with a precision is "%.*g" in the
// C locale. Non-finite reals take jsoncpp's own text.
void appendRealText(double d, std::string& out)
{
    if (!std::isfinite(d)) {
        out += fastWriterText(Json::Value(d));
        return;
    }
    // An integer below 1e16 has fewer than 17 digits: "%.17g" writes them
    // all, with no point and no exponent. Negative zero takes the general way.
    constexpr double kShortIntegers = 1e16;
    if (d > -kShortIntegers && d < kShortIntegers && !(d == 0.0 && std::signbit(d))) {
        const auto i = static_cast<long long>(d);
        if (static_cast<double>(i) == d) {
            appendInteger(i, out);
            out += ".0";
            return;
        }
    }
    constexpr int kRealPrecision = 17;
    char buffer[number_text::kMaxGeneralLength];
    std::size_t length = 0;
    // Most snapshot reals are floats widened; their digits come cheaper.
    const auto f = static_cast<float>(d);
    if (static_cast<double>(f) == d) {
        length = number_text::writeGeneral(f, kRealPrecision, buffer);
    }
    if (length == 0) {
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, d,
                                                     std::chars_format::general, kRealPrecision);
        if (r.ec != std::errc()) {
            out += fastWriterText(Json::Value(d));
            return;
        }
        length = static_cast<std::size_t>(r.ptr - buffer);
    }
    out.append(buffer, length);
    if (std::memchr(buffer, '.', length) == nullptr &&
        std::memchr(buffer, 'e', length) == nullptr) {
        out += ".0";
    }
}

bool sameBytes(const std::string& s, const char* data, std::size_t length)
{
    return s.size() == length && std::memcmp(s.data(), data, length) == 0;
}

}  // namespace

// The member at this position last time, or the same name further on (the
// members between were removed), or a new member inserted here.
TextWriter::Member& TextWriter::memberNamed(std::size_t position, const char* name,
                                            std::size_t length)
{
    for (std::size_t i = position; i < members_.size(); ++i) {
        if (sameBytes(members_[i].name, name, length)) {
            members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(position),
                           members_.begin() + static_cast<std::ptrdiff_t>(i));
            return members_[position];
        }
    }
    Member m;
    m.name.assign(name, length);
    Json::Value object(Json::objectValue);
    object[m.name] = Json::Value();
    const std::string text = fastWriterText(object);  // {"name":null}
    m.quotedName = text.substr(1, text.size() - 1 - std::strlen("null}"));
    return *members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(position), std::move(m));
}

void TextWriter::appendValue(Member& m, const Json::Value& value, std::string& text)
{
    switch (value.type()) {
    case Json::nullValue:
        text += "null";
        return;
    case Json::booleanValue:
        text += value.asBool() ? "true" : "false";
        return;
    case Json::intValue:
        appendInteger(value.asLargestInt(), text);
        return;
    case Json::uintValue:
        appendInteger(value.asLargestUInt(), text);
        return;
    case Json::realValue: {
        const double d = value.asDouble();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        if (m.type != Json::realValue || m.realBits != bits) {
            m.type = Json::realValue;
            m.realBits = bits;
            m.valueText.clear();
            appendRealText(d, m.valueText);
        }
        text += m.valueText;
        return;
    }
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        const auto length = static_cast<std::size_t>(end - begin);
        if (m.type != Json::stringValue || !sameBytes(m.raw, begin, length)) {
            m.type = Json::stringValue;
            m.raw.assign(begin, length);
            m.valueText = fastWriterText(value);
        }
        text += m.valueText;
        return;
    }
    case Json::arrayValue:
    case Json::objectValue:
        text += fastWriterText(value);
        return;
    }
}

void TextWriter::write(const Json::Value& value, std::string& text)
{
    text.clear();
    if (!value.isObject()) {
        members_.clear();
        text = fastWriterText(value);
        text += '\n';
        return;
    }
    text += '{';
    std::size_t position = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++position) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        Member& m = position < members_.size() && sameBytes(members_[position].name, name,
                                                            static_cast<std::size_t>(end - name))
                        ? members_[position]
                        : memberNamed(position, name, static_cast<std::size_t>(end - name));
        if (position != 0) {
            text += ',';
        }
        text += m.quotedName;
        appendValue(m, *it, text);
    }
    members_.resize(position);
    text += "}\n";
}

}  // namespace velko_snapshot
