// The libmosquitto binding: one client connection, made afresh for each
// attempt and driven by its owner's thread alone (every callback runs inside
// one of its calls). Nothing else of the outputs includes mosquitto.h.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct mosquitto;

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
    // answer).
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
    // The message ids delivered since the last call.
    std::vector<int> takeAcknowledged();
    // Sends what is still buffered (a few loop passes), then disconnects.
    void disconnect(int loopMs);

private:
    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onDisconnect(struct mosquitto*, void* self, int rc);
    static void onPublish(struct mosquitto*, void* self, int mid);

    struct mosquitto* mosq_ = nullptr;
    int connackRc_ = -1;  // -1 waiting, else the broker's CONNACK code
    bool lost_ = false;
    std::vector<int> acked_;
    std::string error_;
};

}  // namespace velko_sinks
