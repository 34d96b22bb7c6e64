#include "tools/runner/services.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <iterator>

#include "control/control_codes.h"
#include "tools/common/iso_time.h"
#include "tools/store/stored_record.h"

namespace velko_runner {

using velko_common::isoFromStamp;
using velko_common::isoTimeNow;

namespace {
constexpr std::size_t kStampOffset = 134;  // record bytes 134-140: year (LE), month, day, h, m, s
constexpr std::size_t kStampEnd = 141;

// The float a rule's value text holds, when it is all one finite number: the
// driver writes a float's value with nine digits, which read back as it.
std::optional<float> floatOfText(const std::string& text)
{
    float v = 0.0f;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}
}  // namespace

std::string stampText(const unsigned char* r, std::size_t length)
{
    if (length < kStampEnd) {
        return "";
    }
    const unsigned year = static_cast<unsigned>(r[kStampOffset] | (r[kStampOffset + 1] << 8));
    char buf[32];
    std::snprintf(
        buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", year,
        static_cast<unsigned>(r[kStampOffset + 2]), static_cast<unsigned>(r[kStampOffset + 3]),
        static_cast<unsigned>(r[kStampOffset + 4]), static_cast<unsigned>(r[kStampOffset + 5]),
        static_cast<unsigned>(r[kStampOffset + 6]));
    return buf;
}

RunnerServices::RunnerServices(std::uint32_t dataId, velko_store::HistoryStore* history,
                               Sink& sinks, velko_events::Label label)
    : dataId_(dataId),
      history_(history),
      label_(std::move(label)),
      sinks_(sinks),
      alarms_(std::make_shared<velko_events::DeviceAlarms>())
{
}

int RunnerServices::saveDeviceHistory(SMDVDevice&, const unsigned char* bytes, unsigned int length)
{
    bool restoring = false;
    velko_store::RoundFacts facts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        restoring = restoring_;
        if (!restoring) {
            roundCompleted_ = true;
            facts.round = roundNumber_;
            if (roundStart_ != std::chrono::steady_clock::time_point{}) {
                facts.roundMs = std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - roundStart_)
                                    .count();
            }
            savedRoundMs_ = facts.roundMs;
        }
    }
    if (restoring || history_ == nullptr) {
        return 0;
    }
    // The history's own trouble is told by the history (once as it starts
    // and once as it ends): the round goes on to the outputs either way.
    velko_store::SavedRow row;
    try {
        row = history_->save(dataId_, velko_store::historyRoundTime(bytes, length), bytes, length,
                             facts);
    } catch (const velko_store::HistoryError& e) {
        sinks_.warning("device " + std::to_string(dataId_) + ": " + e.what());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        savedRow_ = row;
    }
    return 0;
}

bool RunnerServices::doBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>& values)
{
    // The batch holds this round's threshold results; each one already
    // updated the alarm table. The answer says whether any alarm changed.
    std::lock_guard<std::mutex> lock(mutex_);
    values.insert(values.end(), std::make_move_iterator(waiting_.begin()),
                  std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    const bool changed = changedThisRound_;
    changedThisRound_ = false;
    return changed;
}

int RunnerServices::checkThresholdBool(SMDVDevice& dev, int alarmLevel, const std::string& name,
                                       const std::string& signalId, const std::string& valueText,
                                       const std::string& message, bool active, unsigned short)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The device's batch is written unguarded by its polling thread: any
    // other thread leaves its result for the next hand-over.
    (std::this_thread::get_id() == roundThread_ ? dev.ruleValues_ : waiting_)
        .push_back(rule_value{signalId, valueText, alarmLevel, active});
    if (!alarms_->changes(signalId, active, valueText, message)) {
        return 0;
    }
    changedThisRound_ = true;
    AlarmEvent e;
    e.dataId = dataId_;
    e.label = label_;
    e.raised = active;
    e.signalId = signalId;
    e.name = name;
    e.level = alarmLevel;
    e.valueText = valueText;
    e.value = floatOfText(valueText);
    e.time = isoTimeNow();
    if (active) {
        e.message = message;
    }
    alarms_->record(e);
    events_.push_back(std::move(e));
    return 0;
}

int RunnerServices::checkAOReport(SMDVDevice&, const std::string& signalId, float value)
{
    ReportEvent e;
    e.dataId = dataId_;
    e.label = label_;
    e.signalId = signalId;
    e.value = value;
    e.time = isoTimeNow();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    return 0;
}

int RunnerServices::deviceIoControl(SMDVDevice&, int code, const void* in, int inLen, void*, int,
                                    int& outUsed)
{
    // The JSON commands the device passes on (its own checks done) are the host's.
    if (code != control::kJsonCommandCode && code != control::kModeJsonCommandCode) {
        return -1;  // not a code of this host: out and outUsed stay as they are
    }
    const std::string text(static_cast<const char*>(in),
                           in != nullptr && inLen > 0 ? static_cast<std::size_t>(inLen) : 0);
    outUsed = 0;
    sinks_.notice("device " + std::to_string(dataId_) + " COMMAND " + std::to_string(code) + " " +
                  text);
    return 0;
}

void RunnerServices::setRoundThread(std::thread::id id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    roundThread_ = id;
}

void RunnerServices::setRestoring(bool restoring)
{
    std::lock_guard<std::mutex> lock(mutex_);
    restoring_ = restoring;
}

void RunnerServices::beginRound(unsigned long number, std::chrono::steady_clock::time_point started)
{
    std::lock_guard<std::mutex> lock(mutex_);
    roundNumber_ = number;
    roundStart_ = started;
    savedRoundMs_ = -1.0;
}

double RunnerServices::savedRoundMs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return savedRoundMs_;
}

velko_store::SavedRow RunnerServices::takeSavedRow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const velko_store::SavedRow row = savedRow_;
    savedRow_ = {};
    return row;
}

bool RunnerServices::takeRoundCompleted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool done = roundCompleted_;
    roundCompleted_ = false;
    return done;
}

std::vector<DeviceEvent> RunnerServices::takeEvents()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceEvent> out;
    out.swap(events_);
    return out;
}

std::vector<ActiveAlarm> RunnerServices::activeAlarms() const
{
    return alarms_->active();
}

}  // namespace velko_runner
