#include "presentation/snapshot.h"

#include "base/json_scalar.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace presentation {

namespace {

using Written = SnapshotSlots::Written;

std::uint64_t bitsOf(double d)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// A number key's real: the word, or the word over its divisor in single
// precision, widened.
double realOf(const SnapshotKey& k, std::uint16_t word)
{
    return k.kind == KeyKind::Scaled
               ? static_cast<double>(static_cast<float>(word) / static_cast<float>(k.divisor))
               : static_cast<double>(word);
}

// A member that holds a real gets the new one written over it; another
// has its payload alone swapped for the real (its comments are never set).
void writeReal(Json::Value& member, double d)
{
    base::json_scalar::writeReal(member, d);
}

// Texts are static: a StaticString member points at them and copies nothing.
void writeStaticText(Json::Value& member, const char* text)
{
    base::json_scalar::writeStaticText(member, text);
}

// Whether the member holds what the last build wrote there: a reader of the
// live object may have written it since.
bool holdsReal(const Json::Value& member, std::uint64_t bits)
{
    return base::json_scalar::holdsRealBits(member, bits);
}
bool holdsStaticText(const Json::Value& member, const char* text)
{
    return base::json_scalar::holdsStaticText(member, text);
}

// The update time: jsoncpp copies a text into a buffer of its own. A member
// that holds the text already keeps it. While the member holds the buffer
// this build made and the new text has the length of the old, the new one
// is written over it in place, so that a round allocates nothing; the
// buffer is the member's alone (a copy of the member copies it), and any
// buffer jsoncpp made for a text of that length takes another of that
// length. Otherwise a new text is swapped in.
void writeUpdateTime(Json::Value& member, Written& w, const velko_Data_t& record)
{
    char text[kUpdateTimeTextSize];
    const std::size_t length = updateTimeText(record, text);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length) {
        if (std::memcmp(begin, text, length) == 0) {
            return;
        }
        if (w.made && begin == w.text) {
            std::memcpy(const_cast<char*>(begin), text, length);
            return;
        }
    }
    Json::Value v(text, text + length);
    member.swapPayload(v);
    member.getString(&begin, &end);
    w.text = begin;
    w.made = true;
}

// One key but the update time: when its register stands since the last
// build, the member is only checked to hold what that build wrote;
// otherwise the new value is written.
[[gnu::always_inline]] inline void buildKey(Json::Value& member, Written& w, const SnapshotKey& k,
                                            const velko_Data_t& record)
{
    const std::uint16_t word =
        k.offset == kNoSource ? 0 : acquisition::word(record, static_cast<std::size_t>(k.offset));
    if (k.kind == KeyKind::Coded) {
        const char* text = k.offset == kNoSource ? kInvalidText : textOf(*k.set, word);
        if (w.made && w.text == text) {
            if (!holdsStaticText(member, text)) {
                writeStaticText(member, text);
            }
        } else {
            writeStaticText(member, text);
        }
        w.text = text;
        w.source = word;
        w.made = true;
        return;
    }
    if (w.made && w.source == word) {
        if (!holdsReal(member, w.real)) {
            double d = 0;
            std::memcpy(&d, &w.real, sizeof d);
            writeReal(member, d);
        }
        return;
    }
    const double d = realOf(k, word);
    writeReal(member, d);
    w.real = bitsOf(d);
    w.source = word;
    w.made = true;
}

}  // namespace

KeyValue keyValue(const SnapshotKey& k, const velko_Data_t& record)
{
    if (k.kind == KeyKind::UpdateTime) {
        return {KeyKind::UpdateTime, 0.0, nullptr};
    }
    const std::uint16_t word =
        k.offset == kNoSource ? 0 : acquisition::word(record, static_cast<std::size_t>(k.offset));
    if (k.kind == KeyKind::Coded) {
        return {KeyKind::Coded, 0.0, k.offset == kNoSource ? kInvalidText : textOf(*k.set, word)};
    }
    return {KeyKind::Raw, realOf(k, word), nullptr};
}

std::size_t updateTimeText(const velko_Data_t& record, char* out)
{
    const acquisition::Stamp s = acquisition::stamp(record);
    const unsigned fields[] = {s.year, s.month, s.day, s.hour, s.minute, s.second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    char* p = out;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) {
            *p++ = separators[i - 1];
        }
        p = std::to_chars(p, out + kUpdateTimeTextSize, fields[i]).ptr;
    }
    return static_cast<std::size_t>(p - out);
}

const std::array<Json::Value*, kSnapshotKeyCount>& SnapshotSlots::resolve(Json::Value& snapshot)
{
    if (object_ != &snapshot || !snapshot.isObject() || snapshot.size() < size_) {
        for (std::size_t i = 0; i < kSnapshotKeyCount; ++i) {
            members_[i] = &snapshot[kSnapshotKeys[i].key];
        }
        object_ = &snapshot;
        written_ = {};  // other members: nothing of theirs is known
    }
    size_ = snapshot.size();
    return members_;
}

const Json::Value* const* SnapshotSlots::current(const Json::Value& snapshot) const
{
    if (object_ != &snapshot || !snapshot.isObject() || snapshot.size() < size_) {
        return nullptr;
    }
    return members_.data();
}

const std::array<std::string_view, kSnapshotKeyCount>& snapshotKeyNames()
{
    static const std::array<std::string_view, kSnapshotKeyCount> names = [] {
        std::array<std::string_view, kSnapshotKeyCount> n{};
        for (std::size_t i = 0; i < kSnapshotKeyCount; ++i) {
            n[i] = kSnapshotKeys[i].key;
        }
        return n;
    }();
    return names;
}

void buildSnapshot(Json::Value& snapshot, SnapshotSlots& slots, const velko_Data_t& record)
{
    const std::array<Json::Value*, kSnapshotKeyCount>& members = slots.resolve(snapshot);
    std::array<Written, kSnapshotKeyCount>& written = slots.written();
    // The update time comes last (the key table says so).
    constexpr std::size_t kUpdateTimeKey = kSnapshotKeyCount - 1;
    for (std::size_t i = 0; i < kUpdateTimeKey; ++i) {
        buildKey(*members[i], written[i], kSnapshotKeys[i], record);
    }
    writeUpdateTime(*members[kUpdateTimeKey], written[kUpdateTimeKey], record);
}

void buildSnapshot(Json::Value& snapshot, const velko_Data_t& record)
{
    SnapshotSlots slots;
    buildSnapshot(snapshot, slots, record);
}

}  // namespace presentation
