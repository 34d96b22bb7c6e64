// The network outputs' settings from the command line and the site file.
// Every problem is a velko_common::UsageError naming it.
#pragma once

#include <json/value.h>

#include <string>

#include "tools/sinks/sink_settings.h"

namespace velko_config {

// --mqtt HOST[:PORT] (an IPv6 address in brackets).
void parseMqttBroker(const std::string& text, velko_sinks::MqttSettings& s);
// [ADDRESS:]PORT of a server; a port alone is on 127.0.0.1. Port 0: any free
// one. A UsageError names `what`.
void parseListen(const std::string& text, std::string& address, int& port, const std::string& what);
// --http [ADDRESS:]PORT.
void parseHttpListen(const std::string& text, velko_sinks::HttpSettings& s);
// --mqtt-snapshot-qos 0|1
int parseQos(const std::string& text, const std::string& what);
// The bounds of --mqtt-replay-rate and "replayRate": history rounds a second.
constexpr int kMinReplayRate = 1;
constexpr int kMaxReplayRate = 100000;

// The bounds of --http-max-connections and --http-max-client-connections
// (and of the site file's maxConnections, maxClientConnections).
constexpr int kMaxHttpConnections = 512;

// A site file's "mqtt" and "http" sections; `where` names the section in
// the messages. Either one turns its output on.
void loadMqttSettings(const Json::Value& section, velko_sinks::MqttSettings& s,
                      const std::string& where);
void loadHttpSettings(const Json::Value& section, velko_sinks::HttpSettings& s,
                      const std::string& where);

}  // namespace velko_config
