/*
 * Wraps one libmosquitto connection that makes progress only while its owner is inside a call. The
 * constructor puts in place what CONNECT carries (will, login) and the TLS set-up, so it all has
 * to be known before connect. The library's callbacks just store codes and flags in members.
 * attempt pumps the loop until one of those changes, and connect turns the outcome into a return
 * or an exception. After that publish hands messages over, loop moves the traffic, and the owner
 * collects answers through takeAcknowledged and the state through lost.
 */
#include "tools/sinks/mqtt_client.h"

#include "tools/sinks/tls_check.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace velko_sinks {

namespace {

constexpr int kConnectLoopMs = 50;  // network loop slice while waiting for the CONNACK
constexpr int kFlushPasses = 20;    // loop passes to send what is buffered before a disconnect

// One flag for the process: libmosquitto's global set-up has to run before the first
// mosquitto_new, however many clients are made.
std::once_flag libraryInit;

// The broker's refusal in words: an MQTT 5 code with a 3.1.1 counterpart
// reads as that one, so a refusal says the same whichever version was
// spoken.
std::string refusal(int rc, bool v5)
{
    // The two versions number their refusals differently (3.1.1 from 1 to 5, MQTT 5 from 128 up),
    // so the version must be known before the code is looked up.
    if (!v5) {
        return mosquitto_connack_string(rc);
    }
    switch (rc) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return mosquitto_connack_string(CONNACK_REFUSED_PROTOCOL_VERSION);
    case MQTT_RC_CLIENTID_NOT_VALID:
        return mosquitto_connack_string(CONNACK_REFUSED_IDENTIFIER_REJECTED);
    case MQTT_RC_SERVER_UNAVAILABLE:
        return mosquitto_connack_string(CONNACK_REFUSED_SERVER_UNAVAILABLE);
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return mosquitto_connack_string(CONNACK_REFUSED_BAD_USERNAME_PASSWORD);
    case MQTT_RC_NOT_AUTHORIZED:
        return mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED);
    default:
        return mosquitto_reason_string(rc);
    }
}

}  // namespace

bool MqttClient::validUtf8(const std::string& text)
{
    // The length is passed, so a zero byte is checked as a character and does not end the text.
    // Control characters and text beyond about 64 KiB fail too.
    return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

MqttClient::MqttClient(const Options& o)
{
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    // `true` asks for a clean session. `this` comes back as `self` in the callbacks, so the object
    // must stay at its address.
    mosq_ = mosquitto_new(o.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("mqtt: cannot create a client");
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttClient::onPublish);
    mosquitto_will_set(mosq_, o.willTopic.c_str(), static_cast<int>(o.willPayload.size()),
                       o.willPayload.data(), 1, true);
    if (!o.user.empty()) {
        // An empty password goes in as null: CONNECT then has no password field, not an empty one.
        mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                  o.password.empty() ? nullptr : o.password.c_str());
    }
    if (!o.caFile.empty()) {
        const int rc =
            mosquitto_tls_set(mosq_, o.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A constructor that throws gets no destructor call, so the client is freed here.
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
            throw std::runtime_error("mqtt: CA file " + o.caFile + ": " + mosquitto_strerror(rc));
        }
        caFile_ = o.caFile;
    }
}

MqttClient::~MqttClient()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

void MqttClient::onConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    static_cast<MqttClient*>(self)->connackRc_ = rc;
}

// `rc` is either a reason the broker sent or one of libmosquitto's own error numbers, so one close
// is never both a takeover and a quiet one.
void MqttClient::onDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*)
{
    auto* client = static_cast<MqttClient*>(self);
    client->lost_ = true;
    // MQTT 5 brokers may say why in their DISCONNECT; others just close.
    if (client->v5_ && rc == MQTT_RC_SESSION_TAKEN_OVER) {
        client->takenOver_ = true;
    }
    // The socket closed under us (end of file or reset), no reason given.
    client->closedQuietly_ = rc == MOSQ_ERR_CONN_LOST;
}

void MqttClient::onPublish(struct mosquitto*, void* self, int mid, int reason,
                           const mosquitto_property*)
{
    // Inside a libmosquitto call, possibly inside mosquitto_publish itself:
    // only noted here. Codes below 128 are successes ("no matching
    // subscribers" among them).
    auto* client = static_cast<MqttClient*>(self);
    // Under MQTT 5, reason 16 is stored as an empty text and 135 as its words. At QoS 0 the
    // library calls this once the message is written, so the entry then means sent, not answered.
    client->acked_.push_back(
        {mid, client->v5_ && reason >= 128 ? mosquitto_reason_string(reason) : ""});
}

int MqttClient::attempt(const std::string& host, int port, int keepAliveS,
                        std::chrono::milliseconds timeout)
{
    // Cleared before connecting, because the wait below ends on them: a second attempt would
    // otherwise find the first one's code and not wait at all.
    connackRc_ = -1;
    lost_ = false;
    takenOver_ = false;
    closedQuietly_ = false;
    int rc = mosquitto_connect(mosq_, host.c_str(), port, keepAliveS);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rc == MOSQ_ERR_SUCCESS && connackRc_ < 0 && !lost_ &&
           std::chrono::steady_clock::now() < deadline) {
        rc = mosquitto_loop(mosq_, kConnectLoopMs, 1);
    }
    // After a plain timeout this is still MOSQ_ERR_SUCCESS and the code still -1, which connect
    // reports as no answer.
    loopRc_ = rc;
    return connackRc_;
}

void MqttClient::connect(const std::string& host, int port, int keepAliveS,
                         std::chrono::milliseconds timeout)
{
    if (attempt(host, port, keepAliveS, timeout) == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && v5_) {
        // A broker of MQTT 3.1.1 only: the same again in its version.
        mosquitto_disconnect(mosq_);
        // Stays false for the rest of the client's life. It is switched before the second attempt
        // because the callbacks and refusal read codes by it.
        v5_ = false;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        attempt(host, port, keepAliveS, timeout);
    }
    const int rc = loopRc_;
    if (rc == MOSQ_ERR_SUCCESS && connackRc_ == 0) {
        return;
    }
    // The broker's code goes before the loop's error: a refusal usually ends the connection too,
    // and the code says more.
    if (connackRc_ > 0) {
        throw std::runtime_error("refused: " + refusal(connackRc_, v5_));
    }
    if (!caFile_.empty()) {
        // libmosquitto says no more than "A TLS error occurred".
        const std::string tls = tlsFailure(host, port, caFile_, timeout);
        // An empty text means no TLS check was found to fail, so the general errors below apply.
        if (!tls.empty()) {
            throw std::runtime_error(tls);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                                      : mosquitto_strerror(rc));
    }
    throw std::runtime_error("no answer from the broker");
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                         int* mid)
{
    // True means only that the library took the message; its answer comes later under the same id.
    // An empty payload with `retain` clears what the broker retained on the topic.
    return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::loop(int timeoutMs)
{
    const int rc = mosquitto_loop(mosq_, timeoutMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        error_ = mosquitto_strerror(rc);
        return false;
    }
    return true;
}

std::vector<MqttClient::Ack> MqttClient::takeAcknowledged()
{
    std::vector<Ack> out;
    out.swap(acked_);
    return out;
}

void MqttClient::disconnect(int loopMs)
{
    // Together with the last pass below this waits at most about 21 × loopMs: 1.05 s for 50 ms.
    for (int i = 0; i < kFlushPasses && mosquitto_want_write(mosq_); ++i) {
        mosquitto_loop(mosq_, loopMs, 1);
    }
    // A proper DISCONNECT makes the broker drop the will, so an offline status has to be published
    // before this call. The pass after it gives the packet a chance to go out.
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, loopMs, 1);
}

}  // namespace velko_sinks
