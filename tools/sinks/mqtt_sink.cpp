#include "tools/sinks/mqtt_sink.h"

#include <chrono>
#include <stdexcept>

#include "tools/common/iso_time.h"
#include "tools/events/event_text.h"
#include "tools/sinks/mqtt_payloads.h"

namespace velko_sinks {

namespace {

constexpr std::size_t kReplayBatch = 200;  // history rows read per step
constexpr std::size_t kMaxInFlight = 400;  // unacknowledged rounds before replay waits
constexpr int kLoopMs = 50;                // network loop slice when idle
constexpr int kCloseMs = 3000;             // how long close() waits for the queue to go out
constexpr auto kConnectTimeout = std::chrono::seconds(10);

}  // namespace

int nextBackoff(int currentMs, int minMs, int maxMs)
{
    if (currentMs < minMs) {
        return minMs;
    }
    return currentMs > maxMs / 2 ? maxMs : currentMs * 2;
}

MqttSink::MqttSink(MqttSettings settings, velko_store::HistoryRows* history, Notice notice)
    : settings_(std::move(settings)), notice_(std::move(notice)), history_(history)
{
}

MqttSink::~MqttSink()
{
    close();
}

void MqttSink::setHistory(velko_store::HistoryRows* history)
{
    std::lock_guard<std::mutex> lock(mutex_);
    history_ = history;
}

std::string MqttSink::where() const
{
    return settings_.host + ":" + std::to_string(settings_.port);
}

void MqttSink::tell(velko_events::DeliveryProblem problem, std::size_t count,
                    const std::string& detail)
{
    const velko_events::DeliveryEvent e{"mqtt", problem, count, detail, velko_common::isoTimeNow()};
    if (delivery_) {
        delivery_(e);
    } else {
        notice_(velko_events::deliveryText(e));
    }
}

std::string MqttSink::topic(std::uint32_t dataId, const char* kind) const
{
    return "velko/" + site_ + "/" + std::to_string(dataId) + "/" + kind;
}

void MqttSink::open()
{
    MqttIdentity id = checkMqttSettings(settings_, notice_);
    site_ = std::move(id.site);
    clientId_ = std::move(id.clientId);
    password_ = std::move(id.password);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        accepting_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

void MqttSink::push(Item item)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) {
            return;
        }
        if (item.isRound) {
            const auto& r = item.round;
            if (!tracker_.offer(r.dataId, r.historyId)) {
                return;  // owed from the history
            }
            if (r.historyId > 0 && queue_.full()) {
                tracker_.overflow(r.dataId, r.historyId);  // the history has it: not dropped
                ++deferred_;
                return;
            }
        }
        if (!queue_.push(std::move(item))) {
            return;
        }
    }
    wake_.notify_one();
}

void MqttSink::write(const velko_events::Event& event)
{
    Item item;
    if (const auto* round = std::get_if<velko_events::RoundEvent>(&event)) {
        item.isRound = true;
        item.round = *round;
        item.qos = settings_.snapshotQos;
    } else if (auto message = eventMessage(event)) {
        item.topic = topic(message->dataId, message->kind);
        item.payload = std::move(message->payload);
        item.retain = message->retain;
    } else {
        return;
    }
    push(std::move(item));
}

bool MqttSink::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return linkUp_;
}

unsigned long MqttSink::replayed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replayed_;
}

std::size_t MqttSink::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + inHand_ + flights_.size();
}

void MqttSink::settleAcks()
{
    const std::vector<int> acked = client_->takeAcknowledged();
    if (acked.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (int mid : acked) {
        const auto it = flights_.find(mid);
        if (it != flights_.end()) {
            tracker_.acknowledged(it->second.dataId, it->second.row);
            flights_.erase(it);
        }
    }
}

bool MqttSink::loop(int timeoutMs)
{
    const bool ok = client_->loop(timeoutMs);
    settleAcks();
    return ok;
}

void MqttSink::waitBackoff(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// One connection attempt through to the broker's CONNACK. The client is
// made afresh each time, so nothing of a dead connection is sent twice:
// what it had not delivered is owed from the history.
void MqttSink::connectOnce()
{
    MqttClient::Options o;
    o.clientId = clientId_;
    o.willTopic = "velko/" + site_ + "/status";
    o.willPayload = "offline";
    o.user = settings_.user;
    o.password = password_;
    o.caFile = settings_.caFile;
    client_ = std::make_unique<MqttClient>(o);
    try {
        client_->connect(settings_.host, settings_.port, settings_.keepAliveS, kConnectTimeout);
    } catch (...) {
        client_.reset();
        throw;
    }
}

bool MqttSink::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                       std::uint32_t dataId, std::int64_t row)
{
    int mid = 0;
    if (!client_->publish(topic, payload, qos, retain, &mid)) {
        return false;
    }
    if (row > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        tracker_.sent(dataId, row);
        flights_[mid] = Flight{dataId, row};
    }
    settleAcks();
    return true;
}

void MqttSink::publishRound(const velko_events::RoundEvent& e)
{
    publish(topic(e.dataId, "snapshot"), snapshotPayload(e), settings_.snapshotQos, false, e.dataId,
            e.historyId);
}

// Replays one batch of one device from the history. A device that read
// less than a batch goes live, then reads once more: a round saved before
// the switch is in that read, one saved after it is queued live, and one in
// both is skipped in the queue as sent already.
MqttSink::Step MqttSink::replayStep()
{
    std::uint32_t dataId = 0;
    std::int64_t after = 0;
    velko_store::HistoryRows* history = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto ids = tracker_.replaying();
        if (ids.empty() && finalRead_.empty()) {
            return Step::Idle;
        }
        if (tracker_.inFlight() >= kMaxInFlight) {
            return Step::Waiting;  // let the broker acknowledge first
        }
        last = ids.empty();
        dataId = last ? *finalRead_.begin() : ids.front();
        after = tracker_.lastSent(dataId);
        history = history_;
        if (history == nullptr) {
            return Step::Waiting;  // the history is not open yet: the rounds wait for it
        }
    }
    std::vector<velko_store::HistoryRow> rows;
    try {
        rows = history->after(dataId, after, kReplayBatch);
    } catch (const std::exception& e) {
        tell(velko_events::DeliveryProblem::ReplayFailed, 0,
             "device " + std::to_string(dataId) + ": " + e.what());
    }
    for (const auto& row : rows) {
        std::string problem;
        const std::string payload = replayedPayload(dataId, row, &problem);
        if (!problem.empty()) {
            notice_("mqtt: device " + std::to_string(dataId) + ": history row " +
                    std::to_string(row.id) + ": " + problem);
        }
        if (!publish(topic(dataId, "snapshot"), payload, settings_.snapshotQos, false, dataId,
                     row.id)) {
            return Step::Waiting;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++replayed_;
        ++replayedNow_[dataId];
    }
    unsigned long done = 0;
    if (rows.size() < kReplayBatch) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last) {
            finalRead_.erase(dataId);
            done = replayedNow_[dataId];
            replayedNow_.erase(dataId);
        } else {
            tracker_.caughtUp(dataId);
            finalRead_.insert(dataId);
        }
    }
    if (done > 0) {
        notice_("mqtt: device " + std::to_string(dataId) + ": " + std::to_string(done) +
                " rounds replayed from the history");
    }
    return Step::Work;
}

// Publishes what the line threads queued; false when the queue was empty.
bool MqttSink::publishQueued()
{
    std::deque<Item> batch;
    std::size_t dropped = 0;
    std::size_t deferred = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch = queue_.takeAll();
        inHand_ = batch.size();
        dropped = queue_.takeUntold();
        deferred = deferred_;
        deferred_ = 0;
    }
    if (dropped > 0) {
        tell(velko_events::DeliveryProblem::Dropped, dropped, "the queue was full");
    }
    if (deferred > 0) {
        tell(velko_events::DeliveryProblem::Deferred, deferred, "the queue was full");
    }
    if (batch.empty()) {
        return false;
    }
    while (!batch.empty()) {
        Item& item = batch.front();
        bool ok = true;
        if (item.isRound) {
            bool take = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                take = tracker_.take(item.round.dataId, item.round.historyId);
            }
            if (take) {
                publishRound(item.round);
            }
        } else {
            ok = publish(item.topic, item.payload, item.qos, item.retain, 0, 0);
        }
        if (!ok) {
            break;
        }
        batch.pop_front();
        std::lock_guard<std::mutex> lock(mutex_);
        --inHand_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Not sent: back to the front, in order, for the next connection.
    queue_.putBack(batch);
    inHand_ = 0;
    return true;
}

void MqttSink::session()
{
    const std::string status = "velko/" + site_ + "/status";
    publish(status, "online", 1, true, 0, 0);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        // Live events wait until every replay is done, so each device's
        // rounds go out in row order.
        Step step = replayStep();
        if (step == Step::Idle && publishQueued()) {
            step = Step::Work;
        }
        if (!loop(step == Step::Work ? 0 : kLoopMs)) {
            throw std::runtime_error(client_->error());
        }
        if (client_->lost()) {
            throw std::runtime_error("the broker closed the connection");
        }
    }
}

void MqttSink::drainOnClose()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseMs);
    while (std::chrono::steady_clock::now() < deadline && !client_->lost()) {
        Step step = replayStep();
        if (step == Step::Idle && publishQueued()) {
            step = Step::Work;
        }
        const bool busy = step != Step::Idle;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting = !flights_.empty() || !queue_.empty();
        }
        if (!busy && !waiting) {
            break;
        }
        if (!loop(kLoopMs)) {
            return;
        }
    }
    // A clean stop sends no will: say so ourselves.
    client_->publish("velko/" + site_ + "/status", "offline", 1, true);
    client_->disconnect(kLoopMs);
}

void MqttSink::run()
{
    int backoff = 0;
    bool failing = false;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        try {
            connectOnce();
        } catch (const std::exception& e) {
            backoff = nextBackoff(backoff, settings_.backoffMinMs, settings_.backoffMaxMs);
            if (!failing) {
                notice_("mqtt: cannot connect to " + where() + ": " + e.what() +
                        "; retrying with back-off");
                failing = true;
            }
            waitBackoff(backoff);
            continue;
        }
        failing = false;
        const auto connectedAt = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.connected();
            linkUp_ = true;
        }
        notice_("mqtt: connected to " + where() + " as " + clientId_);
        bool stopped = false;
        try {
            session();
            stopped = true;
        } catch (const std::exception& e) {
            notice_("mqtt: connection to " + where() + " lost: " + e.what());
        }
        if (stopped) {
            drainOnClose();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.disconnected();
            flights_.clear();
            finalRead_.clear();
            linkUp_ = false;
        }
        client_.reset();
        if (stopped) {
            return;
        }
        // A connection that did not outlast the longest back-off (the broker
        // dropping us at once, another client taking our client id) is
        // retried like a failed one, not at once and over and over.
        if (std::chrono::steady_clock::now() - connectedAt <
            std::chrono::milliseconds(settings_.backoffMaxMs)) {
            backoff = nextBackoff(backoff, settings_.backoffMinMs, settings_.backoffMaxMs);
            waitBackoff(backoff);
        } else {
            backoff = 0;
        }
    }
}

void MqttSink::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
}

}  // namespace velko_sinks
