#include "presentation/snapshot.h"

#include <charconv>
#include <iterator>

namespace velko_snapshot {

namespace {

// "2024-3-7 9:5:2": plain decimals, no padding. Longest: "65535-255-255 255:255:255".
constexpr std::size_t kUpdateTimeBufferSize = 32;

Json::Value updateTimeText(const velko_Data_t& record)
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
    return Json::Value(text, p);
}

// Texts are static: a StaticString member points at them and copies nothing.
Json::Value decode(const SnapshotKey& k, const velko_Data_t& record)
{
    if (k.kind == KeyKind::UpdateTime) {
        return updateTimeText(record);
    }
    if (k.offset == kNoSource) {
        return k.kind == KeyKind::Coded ? Json::Value(Json::StaticString(kInvalidText))
                                        : Json::Value(0.0);
    }
    const std::uint16_t w = velko_record::word(record, static_cast<std::size_t>(k.offset));
    if (k.kind == KeyKind::Coded) {
        return Json::Value(Json::StaticString(textOf(*k.set, w)));
    }
    if (k.kind == KeyKind::Scaled) {
        return Json::Value(
            static_cast<double>(static_cast<float>(w) / static_cast<float>(k.divisor)));
    }
    return Json::Value(static_cast<double>(w));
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
        // The value alone: a member's comments are never set, and swapping
        // the payload is a third of a full assignment.
        Json::Value v = decode(kSnapshotKeys[i], record);
        members[i]->swapPayload(v);
    }
}

void buildSnapshot(Json::Value& snapshot, const velko_Data_t& record)
{
    SnapshotSlots slots;
    buildSnapshot(snapshot, slots, record);
}

}  // namespace velko_snapshot
