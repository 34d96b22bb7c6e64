// The libmosquitto binding: one client connection, made afresh for each
// attempt and driven by its owner's thread alone (every callback runs inside
// one of its calls). Nothing else of the outputs includes mosquitto.h.
// It speaks MQTT 5, whose reason codes say why the broker closed a
// connection or refused a message, and MQTT 3.1.1 with a broker that
// refuses 5.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct mosquitto;
struct mqtt5__property;

namespace velko_sinks {

class MqttClient {
public:
    struct Options {
        std::string clientId;
        std::string willTopic;  // the last will, retained at QoS 1
        std::string willPayload;
        std::string user;      // empty: no login
        std::string password;  // empty: a user without one
        std::string caFile;    // set: TLS, the broker checked against this CA
    };

    // Whether the text is valid UTF-8 as MQTT wants it.
    static bool validUtf8(const std::string& text);

    // Throws std::runtime_error when the client or its TLS cannot be set up.
    explicit MqttClient(const Options& options);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects through to the broker's CONNACK, at most `timeout`; throws
    // std::runtime_error saying why not (refused, the system's error, no
    // answer; with TLS, the check that failed: see tlsFailure).
    void connect(const std::string& host, int port, int keepAliveS,
                 std::chrono::milliseconds timeout);
    // Hands a message to the connection; false when it cannot take it. `mid`
    // gets its message id, for the acknowledgement.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 int* mid = nullptr);
    // One pass of the network loop, waiting at most `timeoutMs`; false when
    // the connection failed (error() says how).
    bool loop(int timeoutMs);
    const std::string& error() const { return error_; }
    // True once the broker closed the connection.
    bool lost() const { return lost_; }
    // A message the broker answered; `refused` with the reason when it did
    // not accept it (MQTT 5 only: a 3.1.1 broker accepts all it answers).
    struct Ack {
        int mid = 0;
        std::string refused;
    };
    // The messages answered since the last call.
    std::vector<Ack> takeAcknowledged();
    // True when the broker said it closed the connection because another
    // client connected with the same client id (MQTT 5; not every broker
    // says so).
    bool takenOver() const { return takenOver_; }
    // True when the connection ended with the socket closed and no reason
    // given: a broker that went away, the network, or a broker that gives no
    // reason for a takeover.
    bool closedQuietly() const { return closedQuietly_; }
    // Sends what is still buffered (a few loop passes), then disconnects.
    void disconnect(int loopMs);

private:
    static void onConnect(struct mosquitto*, void* self, int rc, int flags,
                          const struct mqtt5__property* props);
    static void onDisconnect(struct mosquitto*, void* self, int rc,
                             const struct mqtt5__property* props);
    static void onPublish(struct mosquitto*, void* self, int mid, int reason,
                          const struct mqtt5__property* props);
    // Sends CONNECT and waits for the CONNACK: its code, -1 when none came.
    int attempt(const std::string& host, int port, int keepAliveS,
                std::chrono::milliseconds timeout);

    struct mosquitto* mosq_ = nullptr;
    std::string caFile_;  // set: TLS
    bool v5_ = true;
    int connackRc_ = -1;  // -1 waiting, else the broker's CONNACK code
    bool lost_ = false;
    bool takenOver_ = false;
    bool closedQuietly_ = false;
    int loopRc_ = 0;  // the last network loop's result while connecting
    std::vector<Ack> acked_;
    std::string error_;
};

}  // namespace velko_sinks
