// The network outputs' settings from the command line and the site file.
// Every problem is a velko_cli::UsageError naming it.
#pragma once

#include <json/value.h>

#include <string>

#include "tools/sinks/sink_settings.h"

namespace velko_out {

using velko_sinks::HttpSettings;
using velko_sinks::MqttSettings;
using velko_sinks::OutSettings;

// --mqtt HOST[:PORT] (an IPv6 address in brackets).
void parseMqttBroker(const std::string& text, MqttSettings& s);
// --http [ADDRESS:]PORT; a port alone listens on 127.0.0.1. Port 0: any free one.
void parseHttpListen(const std::string& text, HttpSettings& s);
// --mqtt-snapshot-qos 0|1
int parseQos(const std::string& text, const std::string& what);

// The site file's optional "mqtt" and "http" objects, unless the command
// line set that output up already.
void loadOutSettings(const Json::Value& root, OutSettings& s, const std::string& file);

}  // namespace velko_out
