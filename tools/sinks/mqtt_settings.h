// The MQTT settings checked before the publisher starts: one clear line for
// each that cannot work, a notice for one that works but is unwise.
#pragma once

#include <functional>
#include <string>

#include "tools/sinks/sink_settings.h"

namespace velko_sinks {

// Every check throws velko_common::UsageError, a setting that cannot work:
// velko-host exits 2 at start.

// The password file's first line, without its line end; throws naming the
// file (never its content). It must be a regular file (read without
// blocking: a FIFO is refused, not waited on).
std::string readPasswordFile(const std::string& path);

// A CA file that can be a broker's trust anchor: a regular file with at
// least one PEM certificate. A directory, a private key, text or a broken
// certificate is refused, naming which.
void checkCaFile(const std::string& path);

// A topic level from a site name or client input: no '/', '+', '#', NUL,
// not empty.
void checkTopicLevel(const std::string& level, const std::string& what);
// Topic levels joined by '/', each one as checkTopicLevel wants it.
void checkTopicPrefix(const std::string& prefix, const std::string& what);

// What the settings come to: the site's topic level (the host name when not
// set), the client id ("velko-host-<site>" when not set), the password.
struct MqttIdentity {
    std::string site;
    std::string clientId;
    std::string password;
};

// Throws with one clear line when the settings cannot work; `notice` hears
// of a password file that every user can read.
MqttIdentity checkMqttSettings(const MqttSettings& s,
                               const std::function<void(const std::string&)>& notice);

}  // namespace velko_sinks
