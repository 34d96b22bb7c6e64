#include "presentation/snapshot.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace presentation {

namespace {

// Members keep their value when it is the one they hold already: bit for
// bit for a real, the same static text for a coded key, the same bytes for
// the update time. Otherwise the payload alone is swapped in: a member's
// comments are never set, and that is a third of a full assignment.
void setReal(Json::Value& member, double d)
{
    if (member.type() == Json::realValue) {
        const double old = member.asDouble();
        if (std::memcmp(&old, &d, sizeof d) == 0) {
            return;
        }
    }
    Json::Value v(d);
    member.swapPayload(v);
}

// Texts are static: a StaticString member points at them and copies nothing.
void setStaticText(Json::Value& member, const char* text)
{
    if (member.type() == Json::stringValue) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (member.getString(&begin, &end) && begin == text) {
            return;
        }
    }
    Json::Value v{Json::StaticString(text)};
    member.swapPayload(v);
}

void setUpdateTime(Json::Value& member, const velko_Data_t& record)
{
    char text[kUpdateTimeTextSize];
    const std::size_t length = updateTimeText(record, text);
    if (member.type() == Json::stringValue) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length &&
            std::memcmp(begin, text, length) == 0) {
            return;
        }
    }
    Json::Value v(text, text + length);
    member.swapPayload(v);
}

inline KeyValue valueOf(const SnapshotKey& k, const velko_Data_t& record)
{
    if (k.kind == KeyKind::UpdateTime) {
        return {KeyKind::UpdateTime, 0.0, nullptr};
    }
    if (k.offset == kNoSource) {
        if (k.kind == KeyKind::Coded) {
            return {KeyKind::Coded, 0.0, kInvalidText};
        }
        return {KeyKind::Raw, 0.0, nullptr};
    }
    const std::uint16_t w = acquisition::word(record, static_cast<std::size_t>(k.offset));
    if (k.kind == KeyKind::Coded) {
        return {KeyKind::Coded, 0.0, textOf(*k.set, w)};
    }
    if (k.kind == KeyKind::Scaled) {
        return {KeyKind::Raw,
                static_cast<double>(static_cast<float>(w) / static_cast<float>(k.divisor)),
                nullptr};
    }
    return {KeyKind::Raw, static_cast<double>(w), nullptr};
}

void decodeInto(Json::Value& member, const SnapshotKey& k, const velko_Data_t& record)
{
    const KeyValue v = valueOf(k, record);
    if (v.kind == KeyKind::UpdateTime) {
        setUpdateTime(member, record);
    } else if (v.kind == KeyKind::Coded) {
        setStaticText(member, v.text);
    } else {
        setReal(member, v.real);
    }
}

}  // namespace

KeyValue keyValue(const SnapshotKey& k, const velko_Data_t& record)
{
    return valueOf(k, record);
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
    for (std::size_t i = 0; i < kSnapshotKeyCount; ++i) {
        decodeInto(*members[i], kSnapshotKeys[i], record);
    }
}

void buildSnapshot(Json::Value& snapshot, const velko_Data_t& record)
{
    SnapshotSlots slots;
    buildSnapshot(snapshot, slots, record);
}

}  // namespace presentation
