/*
 * Turns command-line text and the JSON sections of a site file into settings for the MQTT and HTTP
 * outputs. Both section loaders first check the shape and refuse an inline secret, then hold the
 * member names against a list, then overwrite just the fields whose members are present, so values
 * already in the settings struct serve as defaults. Address text ends up in splitHostPort, and the
 * site file's "listen" takes the same route as --http. Fields are written as they are parsed, so a
 * struct may be partly changed when a UsageError comes out.
 */
#include "tools/config/out_options.h"

#include "tools/common/cli.h"
#include "tools/common/json_checks.h"
#include "tools/sinks/trend_cache.h"

namespace velko_config {

using velko_common::checkKeys;
using velko_common::jsonInt;
using velko_common::jsonPath;
using velko_common::jsonText;
using velko_common::parseInteger;
using velko_common::UsageError;
using velko_sinks::HttpSettings;
using velko_sinks::MqttSettings;

namespace {

// "HOST[:PORT]" or "[V6]:PORT" into host and port; `port` keeps its value
// when none is given.
void splitHostPort(const std::string& text, std::string& host, int& port, const std::string& what,
                   int minPort)
{
    // Stays empty both for "host" and for "host:"; the test at the end of the function tells the
    // two apart.
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            throw UsageError(what + ": \"" + text + "\" has no closing ]");
        }
        // "[::1]:502" has its bracket at index 4: the host is the 3 characters "::1" and the port
        // text "502". "[::1]" alone leaves the port text empty.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                throw UsageError(what + ": expected [ADDRESS]:PORT, got \"" + text + "\"");
            }
            portText = text.substr(close + 2);
        }
    } else {
        const auto colon = text.rfind(':');
        // First and last colon differ, so there are at least two. Without this test "::1" would
        // split into host ":" and port 1.
        if (colon != std::string::npos && text.find(':') != colon) {
            throw UsageError(what + ": an IPv6 address goes in brackets, as [::1]:PORT");
        }
        // With no colon, `colon` is npos and the whole text is the host.
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
        }
    }
    // Catches "", "[]" and ":1883" alike. It also guarantees that `text` is not empty for the
    // back() call below.
    if (host.empty()) {
        throw UsageError(what + ": no host in \"" + text + "\"");
    }
    // A trailing colon counts as a port given: "host:" goes to parseInteger with an empty text
    // instead of quietly keeping the old port.
    if (!portText.empty() || text.back() == ':') {
        port = static_cast<int>(parseInteger(portText, minPort, 65535, what + " port"));
    }
}

}  // namespace

// With no port in the text, s.port keeps the value it came with. The output is turned on after the
// parse, so a refused text does not enable it.
void parseMqttBroker(const std::string& text, MqttSettings& s)
{
    splitHostPort(text, s.host, s.port, "--mqtt", 1);
    s.enabled = true;
}

void parseListen(const std::string& text, std::string& address, int& port, const std::string& what)
{
    // Digits alone must be recognised first: splitHostPort would take "8080" for a host name. An
    // empty text is not a port and goes on to be refused there for having no host.
    const bool portOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (portOnly) {
        address = "127.0.0.1";
        port = static_cast<int>(parseInteger(text, 0, 65535, what + " port"));
        return;
    }
    // -1 lies below the lowest port accepted here, 0, so it survives just when the text has no
    // port. `port` is left alone until one is known, but `address` may already be overwritten when
    // this throws, as with "localhost".
    int given = -1;
    splitHostPort(text, address, given, what, 0);
    if (given < 0) {
        throw UsageError(what + ": expected [ADDRESS:]PORT, got \"" + text + "\"");
    }
    port = given;
}

void parseHttpListen(const std::string& text, HttpSettings& s)
{
    parseListen(text, s.address, s.port, "--http");
    s.enabled = true;
}

int parseQos(const std::string& text, const std::string& what)
{
    return static_cast<int>(parseInteger(text, 0, 1, what));
}

void loadMqttSettings(const Json::Value& m, MqttSettings& q, const std::string& where)
{
    if (!m.isObject()) {
        throw UsageError(where + ": expected a JSON object");
    }
    // Looked for before the general key check, so that the user is told where the password
    // belongs.
    if (m.isMember("password")) {
        throw UsageError(where +
                         ".password: a password is not kept in the site file; put it "
                         "in a file only velko-host can read and name it in "
                         "\"passwordFile\"");
    }
    // A new member needs its name in this list as well as a branch below.
    checkKeys(m,
              {"host", "port", "site", "clientId", "user", "passwordFile", "caFile", "snapshotQos",
               "keepAliveS", "replayRate", "homeAssistant", "homeAssistantPrefix"},
              where);
    // The section's presence is enough: an empty object turns the output on with the values `q`
    // already has.
    q.enabled = true;
    if (m.isMember("host")) {
        q.host = jsonText(m["host"], where + ".host");
    }
    if (m.isMember("port")) {
        q.port = jsonInt(m["port"], 1, 65535, where + ".port");
    }
    if (m.isMember("site")) {
        q.site = jsonText(m["site"], where + ".site");
    }
    if (m.isMember("clientId")) {
        q.clientId = jsonText(m["clientId"], where + ".clientId");
    }
    if (m.isMember("user")) {
        q.user = jsonText(m["user"], where + ".user");
    }
    if (m.isMember("passwordFile")) {
        q.passwordFile = jsonPath(m["passwordFile"], where + ".passwordFile");
    }
    if (m.isMember("caFile")) {
        q.caFile = jsonPath(m["caFile"], where + ".caFile");
    }
    if (m.isMember("snapshotQos")) {
        q.snapshotQos = jsonInt(m["snapshotQos"], 0, 1, where + ".snapshotQos");
    }
    if (m.isMember("keepAliveS")) {
        q.keepAliveS = jsonInt(m["keepAliveS"], 5, 3600, where + ".keepAliveS");
    }
    if (m.isMember("replayRate")) {
        q.replayRate = jsonInt(m["replayRate"], kMinReplayRate, kMaxReplayRate, where + ".replayRate");
    }
    if (m.isMember("homeAssistant")) {
        // Tested first because asBool() would also convert numbers, so a 1 would pass for true.
        if (!m["homeAssistant"].isBool()) {
            throw UsageError(where + ".homeAssistant: expected true or false");
        }
        q.homeAssistant = m["homeAssistant"].asBool();
    }
    if (m.isMember("homeAssistantPrefix")) {
        q.homeAssistantPrefix = jsonText(m["homeAssistantPrefix"], where + ".homeAssistantPrefix");
    }
}

void loadHttpSettings(const Json::Value& h, HttpSettings& w, const std::string& where)
{
    if (!h.isObject()) {
        throw UsageError(where + ": expected a JSON object");
    }
    if (h.isMember("token")) {
        throw UsageError(where +
                         ".token: a token is not kept in the site file; put it in a file "
                         "only velko-host can read and name it in \"tokenFile\"");
    }
    checkKeys(h,
              {"listen", "trendKeys", "trendMinutes", "tokenFile", "certFile", "keyFile",
               "maxConnections", "maxClientConnections"},
              where);
    w.enabled = true;
    if (h.isMember("listen")) {
        const Json::Value& l = h["listen"];
        try {
            // A "listen" that is not a string becomes "", which parseListen refuses, so one error
            // path serves both cases.
            parseHttpListen(l.isString() ? l.asString() : "", w);
        } catch (const UsageError& e) {
            throw UsageError(where + ".listen: " + e.what());
        }
    }
    if (h.isMember("trendKeys")) {
        const Json::Value& k = h["trendKeys"];
        if (!k.isArray()) {
            throw UsageError(where + ".trendKeys: expected an array of display names");
        }
        // The listed names replace the earlier ones instead of adding to them; an empty array
        // leaves none.
        w.trendKeys.clear();
        for (Json::ArrayIndex i = 0; i < k.size(); ++i) {
            w.trendKeys.push_back(jsonText(k[i], where + ".trendKeys[" + std::to_string(i) + "]"));
        }
        try {
            // Built just for the checks in its constructor and dropped at once; a refusal is
            // turned into a UsageError.
            velko_sinks::TrendCache keys(w.trendKeys);  // the page keeps trends of these
        } catch (const std::invalid_argument& e) {
            throw UsageError(where + ".trendKeys: " + e.what());
        }
    }
    if (h.isMember("trendMinutes")) {
        // The upper bound is one week: 7 * 24 * 60 = 10080 minutes.
        w.trendMinutes = jsonInt(h["trendMinutes"], 1, 7 * 24 * 60, where + ".trendMinutes");
    }
    // The first pair spells out its type so that the list's element type can be deduced for the
    // other two.
    for (const auto& [key, file] : {std::pair<const char*, std::string*>{"tokenFile", &w.tokenFile},
                                    {"certFile", &w.certFile},
                                    {"keyFile", &w.keyFile}}) {
        if (h.isMember(key)) {
            *file = jsonText(h[key], where + "." + key);
        }
    }
    if (h.isMember("maxConnections")) {
        w.maxConnections =
            jsonInt(h["maxConnections"], 2, kMaxHttpConnections, where + ".maxConnections");
    }
    if (h.isMember("maxClientConnections")) {
        w.maxClientConnections = jsonInt(h["maxClientConnections"], 1, kMaxHttpConnections,
                                         where + ".maxClientConnections");
    }
    // Compares the resulting settings, not the section's members: a certFile set earlier pairs
    // with a keyFile given here. Both empty passes; exactly one empty does not.
    if (w.certFile.empty() != w.keyFile.empty()) {
        throw UsageError(where + ": certFile and keyFile go together");
    }
}

}  // namespace velko_config
