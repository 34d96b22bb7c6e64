/*
 * Fills the Modbus TCP server's settings from --serve text or a JSON section, and compares the
 * data ids in them with the configured devices. Shape and ranges are checked while loading, where
 * the error can name the exact member. Whether a data id exists is left to checkServeDevices,
 * which needs the loaded settings and the device list and so has to run after both are complete.
 * Absent members keep their earlier values, while a given "units", "writes" or "clients" replaces
 * its whole list.
 */
#include "tools/config/serve_options.h"

#include <algorithm>
#include <cmath>

#include "tools/common/cli.h"
#include "tools/common/json_checks.h"
#include "tools/common/socket_address.h"
#include "tools/config/device_limits.h"
#include "tools/config/out_options.h"

namespace velko_config {

using velko_common::checkKeys;
using velko_common::jsonInt;
using velko_common::jsonInteger;
using velko_common::jsonText;
using velko_common::parseInteger;
using velko_common::UsageError;
using velko_serve::ServeSettings;

namespace {

// A Modbus unit id is one byte and a register address two, hence the bounds.
constexpr int kMaxUnitId = 255;
constexpr int kMaxRegister = 65535;

// JSON member names are strings, so the unit id is parsed out of the name: {"1": 17} gives
// units[1] = 17. An empty object is refused, so a given "units" maps at least one unit.
void readUnits(const Json::Value& u, ServeSettings& s, const std::string& where)
{
    if (!u.isObject() || u.empty()) {
        throw UsageError(where + ": expected an object of unit id to data id, as {\"1\": 17}");
    }
    s.units.clear();
    for (const std::string& key : u.getMemberNames()) {
        const int unit = static_cast<int>(parseInteger(key, 0, kMaxUnitId, where + " unit id"));
        s.units[unit] = static_cast<std::uint32_t>(
            jsonInteger(u[key], 0, kMaxDataId, where + "." + key));
    }
}

// Unlike "units" and "clients", an empty array is accepted here and leaves no write range.
void readWrites(const Json::Value& w, ServeSettings& s, const std::string& where)
{
    if (!w.isArray()) {
        throw UsageError(where + ": expected an array of {\"dataId\", \"first\", \"last\"}");
    }
    s.writes.clear();
    for (Json::ArrayIndex i = 0; i < w.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const Json::Value& e = w[i];
        if (!e.isObject()) {
            throw UsageError(at + ": expected a JSON object");
        }
        checkKeys(e, {"dataId", "first", "last"}, at);
        // checkKeys is given the permitted names; this loop demands that all three are there, so
        // the reads below never meet an absent member.
        for (const char* key : {"dataId", "first", "last"}) {
            if (!e.isMember(key)) {
                throw UsageError(at + ": \"" + key + "\" is missing");
            }
        }
        velko_serve::WriteRange r;
        r.dataId = static_cast<std::uint32_t>(jsonInteger(e["dataId"], 0, kMaxDataId, at + ".dataId"));
        r.first = jsonInt(e["first"], 0, kMaxRegister, at + ".first");
        r.last = jsonInt(e["last"], 0, kMaxRegister, at + ".last");
        // Equal bounds pass: 10 to 10 is accepted, 10 to 9 is not.
        if (r.last < r.first) {
            throw UsageError(at + ": \"last\" is before \"first\"");
        }
        s.writes.push_back(r);
    }
}

void readClients(const Json::Value& c, ServeSettings& s, const std::string& where)
{
    if (!c.isArray() || c.empty()) {
        throw UsageError(where + ": expected a non-empty array of addresses (ADDRESS or ADDRESS/PREFIX)");
    }
    s.clients.clear();
    for (Json::ArrayIndex i = 0; i < c.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const std::string text = jsonText(c[i], at);
        // Constructed just to have the text checked, with `at` for the message; the settings store
        // the text itself.
        velko_common::AddressRule check(text, at);
        s.clients.push_back(text);
    }
}

}  // namespace

// Enabled after the parse, so a refused text does not turn the server on.
void parseServeListen(const std::string& text, ServeSettings& s)
{
    parseListen(text, s.address, s.port, "--serve");
    s.enabled = true;
}

void loadServeSettings(const Json::Value& v, ServeSettings& s, const std::string& where,
                       bool keepListen)
{
    if (!v.isObject()) {
        throw UsageError(where + ": expected a JSON object");
    }
    checkKeys(v,
              {"listen", "units", "timeoutMs", "busSharePercent", "roundMaxAgeMs", "writes",
               "clients", "maxConnections", "maxClientConnections", "idleTimeoutS"},
              where);
    s.enabled = true;
    if (v.isMember("listen")) {
        const Json::Value& l = v["listen"];
        // Parsed into a scratch object, so a bad "listen" is reported even when the command line's
        // address wins, and `s` keeps its own address and port unless the new ones are taken.
        ServeSettings listen;
        try {
            // A value that is not a string is passed as "", which the parser refuses for having no
            // host.
            parseServeListen(l.isString() ? l.asString() : "", listen);
        } catch (const UsageError& e) {
            throw UsageError(where + ".listen: " + e.what());
        }
        if (!keepListen) {
            s.address = listen.address;
            s.port = listen.port;
        }
    }
    if (v.isMember("units")) {
        readUnits(v["units"], s, where + ".units");
    }
    if (v.isMember("timeoutMs")) {
        s.timeoutMs = jsonInt(v["timeoutMs"], velko_serve::kMinServeTimeoutMs,
                              velko_serve::kMaxServeTimeoutMs, where + ".timeoutMs");
    }
    // The file gives a whole percentage, the setting is a fraction: 25 becomes 0.25. The bounds
    // are fractions too and are rounded, not cut, because a product such as 0.29 * 100 comes out
    // just under 29 and a plain cast would give 28. Dividing by 100.0 keeps it out of integer
    // arithmetic, where 25 / 100 is 0.
    if (v.isMember("busSharePercent")) {
        s.busShare = jsonInt(v["busSharePercent"],
                             static_cast<int>(std::lround(velko_serve::kMinBusShare * 100)),
                             static_cast<int>(std::lround(velko_serve::kMaxBusShare * 100)),
                             where + ".busSharePercent") /
                     100.0;
    }
    if (v.isMember("roundMaxAgeMs")) {
        s.roundMaxAgeMs = jsonInt(v["roundMaxAgeMs"], 0, velko_serve::kMaxServeRoundAgeMs,
                                  where + ".roundMaxAgeMs");
    }
    if (v.isMember("writes")) {
        readWrites(v["writes"], s, where + ".writes");
    }
    if (v.isMember("clients")) {
        readClients(v["clients"], s, where + ".clients");
    }
    if (v.isMember("maxConnections")) {
        s.maxConnections = jsonInt(v["maxConnections"], 1, velko_serve::kMaxServeConnections,
                                   where + ".maxConnections");
    }
    if (v.isMember("maxClientConnections")) {
        s.maxClientConnections =
            jsonInt(v["maxClientConnections"], 1, velko_serve::kMaxServeConnections,
                    where + ".maxClientConnections");
    }
    if (v.isMember("idleTimeoutS")) {
        s.idleTimeoutS =
            jsonInt(v["idleTimeoutS"], 1, velko_serve::kMaxServeIdleS, where + ".idleTimeoutS");
    }
}

// Stops at the first data id that no device has, units before writes. Empty lists pass.
void checkServeDevices(const ServeSettings& s, const std::vector<velko_runner::DeviceConfig>& devices,
                       const std::string& where)
{
    const auto known = [&devices](std::uint32_t id) {
        return std::any_of(devices.begin(), devices.end(),
                           [id](const velko_runner::DeviceConfig& d) { return d.dataId == id; });
    };
    for (const auto& [unit, id] : s.units) {
        if (!known(id)) {
            throw UsageError(where + ".units." + std::to_string(unit) + ": no device has data id " +
                             std::to_string(id));
        }
    }
    // Goes by index because readWrites keeps the array's order, so the number in the message is
    // the entry's position in the site file.
    for (std::size_t i = 0; i < s.writes.size(); ++i) {
        if (!known(s.writes[i].dataId)) {
            throw UsageError(where + ".writes[" + std::to_string(i) + "].dataId: no device has data id " +
                             std::to_string(s.writes[i].dataId));
        }
    }
}

}  // namespace velko_config
