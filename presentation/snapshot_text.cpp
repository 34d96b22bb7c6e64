#include "presentation/snapshot_text.h"

#include "base/number_text.h"

#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace presentation {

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
// C locale. Writes the text of a finite real into out (room for
// kMaxRealText characters) and returns its length, or 0 for a non-finite one.
constexpr std::size_t kMaxRealText = base::kMaxGeneralLength + 2;
std::size_t finiteRealText(double d, char* out)
{
    if (!std::isfinite(d)) {
        return 0;
    }
    // An integer below 1e16 has fewer than 17 digits: "%.17g" writes them
    // all, with no point and no exponent. Negative zero takes the general way.
    constexpr double kShortIntegers = 1e16;
    if (d > -kShortIntegers && d < kShortIntegers && !(d == 0.0 && std::signbit(d))) {
        const auto i = static_cast<long long>(d);
        if (static_cast<double>(i) == d) {
            char* p = std::to_chars(out, out + kMaxRealText, i).ptr;
            *p++ = '.';
            *p++ = '0';
            return static_cast<std::size_t>(p - out);
        }
    }
    constexpr int kRealPrecision = 17;
    std::size_t length = 0;
    // Most snapshot reals are floats widened; their digits come cheaper.
    const auto f = static_cast<float>(d);
    if (static_cast<double>(f) == d) {
        length = base::writeGeneral(f, kRealPrecision, out);
    }
    if (length == 0) {
        const std::to_chars_result r = std::to_chars(out, out + base::kMaxGeneralLength, d,
                                                     std::chars_format::general, kRealPrecision);
        if (r.ec != std::errc()) {
            return 0;
        }
        length = static_cast<std::size_t>(r.ptr - out);
    }
    if (std::memchr(out, '.', length) == nullptr && std::memchr(out, 'e', length) == nullptr) {
        out[length++] = '.';
        out[length++] = '0';
    }
    return length;
}

bool sameBytes(const std::string& s, const char* data, std::size_t length)
{
    return s.size() == length && std::memcmp(s.data(), data, length) == 0;
}

}  // namespace

void appendRealText(double d, std::string& out)
{
    char buffer[kMaxRealText];
    const std::size_t length = finiteRealText(d, buffer);
    if (length == 0) {
        out += fastWriterText(Json::Value(d));
        return;
    }
    out.append(buffer, length);
}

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

namespace {

// The fixed part of a snapshot's text: the keys in the order jsoncpp keeps
// an object's members (found by asking jsoncpp), each after "{" or "," and
// quoted as FastWriter quotes it, and the quoted form of every static text a
// coded key can hold. Made once, on first use.
struct TextLayout {
    struct Entry {
        std::size_t key;     // index into kSnapshotKeys
        std::string prefix;  // "{" or ",", the quoted key, ":"
    };
    std::vector<Entry> entries;
    std::vector<std::pair<const char*, std::string>> quotedTexts;
    std::size_t maxLength = 0;

    const std::string& quoted(const char* text) const
    {
        for (const auto& q : quotedTexts) {
            if (q.first == text) {
                return q.second;
            }
        }
        return quotedTexts.front().second;  // not reached: every set text is listed
    }
};

std::string quotedName(const char* name)
{
    Json::Value object(Json::objectValue);
    object[name] = Json::Value();
    const std::string text = fastWriterText(object);  // {"name":null}
    return text.substr(1, text.size() - 1 - std::strlen("null}"));
}

TextLayout makeLayout()
{
    TextLayout layout;
    const std::string invalid = fastWriterText(Json::Value(Json::StaticString(kInvalidText)));
    layout.quotedTexts.emplace_back(kInvalidText, invalid);
    Json::Value object(Json::objectValue);
    for (const SnapshotKey& k : kSnapshotKeys) {
        object[k.key] = Json::Value();
        if (k.kind != KeyKind::Coded) {
            continue;
        }
        for (std::size_t i = 0; i < k.set->count; ++i) {
            const char* t = k.set->texts[i];
            const bool known = std::any_of(layout.quotedTexts.begin(), layout.quotedTexts.end(),
                                           [t](const auto& q) { return q.first == t; });
            if (!known) {
                layout.quotedTexts.emplace_back(t,
                                                fastWriterText(Json::Value(Json::StaticString(t))));
            }
        }
    }
    std::size_t longestText = 0;
    for (const auto& q : layout.quotedTexts) {
        longestText = std::max(longestText, q.second.size());
    }
    // Quoted digits of the update time.
    const std::size_t longestValue = std::max({longestText, kMaxRealText, kUpdateTimeTextSize + 2});
    if (longestValue > RecordTextWriter::kValueCapacity) {
        throw std::logic_error("a snapshot value text outgrows its room");
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        const std::string_view member(name, static_cast<std::size_t>(end - name));
        std::size_t key = 0;
        while (key < kSnapshotKeyCount && member != kSnapshotKeys[key].key) {
            ++key;
        }
        const std::string separator = layout.entries.empty() ? "{" : ",";
        layout.entries.push_back({key, separator + quotedName(kSnapshotKeys[key].key)});
        layout.maxLength += layout.entries.back().prefix.size() + longestValue;
    }
    layout.maxLength += std::strlen("}\n");
    return layout;
}

const TextLayout& textLayout()
{
    static const TextLayout layout = makeLayout();
    return layout;
}

// The key's source in the record, as one number that differs whenever the
// key's value does: the register, the seven stamp bytes, or 0 for a key
// the record holds nothing for.
std::uint64_t sourceOf(const SnapshotKey& k, const velko_Data_t& record)
{
    if (k.kind == KeyKind::UpdateTime) {
        std::uint64_t s = 0;
        std::memcpy(&s, record.stamp, sizeof record.stamp);
        return s;
    }
    if (k.offset == kNoSource) {
        return 0;
    }
    return acquisition::word(record, static_cast<std::size_t>(k.offset));
}

}  // namespace

void RecordTextWriter::write(const velko_Data_t& record, std::string& text)
{
    const TextLayout& layout = textLayout();
    text.resize(layout.maxLength);
    char* const begin = &text[0];
    char* p = begin;
    for (const TextLayout::Entry& e : layout.entries) {
        std::memcpy(p, e.prefix.data(), e.prefix.size());
        p += e.prefix.size();
        const SnapshotKey& k = kSnapshotKeys[e.key];
        Value& v = values_[e.key];
        const std::uint64_t source = sourceOf(k, record);
        if (source != v.source) {
            v.source = source;
            const KeyValue kv = keyValue(k, record);
            if (kv.kind == KeyKind::UpdateTime) {
                v.text[0] = '"';
                const std::size_t n = updateTimeText(record, v.text + 1);
                v.text[n + 1] = '"';
                v.length = static_cast<std::uint8_t>(n + 2);
            } else if (kv.kind == KeyKind::Coded) {
                const std::string& q = layout.quoted(kv.text);
                std::memcpy(v.text, q.data(), q.size());
                v.length = static_cast<std::uint8_t>(q.size());
            } else {
                // Every snapshot real is finite: a 16-bit word, or one over a
                // nonzero divisor.
                v.length = static_cast<std::uint8_t>(finiteRealText(kv.real, v.text));
            }
        }
        std::memcpy(p, v.text, v.length);
        p += v.length;
    }
    *p++ = '}';
    *p++ = '\n';
    text.resize(static_cast<std::size_t>(p - begin));
}

}  // namespace presentation
