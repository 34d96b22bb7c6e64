#include "tools/sinks/mqtt_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tools/sinks/mqtt_client.h"

namespace velko_sinks {

namespace {

std::string hostName()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        return "velko";
    }
    std::string name = buf;
    for (char& c : name) {
        if (c == '/' || c == '+' || c == '#') {
            c = '_';
        }
    }
    return name;
}

}  // namespace

std::string readPasswordFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("mqtt: password file " + path + ": cannot be read");
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw std::runtime_error("mqtt: password file " + path + ": the first line is empty");
    }
    return line;
}

void checkTopicLevel(const std::string& level, const std::string& what)
{
    if (level.empty()) {
        throw std::runtime_error("mqtt: " + what + " is empty");
    }
    for (char c : level) {
        if (c == '/' || c == '+' || c == '#' || c == '\0') {
            throw std::runtime_error("mqtt: " + what + " \"" + level +
                                     "\" may not contain '/', '+' or '#'");
        }
    }
    if (!MqttClient::validUtf8(level)) {
        throw std::runtime_error("mqtt: " + what + " is not valid UTF-8");
    }
}

MqttIdentity checkMqttSettings(const MqttSettings& s,
                               const std::function<void(const std::string&)>& notice)
{
    MqttIdentity id;
    id.site = s.site.empty() ? hostName() : s.site;
    checkTopicLevel(id.site, "site");
    id.clientId = s.clientId.empty() ? "velko-host-" + id.site : s.clientId;
    if (s.host.empty()) {
        throw std::runtime_error("mqtt: no broker host");
    }
    if (s.port < 1 || s.port > 65535) {
        throw std::runtime_error("mqtt: port " + std::to_string(s.port) +
                                 " is not from 1 to 65535");
    }
    if (s.snapshotQos != 0 && s.snapshotQos != 1) {
        throw std::runtime_error("mqtt: the snapshot QoS is 0 or 1");
    }
    if (!s.passwordFile.empty()) {
        if (s.user.empty()) {
            throw std::runtime_error("mqtt: a password file needs a user");
        }
        id.password = readPasswordFile(s.passwordFile);
        struct stat st {};
        if (stat(s.passwordFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
            notice("mqtt: password file " + s.passwordFile +
                   " is readable by every user; chmod o-r it");
        }
    }
    if (!s.caFile.empty() && !std::ifstream(s.caFile)) {
        throw std::runtime_error("mqtt: CA file " + s.caFile + ": cannot be read");
    }
    return id;
}

}  // namespace velko_sinks
