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
    // Within 32 bits the test and the digits take no 64-bit arithmetic,
    // which the 32-bit target makes library calls of.
    constexpr double kShortIntegers = 1e16;
    constexpr double k32Bits = 2147483648.0;
    if (d > -kShortIntegers && d < kShortIntegers && !(d == 0.0 && std::signbit(d))) {
        char* p = nullptr;
        if (d > -k32Bits && d < k32Bits) {
            const auto i = static_cast<std::int32_t>(d);
            if (static_cast<double>(i) == d) {
                p = std::to_chars(out, out + kMaxRealText, i).ptr;
            }
        } else {
            const auto i = static_cast<long long>(d);
            if (static_cast<double>(i) == d) {
                p = std::to_chars(out, out + kMaxRealText, i).ptr;
            }
        }
        if (p != nullptr) {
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

// A short copy done in place: the value and key texts are a few dozen
// bytes, for which a call of the C library costs more than the copy. Two
// copies of a fixed size that overlap where n is less than twice that.
template <std::size_t N>
inline void copyFixed(char* to, const char* from)
{
    char chunk[N];
    std::memcpy(chunk, from, N);
    std::memcpy(to, chunk, N);
}

inline void copyText(char* to, const char* from, std::size_t n)
{
    if (n >= 8) {
        if (n <= 16) {
            copyFixed<8>(to, from);
            copyFixed<8>(to + n - 8, from + n - 8);
            return;
        }
        copyFixed<16>(to, from);
        if (n > 32) {
            copyFixed<16>(to + 16, from + 16);
        }
        copyFixed<16>(to + n - 16, from + n - 16);
        return;
    }
    if (n >= 4) {
        copyFixed<4>(to, from);
        copyFixed<4>(to + n - 4, from + n - 4);
        return;
    }
    if (n != 0) {
        to[0] = from[0];
        to[n - 1] = from[n - 1];
        to[n / 2] = from[n / 2];
    }
}

// "12345.0": a register word as a JSON real.
[[gnu::always_inline]] inline std::size_t wordText(std::uint32_t w, char* out)
{
    char reversed[5];
    int n = 0;
    do {
        const std::uint32_t q = w / 10;
        reversed[n++] = static_cast<char>('0' + (w - q * 10));
        w = q;
    } while (w != 0);
    char* p = out;
    while (n > 0) {
        *p++ = reversed[--n];
    }
    *p++ = '.';
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
}

// A register word over a divisor as a JSON real: FastWriter's "%.17g" of the
// float quotient widened, with ".0" after a whole number. The quotient is
// finite, nonnegative and below 65536; a whole one prints as its digits, and
// the text of every other float holds a point or an exponent (17 digits
// always reach a float's fraction), so only a whole one takes the ".0".
[[gnu::always_inline]] inline std::size_t scaledText(std::uint16_t w, std::uint16_t divisor,
                                                     char* out)
{
    const float f = static_cast<float>(w) / static_cast<float>(divisor);
    const auto whole = static_cast<std::uint32_t>(f);
    if (static_cast<float>(whole) == f) {
        return wordText(whole, out);
    }
    constexpr int kRealPrecision = 17;
    if (const std::size_t n = base::writeGeneral(f, kRealPrecision, out)) {
        return n;
    }
    return finiteRealText(static_cast<double>(f), out);
}

// The fixed part of a snapshot's text: the keys in the order jsoncpp keeps
// an object's members (found by asking jsoncpp), each after "{" or "," and
// quoted as FastWriter quotes it, with what the record gives for it, and the
// quoted form of every static text a coded key can hold. Made once, on
// first use.
struct TextLayout {
    struct Entry {
        std::size_t key;     // index into kSnapshotKeys
        std::string prefix;  // "{" or ",", the quoted key, ":"
        KeyKind kind;
        int offset;  // the source register's record byte, or kNoSource
        std::uint16_t divisor;
        // A coded key's texts, quoted: those of its set's codes in order,
        // then kInvalidText's.
        std::array<const std::string*, 5> coded{};
        std::uint16_t firstCode = 0;
        std::uint16_t codes = 0;
    };
    std::vector<Entry> entries;
    // The entries the record gives a value for, in order, with what their
    // source takes: the others keep the text of the first write.
    struct Sourced {
        std::uint8_t entry;   // index into entries
        KeyKind kind;
        std::uint8_t offset;  // the record byte of the register or the stamp
        std::uint16_t firstCode;
        std::uint16_t codes;
    };
    std::vector<Sourced> sourced;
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
    layout.quotedTexts.reserve(32);  // stable: the entries point at them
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
                if (layout.quotedTexts.size() == layout.quotedTexts.capacity()) {
                    throw std::logic_error("more set texts than the layout has room for");
                }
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
        const SnapshotKey& k = kSnapshotKeys[key];
        TextLayout::Entry e;
        e.key = key;
        e.prefix = (layout.entries.empty() ? "{" : ",") + quotedName(k.key);
        e.kind = k.kind;
        e.offset = k.offset;
        e.divisor = k.divisor;
        if (k.kind == KeyKind::Coded) {
            e.firstCode = k.set->firstCode;
            e.codes = static_cast<std::uint16_t>(k.set->count);
            for (std::size_t i = 0; i < k.set->count; ++i) {
                e.coded[i] = &layout.quoted(k.set->texts[i]);
            }
            e.coded[k.set->count] = &layout.quoted(kInvalidText);
        }
        layout.maxLength += e.prefix.size() + longestValue;
        if (e.offset != kNoSource || e.kind == KeyKind::UpdateTime) {
            static_assert(kSnapshotKeyCount <= 255 && acquisition::kStampByte <= 255,
                          "entries and record bytes are counted in bytes");
            layout.sourced.push_back({static_cast<std::uint8_t>(layout.entries.size()), e.kind,
                                      static_cast<std::uint8_t>(e.offset), e.firstCode, e.codes});
        }
        layout.entries.push_back(std::move(e));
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
// key's text does: the register, for a coded key the place of its text in
// the key's texts, the seven stamp bytes, or 0 for a key the record holds
// nothing for.
[[gnu::always_inline]] inline std::uint64_t sourceOf(const TextLayout::Entry& e,
                                                     const velko_Data_t& record)
{
    if (e.kind == KeyKind::UpdateTime) {
        std::uint64_t s = 0;
        std::memcpy(&s, record.stamp, sizeof record.stamp);
        return s;
    }
    if (e.offset == kNoSource) {
        return e.kind == KeyKind::Coded ? e.codes : 0;
    }
    const std::uint16_t w = acquisition::word(record, static_cast<std::size_t>(e.offset));
    if (e.kind == KeyKind::Coded) {
        // The text of a code outside the set is the last of the key's texts.
        return w >= e.firstCode && w - e.firstCode < e.codes ? w - e.firstCode : e.codes;
    }
    return w;
}

// The same for an entry the record gives a value for, the common kinds
// first.
[[gnu::always_inline]] inline std::uint64_t sourceOf(const TextLayout::Sourced& e,
                                                     const velko_Data_t& record)
{
    if (e.kind == KeyKind::Raw || e.kind == KeyKind::Scaled) {
        return acquisition::word(record, e.offset);
    }
    if (e.kind == KeyKind::Coded) {
        const std::uint16_t w = acquisition::word(record, e.offset);
        return w >= e.firstCode && w - e.firstCode < e.codes ? w - e.firstCode : e.codes;
    }
    std::uint64_t s = 0;
    std::memcpy(&s, record.stamp, sizeof record.stamp);
    return s;
}

// The value text of an entry whose source is `source`; returns its length.
[[gnu::always_inline]] inline std::size_t valueText(const TextLayout::Entry& e,
                                                    std::uint64_t source,
                                                    const velko_Data_t& record, char* out)
{
    const auto w = static_cast<std::uint16_t>(source);
    switch (e.kind) {
    case KeyKind::Raw:
        return wordText(w, out);
    case KeyKind::Scaled:
        return scaledText(w, e.divisor, out);
    case KeyKind::Coded: {
        const std::string& q = *e.coded[static_cast<std::size_t>(source)];
        copyText(out, q.data(), q.size());
        return q.size();
    }
    case KeyKind::UpdateTime: {
        out[0] = '"';
        const std::size_t n = updateTimeText(record, out + 1);
        out[n + 1] = '"';
        return n + 2;
    }
    }
    return 0;
}

}  // namespace

std::size_t registerRealText(std::uint16_t word, std::uint16_t divisor, char* out)
{
    return divisor <= 1 ? wordText(word, out) : scaledText(word, divisor, out);
}

// Each value's text stays in place in the text while its source does, and
// a changed value of the same length is written over the old one. When a
// value's length changes, the text is copied into the other of two buffers
// in runs between the values whose length changed, with those values
// between them, so that no byte moves twice.
std::string_view RecordTextWriter::write(const velko_Data_t& record)
{
    const TextLayout& layout = textLayout();
    const std::size_t count = layout.entries.size();
    if (!written_) {
        text_[0].assign(layout.maxLength, '\0');
        text_[1].assign(layout.maxLength, '\0');
        char* const text = &text_[0][0];
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const TextLayout::Entry& e = layout.entries[i];
            Value& v = values_[i];
            std::memcpy(text + at, e.prefix.data(), e.prefix.size());
            at += e.prefix.size();
            v.source = sourceOf(e, record);
            v.length = static_cast<std::uint8_t>(valueText(e, v.source, record, v.text));
            offsets_[i] = static_cast<std::uint16_t>(at);
            std::memcpy(text + at, v.text, v.length);
            at += v.length;
        }
        text[at++] = '}';
        text[at++] = '\n';
        length_ = at;
        current_ = 0;
        written_ = true;
        return {text, length_};
    }
    char* const text = &text_[current_][0];
    std::array<std::uint8_t, kSnapshotKeyCount> resized;  // entries whose length changed
    std::array<std::uint8_t, kSnapshotKeyCount> lengths;  // and their new lengths
    std::size_t n = 0;
    for (const TextLayout::Sourced& sourced : layout.sourced) {
        const std::uint8_t i = sourced.entry;
        Value& v = values_[i];
        const std::uint64_t source = sourceOf(sourced, record);
        if (source == v.source) {
            continue;
        }
        const TextLayout::Entry& e = layout.entries[i];
        v.source = source;
        const std::size_t length = valueText(e, source, record, v.text);
        if (length == v.length) {
            copyText(text + offsets_[i], v.text, length);
        } else {
            resized[n] = i;
            lengths[n] = static_cast<std::uint8_t>(length);
            ++n;
        }
    }
    if (n == 0) {
        return {text, length_};
    }
    char* const next = &text_[1 - current_][0];
    std::size_t from = 0;  // in text: the start of the run still to copy
    std::size_t to = 0;    // in next
    std::size_t entry = 0;
    // How far the values reached so far move, in the offsets' own modular
    // arithmetic: every offset it is added to ends within the text.
    std::uint16_t moved = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = resized[r];
        Value& v = values_[i];
        const std::size_t run = offsets_[i] - from;
        std::memcpy(next + to, text + from, run);
        to += run;
        for (; entry < i; ++entry) {
            offsets_[entry] = static_cast<std::uint16_t>(offsets_[entry] + moved);
        }
        from = offsets_[i] + v.length;
        offsets_[i] = static_cast<std::uint16_t>(to);
        copyText(next + to, v.text, lengths[r]);
        to += lengths[r];
        moved = static_cast<std::uint16_t>(moved + lengths[r] - v.length);
        v.length = lengths[r];
        entry = i + 1;
    }
    std::memcpy(next + to, text + from, length_ - from);
    to += length_ - from;
    for (; entry < count; ++entry) {
        offsets_[entry] = static_cast<std::uint16_t>(offsets_[entry] + moved);
    }
    length_ = to;
    current_ = 1 - current_;
    return {next, length_};
}

}  // namespace presentation
