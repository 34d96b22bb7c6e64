/*
 * Folds the event stream into one entry per device, plus the state of the history and of the unit,
 * all behind one mutex. write() passes an event to its handler, which takes the lock and finds or
 * makes the entry through entry(). A round only stores its text and clears the parsed flag;
 * devices() parses it at the next request and keeps the result, so requests between two rounds do
 * not parse again. Readers get copies or pointers to const objects that later events replace but
 * do not change.
 */
#include "tools/sinks/live_state.h"

#include "tools/wire/event_json.h"

namespace velko_sinks {

// The caller must hold mutex_ already, as it cannot be locked twice. A null label leaves the known
// one in place, so an event without a name does not wipe it.
LiveState::Entry& LiveState::entry(std::uint32_t dataId, const velko_events::Label& label)
{
    auto& e = devices_[dataId];
    e.view.dataId = dataId;
    if (label) {
        e.view.label = label;
    }
    return e;
}

void LiveState::write(const velko_events::Event& event)
{
    using namespace velko_events;
    std::visit(Overloaded{[this](const RoundEvent& e) { round(e); },
                          [this](const StateEvent& e) { state(e); },
                          [this](const FailedRoundEvent& e) { failed(e); },
                          [this](const DeviceAddedEvent& e) { added(e); },
                          [this](const DeliveryEvent& e) { delivery(e); },
                          [this](const DeviceRemovedEvent& e) { removed(e); },
                          [this](const HealthEvent& e) { health(e); },
                          [this](const UnitHealthEvent& e) { unitHealth(e); },
                          [](const auto&) {}},
               event);
}

void LiveState::delivery(const velko_events::DeliveryEvent& e)
{
    using velko_events::DeliveryProblem;
    std::lock_guard<std::mutex> lock(mutex_);
    // Trimmed counts add up per device and output; data id 0 makes no entry.
    if (e.problem == DeliveryProblem::Trimmed && e.dataId != 0) {
        entry(e.dataId, nullptr).view.trimmed[e.output] += e.count;
    } else if (e.problem == DeliveryProblem::StoreFailed ||
               e.problem == DeliveryProblem::StoreRecovered) {
        // Each StoreFailed counts as one fault, even when the history is already marked
        // unwritable; a recovery only sets the flag back.
        history_.writable = e.problem == DeliveryProblem::StoreRecovered;
        history_.faults += history_.writable ? 0 : 1;
    }
}

void LiveState::round(const velko_events::RoundEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& d = entry(e.dataId, e.label);
    if (e.replayed) {
        // The record restored at start: shown until the first round, not counted.
        if (d.view.completed == 0) {
            // The state and the totals are left alone, so a device known only from its record
            // stays Unknown.
            d.view.time = e.time;
            d.view.snapshotText = e.snapshot;
            d.parsed = false;
        }
        return;
    }
    d.view.round = e.number;
    d.view.time = e.time;
    d.view.roundMs = e.roundMs;
    d.view.state = velko_events::DeviceState::Online;
    d.view.stateReason.clear();
    ++d.view.completed;
    // Milliseconds come in and seconds are summed: a round of 250 ms adds 0.25.
    d.view.roundSecondsSum += e.roundMs / 1000.0;
    d.view.retries += e.retries;
    d.view.responses += e.requests;
    d.view.responseSecondsSum += e.responseMs / 1000.0;
    if (e.periodMs >= 0) {
        d.view.periodMs = e.periodMs;
    }
    d.view.snapshotText = e.snapshot;
    d.parsed = false;
}

void LiveState::state(const velko_events::StateEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& d = entry(e.dataId, e.label);
    d.view.state = e.state;
    // A reason that comes with another state is dropped, so none is left over from an earlier
    // outage.
    d.view.stateReason = e.state == velko_events::DeviceState::Offline ? e.reason : "";
}

void LiveState::health(const velko_events::HealthEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entry(e.dataId, e.label).view.health = std::make_shared<const velko_events::HealthEvent>(e);
}

void LiveState::unitHealth(const velko_events::UnitHealthEvent& e)
{
    // Copied before the lock is taken, which keeps the copying out of the locked part.
    auto told = std::make_shared<const velko_events::UnitHealthEvent>(e);
    std::lock_guard<std::mutex> lock(mutex_);
    unit_ = std::move(told);
}

std::vector<std::shared_ptr<const velko_events::HealthEvent>> LiveState::healths() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<const velko_events::HealthEvent>> out;
    for (const auto& [id, e] : devices_) {
        if (e.view.health) {
            out.push_back(e.view.health);
        }
    }
    return out;
}

std::shared_ptr<const velko_events::UnitHealthEvent> LiveState::unitHealth() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unit_;
}

HistoryView LiveState::history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

void LiveState::setAlarms(std::shared_ptr<const velko_events::AlarmTable> alarms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    alarms_ = std::move(alarms);
}

void LiveState::failed(const velko_events::FailedRoundEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& d = entry(e.dataId, e.label);
    ++d.view.abandoned;
    // An empty kind is counted too, so the errors add up to abandoned. The state is not touched
    // here: a StateEvent turns a device offline, not a failed round.
    ++d.view.errors[e.kind.empty() ? "other" : e.kind];
    d.view.retries += e.retries;
    if (e.periodMs >= 0) {
        d.view.periodMs = e.periodMs;
    }
}

void LiveState::added(const velko_events::DeviceAddedEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entry(e.dataId, e.label);
}

void LiveState::removed(const velko_events::DeviceRemovedEvent& e)
{
    // When the host stops, the last state stays shown until the end.
    if (e.why == velko_events::DeviceChange::Stop) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The totals go with the entry, so a device added again starts from 0.
    devices_.erase(e.dataId);
}

bool LiveState::has(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.count(dataId) != 0;
}

std::vector<DeviceView> LiveState::devices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceView> out;
    out.reserve(devices_.size());
    // This const method fills in the parsed snapshot, hence the mutable map; the lock keeps two
    // readers from parsing one entry at once.
    for (auto& [id, e] : devices_) {
        if (!e.parsed) {
            e.view.snapshot =
                velko_wire::parseSnapshot(velko_wire::snapshotObject(e.view.snapshotText));
            e.parsed = true;
        }
        out.push_back(e.view);
        if (alarms_) {
            // Set on the copy and not on the entry, so the alarms are read afresh at each call.
            out.back().alarms = alarms_->active(id);
        }
    }
    return out;
}

}  // namespace velko_sinks
