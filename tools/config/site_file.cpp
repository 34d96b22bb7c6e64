/*
 * Turns a site file's JSON into a HostConfig and checks it on the way. loadSiteFile hands the
 * network outputs, the serve section, the site's own settings and then each device entry to
 * separate readers, which throw UsageError with the place in the text. What the command line gave
 * stays in force: the SiteOverrides flags, or a plug-in already set, make the readers leave those
 * values alone. Device entries are read in file order, because each is checked against the ones
 * accepted before it for a repeated data id, differing line settings or a repeated slave.
 */
#include "tools/config/site_file.h"

#include <json/value.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/json_checks.h"
#include "tools/config/device_limits.h"
#include "tools/config/json_file.h"
#include "tools/config/out_options.h"
#include "tools/config/rule_check.h"
#include "tools/config/serve_options.h"
#include "tools/lines/line.h"
#include "tools/lines/line_address.h"

namespace velko_config {

using velko_common::checkKeys;
using velko_common::jsonInt;
using velko_common::jsonInteger;
using velko_common::jsonPath;
using velko_common::jsonText;
using velko_common::UsageError;
using velko_runner::DeviceConfig;
using velko_runner::LineSettings;

namespace {

// The site file's own settings beside its devices.
void readSiteSettings(const Json::Value& root, HostConfig& config, const SiteOverrides& given,
                      const std::string& file)
{
    velko_runner::RunConfig& run = config.run;
    // The plug-in has no flag in SiteOverrides: a path already in defaultPlugin counts as given.
    // The first bad value in this function ends it, so the settings after that one keep what they
    // had.
    if (root.isMember("plugin") && run.defaultPlugin.empty()) {
        run.defaultPlugin = jsonPath(root["plugin"], file + ": plugin");
    }
    if (root.isMember("history") && !given.history) {
        run.historyPath = jsonPath(root["history"], file + ": history");
    }
    if (root.isMember("historyKeep") && !given.keep) {
        run.historyKeep = static_cast<std::size_t>(
            jsonInteger(root["historyKeep"], 1, kMaxHistoryKeep, file + ": historyKeep"));
    }
    if (root.isMember("historyKeepDays") && !given.keepDays) {
        run.historyKeepDays = static_cast<unsigned>(jsonInteger(
            root["historyKeepDays"], 0, kMaxHistoryKeepDays, file + ": historyKeepDays"));
    }
    if (root.isMember("historyCommitS") && !given.commit) {
        run.historyCommitS = static_cast<int>(
            jsonInteger(root["historyCommitS"], 0, kMaxHistoryCommitS, file + ": historyCommitS"));
    }
    if (root.isMember("historySpool") && !given.spool) {
        run.historySpool = jsonPath(root["historySpool"], file + ": historySpool");
    }
    if (root.isMember("logLevel") && !given.logLevel) {
        config.logLevel = velko_common::parseLogLevel(
            jsonText(root["logLevel"], file + ": logLevel"), file + ": logLevel");
    }
    if (root.isMember("driverLog") && !given.driverLog) {
        config.driverLog = jsonPath(root["driverLog"], file + ": driverLog");
    }
}

// The optional "mqtt" and "http" sections, unless the command line set that
// output up already.
void readOutputs(const Json::Value& root, velko_sinks::OutSettings& out, const SiteOverrides& given,
                 const std::string& file)
{
    // A section given on the command line is skipped whole, not merged key by key, and so it is
    // not checked either.
    if (root.isMember("mqtt") && !given.mqtt) {
        loadMqttSettings(root["mqtt"], out.mqtt, file + ": mqtt");
    }
    if (root.isMember("http") && !given.http) {
        loadHttpSettings(root["http"], out.http, file + ": http");
    }
}

// The character framing of a device's line.
void readFraming(const Json::Value& d, LineSettings& line, const std::string& where)
{
    // A key left out keeps the value the struct started with, here and in the two readers that
    // follow.
    if (d.isMember("baud")) {
        line.baud = jsonInt(d["baud"], kMinBaud, kMaxBaud, where + ".baud");
    }
    if (d.isMember("parity")) {
        const std::string p = jsonText(d["parity"], where + ".parity");
        line.parity = velko_common::parseParity(p, where + ".parity");
    }
    if (d.isMember("dataBits")) {
        line.dataBits = jsonInt(d["dataBits"], 7, 8, where + ".dataBits");
    }
    if (d.isMember("stopBits")) {
        line.stopBits = jsonInt(d["stopBits"], 1, 2, where + ".stopBits");
    }
}

// The device's address on its line and when it is polled.
void readPolling(const Json::Value& d, DeviceConfig& dev, const std::string& where)
{
    if (d.isMember("slave")) {
        dev.slave = jsonInt(d["slave"], 1, kMaxSlave, where + ".slave");
    }
    if (d.isMember("timeoutMs")) {
        dev.timeoutMs = jsonInt(d["timeoutMs"], 1, kMaxTimeoutMs, where + ".timeoutMs");
    }
    if (d.isMember("intervalMs")) {
        dev.intervalMs = jsonInt(d["intervalMs"], 1, kMaxIntervalMs, where + ".intervalMs");
    }
}

// Retries, a pause between frames and RS-485 direction control: what the
// command line's line-tuning options set for --port and --simulate.
void readLineTuning(const Json::Value& d, LineSettings& line, const std::string& where)
{
    if (d.isMember("retries")) {
        line.retries = jsonInt(d["retries"], 0, kMaxRetries, where + ".retries");
    }
    if (d.isMember("framePauseMs")) {
        line.pauseMs = jsonInt(d["framePauseMs"], 0, kMaxFramePauseMs, where + ".framePauseMs");
    }
    if (d.isMember("rs485")) {
        // JsonCpp's asBool also converts numbers and null, so the type is checked first and a 1 or
        // 0 is refused.
        if (!d["rs485"].isBool()) {
            throw UsageError(where + ".rs485: expected true or false");
        }
        line.rs485 = d["rs485"].asBool();
    }
    if (d.isMember("rts")) {
        line.rts = parseRts(jsonText(d["rts"], where + ".rts"), where + ".rts");
    }
    if (d.isMember("rtsDelayUs")) {
        line.rtsDelayUs = jsonInt(d["rtsDelayUs"], 0, kMaxRtsDelayUs, where + ".rtsDelayUs");
    }
}

// A text for people that every output carries: UTF-8 with no control
// character, within kMaxLabelBytes, and more than blanks; why not, or empty.
std::string labelTextProblem(const std::string& text)
{
    // Only the space counts as blank here; a lone tab passes this test and is refused below as a
    // control character. The empty text ends here too, since nothing is found in it.
    if (text.find_first_not_of(' ') == std::string::npos) {
        return "expected a non-empty text";
    }
    if (text.size() > kMaxLabelBytes) {
        return "longer than " + std::to_string(kMaxLabelBytes) + " bytes";
    }
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 0x6, so two
        // bytes. A continuation byte such as 0xA9 matches no pattern and gives 0, as do 0xF8 and
        // above.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        // Tested before the inner loop, which would otherwise read past the end when the text
        // stops within a sequence.
        if (length == 0 || i + length > text.size()) {
            return "not UTF-8";
        }
        // The mask strips the length bits off the lead byte: for 0xC3 0xA9 it is 0x1F and leaves
        // 3, then the loop makes 3 * 64 + 0x29 = 0xE9. A single byte is taken as it is.
        std::uint32_t code = length == 1 ? c : c & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 0x2) {
                return "not UTF-8";
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // The smallest code that needs each length, indexed by the length. 0xC0 0x80 decodes to 0,
        // which is below 0x80, and is refused as an overlong form; codes above 0x10FFFF and the
        // surrogates 0xD800 to 0xDFFF are not valid in UTF-8.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return "not UTF-8";
        }
        // Covers DEL and the range 0x80 to 0x9F, which only shows after decoding: 0xC2 0x85 is
        // well-formed UTF-8 but gives 0x85.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            return "holds a control character";
        }
        i += length;
    }
    return "";
}

std::string labelText(const Json::Value& v, const std::string& where)
{
    if (!v.isString()) {
        throw UsageError(where + ": expected a text");
    }
    const std::string text = v.asString();
    const std::string problem = labelTextProblem(text);
    if (!problem.empty()) {
        throw UsageError(where + ": " + problem);
    }
    return text;
}

// A tag's key is a label name of every output: a JSON key, a metric label.
bool tagKeyAllowed(const std::string& key)
{
    if (key.empty() || key.size() > kMaxTagKeyBytes || key.compare(0, 2, "__") == 0 ||
        key == "data_id" || key == "name" || (key[0] >= '0' && key[0] <= '9')) {
        return false;
    }
    return key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// "name" and "tags": what people call the device, in every output.
void readLabel(const Json::Value& d, DeviceConfig& dev, const std::string& where)
{
    if (d.isMember("name")) {
        dev.name = labelText(d["name"], where + ".name");
    }
    if (!d.isMember("tags")) {
        return;
    }
    const Json::Value& tags = d["tags"];
    if (!tags.isObject()) {
        throw UsageError(where + ".tags: expected a JSON object of texts");
    }
    if (tags.size() > kMaxTags) {
        throw UsageError(where + ".tags: more than " + std::to_string(kMaxTags) + " tags");
    }
    for (const std::string& key : tags.getMemberNames()) {
        if (!tagKeyAllowed(key)) {
            throw UsageError(where + ".tags: \"" + key +
                             "\" is no tag key: lower-case letters, digits and _ (not first a "
                             "digit, not __ first, at most " +
                             std::to_string(kMaxTagKeyBytes) + "), and not data_id or name");
        }
        dev.tags[key] = labelText(tags[key], where + ".tags." + key);
    }
}

// Devices on one port share its line: the same settings, a slave each.
void checkSharedLine(const DeviceConfig& dev, const std::vector<DeviceConfig>& before,
                     const std::string& where)
{
    // Ports are compared as text, and entries on other ports do not matter here. On one port,
    // slaves 1 and 2 with equal settings pass; two entries that both leave the slave out clash, as
    // they hold the same default.
    for (const auto& other : before) {
        if (other.line.port != dev.line.port) {
            continue;
        }
        if (!other.line.sameLine(dev.line)) {
            throw UsageError(where + ": " + dev.line.port + " is set up differently for data id " +
                             std::to_string(other.dataId));
        }
        if (other.slave == dev.slave) {
            throw UsageError(where + ": slave " + std::to_string(dev.slave) + " on " +
                             dev.line.port + " is used twice");
        }
    }
}

// One entry of "devices", checked against the entries before it.
DeviceConfig readDevice(const Json::Value& d, const std::vector<DeviceConfig>& before,
                        const std::string& where)
{
    if (!d.isObject()) {
        throw UsageError(where + ": expected a JSON object");
    }
    checkKeys(d,
              {"dataId", "name", "tags", "plugin", "port", "baud", "parity", "dataBits", "stopBits",
               "slave", "timeoutMs", "intervalMs", "offlineAfter", "setting", "retries",
               "framePauseMs", "rs485", "rts", "rtsDelayUs"},
              where);
    if (!d.isMember("dataId")) {
        throw UsageError(where + ": \"dataId\" is missing");
    }
    if (!d.isMember("port")) {
        throw UsageError(where + ": \"port\" is missing");
    }
    DeviceConfig dev;
    dev.dataId =
        static_cast<std::uint32_t>(jsonInteger(d["dataId"], 0, kMaxDataId, where + ".dataId"));
    // Compared only with accepted entries: when problems are gathered, an entry that failed is not
    // in the list, and a later one with its data id is not called a repeat.
    for (const auto& other : before) {
        if (other.dataId == dev.dataId) {
            throw UsageError(where + ": data id " + std::to_string(dev.dataId) + " is used twice");
        }
    }
    dev.line.port = jsonText(d["port"], where + ".port");
    if (d.isMember("plugin")) {
        dev.plugin = jsonPath(d["plugin"], where + ".plugin");
    }
    readLabel(d, dev, where);
    readFraming(d, dev.line, where);
    readPolling(d, dev, where);
    readLineTuning(d, dev.line, where);
    if (d.isMember("offlineAfter")) {
        dev.offlineAfter = jsonInt(d["offlineAfter"], 1, kMaxOfflineAfter, where + ".offlineAfter");
    }
    if (d.isMember("setting")) {
        if (!d["setting"].isObject()) {
            throw UsageError(where + ".setting: expected a JSON object");
        }
        dev.setting = d["setting"];
    }
    // These checks wait until the line is fully read: checkPort looks at rs485, rts and
    // rtsDelayUs, checkSharedLine at the line settings and the slave. Run earlier, they would
    // judge defaults.
    checkPort(dev.line, where + ".port");
    checkSharedLine(dev, before, where);
    checkRuleFile(dev.dataId, dev.setting, where);
    // Findings here are kept with the device rather than thrown, so they do not stop the entry
    // from being accepted.
    dev.settingWarnings = checkThresholdRules(dev.setting);
    return dev;
}

}  // namespace

void checkPort(const velko_runner::LineSettings& line, const std::string& where)
{
    velko_lines::LineAddress address;
    try {
        address = velko_lines::parseLineAddress(line.port);
    } catch (const velko_lines::LineError& e) {
        // Turned into a UsageError because that is the type loadSiteFile gathers; a LineError
        // would end the whole reading.
        throw UsageError(where + ": " + e.what());
    }
    // Tests the values, not whether the keys were written: rs485 false or rts "none" pass on a TCP
    // port, while a delay of 0 counts as set and is refused. A negative delay means none was
    // given.
    if (velko_lines::isTcpKind(address.kind) &&
        (line.rs485 || line.rts != velko_runner::RtsMode::None || line.rtsDelayUs >= 0)) {
        throw UsageError(where + ": " + line.port +
                         " is a gateway: RS-485 mode and RTS are set on its serial side");
    }
}

velko_runner::RtsMode parseRts(const std::string& text, const std::string& what)
{
    if (text == "up") {
        return velko_runner::RtsMode::Up;
    }
    if (text == "down") {
        return velko_runner::RtsMode::Down;
    }
    if (text == "none") {
        return velko_runner::RtsMode::None;
    }
    throw UsageError(what + ": \"" + text + "\" is not up, down or none");
}

// With `problems` the config may come back partly filled: site settings read before a bad one
// stay, and a device that failed is absent. The caller has to look at the list before using the
// result.
void loadSiteFile(const std::string& path, HostConfig& config, const SiteOverrides& given,
                  std::vector<std::string>* problems)
{
    // Not run through `part`, as nothing can be read without a root object: this and the next
    // check throw even when problems are gathered.
    const Json::Value root = readJsonFile(path, "site file", &config.siteSha256);
    const std::string file = "site file " + path;
    if (!root.isObject()) {
        throw UsageError(file + ": expected a JSON object");
    }
    // Each part read on its own: with `problems`, one that fails is noted
    // and the others are still read.
    const auto part = [problems](const auto& read) {
        try {
            read();
        } catch (const UsageError& e) {
            if (problems == nullptr) {
                throw;
            }
            problems->push_back(e.what());
        }
    };
    part([&] { checkKeys(root,
                        {"plugin", "history", "historyKeep", "historyKeepDays", "historyCommitS",
                         "historySpool", "logLevel", "driverLog", "devices", "mqtt", "http",
                         "serve"},
                        file); });
    part([&] { readOutputs(root, config.out, given, file); });
    // Unlike mqtt and http, this section is read even when --serve was given; the flag is handed
    // down with it.
    if (root.isMember("serve")) {
        part([&] {
            loadServeSettings(root["serve"], config.serve, file + ": serve", given.serveListen);
        });
    }
    part([&] { readSiteSettings(root, config, given, file); });
    // On a const value JsonCpp's operator[] returns null for a missing key and adds nothing, so a
    // missing, mistyped or empty list all end in the one message below.
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty()) {
        part([&] { throw UsageError(file + ": \"devices\" must be a non-empty array"); });
        return;
    }
    std::vector<DeviceConfig>& run = config.run.devices;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = file + ": devices[" + std::to_string(i) + "]";
        part([&] { run.push_back(readDevice(devices[i], run, where)); });
    }
    // Waits for the whole device list. When problems are gathered, it sees just the entries that
    // were accepted.
    if (root.isMember("serve")) {
        part([&] { checkServeDevices(config.serve, run, file + ": serve"); });
    }
}

}  // namespace velko_config
