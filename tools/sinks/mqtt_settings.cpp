/*
 * Checks the MQTT settings and derives the site, client id and password to connect with.
 * checkMqttSettings runs the checks in turn, and the first that fails throws a UsageError, so a
 * returned MqttIdentity means they passed. The site is settled first because the client id may be
 * built from it. The password and CA files are read only when their paths are set, each under a
 * size cap. The topic checks keep separators and wildcards out of a single level, while a prefix
 * may have several levels.
 */
#include "tools/sinks/mqtt_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tools/common/cli.h"
#include "tools/common/setting_file.h"
#include "tools/sinks/mqtt_client.h"

namespace velko_sinks {

using velko_common::UsageError;

namespace {

constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;
constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;  // a bundle of every public CA is ~200 KiB

const char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
const char kEndCertificate[] = "-----END CERTIFICATE-----";

// Whether `body` (the text between a PEM block's lines) is base64 of a DER
// structure: a certificate starts with a SEQUENCE tag, 0x30.
bool derSequence(const std::string& body)
{
    // Tests the form without decoding. Whitespace goes first, so that line breaks do not upset the
    // test for a length that is a multiple of 4.
    std::string b64;
    for (char c : body) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            continue;
        }
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) {
            return false;
        }
        b64 += c;
    }
    // "MI" decodes to 0x30 followed by a long-form length, as every
    // certificate of more than 127 bytes has.
    return b64.size() >= 64 && b64.size() % 4 == 0 && b64.compare(0, 2, "MI") == 0;
}

std::string hostName()
{
    char buf[256] = {};
    // The zeroed buffer and a length one short of it keep the name terminated even when it is cut
    // off.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        return "velko";
    }
    std::string name = buf;
    for (char& c : name) {
        // The topic separator and the wildcards, which checkTopicLevel would refuse: lab/3 becomes
        // lab_3.
        if (c == '/' || c == '+' || c == '#') {
            c = '_';
        }
    }
    return name;
}

}  // namespace

std::string readPasswordFile(const std::string& path)
{
    const std::string text =
        velko_common::readSettingFile(path, "mqtt: password file", kMaxPasswordFileBytes);
    // Without a newline, find gives npos and substr takes the whole text. Later lines are ignored,
    // and spaces stay part of the password; only the '\r' of a CRLF ending is dropped below.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw UsageError("mqtt: password file " + path + ": the first line is empty");
    }
    return line;
}

void checkCaFile(const std::string& path)
{
    const std::string what = "mqtt: CA file " + path;
    const std::string text = velko_common::readSettingFile(path, "mqtt: CA file", kMaxCaFileBytes);
    bool any = false;
    for (std::size_t at = text.find(kBeginCertificate); at != std::string::npos;
         at = text.find(kBeginCertificate, at + 1)) {
        const std::size_t body = at + sizeof kBeginCertificate - 1;
        // If this END is missing but another certificate follows, the body runs on to the END of
        // that one. The dashes of the second BEGIN line then make derSequence refuse it.
        const std::size_t end = text.find(kEndCertificate, body);
        if (end == std::string::npos) {
            throw UsageError(what + ": a certificate without its END line");
        }
        if (!derSequence(text.substr(body, end - body))) {
            throw UsageError(what + ": a certificate that is not base64 of one");
        }
        any = true;
    }
    if (any) {
        return;
    }
    // Reached only when no certificate was found, so this just picks the clearer of two errors.
    if (text.find("PRIVATE KEY-----") != std::string::npos) {
        throw UsageError(what + ": holds a private key, not a CA certificate");
    }
    throw UsageError(what + ": holds no certificate (PEM, \"" + kBeginCertificate + "\")");
}

void checkTopicLevel(const std::string& level, const std::string& what)
{
    if (level.empty()) {
        throw UsageError("mqtt: " + what + " is empty");
    }
    for (char c : level) {
        if (c == '/' || c == '+' || c == '#' || c == '\0') {
            throw UsageError("mqtt: " + what + " \"" + level +
                             "\" may not contain '/', '+' or '#'");
        }
    }
    if (!MqttClient::validUtf8(level)) {
        throw UsageError("mqtt: " + what + " is not valid UTF-8");
    }
}

void checkTopicPrefix(const std::string& prefix, const std::string& what)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = prefix.find('/', start);
        // An empty level is refused, so a leading, trailing or doubled slash fails, as does an
        // empty prefix. At the last level slash is npos, and substr takes the rest.
        checkTopicLevel(prefix.substr(start, slash - start), what + " \"" + prefix + "\": a level");
        if (slash == std::string::npos) {
            return;
        }
        start = slash + 1;
    }
}

MqttIdentity checkMqttSettings(const MqttSettings& s,
                               const std::function<void(const std::string&)>& notice)
{
    MqttIdentity id;
    id.site = s.site.empty() ? hostName() : s.site;
    checkTopicLevel(id.site, "site");
    // Site lab without a client id gives velko-host-lab. Hosts that share a site need ids of their
    // own, as an MQTT broker drops the existing connection when its client id connects again.
    id.clientId = s.clientId.empty() ? "velko-host-" + id.site : s.clientId;
    if (s.host.empty()) {
        throw UsageError("mqtt: no broker host");
    }
    if (s.port < 1 || s.port > 65535) {
        throw UsageError("mqtt: port " + std::to_string(s.port) + " is not from 1 to 65535");
    }
    if (s.snapshotQos != 0 && s.snapshotQos != 1) {
        throw UsageError("mqtt: the snapshot QoS is 0 or 1");
    }
    if (!s.passwordFile.empty()) {
        if (s.user.empty()) {
            throw UsageError("mqtt: a password file needs a user");
        }
        id.password = readPasswordFile(s.passwordFile);
        struct stat st {};
        // A failed stat is no error here, as the password has already been read. The finding goes
        // to notice and does not stop the check, so notice has to be callable.
        if (stat(s.passwordFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
            notice("mqtt: password file " + s.passwordFile +
                   " is readable by every user; chmod o-r it");
        }
    }
    if (!s.caFile.empty()) {
        checkCaFile(s.caFile);
    }
    // The prefix is checked only while homeAssistant is on; otherwise a malformed one passes.
    if (s.homeAssistant) {
        checkTopicPrefix(s.homeAssistantPrefix, "the Home Assistant prefix");
    }
    return id;
}

}  // namespace velko_sinks
