/*
 * Renders the device views, the history state and the unit's health as one Prometheus text.
 * formatMetrics builds each device's labels once, then appends family after family, header first,
 * because the format wants the samples of a metric together. Measured readings find their metric
 * and unit factor in kQuantityFamilies, while identities and settings become labels of info
 * metrics. Units are converted from the decimal text of a value rather than its raw double, so the
 * conversion adds no binary noise. No state is kept between calls.
 */
#include "tools/sinks/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "tools/common/iso_time.h"
#include "tools/common/number_text.h"

namespace velko_sinks {

using velko_wire::Place;
using velko_wire::Quantity;
using velko_wire::Reading;
using velko_wire::ReadingKind;

// Escapes the three characters that are special inside a quoted label value. Left raw, a quote or
// a line break in a device name would end the value early and spoil the text for the scraper.
// Other bytes, UTF-8 included, pass unchanged.
std::string escapeLabel(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The format has its own spellings for values that are not finite, so they are handled before the
// number text is asked for.
std::string sampleValue(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    return velko_common::shortestText(value);
}

namespace {

// The significant digits of a decimal: the digits of its mantissa from the
// first that is not 0.
int significantDigits(const std::string& decimal)
{
    // "0.0250" gives 3: the zeros before the 2 and the point are skipped, the last 0 counts.
    // Trailing zeros can make the count too high but not too low, which at worst keeps more digits
    // than needed.
    int digits = 0;
    bool leading = true;
    for (char c : decimal) {
        // The exponent says nothing about precision: "1.5e10" has 2 digits.
        if (c == 'e' || c == 'E') {
            break;
        }
        if (c < '0' || c > '9' || (leading && c == '0')) {
            continue;
        }
        leading = false;
        ++digits;
    }
    return digits;
}

}  // namespace

// Multiplies a decimal by a factor and rounds the result to the digits the exact product can have,
// which removes the error of the binary multiplication. For "55.1" and 0.01 with 1 digit, 3 + 1 =
// 4 digits are kept, so the result is 0.551 whatever the last bit of the product. factorDigits
// must not be below the factor's real count, or true digits would be rounded away.
std::string scaledValue(const std::string& decimal, double factor, int factorDigits)
{
    double value = 0.0;
    const auto read = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    // The whole text must be one number: an empty text, trailing characters or a number beyond the
    // range of a double gives NaN rather than a partial value.
    if (read.ec != std::errc() || read.ptr != decimal.data() + decimal.size()) {
        return "NaN";
    }
    const double product = value * factor;
    // The parser also accepts "inf" and "nan"; they and a product that overflows leave here,
    // before digits are counted that they do not have.
    if (!std::isfinite(product)) {
        return sampleValue(product);
    }
    // The exact product of decimals of n and m significant digits has at
    // most n + m of them; the double product is within an ulp of it, which
    // rounding to 15 digits or fewer cannot see.
    const int digits = significantDigits(decimal) + factorDigits;
    // A double can carry any decimal of 15 significant digits but not of more, so beyond that the
    // product is written as it is. Zero has no significant digits to count, and its product is
    // exact.
    if (digits > 15 || value == 0.0) {
        return sampleValue(product);
    }
    // In the general form the precision is the number of significant digits. "1.23" kWh times
    // 3.6e6 keeps 3 + 2 = 5 of them, which gives "4.428e+06" in the buffer.
    char buf[velko_common::kNumberTextSize];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, product, std::chars_format::general, digits);
    // Read back and written at its shortest: "4428000" rather than "4.428e+06".
    double rounded = 0.0;
    std::from_chars(buf, r.ptr, rounded);
    return sampleValue(rounded);
}

namespace {

constexpr double kJoulesPerKilowattHour = 3.6e6;  // 1000 W × 3600 s; 2 significant digits

// By Quantity, in its order.
const ReadingFamily kQuantityFamilies[] = {
    {{nullptr, nullptr, nullptr}, 1.0, 1},
    {{"velko_voltage_volts", "gauge",
      "Voltage of a phase to neutral (phase a, b, c) or between two lines (l12, l23, l31), "
      "in volts."},
     1.0,
     1},
    {{"velko_current_amperes", "gauge", "Current of a phase, in amperes."}, 1.0, 1},
    {{"velko_power_watts", "gauge",
      "Active power of a phase, or of the three together (phase total), in watts."},
     1.0,
     1},
    {{"velko_power_factor_ratio", "gauge",
      "Power factor of a phase, or of the three together (phase total), 0 to 1."},
     1.0,
     1},
    {{"velko_frequency_hertz", "gauge", "Frequency of the mains, in hertz."}, 1.0, 1},
    {{"velko_energy_joules_total", "counter",
      "Active energy the meter has counted, of a phase or of the three together (phase total), "
      "in joules (kWh x 3.6e6)."},
     kJoulesPerKilowattHour,
     2},
    {{"velko_temperature_celsius", "gauge",
      "Temperature at a sensor channel, in degrees Celsius."},
     1.0,
     1},
    {{"velko_humidity_ratio", "gauge", "Relative humidity at a sensor channel, 0 to 1."}, 0.01, 1},
};
// readingFamily uses the enum's number as the index, so rows and quantities must match one for
// one. This compares the count, taking Humidity as the last quantity; it cannot see rows in the
// wrong order, which would put readings under another metric's name and factor.
static_assert(std::size(kQuantityFamilies) == static_cast<std::size_t>(Quantity::Humidity) + 1,
              "one family per quantity");

// Call it once per metric and before its first sample, as the format allows one HELP and one TYPE
// line for a name. The help text is not escaped, so it must hold no line break or backslash.
void family(std::string& out, const MetricFamily& f)
{
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

// The device's data id, and its name where the site file gives one.
std::string deviceLabels(const DeviceView& d)
{
    // The labels come without braces, so callers can append more, each with a comma in front. The
    // comma fits because data_id is there for every device.
    std::string labels = "data_id=\"" + std::to_string(d.dataId) + "\"";
    if (d.label && !d.label->name.empty()) {
        labels += ",name=\"" + escapeLabel(d.label->name) + "\"";
    }
    return labels;
}

// Where on the meter the reading is taken: phase="a", phase="l12", channel="1".
std::string placeLabel(Place place)
{
    // The result starts with a comma, ready to be appended to a device's labels. Whatever is not a
    // channel is labelled as a phase, so a new sort of place needs a case of its own.
    switch (place) {
    case Place::None:
        return "";
    case Place::Channel1:
    case Place::Channel2:
        return std::string(",channel=\"") + velko_wire::placeText(place) + "\"";
    default:
        return std::string(",phase=\"") + velko_wire::placeText(place) + "\"";
    }
}

// The labels must be complete and escaped already, since they are copied as they come. No
// timestamp is written, so the scraper dates the sample itself.
void sample(std::string& out, const char* name, const std::string& labels,
            const std::string& value)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += value;
    out += '\n';
}

// For counts and states. Readings use the form above, with a text that keeps their precision.
void sample(std::string& out, const char* name, const std::string& labels, double value)
{
    sample(out, name, labels, sampleValue(value));
}

// A number of the reading at the precision the driver computed it in.
std::string readingDecimal(const Reading& r, double value)
{
    // A float widened to double shows digits that were not in the reading: 230.1 becomes about
    // 230.1000061. Narrowing it before writing gives "230.1" back.
    return velko_wire::atFloatPrecision(r, value)
               ? velko_common::shortestText(static_cast<float>(value))
               : velko_common::shortestText(value);
}

// A reading's value as a label text: a text as it is, a number at its shortest.
bool labelText(const Reading& r, const Json::Value& v, std::string& text)
{
    if (v.isString()) {
        text = v.asString();
    } else if (v.isBool()) {
        // Asked before isNumeric, so that a bool reads true or false and not as a number.
        text = v.asBool() ? "true" : "false";
    } else if (v.isNumeric()) {
        text = readingDecimal(r, v.asDouble());
    } else {
        // Null, as a missing key gives, an array or an object makes no label, and text keeps what
        // it held.
        return false;
    }
    return true;
}

// The devices whose readings are exported: online ones, with a snapshot.
std::vector<const DeviceView*> exported(const std::vector<DeviceView>& devices)
{
    // The pointers lead into `devices`, which must stay unchanged while they are used;
    // formatMetrics also works out indexes from them.
    std::vector<const DeviceView*> out;
    for (const auto& d : devices) {
        // An offline device keeps its last snapshot, and exporting it would pass old values off as
        // current. The object check guards the lookups by key that follow: on an object a missing
        // key gives null, while another type of value does not allow them.
        if (d.state == velko_events::DeviceState::Online && d.snapshot.isObject()) {
            out.push_back(&d);
        }
    }
    return out;
}

void readingFamilies(std::string& out, const std::vector<const DeviceView*>& online,
                     const std::vector<std::string>& labels)
{
    // Families are the outer loop, so the samples of all devices and readings that share a metric
    // stand under its one header.
    for (const ReadingFamily& f : kQuantityFamilies) {
        if (f.family.name == nullptr) {
            continue;
        }
        family(out, f.family);
        for (std::size_t i = 0; i < online.size(); ++i) {
            for (const Reading& r : velko_wire::kReadings) {
                // Compared by address, which works because readingFamily returns pointers into
                // this same table, or null for a reading without a metric.
                if (readingFamily(r) != &f) {
                    continue;
                }
                const Json::Value& v = online[i]->snapshot[r.key];
                // A reading the snapshot lacks comes back as null and is left out rather than
                // written as 0.
                if (!v.isNumeric() || v.isBool()) {
                    continue;
                }
                // Several readings share a metric, so the reading label keeps their series apart,
                // beside the phase or channel. The id is not escaped and must stay plain text.
                sample(out, f.family.name,
                       labels[i] + ",reading=\"" + r.id + "\"" + placeLabel(r.place),
                       readingSample(r, f, v.asDouble()));
            }
        }
    }
}

// One info metric of the readings of `kind`: each as a label named by its id.
void infoFamily(std::string& out, const MetricFamily& f, ReadingKind kind,
                const std::vector<const DeviceView*>& online,
                const std::vector<std::string>& labels)
{
    family(out, f);
    for (std::size_t i = 0; i < online.size(); ++i) {
        std::string all = labels[i];
        std::string text;
        for (const Reading& r : velko_wire::kReadings) {
            if (r.kind == kind && labelText(r, online[i]->snapshot[r.key], text)) {
                // Here the id is the name of a label, not its value, so it has to be made of
                // letters, digits and underscores, without a digit in front.
                all += std::string(",") + r.id + "=\"" + escapeLabel(text) + "\"";
            }
        }
        // The value stays 1 because the information is in the labels. A device with no reading of
        // this kind still gets its sample, with its own labels alone.
        sample(out, f.name, all, 1.0);
    }
}

const MetricFamily kMeterInfo{"velko_meter_info", "gauge",
                              "1 for each meter online, labelled with its model codes."};
const MetricFamily kSettingsInfo{
    "velko_meter_settings_info", "gauge",
    "1 for each meter online, labelled with its settings as it reports them (ranges, "
    "thresholds, coefficients, its address and serial format)."};
const MetricFamily kDeviceInfo{
    "velko_device_info", "gauge",
    "1 for each device, labelled with its name and tags from the site file."};
const MetricFamily kDeviceState{
    "velko_device_state", "gauge",
    "1 for the device's current state (online, offline or unknown), 0 for the others."};
const MetricFamily kLastRound{
    "velko_last_round_timestamp_seconds", "gauge",
    "When the device's last good round completed (the one restored from the history "
    "until a round completes), in seconds since the epoch."};
const MetricFamily kCompleted{"velko_rounds_completed_total", "counter",
                              "Rounds completed since start."};
const MetricFamily kAbandoned{"velko_rounds_abandoned_total", "counter",
                              "Rounds given up on a failed request since start."};
const MetricFamily kErrors{
    "velko_request_errors_total", "counter",
    "Rounds given up since start by why: the request's failure (timeout, crc, exception, "
    "reply, line) or the device's (device)."};
// A summary without quantiles: only its _sum and _count are written. Their increases divided, say
// 12 s over 40 rounds, give the mean of 0.3 s.
const MetricFamily kDuration{"velko_round_duration_seconds", "summary",
                             "Time on the line of the completed rounds."};
const MetricFamily kTrimmed{
    "velko_rounds_trimmed_undelivered_total", "counter",
    "Saved rounds the history's retention dropped before an output delivered them, since start."};
const MetricFamily kHistoryWritable{
    "velko_history_writable", "gauge",
    "1 while the history can be written, 0 while rounds wait in memory for it."};
const MetricFamily kHistoryFaults{"velko_history_faults_total", "counter",
                                  "Times the history could not be written since start."};
const MetricFamily kAlarms{"velko_active_alarms", "gauge",
                           "Threshold alarms raised and not cleared."};

const MetricFamily kRetries{"velko_request_retries_total", "counter",
                            "Reads tried again after they failed on the line, since start."};
const MetricFamily kResponse{
    "velko_request_duration_seconds", "summary",
    "Time from request to reply of the requests of completed rounds, tries again included."};
const MetricFamily kPeriod{
    "velko_round_period_seconds", "gauge",
    "Time between the starts of the device's last turns on its line (the mean of the last "
    "three), to set beside its interval."};
// The families from here to kSiteFile are written by unitFamilies, so they are absent until the
// unit's health has been told.
const MetricFamily kHistoryRows{"velko_history_rows", "gauge", "Rows in the history."};
const MetricFamily kHistoryBytes{"velko_history_size_bytes", "gauge",
                                 "Bytes of the history's files (the database and its journal)."};
const MetricFamily kFreeBytes{
    "velko_history_filesystem_free_bytes", "gauge",
    "Bytes left to velko-host on the file system of the history."};
const MetricFamily kUndelivered{
    "velko_oldest_undelivered_age_seconds", "gauge",
    "Age of the oldest saved round an output's receiver does not have yet; 0 when none is owed."};
const MetricFamily kServedClients{
    "velko_served_client_requests_total", "counter",
    "Requests of other masters through the Modbus TCP face by client address and outcome: "
    "served (the meter's answer), refused (an exception of the face's own), timed_out (0x0B)."};
const MetricFamily kServedDevices{
    "velko_served_device_requests_total", "counter",
    "Requests of other masters through the Modbus TCP face by the device reached and outcome."};
const MetricFamily kSiteFile{"velko_site_file_info", "gauge",
                             "1, labelled with the SHA-256 of the site file running now."};

// A family of one sample per device.
template <typename Value>
void perDevice(std::string& out, const MetricFamily& f, const std::vector<DeviceView>& devices,
               const std::vector<std::string>& labels, Value value)
{
    // `labels` must match `devices` index for index. Without devices the header still stands,
    // alone.
    family(out, f);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        sample(out, f.name, labels[i], value(devices[i]));
    }
}

// The unit's health as told last: the families of what is known.
void unitFamilies(std::string& out, const velko_events::UnitHealthEvent& u)
{
    // A number below 0 is not known, and its family is then left out with its header, so that a
    // missing figure is not taken for 0. These metrics have no labels, so the sample is written
    // here without braces.
    const auto known = [&out](const MetricFamily& f, long long n) {
        if (n >= 0) {
            family(out, f);
            out += std::string(f.name) + " " + sampleValue(static_cast<double>(n)) + "\n";
        }
    };
    known(kHistoryRows, u.historyRows);
    known(kHistoryBytes, u.historyBytes);
    known(kFreeBytes, u.freeBytes);
    if (!u.oldestUndeliveredSeconds.empty()) {
        family(out, kUndelivered);
        // An age below 0 is written as 0, the value the help text gives for an output that is owed
        // nothing.
        for (const auto& [output, age] : u.oldestUndeliveredSeconds) {
            sample(out, kUndelivered.name, "output=\"" + escapeLabel(output) + "\"",
                   age < 0 ? 0.0 : age);
        }
    }
    if (!u.siteFileSha256.empty()) {
        family(out, kSiteFile);
        sample(out, kSiteFile.name, "sha256=\"" + escapeLabel(u.siteFileSha256) + "\"", 1.0);
    }
    // A unit that serves no other masters shows neither of the two families below; one that serves
    // but has had no request shows their headers alone.
    if (!u.serving) {
        return;
    }
    const auto outcomes = [&out](const MetricFamily& f, const std::string& labels,
                                 const velko_events::ServedCounts& c) {
        // All three outcomes are written even at 0, so a first refusal shows as a rise from 0 and
        // not as a new series. The first pair spells out its type because the list's element type
        // is deduced from it.
        for (const auto& [outcome, n] : {std::pair<const char*, unsigned long>{"served", c.served},
                                         {"refused", c.refused},
                                         {"timed_out", c.timedOut}}) {
            sample(out, f.name, labels + ",outcome=\"" + outcome + "\"", static_cast<double>(n));
        }
    };
    family(out, kServedClients);
    for (const auto& [client, c] : u.servedClients) {
        outcomes(kServedClients, "client=\"" + escapeLabel(client) + "\"", c);
    }
    family(out, kServedDevices);
    for (const auto& [dataId, c] : u.servedDevices) {
        outcomes(kServedDevices, "data_id=\"" + std::to_string(dataId) + "\"", c);
    }
}

}  // namespace

// Null means the reading has no metric of its own. A setting is refused even when it has a
// quantity, since a threshold in volts would otherwise stand among the measured voltages.
const ReadingFamily* readingFamily(const Reading& r)
{
    if ((r.kind != ReadingKind::Measurement && r.kind != ReadingKind::Counter) ||
        r.quantity == Quantity::None) {
        return nullptr;
    }
    // The table has a row for Quantity::None as well, so the enum's number is the index without an
    // offset.
    return &kQuantityFamilies[static_cast<std::size_t>(r.quantity)];
}

// The precision is settled first, and the factor is then applied to the decimal. A float energy of
// 1.1 kWh becomes "1.1" and then 3960000 J; multiplying the widened float directly would give
// about 3960000.09.
std::string readingSample(const Reading& r, const ReadingFamily& f, double value)
{
    if (!std::isfinite(value)) {
        return sampleValue(value);
    }
    const std::string decimal = readingDecimal(r, value);
    // With a factor of 1 the decimal goes out untouched, without being parsed and rounded again.
    return f.factor == 1.0 ? decimal : scaledValue(decimal, f.factor, f.factorDigits);
}

std::string formatMetrics(const std::vector<DeviceView>& devices, const HistoryView& history,
                          const velko_events::UnitHealthEvent* unit)
{
    // Built once and in the order of `devices`; the loops below rely on the shared index.
    std::vector<std::string> labels;
    labels.reserve(devices.size());
    for (const auto& d : devices) {
        labels.push_back(deviceLabels(d));
    }
    const std::vector<const DeviceView*> online = exported(devices);
    std::vector<std::string> onlineLabels;
    for (const DeviceView* d : online) {
        // The pointer leads into `devices`, so the difference is the device's index. With devices
        // 0 and 2 online, onlineLabels holds labels[0] and labels[2], in step with `online`.
        onlineLabels.push_back(labels[static_cast<std::size_t>(d - devices.data())]);
    }

    std::string out;
    readingFamilies(out, online, onlineLabels);
    infoFamily(out, kMeterInfo, ReadingKind::Identity, online, onlineLabels);
    infoFamily(out, kSettingsInfo, ReadingKind::Setting, online, onlineLabels);

    // Written for offline devices too, unlike the reading families above, so tags can be joined to
    // the other series by data_id at any time.
    family(out, kDeviceInfo);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        std::string all = labels[i];
        if (devices[i].label) {
            // Tag keys are label names already: the site file allows no other.
            for (const auto& [key, value] : devices[i].label->tags) {
                all += "," + key + "=\"" + escapeLabel(value) + "\"";
            }
        }
        sample(out, kDeviceInfo.name, all, 1.0);
    }
    family(out, kDeviceState);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // One series per state, so a change moves the 1 instead of starting a new series: an
        // offline device shows online 0, offline 1, unknown 0.
        for (auto s : {velko_events::DeviceState::Online, velko_events::DeviceState::Offline,
                       velko_events::DeviceState::Unknown}) {
            sample(out, kDeviceState.name,
                   labels[i] + ",state=\"" + velko_events::stateText(s) + "\"",
                   devices[i].state == s ? 1.0 : 0.0);
        }
    }
    family(out, kLastRound);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // A time that cannot be read gives no sample, as a 0 would stand for 1970.
        if (const auto at = velko_common::isoSeconds(devices[i].time)) {
            sample(out, kLastRound.name, labels[i], static_cast<double>(*at));
        }
    }
    perDevice(out, kCompleted, devices, labels,
              [](const DeviceView& d) { return static_cast<double>(d.completed); });
    perDevice(out, kAbandoned, devices, labels,
              [](const DeviceView& d) { return static_cast<double>(d.abandoned); });
    family(out, kErrors);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& errors = devices[i].errors;
        // The listed kinds are written even at 0, so that the first failure of a kind shows as an
        // increase.
        for (const char* kind : velko_events::kFailureKinds) {
            const auto it = errors.find(kind);
            sample(out, kErrors.name, labels[i] + ",kind=\"" + kind + "\"",
                   it == errors.end() ? 0.0 : static_cast<double>(it->second));
        }
        // A kind outside the list would be a fault to see, not to hide.
        for (const auto& entry : errors) {
            // A named reference: clang before 16 cannot capture a structured binding.
            const std::string& kind = entry.first;
            // Kinds on the list were written by the loop above; a second sample with the same
            // labels would be a duplicate series, which the format does not allow.
            if (std::find_if(std::begin(velko_events::kFailureKinds),
                             std::end(velko_events::kFailureKinds), [&](const char* k) {
                                 return kind == k;
                             }) == std::end(velko_events::kFailureKinds)) {
                sample(out, kErrors.name, labels[i] + ",kind=\"" + escapeLabel(kind) + "\"",
                       static_cast<double>(entry.second));
            }
        }
    }
    family(out, kDuration);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The samples of a summary carry the suffixes _sum and _count, while the header has the
        // bare name. Both numbers grow together, once per completed round.
        sample(out, "velko_round_duration_seconds_sum", labels[i], devices[i].roundSecondsSum);
        sample(out, "velko_round_duration_seconds_count", labels[i],
               static_cast<double>(devices[i].completed));
    }
    perDevice(out, kRetries, devices, labels,
              [](const DeviceView& d) { return static_cast<double>(d.retries); });
    family(out, kResponse);
    // Requests of rounds given up are in neither number, so the mean is that of completed rounds.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        sample(out, "velko_request_duration_seconds_sum", labels[i],
               devices[i].responseSecondsSum);
        sample(out, "velko_request_duration_seconds_count", labels[i],
               static_cast<double>(devices[i].responses));
    }
    family(out, kPeriod);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // A period below 0 is not known yet and gives no sample.
        if (devices[i].periodMs >= 0) {
            sample(out, kPeriod.name, labels[i], devices[i].periodMs / 1000.0);
        }
    }
    family(out, kTrimmed);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // An output appears here with its first trimmed round, so the header may stand alone.
        for (const auto& [output, n] : devices[i].trimmed) {
            sample(out, kTrimmed.name, labels[i] + ",output=\"" + escapeLabel(output) + "\"",
                   static_cast<double>(n));
        }
    }
    // Alarms are counted from the view, so the gauge is 0 when no alarm table was set.
    perDevice(out, kAlarms, devices, labels,
              [](const DeviceView& d) { return static_cast<double>(d.alarms.size()); });
    family(out, kHistoryWritable);
    out += "velko_history_writable " + sampleValue(history.writable ? 1.0 : 0.0) + "\n";
    family(out, kHistoryFaults);
    out += "velko_history_faults_total " + sampleValue(static_cast<double>(history.faults)) + "\n";
    // A null `unit` means its health has not been told yet; the text then ends with the history's
    // two families.
    if (unit != nullptr) {
        unitFamilies(out, *unit);
    }
    return out;
}

}  // namespace velko_sinks
