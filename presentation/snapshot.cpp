#include "presentation/snapshot.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace velko_snapshot {

namespace {

// "2024-3-7 9:5:2": plain decimals, no padding. Longest: "65535-255-255 255:255:255".
constexpr std::size_t kUpdateTimeBufferSize = 32;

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
    const velko_record::Stamp s = velko_record::stamp(record);
    const unsigned fields[] = {s.year, s.month, s.day, s.hour, s.minute, s.second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    char text[kUpdateTimeBufferSize];
    char* p = text;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) {
            *p++ = separators[i - 1];
        }
        p = std::to_chars(p, text + sizeof text, fields[i]).ptr;
    }
    const auto length = static_cast<std::size_t>(p - text);
    if (member.type() == Json::stringValue) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length &&
            std::memcmp(begin, text, length) == 0) {
            return;
        }
    }
    Json::Value v(text, p);
    member.swapPayload(v);
}

void decodeInto(Json::Value& member, const SnapshotKey& k, const velko_Data_t& record)
{
    if (k.kind == KeyKind::UpdateTime) {
        setUpdateTime(member, record);
        return;
    }
    if (k.offset == kNoSource) {
        if (k.kind == KeyKind::Coded) {
            setStaticText(member, kInvalidText);
        } else {
            setReal(member, 0.0);
        }
        return;
    }
    const std::uint16_t w = velko_record::word(record, static_cast<std::size_t>(k.offset));
    if (k.kind == KeyKind::Coded) {
        setStaticText(member, textOf(*k.set, w));
    } else if (k.kind == KeyKind::Scaled) {
        setReal(member, static_cast<double>(static_cast<float>(w) / static_cast<float>(k.divisor)));
    } else {
        setReal(member, static_cast<double>(w));
    }
}

}  // namespace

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

}  // namespace velko_snapshot
