/*
 * Finds rows of the reading table by display name or by id, tells how a number is to be written,
 * and gives the enums their names in the output. The lookups go through two hash indexes, each
 * built on its first use, that point into the constant table and copy nothing.
 */
#include "tools/wire/readings.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace velko_wire {

namespace {

using Index = std::unordered_map<std::string_view, const Reading*>;

// The member pointer chooses which text becomes the key, so one function serves both indexes.
// Should two rows share a text, emplace() keeps the first.
Index makeIndex(const char* Reading::*field)
{
    Index index;
    for (const Reading& r : kReadings) {
        index.emplace(r.*field, &r);
    }
    return index;
}

const Reading* find(const Index& index, std::string_view text)
{
    const auto it = index.find(text);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

// The row must be one of kReadings itself, not a copy, because its index comes from its address.
// The range is tested before the cast, as a double beyond float's range has no defined conversion;
// a NaN fails the test as well. A widened float survives the way to float and back unchanged,
// which the double nearest to 230.42 does not.
bool atFloatPrecision(const Reading& r, double value)
{
    return presentation::kSnapshotKeys[readingIndex(r)].kind == presentation::KeyKind::Scaled &&
           std::fabs(value) <= std::numeric_limits<float>::max() &&
           static_cast<double>(static_cast<float>(value)) == value;
}

const Reading* readingByKey(std::string_view key)
{
    static const Index index = makeIndex(&Reading::key);
    return find(index, key);
}

const Reading* readingById(std::string_view id)
{
    static const Index index = makeIndex(&Reading::id);
    return find(index, id);
}

const char* kindText(ReadingKind kind)
{
    switch (kind) {
    case ReadingKind::Measurement:
        return "measurement";
    case ReadingKind::Counter:
        return "counter";
    case ReadingKind::StateText:
        return "state_text";
    case ReadingKind::Setting:
        return "setting";
    case ReadingKind::Identity:
        return "identity";
    case ReadingKind::Time:
        return "time";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

const char* quantityText(Quantity quantity)
{
    switch (quantity) {
    case Quantity::None:
        return "";
    case Quantity::Voltage:
        return "voltage";
    case Quantity::Current:
        return "current";
    case Quantity::ActivePower:
        return "active_power";
    case Quantity::PowerFactor:
        return "power_factor";
    case Quantity::Frequency:
        return "frequency";
    case Quantity::Energy:
        return "energy";
    case Quantity::Temperature:
        return "temperature";
    case Quantity::Humidity:
        return "humidity";
    }
    return "";
}

const char* placeText(Place place)
{
    switch (place) {
    case Place::None:
        return "";
    case Place::A:
        return "a";
    case Place::B:
        return "b";
    case Place::C:
        return "c";
    case Place::Total:
        return "total";
    case Place::L12:
        return "l12";
    case Place::L23:
        return "l23";
    case Place::L31:
        return "l31";
    case Place::Channel1:
        return "1";
    case Place::Channel2:
        return "2";
    }
    return "";
}

}  // namespace velko_wire
