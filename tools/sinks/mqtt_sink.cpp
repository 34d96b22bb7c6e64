#include "tools/sinks/mqtt_sink.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "tools/common/iso_time.h"
#include "tools/events/event_text.h"
#include "tools/sinks/mqtt_payloads.h"

namespace velko_sinks {

namespace {

constexpr std::size_t kReplayBatch = 200;  // history rows read per step at most
constexpr int kLoopMs = 50;                // network loop slice when idle
constexpr int kCloseMs = 3000;             // how long close() waits for the queue to go out
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTrimmedEvery = std::chrono::seconds(1);  // how often the trimmed counts are read

using Clock = std::chrono::steady_clock;

std::string device(std::uint32_t dataId)
{
    return "mqtt: device " + std::to_string(dataId) + ": ";
}

}  // namespace

int nextBackoff(int currentMs, int minMs, int maxMs)
{
    if (currentMs < minMs) {
        return minMs;
    }
    return currentMs > maxMs / 2 ? maxMs : currentMs * 2;
}

MqttSink::MqttSink(MqttSettings settings, velko_store::HistoryRows* history, Notice notice)
    : settings_(std::move(settings)),
      notice_(std::move(notice)),
      history_(history),
      historyGiven_(history != nullptr),
      rate_(settings_.replayRate)
{
}

MqttSink::~MqttSink()
{
    close();
}

void MqttSink::setHistory(velko_store::HistoryRows* history, DeliveryPositions* positions)
{
    std::lock_guard<std::mutex> lock(mutex_);
    history_ = history;
    positions_ = positions;
    historyGiven_ = true;
}

std::string MqttSink::where() const
{
    return settings_.host + ":" + std::to_string(settings_.port);
}

void MqttSink::tell(velko_events::DeliveryProblem problem, std::size_t count,
                    const std::string& detail, std::uint32_t dataId)
{
    const velko_events::DeliveryEvent e{kOutput, problem, count, detail, velko_common::isoTimeNow(),
                                        dataId};
    if (delivery_) {
        delivery_(e);
    } else {
        notice_(velko_events::deliveryText(e));
    }
    if (dataId != 0) {
        write(e);  // the device's subscribers hear of it too
    }
}

std::string MqttSink::topic(std::uint32_t dataId, const char* kind) const
{
    if (dataId == 0) {
        return "velko/" + site_ + "/" + kind;  // the unit's own
    }
    return "velko/" + site_ + "/" + std::to_string(dataId) + "/" + kind;
}

void MqttSink::open()
{
    MqttIdentity id = checkMqttSettings(settings_, notice_);
    site_ = std::move(id.site);
    clientId_ = std::move(id.clientId);
    password_ = std::move(id.password);
    if (settings_.homeAssistant) {
        discovery_.emplace(settings_.homeAssistantPrefix, site_);
    }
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

void MqttSink::pushMessage(EventMessage message)
{
    Item item;
    item.topic = message.ofSite ? "velko/" + site_ + "/" + message.kind
                                : topic(message.dataId, message.kind);
    item.payload = std::move(message.payload);
    item.retain = message.retain;
    push(std::move(item));
}

void MqttSink::pushRetained(std::string topic, std::string payload)
{
    Item item;
    item.topic = std::move(topic);
    item.payload = std::move(payload);
    item.retain = true;
    push(std::move(item));
}

void MqttSink::discover(const velko_events::DeviceAddedEvent* added,
                        const velko_events::DeviceRemovedEvent* removed)
{
    if (!discovery_) {
        return;
    }
    if (added != nullptr) {
        // A device set up anew may have a new name: its configs are replaced.
        for (auto& m : discovery_->configs(added->dataId, added->label)) {
            pushRetained(std::move(m.topic), std::move(m.payload));
        }
    } else if (removed != nullptr && removed->why != velko_events::DeviceChange::Stop) {
        for (auto& t : discovery_->topics(removed->dataId)) {
            pushRetained(std::move(t), "");
        }
    }
}

void MqttSink::write(const velko_events::Event& event)
{
    using namespace velko_events;
    if (const auto* round = std::get_if<RoundEvent>(&event)) {
        Item item;
        item.isRound = true;
        item.round = *round;
        item.qos = settings_.snapshotQos;
        push(std::move(item));
        return;
    }
    if (auto message = eventMessage(event)) {
        pushMessage(std::move(*message));
    }
    // The list of raised alarms as the table has it after the change; empty
    // for a device that starts (nothing of an earlier run is raised).
    const auto* alarm = std::get_if<AlarmEvent>(&event);
    const auto* added = std::get_if<DeviceAddedEvent>(&event);
    const auto* removed = std::get_if<DeviceRemovedEvent>(&event);
    discover(added, removed);
    if (added != nullptr || removed != nullptr) {
        // Rounds sent from the history name their device as it is named now.
        std::lock_guard<std::mutex> lock(mutex_);
        if (added != nullptr) {
            labels_[added->dataId] = added->label;
        } else if (removed->why != DeviceChange::Stop) {
            labels_.erase(removed->dataId);
        }
    }
    if (alarms_ && (alarm != nullptr || added != nullptr)) {
        const std::uint32_t id = alarm != nullptr ? alarm->dataId : added->dataId;
        pushMessage(alarmsMessage(id, alarm != nullptr ? alarm->label : added->label,
                                  alarm != nullptr ? alarms_->active(id)
                                                   : std::vector<ActiveAlarm>{}));
    }
    if (removed != nullptr && removed->why != DeviceChange::Stop) {
        for (const char* kind : kRetainedKinds) {
            pushMessage({removed->dataId, kind, "", true});  // an empty retained message clears
        }
    }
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

MqttSink::OwedRanges MqttSink::owedRanges(velko_store::HistoryRows*& history) const
{
    OwedRanges ranges;
    std::lock_guard<std::mutex> lock(mutex_);
    history = history_;
    for (const std::uint32_t id : tracker_.devices()) {
        ranges[id] = tracker_.owedRanges(id);
    }
    return ranges;
}

std::map<std::uint32_t, std::size_t> MqttSink::owed() const
{
    velko_store::HistoryRows* history = nullptr;
    const OwedRanges ranges = owedRanges(history);
    std::map<std::uint32_t, std::size_t> out;
    if (history == nullptr) {
        return out;
    }
    for (const auto& [id, list] : ranges) {
        std::size_t n = 0;
        for (const auto& [after, upTo] : list) {
            n += history->count(id, after, upTo);
        }
        out[id] = n;
    }
    return out;
}

std::optional<std::int64_t> MqttSink::oldestOwed() const
{
    velko_store::HistoryRows* history = nullptr;
    const OwedRanges ranges = owedRanges(history);
    std::optional<std::int64_t> oldest;
    if (history == nullptr) {
        return oldest;
    }
    for (const auto& [id, list] : ranges) {
        // The device's first row owed: the first row of its first range that has one.
        for (const auto& [after, upTo] : list) {
            const auto rows = history->after(id, after, 1);
            if (rows.empty() || rows.front().id > upTo) {
                continue;
            }
            const auto at = velko_common::isoSeconds(rows.front().time);
            if (at && (!oldest || *at < *oldest)) {
                oldest = at;
            }
            break;
        }
    }
    return oldest;
}

void MqttSink::settleAcks()
{
    const std::vector<MqttClient::Ack> acked = client_->takeAcknowledged();
    if (acked.empty()) {
        return;
    }
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [mid, refused] : acked) {
            unacked_.erase(mid);
            const auto it = flights_.find(mid);
            if (it == flights_.end()) {
                continue;
            }
            // A refusal is not sent again: the broker would refuse it again.
            tracker_.acknowledged(it->second.dataId, it->second.row, it->second.live);
            flights_.erase(it);
            if (!refused.empty() && refused_++ == 0) {
                refusal = refused;
            }
        }
    }
    if (!refusal.empty()) {
        notice_("mqtt: the broker refused a round: " + refusal +
                "; refused rounds are not sent again");
    }
}

bool MqttSink::loop(int timeoutMs)
{
    const bool ok = client_->loop(timeoutMs);
    settleAcks();
    return ok;
}

// Waits out a back-off, looking after the positions meanwhile: rows are
// saved and trimmed while the broker is away.
void MqttSink::waitBackoff(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        syncPositions();
        std::unique_lock<std::mutex> lock(mutex_);
        const auto slice = std::min(until, Clock::now() + kTrimmedEvery);
        if (wake_.wait_until(lock, slice, [this] { return stopping_; }) || Clock::now() >= until) {
            return;
        }
    }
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
                       std::uint32_t dataId, std::int64_t row, bool live)
{
    int mid = 0;
    if (!client_->publish(topic, payload, qos, retain, &mid)) {
        return false;
    }
    if (qos > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        unacked_.insert(mid);
    }
    if (row > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (qos == 0) {
            tracker_.acknowledged(dataId, row, live);  // no acknowledgement comes
        } else {
            flights_[mid] = Flight{dataId, row, live};
        }
    }
    settleAcks();
    return true;
}

void MqttSink::syncPositions()
{
    DeliveryPositions* positions = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        positions = positions_;
    }
    if (positions == nullptr) {
        // Kept nowhere: each device from its first round of this run on.
        // Not before the history is given: the devices polled meanwhile
        // start from the positions it keeps, not from their first round.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!historyGiven_) {
            return;
        }
        for (const std::uint32_t id : tracker_.unloaded()) {
            tracker_.startAtFirstOffered(id);
        }
        return;
    }
    try {
        // The devices not loaded yet; all of them in another history file
        // (deleted or replaced), whose positions hold over what was known of
        // the one before.
        const velko_store::HistoryIdentity file = positions->file();
        std::vector<std::uint32_t> load;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            load = file != file_ ? tracker_.devices() : tracker_.unloaded();
        }
        for (const std::uint32_t id : load) {
            const Delivered d = positions->load(id);
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.restore(id, d);
        }
        file_ = file;
        std::vector<std::pair<std::uint32_t, Delivered>> changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changed = tracker_.takeChanged();
        }
        for (const auto& [id, d] : changed) {
            positions->record(file_, id, d);
        }
        checkTrimmed(*positions);
    } catch (const std::exception& e) {
        notice_(std::string("mqtt: the delivery positions cannot be kept: ") + e.what());
    }
}

// Rows that retention dropped before the broker had them: told as they
// are counted.
void MqttSink::checkTrimmed(DeliveryPositions& positions)
{
    const auto now = Clock::now();
    if (now < trimmedAt_) {
        return;
    }
    trimmedAt_ = now + kTrimmedEvery;
    for (const auto& [id, n] : positions.takeTrimmed()) {
        tell(velko_events::DeliveryProblem::Trimmed, static_cast<std::size_t>(n),
             std::to_string(positions.trimmed(id)) + " in this history", id);
    }
}

// Replays one read of one device from the history, as far as the rate and
// the rounds in flight allow. Returns Waiting when it could do nothing now.
MqttSink::Step MqttSink::replayStep()
{
    const auto now = Clock::now();
    std::optional<ReplayTracker::Read> read;
    velko_store::HistoryRows* history = nullptr;
    std::size_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        history = history_;
        if (history == nullptr) {
            return Step::Waiting;  // the history is not open yet: the rounds wait for it
        }
        if (tracker_.inFlight() >= kMaxInFlight) {
            return Step::Waiting;  // let the broker acknowledge first
        }
        limit = std::min({kReplayBatch, kMaxInFlight - tracker_.inFlight(), rate_.available(now)});
        if (limit == 0) {
            return Step::Waiting;
        }
        read = tracker_.nextRead(now);
        if (!read) {
            return Step::Idle;
        }
    }
    const std::uint32_t dataId = read->dataId;
    std::vector<velko_store::HistoryRow> rows;
    try {
        rows = history->after(dataId, read->after, limit);
    } catch (const std::exception& e) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first = tracker_.readFailed(dataId, now);
        }
        if (first) {
            tell(velko_events::DeliveryProblem::ReplayFailed, 0,
                 "device " + std::to_string(dataId) + ": " + e.what() + "; retrying with back-off");
        }
        return Step::Work;
    }
    bool recovered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recovered = tracker_.readWorked(dataId);
    }
    if (recovered) {
        notice_(device(dataId) + "the history can be read again; the rounds owed go on");
    }
    velko_events::Label label;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = labels_.find(dataId);
        label = it != labels_.end() ? it->second : nullptr;
    }
    bool stopped = false;
    for (const auto& row : rows) {
        ReplayTracker::Row what = ReplayTracker::Row::Skip;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            what = tracker_.replayRow(dataId, row.id);
        }
        if (what == ReplayTracker::Row::Done) {
            break;
        }
        if (what == ReplayTracker::Row::Skip) {
            continue;
        }
        std::string problem;
        const std::string payload = replayedPayload(dataId, row, &problem, label, &guards_[dataId]);
        if (!problem.empty()) {
            notice_(device(dataId) + "history row " + std::to_string(row.id) + ": " + problem);
        }
        if (!publish(topic(dataId, "snapshot"), payload, settings_.snapshotQos, false, dataId,
                     row.id, false)) {
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.unsent(dataId, row.id);
            stopped = true;
            break;
        }
        rate_.spend(1);
        std::lock_guard<std::mutex> lock(mutex_);
        ++replayed_;
        ++replayedNow_[dataId];
    }
    if (stopped) {
        return Step::Waiting;
    }
    unsigned long done = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tracker_.readEnd(dataId, rows.size() == limit)) {
            done = replayedNow_[dataId];
            replayedNow_.erase(dataId);
        }
    }
    if (done > 0) {
        notice_(device(dataId) + std::to_string(done) + " rounds replayed from the history");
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
            const auto& r = item.round;
            bool take = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                take = tracker_.take(r.dataId, r.historyId);
            }
            if (take) {
                ok = publish(topic(r.dataId, "snapshot"), snapshotPayload(r, &guards_[r.dataId]),
                             settings_.snapshotQos, false, r.dataId, r.historyId, true);
                if (!ok) {
                    // Not handed over: it and what follows of the device come
                    // from the history.
                    std::lock_guard<std::mutex> lock(mutex_);
                    tracker_.cut(r.dataId);
                }
            }
        } else {
            ok = publish(item.topic, item.payload, item.qos, item.retain, 0, 0, true);
            if (ok && item.retain) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (item.payload.empty()) {
                    retained_.erase(item.topic);
                } else {
                    retained_[item.topic] = item.payload;
                }
            }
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

// What the broker should hold retained, again: a broker that restarted
// without persistence, or one another client wrote to, has it back.
void MqttSink::republishRetained()
{
    std::map<std::string, std::string> retained;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retained = retained_;
    }
    for (const auto& [topic, payload] : retained) {
        publish(topic, payload, 1, true, 0, 0, true);
    }
}

// Live events first, each pass, so they go out within one pass of their
// round; the replay takes what the rate leaves beside them.
void MqttSink::session()
{
    const std::string status = "velko/" + site_ + "/status";
    publish(status, "online", 1, true, 0, 0, true);
    republishRetained();
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        syncPositions();
        const bool live = publishQueued();
        const Step step = replayStep();
        int waitMs = kLoopMs;
        if (live || step == Step::Work) {
            waitMs = 0;
        } else if (step == Step::Waiting) {
            waitMs =
                static_cast<int>(std::min<long>(kLoopMs, std::max<long>(1, rate_.wait().count())));
        }
        if (!loop(waitMs)) {
            throw std::runtime_error(client_->error());
        }
        if (client_->lost()) {
            throw std::runtime_error("the broker closed the connection");
        }
    }
}

// What is queued goes out and what is in flight is acknowledged, for a few
// seconds at most; the replay does not go on: what it owes stays owed.
void MqttSink::drainOnClose()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseMs);
    while (Clock::now() < deadline && !client_->lost()) {
        const bool busy = publishQueued();
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting = !unacked_.empty() || !queue_.empty();
        }
        if (!busy && !waiting) {
            break;
        }
        if (!loop(kLoopMs)) {
            return;
        }
    }
    // A clean stop sends no will: say so ourselves, after everything else.
    // The disconnect waits for the broker's acknowledgements: closing with
    // one unread resets the connection, and the broker then drops what it
    // had not read yet and sends the will.
    publish("velko/" + site_ + "/status", "offline", 1, true, 0, 0, true);
    while (Clock::now() < deadline && !client_->lost()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unacked_.empty()) {
                break;
            }
        }
        if (!loop(kLoopMs)) {
            return;
        }
    }
    client_->disconnect(kLoopMs);
}

void MqttSink::run()
{
    int backoff = 0;
    bool failing = false;
    // The broker closed the last connection with no reason given, and has
    // not refused one since: a second such close in a row is no broker that
    // went away but one that gave our client id to another client.
    bool quietlyClosed = false;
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
            quietlyClosed = false;
            waitBackoff(backoff);
            continue;
        }
        failing = false;
        const auto connectedAt = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.connected();
            linkUp_ = true;
        }
        notice_("mqtt: connected to " + where() + " as " + clientId_);
        bool stopped = false;
        std::string lost;
        try {
            session();
            stopped = true;
        } catch (const std::exception& e) {
            lost = e.what();
        }
        if (stopped) {
            drainOnClose();
        }
        const bool takenOver = client_->takenOver();
        const bool guessed = !takenOver && client_->closedQuietly() && quietlyClosed;
        quietlyClosed = client_->closedQuietly();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tracker_.disconnected();
            flights_.clear();
            unacked_.clear();
            linkUp_ = false;
        }
        client_.reset();
        if (stopped) {
            syncPositions();
            return;
        }
        // A connection that did not outlast the longest back-off (the broker
        // dropping us at once, another client taking our client id) is
        // retried like a failed one, not at once and over and over.
        if (takenOver || guessed ||
            Clock::now() - connectedAt < std::chrono::milliseconds(settings_.backoffMaxMs)) {
            backoff = nextBackoff(backoff, settings_.backoffMinMs, settings_.backoffMaxMs);
        } else {
            backoff = 0;
        }
        const std::string retry = "; retrying in " + std::to_string(backoff) +
                                  " ms (each unit needs a client id of its own)";
        if (takenOver) {
            notice_("mqtt: client id " + clientId_ + " is in use by another client at " + where() +
                    ", which the broker gave the connection to" + retry);
        } else if (guessed) {
            notice_("mqtt: " + where() +
                    " closed the connection again right after taking it back, with no reason: "
                    "client id " +
                    clientId_ + " is most likely in use by another client" + retry);
        } else {
            notice_("mqtt: connection to " + where() + " lost: " + lost);
        }
        if (backoff > 0) {
            waitBackoff(backoff);
        }
    }
}

void MqttSink::tellOwed()
{
    const auto owedNow = owed();
    std::size_t total = 0;
    std::string each;
    for (const auto& [id, n] : owedNow) {
        if (n > 0) {
            total += n;
            each += (each.empty() ? "" : ", ") + ("device " + std::to_string(id) + ": ") +
                    std::to_string(n);
        }
    }
    if (total > 0) {
        notice_("mqtt: stopping with " + std::to_string(total) +
                " saved rounds the broker does not have yet (" + each +
                "); they are sent from the history at the next start");
    }
}

void MqttSink::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    const bool wasRunning = thread_.joinable();
    if (wasRunning) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
    }
    if (wasRunning) {
        try {
            tellOwed();
        } catch (const std::exception& e) {
            notice_(std::string("mqtt: the rounds still owed cannot be counted: ") + e.what());
        }
    }
}

}  // namespace velko_sinks
