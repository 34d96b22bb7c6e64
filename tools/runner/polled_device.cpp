/*
 * Runs one Modbus device from set-up and restore through its polling rounds, and the write
 * commands between them. In a round the plug-in device queues requests, the bus performs them and
 * the replies go back to the device until its queue is empty. The round then becomes a round event
 * or is abandoned, and counted results pass through count and moveTo, which update the health and
 * notify the run signal. setUp must come first, as it makes the device and its services. mutex_
 * guards the health, counters and write outcome, and is released before a sink is called.
 */
#include "tools/runner/polled_device.h"

#include <cmath>
#include <cstring>

#include "control/control_codes.h"
#include "tools/runner/ao_settings.h"
#include "tools/common/iso_time.h"
#include "tools/rtu/bus_time.h"
#include "tools/store/stored_record.h"

namespace velko_runner {

using velko_common::isoFromStamp;
using velko_common::isoTimeNow;

namespace {
constexpr int kSnapshotStartBytes = 16384;  // fits the 84-key snapshot; grown on demand
constexpr int kSnapshotTries = 4;
}  // namespace

std::string fetchSnapshot(VDeviceInterface& dev)
{
    // Kept per thread: a new zero-filled buffer every round cost more than
    // the snapshot text itself.
    thread_local std::vector<char> buf(kSnapshotStartBytes);
    for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
        int used = 0;
        const int rc = dev.DeviceIoControl(control::kSnapshotTextCode, nullptr, 0, buf.data(),
                                           static_cast<int>(buf.size()), used);
        if (rc == 0 && used >= 0 && used <= static_cast<int>(buf.size())) {
            return std::string(buf.data(), static_cast<std::size_t>(used));
        }
        // A used value above the buffer size is taken as the size the device needs: with 16384
        // bytes and used at 20000, the next try has 20000. Any other failure would not be cured by
        // more room, so the loop ends.
        if (used <= static_cast<int>(buf.size())) {
            break;
        }
        buf.resize(static_cast<std::size_t>(used));
    }
    throw RunnerError("the device did not hand out its snapshot");
}

RestoreResult restoreRow(VDeviceInterface& dev, RunnerServices& services, std::uint32_t dataId,
                         const std::vector<unsigned char>& row, std::time_t now)
{
    RestoreResult result;
    // Checked before the device sees the row, so a refused record leaves its state untouched.
    if (const auto refusal = velko_store::restoreRefusal(row, dataId, now)) {
        result.warning =
            "the last record in the history is not restored: " + *refusal + "; starting without it";
        return result;
    }
    bool threw = false;
    // The flag covers LoadFromCache alone. Catching the exception below lets control reach the
    // reset, or the services would go on treating live rounds as a restore.
    services.setRestoring(true);
    try {
        result.restored = dev.LoadFromCache(row.data(), static_cast<int>(row.size()));
    } catch (const std::exception& e) {
        threw = true;
        result.warning = std::string("could not restore the last record: ") + e.what();
    }
    services.setRestoring(false);
    // Drops a completion that loading may have signalled; it is not a polled round.
    services.takeRoundCompleted();
    // Without the threw test this general text would replace the exception's own message.
    if (!result.restored && !threw) {
        result.warning = "the device refused its last record from the history (" +
                         std::to_string(row.size()) + " bytes)";
    }
    return result;
}

PolledDevice::PolledDevice(DeviceConfig config, Run run, Sink& sinks,
                           velko_lines::RunSignal& signal)
    : config_(std::move(config)),
      run_(std::move(run)),
      label_(std::make_shared<const velko_events::DeviceLabel>(
          velko_events::DeviceLabel{config_.name, config_.tags})),
      sinks_(sinks),
      signal_(signal)
{
    // Each known kind starts at zero, so health events list it even before its first failure.
    for (const char* kind : velko_events::kFailureKinds) {
        errors_[kind] = 0;
    }
}

void PolledDevice::setUp(Plugin& plugin, velko_store::HistoryStore* history)
{
    services_ = std::make_shared<RunnerServices>(config_.dataId, history, sinks_, label_);
    controller_ = std::make_shared<SMDController>(services_);
    dev_ = plugin.create();
    // Both casts only view the object that dev_ owns, so modbus_ must not be used after dev_ is
    // gone.
    modbus_ = dynamic_cast<SPModbus*>(dev_.get());
    auto* vdev = dynamic_cast<SMDVDevice*>(dev_.get());
    if (modbus_ == nullptr || vdev == nullptr) {
        throw RunnerError(plugin.path() + ": the device is not a Modbus device");
    }
    try {
        // The host's analog-report settings are in place before the first round.
        vdev->aoSettingMap_ = parseAoSettings(config_.setting);
    } catch (const AoSettingError& e) {
        throw RunnerError(label() + ": " + e.what());
    }
    try {
        dev_->Init(controller_, config_.dataId, config_.setting);
        vdev->SetDataId(config_.dataId);
        dev_->InitSetting(config_.setting);
    } catch (const std::exception& e) {
        throw SettingError(label() + ": the device refused its setting: " + e.what());
    }
    // Reported only once the device has accepted its setting; a refusal above leaves by exception
    // first.
    for (const auto& w : config_.settingWarnings) {
        sinks_.warning(label() + ": " + w);
    }
}

void PolledDevice::warnInterval()
{
    const LineSettings& ls = config_.line;
    const double busMs = velko_rtu::roundBusSeconds(
                             ls.baud, velko_rtu::bitsPerChar(ls.dataBits, ls.parity, ls.stopBits)) *
                         1000.0;
    // Only warns and leaves the interval as configured. With 500 ms configured and a bus time of
    // 812.4 ms, the text says 812 ms.
    if (config_.intervalMs < busMs) {
        sinks_.warning(label() + ": the interval of " + std::to_string(config_.intervalMs) +
                       " ms is shorter than one round on the bus at " + std::to_string(ls.baud) +
                       " baud (" + std::to_string(static_cast<long>(std::lround(busMs))) + " ms)");
    }
}

void PolledDevice::restore(velko_store::HistoryStore& history)
{
    std::optional<std::vector<unsigned char>> record;
    try {
        // A history that can't be read is an error for the caller, while an absent record returns
        // quietly and a refused one just gives a warning.
        record = history.last(config_.dataId);
    } catch (const velko_store::HistoryError& e) {
        throw RunnerError(e.what());
    }
    if (!record) {
        return;
    }
    const RestoreResult result =
        restoreRow(*dev_, *services_, config_.dataId, *record, std::time(nullptr));
    if (!result.warning.empty()) {
        sinks_.warning(label() + ": " + result.warning);
    }
    if (result.restored) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            restored_ = true;
        }
        RoundEvent e;
        e.dataId = config_.dataId;
        e.label = label_;
        e.time = isoFromStamp(stampText(record->data(), record->size()));
        // A stored record says nothing about whether the device answers now, so the state stays
        // Unknown and replayed sets this event apart from a polled round.
        e.state = DeviceState::Unknown;
        e.replayed = true;
        // A failed snapshot costs only a warning: the event still goes out, with its snapshot left
        // unset.
        try {
            e.snapshot = fetchSnapshot(*dev_);
        } catch (const std::exception& ex) {
            sinks_.warning(label() + ": " + ex.what());
        }
        sinks_.write(e);
    }
    // Runs for a refused record too, so events gathered while loading do not wait for the first
    // round.
    flushEvents();
}

velko_lines::DeviceHealth PolledDevice::health() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

std::optional<int> PolledDevice::writeOutcome() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

std::optional<WriteEvent> PolledDevice::lastWrite() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWrite_;
}

unsigned long PolledDevice::writesMade() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

unsigned long PolledDevice::writesUnacknowledged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unacknowledged_;
}

bool PolledDevice::restored() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restored_;
}

std::string PolledDevice::snapshot()
{
    return fetchSnapshot(*dev_);
}

std::vector<ActiveAlarm> PolledDevice::activeAlarms() const
{
    return services_->activeAlarms();
}

bool PolledDevice::writeTarget() const
{
    // A write command without a device id is meant for every device.
    return run_.write && (!run_.write->dataId || *run_.write->dataId == config_.dataId);
}

bool PolledDevice::done() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero rounds means the run has no end of its own.
    if (run_.rounds == 0) {
        return false;
    }
    // A dead device does not hold up the end: offline for as many rounds
    // as the others complete is done too.
    if (health_.offlineFor(run_.rounds)) {
        return true;
    }
    // A device with a write to make is not done on rounds alone: with 3 rounds asked for, it also
    // needs one write attempt, whatever that attempt's outcome.
    return health_.completed >= run_.rounds && (!writeTarget() || writeDone_);
}

bool PolledDevice::writeDue() const
{
    if (!writeTarget()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // poll asks this after the round was counted. With writeEvery at 5, writes follow the first
    // completed round and then rounds 5, 10 and so on; with 0 there is one write, and the test
    // before the modulo avoids dividing by zero.
    return !writeDone_ || (run_.writeEvery > 0 && health_.completed % run_.writeEvery == 0);
}

void PolledDevice::attach()
{
    // Must be called on the thread that will poll, because it hands over the caller's own thread
    // id.
    services_->setRoundThread(std::this_thread::get_id());
}

void PolledDevice::missed(const std::string& why)
{
    count(Outcome::Missed, why);
}

void PolledDevice::poll(velko_lines::Bus& bus)
{
    // The worker noted this turn's start before it called: the periods are
    // its own, read on its thread.
    if (!pace.periodsMs.empty()) {
        double sum = 0.0;
        for (double ms : pace.periodsMs) {
            sum += ms;
        }
        // The mean is taken before locking; an empty list keeps the previous value. Running this
        // before the round lets the round's events carry the new period.
        std::lock_guard<std::mutex> lock(mutex_);
        periodMs_ = sum / static_cast<double>(pace.periodsMs.size());
    }
    // The order of the tests matters: a write follows only a completed round, and a stop requested
    // during that round still prevents it.
    if (round(bus) && writeDue() && !signal_.stopping()) {
        write(bus);
    }
    if (sinks_.broken()) {
        // Not a stop of the lines: a reload on the main thread may be moving
        // them. The other lines end after the exchange they are in.
        signal_.stopAll();
    }
}

void PolledDevice::skipped()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health_ = health_.afterSkipped();
    }
    // A dead device may be done now (offline for the run's rounds).
    signal_.notify();
}

void PolledDevice::lineBack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    health_ = health_.probeNow();
}

void PolledDevice::lineAbsent(const std::string& why)
{
    velko_lines::DeviceHealth next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Worked out as a copy, because moveTo finds a change by comparing it with health_.
        // Storing it here would hide the change and no state event would go out.
        next = health_.offlineNow();
    }
    moveTo(next, why);
}

namespace {

// "4 s", "1.5 s": a probe gap for a log line.
std::string secondsText(long long ms)
{
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    // Rounds to the nearest tenth: 1540 ms gives 15 tenths, "1.5 s", and 1960 ms gives 20, "2.0
    // s".
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

void PolledDevice::count(Outcome outcome, const std::string& reason)
{
    velko_lines::DeviceHealth next;
    std::string schedule;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Rounds missed on a lost line are no probes: the device is tried at
        // every round until the line is back.
        const unsigned long maxEvery =
            outcome == Outcome::Missed ? 1 : velko_lines::DeviceHealth::maxProbeEvery(interval());
        // Computed as a copy, so that health_ still holds the old probe gap for the comparison
        // below and the old state for moveTo.
        next = outcome == Outcome::Completed ? health_.afterCompleted()
                                             : health_.afterFailed(config_.offlineAfter, maxEvery);
        // Said only when the gap has changed, not at each failed probe. A gap of 4 rounds at an
        // interval of 1000 ms reads "every 4 rounds (4 s)".
        if (next.state == DeviceState::Offline && next.probeEvery > 1 &&
            next.probeEvery != health_.probeEvery) {
            schedule = label() + ": offline, probed every " + std::to_string(next.probeEvery) +
                       " rounds (" +
                       secondsText(static_cast<long long>(next.probeEvery) * config_.intervalMs) +
                       ") until it answers";
        }
    }
    // Goes before the notice, so the offline event comes out ahead of the line about its probe
    // schedule.
    moveTo(next, outcome == Outcome::Completed ? std::string() : reason);
    if (!schedule.empty()) {
        sinks_.notice(schedule);
    }
}

// Stores the new health and reports what follows from it. Events are built under the lock, to
// match the state they describe, and written after it, so a slow sink does not hold up threads
// that read the health.
void PolledDevice::moveTo(const velko_lines::DeviceHealth& next, const std::string& reason)
{
    std::optional<StateEvent> change;
    std::optional<velko_events::HealthEvent> health;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must be compared before health_ is overwritten below. Only a change of state makes an
        // event; a further failed round in the same state does not.
        if (next.state != health_.state) {
            StateEvent e;
            e.dataId = config_.dataId;
            e.label = label_;
            e.state = next.state;
            e.time = isoTimeNow();
            e.failed = next.failedInRow;
            e.reason = reason;
            change = std::move(e);
        }
        health_ = next;
        const auto now = std::chrono::steady_clock::now();
        // At most one health event per healthEvery comes from here. The next time counts from now,
        // so a long pause is not made up for with a burst of events.
        if (now >= nextHealth_) {
            nextHealth_ = now + run_.healthEvery;
            health = healthEvent();
        }
    }
    if (change) {
        sinks_.write(*change);
    }
    if (health) {
        sinks_.write(*health);
    }
    signal_.notify();
}

// The caller must hold mutex_. The fields are read here without locking, and taking the mutex
// again would deadlock moveTo and retire, which call this while holding it.
velko_events::HealthEvent PolledDevice::healthEvent() const
{
    velko_events::HealthEvent e;
    e.dataId = config_.dataId;
    e.label = label_;
    e.state = health_.state;
    e.completed = health_.completed;
    e.failed = health_.failed;
    e.failedInRow = health_.failedInRow;
    e.lastRound = lastRoundTime_;
    e.time = isoTimeNow();
    e.errors = errors_;
    e.retries = retries_;
    e.responseMs = responseMs_;
    e.periodMs = periodMs_;
    e.intervalMs = config_.intervalMs;
    return e;
}

void PolledDevice::announce(velko_events::DeviceChange why)
{
    {
        // Set in its own short scope, so the sink is called without the lock. retire stays silent
        // unless this flag is set.
        std::lock_guard<std::mutex> lock(mutex_);
        announced_ = true;
    }
    sinks_.write(velko_events::DeviceAddedEvent{config_.dataId, why, isoTimeNow(), label_});
}

void PolledDevice::retire(velko_events::DeviceChange why)
{
    std::optional<StateEvent> offline;
    std::optional<velko_events::HealthEvent> health;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pairs each removal with an announcement: a device never announced leaves no events, and
        // clearing the flag makes a second call do nothing.
        if (!announced_) {
            return;
        }
        announced_ = false;
        if (why == velko_events::DeviceChange::Stop) {
            // A device already offline has had its state event, so it gets no second one. The
            // health event below is built after this change and therefore shows Offline.
            if (health_.state != DeviceState::Offline) {
                health_.state = DeviceState::Offline;
                offline = StateEvent{config_.dataId,      DeviceState::Offline, isoTimeNow(),
                                     health_.failedInRow, velko_events::kStoppedReason, label_};
            }
            health = healthEvent();
        }
    }
    if (offline) {
        sinks_.write(*offline);
    }
    if (health) {
        sinks_.write(*health);
    }
    // Written last, so nothing from this call follows the device's removal.
    sinks_.write(velko_events::DeviceRemovedEvent{config_.dataId, why, isoTimeNow(), label_});
}

void PolledDevice::flushEvents()
{
    for (const auto& e : services_->takeEvents()) {
        // The visit picks the sink's write overload for the type each queued event holds.
        std::visit([this](const auto& event) { sinks_.write(event); }, e);
    }
}

// Polls the device once and returns true only for a completed round, which is what lets poll go on
// to a write. The device drives the exchange: it queues requests, and this loop performs them one
// at a time.
bool PolledDevice::round(velko_lines::Bus& bus)
{
    const auto started = std::chrono::steady_clock::now();
    // Throws away a completion or saved row left from before, so the checks further down speak of
    // this round alone.
    services_->takeRoundCompleted();
    services_->takeSavedRow();
    services_->beginRound(health().completed + 1, started);
    std::optional<Abandoned> failure;
    Cost cost;
    // The meter's words of this round, for reads served from it.
    std::shared_ptr<velko_lines::RoundRegisters> kept;
    if (run_.keepRounds) {
        kept = std::make_shared<velko_lines::RoundRegisters>();
    }
    try {
        modbus_->RefreshStatus();
        // Asked again after each reply, so requests the device queues while handling one still
        // belong to this round.
        while (!failure && modbus_->HasPendingRequest()) {
            const SPModbus::Request request = modbus_->TakeRequest();
            const velko_lines::Exchange ex = perform(bus, request, cost);
            if (ex.ok) {
                if (kept && request.kind == SPModbus::RequestKind::ReadRegisters) {
                    kept->blocks.emplace_back(request.start, ex.words);
                }
                modbus_->DeliverReply(ex.words);
                continue;
            }
            Abandoned a;
            a.why = velko_lines::describe(request) + ": " + ex.error;
            a.kind = velko_rtu::kindText(ex.failure);
            // These flags steer abandon: said suppresses a second warning about a lost line, and
            // counted is false for an exchange ended by a stop, which is no fault of the device.
            // request tells it that the device still waits for a reply.
            a.said = ex.lineLost;
            a.counted = !ex.stopped;
            a.request = true;
            failure = std::move(a);
        }
    } catch (const std::exception& e) {
        failure = Abandoned{std::string("the device failed the round: ") + e.what()};
    }
    // An empty queue alone doesn't prove a full round; the services must have seen the device
    // complete it.
    if (!failure && !services_->takeRoundCompleted()) {
        failure = Abandoned{"the poll cycle ended without a completed round"};
    }
    if (failure) {
        failure->retries = cost.retries;
        abandon(*failure);
        return false;
    }
    RoundEvent e;
    e.dataId = config_.dataId;
    e.label = label_;
    e.time = isoTimeNow();
    // The time the record was saved with, so the history says what this says.
    e.roundMs = services_->savedRoundMs();
    // A negative value means no time was saved, so the round is timed here from its start.
    if (e.roundMs < 0.0) {
        e.roundMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
    }
    const velko_store::SavedRow saved = services_->takeSavedRow();
    e.historyId = saved.id;
    e.historyFile = saved.file;
    e.requests = cost.requests;
    e.responseMs = cost.responseMs;
    e.retries = cost.retries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastRoundTime_ = e.time;
        retries_ += cost.retries;
        // The mean over answered requests: 120 ms for 4 requests gives 30 ms. A round without
        // requests keeps the former mean and avoids a division by zero.
        if (cost.requests > 0) {
            responseMs_ = cost.responseMs / cost.requests;
        }
        e.periodMs = periodMs_;
    }
    // Published before count notifies the signal, so a thread woken by this round can already find
    // its registers.
    if (kept) {
        kept->completed = std::chrono::steady_clock::now();
        rounds_->publish(std::move(kept));
    }
    count(Outcome::Completed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read after count, so number and state already include this round.
        e.number = health_.completed;
        e.state = health_.state;
    }
    // The round is already counted here, so a snapshot or sink that throws gives a warning and the
    // result stays true.
    try {
        e.snapshot = fetchSnapshot(*dev_);
        sinks_.take(std::move(e));
    } catch (const std::exception& ex) {
        sinks_.warning(label() + ": " + ex.what());
    }
    // Comes after the round event, so the device's alarms and reports follow the round that caused
    // them.
    flushEvents();
    return true;
}

velko_lines::Exchange PolledDevice::perform(velko_lines::Bus& bus,
                                           const SPModbus::Request& request, Cost& cost)
{
    const auto sent = std::chrono::steady_clock::now();
    velko_lines::Exchange ex = bus.perform(request);
    // Retries count for failed exchanges too, while requests and response time count only answered
    // ones. The time includes the retries made before the answer, as the clock starts ahead of the
    // bus call.
    cost.retries += static_cast<unsigned>(ex.retries);
    if (ex.ok) {
        ++cost.requests;
        cost.responseMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
    }
    return ex;
}

// Closes a round that did not complete: it reports the failure, tells the device, empties its
// queue and then counts. A stopped exchange skips the reporting and counting, but the device is
// still cleaned up for its next use.
void PolledDevice::abandon(const Abandoned& a)
{
    if (a.counted) {
        // A request that failed says that it ended the round; a lost line was said already.
        if (!a.said) {
            sinks_.warning(label() + ": " + a.why + (a.request ? "; round abandoned" : ""));
        }
        FailedRoundEvent e{config_.dataId, a.kind, a.why, isoTimeNow(), label_};
        e.retries = a.retries;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++errors_[a.kind];
            retries_ += a.retries;
            e.periodMs = periodMs_;
        }
        sinks_.write(e);
    }
    if (a.request) {
        try {
            // The device took this request and got no reply; without this call it would not learn
            // that none is coming. An exception from it is caught so that the clean-up below still
            // runs.
            modbus_->FailRequest();
        } catch (const std::exception& e) {
            sinks_.warning(label() + ": the device failed the round: " + e.what());
        }
    }
    // Whatever the device still queued belongs to the round given up.
    modbus_->ClearPendingRequests();
    flushEvents();
    if (a.counted) {
        // Last, so the failed-round event goes out before an offline state event it may lead to.
        count(Outcome::Failed, a.why);
    }
}

// Sends the run's write command through the device and records how it ended. Called from poll
// after a completed round, on the same thread and bus, and only when there is a command to
// dereference.
void PolledDevice::write(velko_lines::Bus& bus)
{
    // The last round no longer says what the meter holds.
    rounds_->publish(nullptr);
    const WriteCommand& w = *run_.write;
    std::vector<std::uint16_t> words;
    // The register comes first and the values follow: register 100 with values 5 and 6 makes the
    // words 100, 5, 6, passed on as 6 bytes.
    words.push_back(static_cast<std::uint16_t>(w.reg));
    words.insert(words.end(), w.values.begin(), w.values.end());
    const int code =
        w.values.size() == 1 ? control::kWriteRegisterCode : control::kWriteRegistersCode;
    std::string what = "write " + std::to_string(w.reg) + "=";
    for (std::size_t i = 0; i < w.values.size(); ++i) {
        what += (i == 0 ? "" : ",") + std::to_string(w.values[i]);
    }

    // Stands for no result until the device reports one, so an exception or a short answer below
    // ends as "no reply" unless an exception code was received.
    std::int32_t result = control::kWriteNone;
    int exceptionCode = 0;
    try {
        int used = 0;
        dev_->DeviceIoControl(code, words.data(), static_cast<int>(words.size() * 2), nullptr, 0,
                              used);
        // Performed here, between rounds, so no read races the write on the line.
        while (modbus_->HasPendingRequest()) {
            const SPModbus::Request request = modbus_->TakeRequest();
            const velko_lines::Exchange ex = bus.perform(request);
            if (!ex.ok) {
                sinks_.warning(label() + ": " + velko_lines::describe(request) + ": " + ex.error);
                exceptionCode = ex.exceptionCode;
                modbus_->FailRequest();
                modbus_->ClearPendingRequests();
                // The first failed request ends the write; the outcome is still asked for below,
                // now that the device knows of the failure.
                break;
            }
            modbus_->DeliverReply(ex.words);
        }
        unsigned char out[control::kWriteOutcomeSize] = {0xFF, 0xFF, 0xFF, 0xFF};
        used = 0;
        dev_->DeviceIoControl(control::kWriteOutcomeCode, nullptr, 0, out, sizeof out, used);
        // Copied only when the device filled the whole field, and taken in the host's byte order.
        if (used == control::kWriteOutcomeSize) {
            std::memcpy(&result, out, sizeof result);
        }
    } catch (const std::exception& e) {
        // The exception goes no further, so the attempt is still recorded and its event written.
        sinks_.warning(label() + ": " + what + ": " + e.what());
        modbus_->ClearPendingRequests();
    }
    WriteEvent e;
    e.dataId = config_.dataId;
    e.label = label_;
    e.what = what;
    e.time = isoTimeNow();
    // The meter answered with an exception reply: that is what came back,
    // not silence, whatever the device makes of the failed request.
    if (result == control::kWriteAcknowledged) {
        e.outcome = "acknowledged";
    } else if (exceptionCode != 0) {
        e.outcome = "exception";
        e.exceptionCode = exceptionCode;
    } else if (result == control::kWriteFailed) {
        e.outcome = "failed";
    } else {
        e.outcome = "no reply";
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the two definite results are kept; any other value is stored as kWriteNone, so
        // readers of writeOutcome meet just three values.
        outcome_ = result == control::kWriteAcknowledged || result == control::kWriteFailed
                       ? result
                       : control::kWriteNone;
        lastWrite_ = e;
        // Set whatever the outcome, so a failed write is not tried again after every round and
        // done can become true.
        writeDone_ = true;
        ++writes_;
        // Counts each result other than an acknowledgement: failed, exception and no reply alike.
        if (result != control::kWriteAcknowledged) {
            ++unacknowledged_;
        }
    }
    sinks_.write(e);
    // This write may have been the last thing done was waiting for, so waiters must look again.
    signal_.notify();
}

}  // namespace velko_runner
