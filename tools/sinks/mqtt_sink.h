// Publishes velko-host's events to an MQTT broker (libmosquitto):
//   velko/<site>/status               "online" / "offline", retained, the last will
//   velko/<site>/<data id>/snapshot   every round's readings (UTF-8 keys)
//   velko/<site>/<data id>/state      online / offline, retained
//   velko/<site>/<data id>/alarm      raises and clears
//   velko/<site>/<data id>/report     analog reports
//   velko/<site>/<data id>/write      write outcomes
// One thread of its own owns the connection (tools/sinks/mqtt_client.h); the
// line threads only queue. While the broker is away, rounds are not queued:
// on reconnect they are read back from the history in row order, marked
// "replayed", and live publishing resumes after them (the bookkeeping in
// tools/sinks/mqtt_replay.h, the payloads in tools/sinks/mqtt_payloads.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tools/events/bounded_queue.h"
#include "tools/events/sink.h"
#include "tools/sinks/mqtt_client.h"
#include "tools/sinks/mqtt_replay.h"
#include "tools/sinks/mqtt_settings.h"
#include "tools/sinks/sink_settings.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

// The next reconnect delay: doubled, at most `maxMs`.
int nextBackoff(int currentMs, int minMs, int maxMs);

class MqttSink : public velko_events::Sink {
public:
    using Notice = std::function<void(const std::string&)>;
    using Delivery = std::function<void(const velko_events::DeliveryEvent&)>;

    // `history` may be null until open(); rounds without a saved row are
    // published live only.
    MqttSink(MqttSettings settings, velko_store::HistoryRows* history, Notice notice);
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    void setHistory(velko_store::HistoryRows* history);
    // Where the delivery problems go (events dropped, rounds left to the
    // history, a history that cannot be read); without it, to the notices.
    // Set before open().
    void setDelivery(Delivery delivery) { delivery_ = std::move(delivery); }

    void open() override;
    // Rounds and the device events (state, alarm, report, write) are queued
    // for the publisher; the rest is not published.
    void write(const velko_events::Event& event) override;
    void close() override;

    const std::string& site() const { return site_; }
    std::string topic(std::uint32_t dataId, const char* kind) const;
    bool connected() const;

    // Rounds published from the history since start, for the host's summary.
    unsigned long replayed() const;
    // Events queued or handed to the broker and not acknowledged yet. A
    // round in flight when the connection dies is sent again: the broker may
    // have had it, so a subscriber can see it twice (same "row").
    std::size_t pending() const;

private:
    static constexpr std::size_t kMaxQueue = 10000;  // events waiting for the publisher thread

    struct Item {
        bool isRound = false;
        velko_events::RoundEvent round;  // isRound
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
    };
    struct Flight {
        std::uint32_t dataId = 0;
        std::int64_t row = 0;
    };

    void push(Item item);
    void run();
    void connectOnce();
    void session();
    enum class Step { Idle, Work, Waiting };
    Step replayStep();
    bool publishQueued();
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 std::uint32_t dataId, std::int64_t row);
    void publishRound(const velko_events::RoundEvent& e);
    void drainOnClose();
    void settleAcks();
    bool loop(int timeoutMs);
    void waitBackoff(int ms);
    std::string where() const;
    void tell(velko_events::DeliveryProblem problem, std::size_t count, const std::string& detail);

    MqttSettings settings_;
    Notice notice_;
    Delivery delivery_;
    std::string site_;
    std::string clientId_;
    std::string password_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    velko_events::BoundedQueue<Item> queue_{kMaxQueue};
    std::size_t inHand_ = 0;  // taken from the queue by the publisher, not handed over yet
    ReplayTracker tracker_;
    velko_store::HistoryRows* history_ = nullptr;
    std::set<std::uint32_t> finalRead_;  // live again, one more history read owed
    std::map<int, Flight> flights_;      // message id -> round, for acknowledgements
    unsigned long replayed_ = 0;
    std::size_t deferred_ = 0;  // rounds left to the history, not told yet
    std::map<std::uint32_t, unsigned long> replayedNow_;  // in the replay under way
    bool stopping_ = false;
    bool accepting_ = false;  // between open() and close()
    bool linkUp_ = false;

    // Used by the publisher thread only.
    std::unique_ptr<MqttClient> client_;
    std::thread thread_;
};

}  // namespace velko_sinks
