// The MQTT settings checked before the publisher starts: one clear line for
// each that cannot work, a notice for one that works but is unwise.
#pragma once

#include <functional>
#include <string>

#include "tools/sinks/sink_settings.h"

namespace velko_sinks {

// The password file's first line, without its line end; throws
// std::runtime_error naming the file (never its content).
std::string readPasswordFile(const std::string& path);

// A topic level from a site name or client input: no '/', '+', '#', NUL,
// not empty. Throws std::runtime_error.
void checkTopicLevel(const std::string& level, const std::string& what);

// What the settings come to: the site's topic level (the host name when not
// set), the client id ("velko-host-<site>" when not set), the password.
struct MqttIdentity {
    std::string site;
    std::string clientId;
    std::string password;
};

// Throws std::runtime_error with one clear line when the settings cannot
// work; `notice` hears of a password file that every user can read.
MqttIdentity checkMqttSettings(const MqttSettings& s,
                               const std::function<void(const std::string&)>& notice);

}  // namespace velko_sinks
