/*
 * Builds the retained topics and JSON payloads from which Home Assistant makes its sensors;
 * sending them is left to the caller. configs and topics walk the same reading table through the
 * same filter, discovered, and name their topics through the same helper, so clearing reaches the
 * topics that were announced. node supplies the identifier that ties a meter's sensors together.
 * Nothing changes after construction, so the results depend on the arguments and the table alone.
 */
#include "tools/sinks/mqtt_discovery.h"

#include <cstring>

#include "tools/wire/json_writer.h"

namespace velko_sinks {

using velko_wire::Place;
using velko_wire::Quantity;
using velko_wire::Reading;
using velko_wire::ReadingKind;

namespace {

// None has no name, and discovered keeps such readings away from here.
const char* quantityName(Quantity q)
{
    switch (q) {
    case Quantity::None:
        return "";
    case Quantity::Voltage:
        return "Voltage";
    case Quantity::Current:
        return "Current";
    case Quantity::ActivePower:
        return "Power";
    case Quantity::PowerFactor:
        return "Power factor";
    case Quantity::Frequency:
        return "Frequency";
    case Quantity::Energy:
        return "Energy";
    case Quantity::Temperature:
        return "Temperature";
    case Quantity::Humidity:
        return "Humidity";
    }
    return "";
}

// The leading space belongs to the place, so sensorName can simply join the two: a reading without
// a place gets "Frequency" with no trailing space.
const char* placeName(Place p)
{
    switch (p) {
    case Place::None:
        return "";
    case Place::A:
        return " A";
    case Place::B:
        return " B";
    case Place::C:
        return " C";
    case Place::Total:
        return " total";
    case Place::L12:
        return " L1-L2";
    case Place::L23:
        return " L2-L3";
    case Place::L31:
        return " L3-L1";
    case Place::Channel1:
        return " 1";
    case Place::Channel2:
        return " 2";
    }
    return "";
}

// Both topics say "online" or "offline": the status as it is, the state
// in its object.
void availability(velko_wire::JsonWriter& w, const std::string& topic, const char* valueTemplate)
{
    w.beginObject().field("topic", topic);
    // Without a template Home Assistant compares the whole payload with the two words below.
    if (valueTemplate != nullptr) {
        w.field("value_template", valueTemplate);
    }
    w.field("payload_available", "online").field("payload_not_available", "offline").endObject();
}

}  // namespace

// configs and topics must both use this test: a reading announced but not listed for clearing
// would keep its sensor after the device is gone.
bool discovered(const Reading& r)
{
    return (r.kind == ReadingKind::Measurement || r.kind == ReadingKind::Counter) &&
           r.quantity != Quantity::None;
}

const char* deviceClass(Quantity q)
{
    // The table's quantity names are Home Assistant's classes but for power.
    return q == Quantity::ActivePower ? "power" : velko_wire::quantityText(q);
}

std::string sensorName(const Reading& r)
{
    std::string name = std::string(quantityName(r.quantity)) + placeName(r.place);
    // The second copy of the phase readings names its register, as its key does.
    if (const char* reg = std::strstr(r.key, "0x")) {
        // Takes "0x" and the four characters after it, so a key with a register must have all four
        // digits. Without the suffix two sensors of one device would share a name.
        name += " (" + std::string(reg, 6) + ")";
    }
    return name;
}

// siteId_ is copied from site_, not from the moved-from argument, which relies on site_ being
// declared first.
HaDiscovery::HaDiscovery(std::string prefix, std::string site)
    : prefix_(std::move(prefix)), site_(std::move(site)), siteId_(site_)
{
    for (char& c : siteId_) {
        // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores: "Köln 1"
        // gives "K__ln_1".
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!kept) {
            c = '_';
        }
    }
}

// Site "plant 2" and data id 17 give "velko_plant_2_17". Changing this form would make Home
// Assistant see new devices and sensors beside the old ones.
std::string HaDiscovery::node(std::uint32_t dataId) const
{
    return "velko_" + siteId_ + "_" + std::to_string(dataId);
}

std::string HaDiscovery::topic(std::uint32_t dataId, const Reading& r) const
{
    return prefix_ + "/sensor/" + node(dataId) + "/" + r.id + "/config";
}

std::vector<std::string> HaDiscovery::topics(std::uint32_t dataId) const
{
    std::vector<std::string> out;
    for (const Reading& r : velko_wire::kReadings) {
        if (discovered(r)) {
            out.push_back(topic(dataId, r));
        }
    }
    return out;
}

std::vector<RetainedMessage> HaDiscovery::configs(std::uint32_t dataId,
                                                  const velko_events::Label& label) const
{
    // The site goes in unchanged here, as these are velko-host's own topics: "velko/plant 2/17/"
    // for the node "velko_plant_2_17".
    const std::string own = "velko/" + site_ + "/";
    const std::string device = own + std::to_string(dataId) + "/";
    const std::string node = this->node(dataId);
    // A label with an empty name counts as no label, so the device still gets a name.
    const std::string name =
        label && !label->name.empty() ? label->name : "Meter " + std::to_string(dataId);
    std::string area;
    if (label) {
        const auto it = label->tags.find("area");
        area = it != label->tags.end() ? it->second : "";
    }
    std::vector<RetainedMessage> out;
    for (const Reading& r : velko_wire::kReadings) {
        if (!discovered(r)) {
            continue;
        }
        // A payload of its own for each reading: the writer fills it, and it is moved out only
        // after the outermost object is closed.
        std::string payload;
        velko_wire::JsonWriter w(payload);
        // "values" is no attribute but a member: Jinja's value_json.values
        // would be the dictionary's method of that name.
        w.beginObject()
            .field("name", sensorName(r))
            .field("unique_id", node + "_" + r.id)
            .field("state_topic", device + "snapshot")
            .field("value_template",
                   std::string("{{ value_json['values']['") + r.id + "'] }}")
            .field("device_class", deviceClass(r.quantity))
            .field("state_class",
                   r.kind == ReadingKind::Counter ? "total_increasing" : "measurement");
        // A reading without a unit leaves the key out instead of sending an empty unit.
        if (r.unit[0] != '\0') {
            w.field("unit_of_measurement", r.unit);
        }
        // "all" wants both topics online. By default Home Assistant would follow whichever of them
        // spoke last.
        w.field("availability_mode", "all").key("availability").beginArray();
        availability(w, own + "status", nullptr);
        availability(w, device + "state", "{{ value_json.state }}");
        // The device block is repeated in every config; the equal identifier is what makes Home
        // Assistant group the sensors under one meter.
        w.endArray().key("device").beginObject().key("identifiers").beginArray().value(node);
        w.endArray().field("name", name).field("model", "velko three-phase meter");
        // Empty when there is no label, no "area" tag or an empty one; no area is then suggested.
        if (!area.empty()) {
            w.field("suggested_area", area);
        }
        w.endObject().endObject();
        out.push_back({topic(dataId, r), std::move(payload)});
    }
    return out;
}

}  // namespace velko_sinks
