// Settings of velko-host's network outputs: the MQTT publisher and the HTTP
// server with the live page and /metrics. Both are off unless enabled.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace velko_sinks {

struct MqttSettings {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 1883;           // 8883 is usual with TLS
    std::string clientId;      // empty: "velko-host-<site>"
    std::string site;          // the topic level under "velko/"; empty: the host name
    std::string user;          // empty: no login
    std::string passwordFile;  // first line is the password; never on the command line
    std::string caFile;        // set: TLS, the broker checked against this CA
    int snapshotQos = 1;       // 0 or 1; alarms, state and reports always go at QoS 1
    int keepAliveS = 30;       // seconds
    int backoffMinMs = 500;    // first reconnect delay, doubled up to backoffMaxMs
    int backoffMaxMs = 30000;
    // Rounds a second at most sent from the history after an outage or a
    // restart, beside the live ones: a backlog does not crowd out the live
    // rounds or the link.
    int replayRate = 100;
    // Home Assistant's MQTT discovery: a retained config per measurement
    // under this prefix (tools/sinks/mqtt_discovery.h).
    bool homeAssistant = false;
    std::string homeAssistantPrefix = "homeassistant";
};

struct HttpSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";  // loopback unless configured otherwise
    int port = 8080;
    // The readings the page plots, by display name.
    std::vector<std::string> trendKeys{"A相电压", "A相电流", "总有功功率"};
    int trendMinutes = 120;  // how far back the plots reach
    std::string tokenFile;   // set: every request presents the token on its first line
    std::string certFile;    // both set: HTTPS with this certificate chain (PEM)
    std::string keyFile;     //   and its private key (PEM)
    int maxConnections = 64;       // open at once, every client together
    int maxClientConnections = 8;  // open at once from one client address
};

inline bool operator==(const MqttSettings& a, const MqttSettings& b)
{
    const auto fields = [](const MqttSettings& s) {
        return std::tie(s.enabled, s.host, s.port, s.clientId, s.site, s.user, s.passwordFile,
                        s.caFile, s.snapshotQos, s.keepAliveS, s.backoffMinMs, s.backoffMaxMs,
                        s.replayRate, s.homeAssistant, s.homeAssistantPrefix);
    };
    return fields(a) == fields(b);
}

inline bool operator==(const HttpSettings& a, const HttpSettings& b)
{
    const auto fields = [](const HttpSettings& s) {
        return std::tie(s.enabled, s.address, s.port, s.trendKeys, s.trendMinutes, s.tokenFile,
                        s.certFile, s.keyFile, s.maxConnections, s.maxClientConnections);
    };
    return fields(a) == fields(b);
}

struct OutSettings {
    MqttSettings mqtt;
    HttpSettings http;
};

}  // namespace velko_sinks
