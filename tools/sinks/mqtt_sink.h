// Publishes velko-host's events to an MQTT broker (libmosquitto):
//   velko/<site>/status               "online" / "offline", retained, the last will
//   velko/<site>/health               the unit's health, retained
//   velko/<site>/<data id>/snapshot   every round's readings (UTF-8 keys)
//   velko/<site>/<data id>/state      online / offline, retained
//   velko/<site>/<data id>/alarm      raises and clears
//   velko/<site>/<data id>/alarms     the raised alarms now, retained
//   velko/<site>/<data id>/health     the device's counts, retained
//   velko/<site>/<data id>/report     analog reports
//   velko/<site>/<data id>/write      write outcomes
// One thread of its own owns the connection (tools/sinks/mqtt_client.h); the
// line threads only queue. Every saved round reaches the broker once: live,
// or, when it was saved while the broker was away, before a restart or with
// the queue full, read back from the history in row order and marked
// "replayed", at a bounded rate beside the live rounds. What the broker
// acknowledged is kept in the history as this output's position, so a
// restart goes on from there (the bookkeeping in tools/sinks/mqtt_replay.h,
// the positions in tools/sinks/delivery.h, the payloads in
// tools/sinks/mqtt_payloads.h).
// What is retained is published again after every reconnect, status first,
// so a broker that lost it (a restart without persistence) holds the truth
// again; a device removed has its retained topics cleared; a clean stop
// says every device offline before the status.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/events/alarm_table.h"
#include "tools/events/bounded_queue.h"
#include "tools/events/sink.h"
#include "tools/sinks/delivery.h"
#include "tools/sinks/mqtt_client.h"
#include "tools/sinks/mqtt_discovery.h"
#include "tools/sinks/mqtt_payloads.h"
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

    // The name of this output's positions in the history.
    static constexpr const char* kOutput = "mqtt";
    // Rounds handed to the broker and not acknowledged before the replay
    // waits: what a connection that dies can leave to be sent twice.
    static constexpr std::size_t kMaxInFlight = 100;

    // `history` may be null until open(); rounds without a saved row are
    // published live only.
    MqttSink(MqttSettings settings, velko_store::HistoryRows* history, Notice notice);
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    // The history to replay from, and where the positions are kept (null:
    // only in memory, so a restart starts afresh).
    void setHistory(velko_store::HistoryRows* history, DeliveryPositions* positions = nullptr);
    // Where the delivery problems go (events dropped, rounds left to the
    // history, a history that cannot be read); without it, to the notices.
    // Set before open().
    void setDelivery(Delivery delivery) { delivery_ = std::move(delivery); }
    // The runner's table of raised alarms, whose list each device's alarms
    // topic holds; without it, that topic is not published. Set before the
    // first event.
    void setAlarms(std::shared_ptr<const velko_events::AlarmTable> alarms)
    {
        alarms_ = std::move(alarms);
    }

    void open() override;
    // Rounds and the device events (state, alarm, report, write) are queued
    // for the publisher; the rest is not published.
    void write(const velko_events::Event& event) override;
    // Sends what is queued (a few seconds at most), keeps the positions and
    // says how many saved rounds the broker does not have yet.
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
    // Saved rounds of each device the broker does not have yet, counted in
    // the history; empty without one.
    std::map<std::uint32_t, std::size_t> owed() const;
    // The round time, in seconds since the epoch, of the oldest saved round
    // of any device the broker does not have yet; empty when none is owed
    // (or there is no history).
    std::optional<std::int64_t> oldestOwed() const;

private:
    static constexpr std::size_t kMaxQueue = 10000;  // events waiting for the publisher thread

    // Each device's ranges of rows owed, and the history they are in.
    using OwedRanges =
        std::map<std::uint32_t, std::vector<std::pair<std::int64_t, std::int64_t>>>;
    OwedRanges owedRanges(velko_store::HistoryRows*& history) const;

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
        bool live = true;
    };

    void push(Item item);
    void pushMessage(EventMessage message);
    void pushRetained(std::string topic, std::string payload);
    // A device's Home Assistant configs when it comes, cleared when it goes.
    void discover(const velko_events::DeviceAddedEvent* added,
                  const velko_events::DeviceRemovedEvent* removed);
    void republishRetained();
    void run();
    void connectOnce();
    void session();
    enum class Step { Idle, Work, Waiting };
    Step replayStep();
    bool publishQueued();
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 std::uint32_t dataId, std::int64_t row, bool live);
    // Reads and writes the positions: a new history file, devices not yet
    // loaded, what was acknowledged since, rows trimmed before delivery.
    void syncPositions();
    void checkTrimmed(DeliveryPositions& positions);
    void drainOnClose();
    void settleAcks();
    bool loop(int timeoutMs);
    void waitBackoff(int ms);
    void tellOwed();
    std::string where() const;
    // A delivery problem, to the delivery listener (or the notices); one of
    // a device is published on its topic too.
    void tell(velko_events::DeliveryProblem problem, std::size_t count, const std::string& detail,
              std::uint32_t dataId = 0);

    MqttSettings settings_;
    Notice notice_;
    Delivery delivery_;
    std::shared_ptr<const velko_events::AlarmTable> alarms_;
    std::string site_;
    std::optional<HaDiscovery> discovery_;  // set in open() when switched on
    std::string clientId_;
    std::string password_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    velko_events::BoundedQueue<Item> queue_{kMaxQueue};
    std::size_t inHand_ = 0;  // taken from the queue by the publisher, not handed over yet
    ReplayTracker tracker_;
    velko_store::HistoryRows* history_ = nullptr;
    DeliveryPositions* positions_ = nullptr;
    bool historyGiven_ = false;  // setHistory() was called (or a history given at construction)
    std::map<int, Flight> flights_;  // message id -> round, for acknowledgements
    std::set<int> unacked_;          // message ids of QoS 1 not acknowledged yet
    std::map<std::string, std::string> retained_;  // topic -> the retained payload last published
    std::map<std::uint32_t, velko_events::Label> labels_;  // the devices' names and tags now
    unsigned long replayed_ = 0;
    std::size_t deferred_ = 0;  // rounds left to the history, not told yet
    std::map<std::uint32_t, unsigned long> replayedNow_;  // in the replay under way
    bool stopping_ = false;
    bool accepting_ = false;  // between open() and close()
    bool linkUp_ = false;

    // Used by the publisher thread only (and by close() once it is done).
    std::unique_ptr<MqttClient> client_;
    std::thread thread_;
    RateLimit rate_;
    velko_store::HistoryIdentity file_ = 0;  // the history file the positions are of
    std::chrono::steady_clock::time_point trimmedAt_{};
    std::size_t refused_ = 0;  // messages the broker did not accept
    // Each device's counters as last published good, for the rounds in the
    // order they go out, live and replayed; kept for the run.
    std::map<std::uint32_t, velko_wire::CounterGuard> guards_;
};

}  // namespace velko_sinks
