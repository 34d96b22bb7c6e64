#include "tools/runner/runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include "tools/runner/ao_settings.h"
#include "tools/runner/bus_time.h"
#include "tools/runner/iso_time.h"
#include "tools/common/local_time.h"
#include "tools/store/stored_record.h"

namespace velko_runner {

namespace {
constexpr int kSnapshotStartBytes = 16384;  // fits the 84-key snapshot; grown on demand
constexpr int kSnapshotTries = 4;
// Reopening a lost line: the first try at once, then ever longer pauses.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
// A line runs past its interval when a device's rounds start this many
// times in a row later than due, by more than the slack; it is back when
// every device has started that many rounds in a row on time.
constexpr int kOverrunRounds = 3;
constexpr double kOverrunSlack = 0.1;      // of the interval
constexpr double kOverrunMinSlackMs = 20;  // a scheduler's hiccup is no overrun

std::string portText(const std::string& port)
{
    std::string t;
    for (char c : port) {
        t += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return t;
}
}  // namespace

std::string fetchSnapshot(VDeviceInterface& dev)
{
    // Kept per thread: a new zero-filled buffer every round cost more than
    // the snapshot text itself.
    thread_local std::vector<char> buf(kSnapshotStartBytes);
    for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
        int used = 0;
        const int rc = dev.DeviceIoControl(Runner::kSnapshotText, nullptr, 0, buf.data(),
                                           static_cast<int>(buf.size()), used);
        if (rc == 0 && used >= 0 && used <= static_cast<int>(buf.size())) {
            return std::string(buf.data(), static_cast<std::size_t>(used));
        }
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
    if (const auto refusal = velko_store::restoreRefusal(row, dataId, now)) {
        result.warning =
            "the last record in the history is not restored: " + *refusal + "; starting without it";
        return result;
    }
    bool threw = false;
    services.setRestoring(true);
    try {
        result.restored = dev.LoadFromCache(row.data(), static_cast<int>(row.size()));
    } catch (const std::exception& e) {
        threw = true;
        result.warning = std::string("could not restore the last record: ") + e.what();
    }
    services.setRestoring(false);
    services.takeRoundCompleted();
    if (!result.restored && !threw) {
        result.warning = "the device refused its last record from the history (" +
                         std::to_string(row.size()) + " bytes)";
    }
    return result;
}

Runner::Runner(RunConfig config, SinkList sinks)
    : config_(std::move(config)), sinks_(std::move(sinks))
{
}

Runner::~Runner()
{
    stop();
    join();
    devices_.clear();
    if (history_) {
        history_->close();
    }
}

std::string Runner::label(const Device& d) const
{
    return "device " + std::to_string(d.config.dataId);
}

Plugin& Runner::plugin(const std::string& path)
{
    auto it = plugins_.find(path);
    if (it == plugins_.end()) {
        try {
            it = plugins_.emplace(path, std::make_unique<Plugin>(path)).first;
        } catch (const PluginError& e) {
            throw RunnerError(std::string("cannot load the plug-in: ") + e.what());
        }
    }
    return *it->second;
}

void Runner::start()
{
    if (started_) {
        return;
    }
    started_ = true;
    if (config_.devices.empty()) {
        throw RunnerError("no device to poll");
    }
    velko_common::readTimeZone();  // before the line threads convert times
    try {
        history_ = std::make_unique<velko_store::HistoryStore>(config_.historyPath, config_.historyKeep,
                                                  config_.corruptHistory);
    } catch (const velko_store::HistoryError& e) {
        throw RunnerError(e.what());
    }
    for (const auto& notice : history_->takeNotices()) {
        sinks_.warning(notice);
    }

    unifyPorts(config_.devices);
    for (const auto& cfg : config_.devices) {
        auto d = std::make_shared<Device>();
        d->config = cfg;
        Line* line = nullptr;
        for (auto& l : lines_) {
            if (l->settings.port == cfg.line.port) {
                line = l.get();
            }
        }
        if (line == nullptr) {
            lines_.push_back(openLine(cfg.line));
            line = lines_.back().get();
        }
        line->devices.push_back(d.get());
        devices_.push_back(std::move(d));
    }

    for (auto& d : devices_) {
        setUp(*d);
        warnInterval(*d);
    }
    for (auto& d : devices_) {
        restore(*d);
    }
    for (auto& l : lines_) {
        startLine(*l);
    }
}

void Runner::unifyPorts(std::vector<DeviceConfig>& devices) const
{
    struct Known {
        LineIdentity identity;
        const DeviceConfig* first;
    };
    std::vector<Known> known;
    for (auto& cfg : devices) {
        const std::string& port = cfg.line.port;
        if (port.find('\0') != std::string::npos) {
            throw RunnerError("device " + std::to_string(cfg.dataId) + ": the port \"" +
                              portText(port) + "\" holds a NUL byte");
        }
        const LineIdentity id = identifyLine(port);
        const Known* same = nullptr;
        for (const auto& k : known) {
            if (k.identity == id) {
                same = &k;
                break;
            }
        }
        if (same == nullptr) {
            // A running line is the device node's name too.
            for (const auto& l : lines_) {
                if (l->identity == id && l->settings.port != port) {
                    cfg.line.port = l->settings.port;
                    break;
                }
            }
            known.push_back({id, &cfg});
            continue;
        }
        const DeviceConfig& first = *same->first;
        const std::string names =
            first.line.port == port ? port : port + " (the same line as " + first.line.port + ")";
        if (!first.line.sameLine(cfg.line)) {
            throw RunnerError("device " + std::to_string(cfg.dataId) + ": " + names +
                              " is set up differently for device " + std::to_string(first.dataId));
        }
        for (const auto& other : devices) {
            if (&other == &cfg) {
                break;
            }
            if (other.slave == cfg.slave && identifyLine(other.line.port) == id) {
                throw RunnerError("device " + std::to_string(cfg.dataId) + ": slave " +
                                  std::to_string(cfg.slave) + " on " + names + " is device " +
                                  std::to_string(other.dataId) + " already");
            }
        }
        cfg.line.port = first.line.port;
    }
}

std::unique_ptr<Runner::Line> Runner::openLine(const LineSettings& settings)
{
    auto l = std::make_unique<Line>();
    l->settings = settings;
    l->identity = identifyLine(settings.port);
    try {
        l->serial = std::make_unique<SerialLine>(settings);
    } catch (const LineError& e) {
        throw RunnerError(std::string("cannot open the line: ") + e.what());
    }
    return l;
}

void Runner::startLine(Line& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line.done = false;
        line.stop = false;
    }
    Line* l = &line;
    line.thread = std::thread([this, l] { runLine(*l); });
}

void Runner::stopLine(Line& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line.stop = true;
    }
    progress_.notify_all();
    // An exchange under way ends now; the line may poll again after.
    line.serial->interrupt();
    if (line.thread.joinable()) {
        line.thread.join();
    }
    if (!stopping_) {
        line.serial->resume();
    }
}

void Runner::warnInterval(const Device& d)
{
    const LineSettings& ls = d.config.line;
    const double busMs =
        roundBusSeconds(ls.baud, bitsPerChar(ls.dataBits, ls.parity, ls.stopBits)) * 1000.0;
    if (d.config.intervalMs < busMs) {
        sinks_.warning(label(d) + ": the interval of " + std::to_string(d.config.intervalMs) +
                       " ms is shorter than one round on the bus at " +
                       std::to_string(d.config.line.baud) + " baud (" +
                       std::to_string(static_cast<long>(std::lround(busMs))) + " ms)");
    }
}

ReloadSummary Runner::reload(const RunConfig& given)
{
    if (!started_) {
        throw RunnerError("not running");
    }
    if (given.devices.empty()) {
        throw RunnerError("no device to poll");
    }
    // Everything new is made first; a failure leaves the running devices
    // as they are.
    RunConfig next = given;
    ReloadPlan plan;
    std::map<std::uint32_t, std::shared_ptr<Device>> fresh;
    std::map<std::string, std::unique_ptr<Line>> opened;
    const std::string oldPlugin = config_.defaultPlugin;
    try {
        unifyPorts(next.devices);
        plan = planReload(config_.devices, next.devices);
        if (!next.defaultPlugin.empty()) {
            config_.defaultPlugin = next.defaultPlugin;
        }
        const std::set<std::uint32_t> anew = [&] {
            std::set<std::uint32_t> ids(plan.added.begin(), plan.added.end());
            ids.insert(plan.changed.begin(), plan.changed.end());
            return ids;
        }();
        for (const auto& cfg : next.devices) {
            if (anew.count(cfg.dataId) != 0) {
                auto d = std::make_shared<Device>();
                d->config = cfg;
                setUp(*d);
                fresh[cfg.dataId] = std::move(d);
            }
        }
        for (const auto& port : plan.open) {
            const auto cfg = std::find_if(next.devices.begin(), next.devices.end(),
                                          [&](const DeviceConfig& c) { return c.line.port == port; });
            opened[port] = openLine(cfg->line);
        }
    } catch (const RunnerError& e) {
        config_.defaultPlugin = oldPlugin;
        throw RunnerError(e.what() + std::string("; the running configuration is kept"));
    }
    applyReload(plan, next, fresh, opened);
    return plan.summary();
}

void Runner::applyReload(const ReloadPlan& plan, const RunConfig& next,
                         const std::map<std::uint32_t, std::shared_ptr<Device>>& fresh,
                         std::map<std::string, std::unique_ptr<Line>>& opened)
{
    const auto named = [](const std::vector<std::string>& ports, const std::string& port) {
        return std::find(ports.begin(), ports.end(), port) != ports.end();
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reloading_ = true;
    }
    // Only the lines with a change stop; the others poll on throughout.
    std::vector<std::unique_ptr<Line>> kept;
    std::vector<std::unique_ptr<Line>> closed;
    std::map<std::string, std::unique_ptr<Line>> restarted = std::move(opened);
    for (auto& l : lines_) {
        const std::string& port = l->settings.port;
        if (named(plan.pause, port)) {
            stopLine(*l);
            restarted[port] = std::move(l);
        } else if (named(plan.close, port)) {
            stopLine(*l);
            closed.push_back(std::move(l));
        } else {
            kept.push_back(std::move(l));
        }
    }
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<std::shared_ptr<Device>> retired;
    for (const auto& cfg : next.devices) {
        const auto f = fresh.find(cfg.dataId);
        if (f != fresh.end()) {
            devices.push_back(f->second);
            continue;
        }
        for (const auto& d : devices_) {
            if (d->config.dataId == cfg.dataId) {
                devices.push_back(d);
            }
        }
    }
    for (const auto& d : devices_) {
        if (std::find(devices.begin(), devices.end(), d) == devices.end()) {
            retired.push_back(d);
        }
    }
    for (auto& r : restarted) {
        Line& line = *r.second;
        line.devices.clear();
        for (const auto& d : devices) {
            if (d->config.line.port == r.first) {
                line.devices.push_back(d.get());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_ = devices;
        config_.devices = next.devices;
    }
    for (const auto& f : fresh) {
        warnInterval(*f.second);
        restore(*f.second);
    }
    for (auto& r : restarted) {
        kept.push_back(std::move(r.second));
        startLine(*kept.back());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ = std::move(kept);
        reloading_ = false;
    }
    progress_.notify_all();
    // The retired devices go with their last reference: their lines are stopped.
    retired.clear();
}

std::size_t Runner::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::vector<std::uint32_t> Runner::dataIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& d : devices_) {
        ids.push_back(d->config.dataId);
    }
    return ids;
}

void Runner::setUp(Device& d)
{
    const std::string path = d.config.plugin.empty() ? config_.defaultPlugin : d.config.plugin;
    d.services = std::make_shared<RunnerServices>(d.config.dataId, history_.get(), sinks_);
    d.controller = std::make_shared<SMDController>(d.services);
    d.dev = plugin(path).create();
    d.modbus = dynamic_cast<SPModbus*>(d.dev.get());
    auto* vdev = dynamic_cast<SMDVDevice*>(d.dev.get());
    if (d.modbus == nullptr || vdev == nullptr) {
        throw RunnerError(path + ": the device is not a Modbus device");
    }
    try {
        // The host's analog-report settings are in place before the first round.
        vdev->aoSettingMap_ = parseAoSettings(d.config.setting);
    } catch (const AoSettingError& e) {
        throw RunnerError(label(d) + ": " + e.what());
    }
    try {
        d.dev->Init(d.controller, d.config.dataId, d.config.setting);
        vdev->SetDataId(d.config.dataId);
        d.dev->InitSetting(d.config.setting);
    } catch (const std::exception& e) {
        throw SettingError(label(d) + ": the device refused its setting: " + e.what());
    }
    for (const auto& w : d.config.settingWarnings) {
        sinks_.warning(label(d) + ": " + w);
    }
}

void Runner::restore(Device& d)
{
    std::optional<std::vector<unsigned char>> record;
    try {
        record = history_->last(d.config.dataId);
    } catch (const velko_store::HistoryError& e) {
        throw RunnerError(e.what());
    }
    if (!record) {
        return;
    }
    const RestoreResult result =
        restoreRow(*d.dev, *d.services, d.config.dataId, *record, std::time(nullptr));
    if (!result.warning.empty()) {
        sinks_.warning(label(d) + ": " + result.warning);
    }
    if (result.restored) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            d.restored = true;
        }
        RoundEvent e;
        e.dataId = d.config.dataId;
        e.time = isoFromStamp(stampText(record->data(), record->size()));
        e.state = DeviceState::Unknown;
        e.replayed = true;
        try {
            e.snapshot = fetchSnapshot(*d.dev);
        } catch (const std::exception& ex) {
            sinks_.warning(label(d) + ": " + ex.what());
        }
        sinks_.write(e);
    }
    flushEvents(d);
}

void Runner::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    progress_.notify_all();
    // An exchange under way ends now, not at its time-out.
    for (auto& l : lines_) {
        if (l->serial) {
            l->serial->interrupt();
        }
    }
}

void Runner::join()
{
    for (auto& l : lines_) {
        if (l->thread.joinable()) {
            l->thread.join();
        }
    }
}

bool Runner::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !reloading_ &&
           std::all_of(lines_.begin(), lines_.end(), [](const auto& l) { return l->done; });
}

bool Runner::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok) {
            return true;
        }
        // Woken at every round; the slice also catches conditions that
        // change outside the runner.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (progress_.wait_until(lock, slice) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
}

std::shared_ptr<Runner::Device> Runner::device(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
        if (d->config.dataId == dataId) {
            return d;
        }
    }
    throw std::out_of_range("no device with data id " + std::to_string(dataId));
}

unsigned long Runner::completedRounds(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->health.completed;
}

unsigned long Runner::failedRounds(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->health.failed;
}

std::optional<int> Runner::writeOutcome(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->outcome;
}

std::optional<WriteEvent> Runner::lastWrite(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->lastWrite;
}

DeviceState Runner::state(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->health.state;
}

bool Runner::restored(std::uint32_t dataId) const
{
    const auto d = device(dataId);
    std::lock_guard<std::mutex> lock(mutex_);
    return d->restored;
}

std::string Runner::snapshot(std::uint32_t dataId)
{
    return fetchSnapshot(*device(dataId)->dev);
}

std::vector<ActiveAlarm> Runner::activeAlarms(std::uint32_t dataId) const
{
    return device(dataId)->services->activeAlarms();
}

bool Runner::writeTarget(const Device& d) const
{
    return config_.write && (!config_.write->dataId || *config_.write->dataId == d.config.dataId);
}

bool Runner::deviceDone(const Device& d) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_.rounds == 0) {
        return false;
    }
    // A dead device does not hold up the end: offline for as many rounds
    // as the others complete is done too.
    if (d.health.offlineFor(config_.rounds)) {
        return true;
    }
    return d.health.completed >= config_.rounds && (!writeTarget(d) || d.writeDone);
}

bool Runner::writeDue(const Device& d) const
{
    if (!writeTarget(d)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !d.writeDone ||
           (config_.writeEvery > 0 && d.health.completed % config_.writeEvery == 0);
}

void Runner::countRound(Device& d, bool completed, const std::string& reason)
{
    std::optional<StateEvent> change;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const velko_lines::DeviceHealth next =
            completed ? d.health.afterCompleted() : d.health.afterFailed(d.config.offlineAfter);
        if (next.state != d.health.state) {
            StateEvent e;
            e.dataId = d.config.dataId;
            e.state = next.state;
            e.time = isoTimeNow();
            e.failed = next.failedInRow;
            e.reason = completed ? std::string() : reason;
            change = std::move(e);
        }
        d.health = next;
    }
    if (change) {
        sinks_.write(*change);
    }
    progress_.notify_all();
}

void Runner::flushEvents(Device& d)
{
    for (const auto& e : d.services->takeEvents()) {
        std::visit([this](const auto& event) { sinks_.write(event); }, e);
    }
}

void Runner::runLine(Line& line)
{
    const auto now = std::chrono::steady_clock::now();
    for (Device* d : line.devices) {
        d->services->setRoundThread(std::this_thread::get_id());
        // A device that polled before the line was restarted keeps its pace.
        if (d->nextDue == std::chrono::steady_clock::time_point{}) {
            d->nextDue = now;
        }
    }
    while (!stopping_ && !line.stop) {
        // Devices sharing a line take turns, each at its own interval.
        Device* next = nullptr;
        for (Device* d : line.devices) {
            if (!deviceDone(*d) && (next == nullptr || d->nextDue < next->nextDue)) {
                next = d;
            }
        }
        if (next == nullptr) {
            break;
        }
        // A round already due starts at once: a wait that would time out
        // at once still costs two system calls.
        if (std::chrono::steady_clock::now() < next->nextDue) {
            std::unique_lock<std::mutex> lock(mutex_);
            progress_.wait_until(lock, next->nextDue,
                                 [this, &line] { return stopping_.load() || line.stop.load(); });
        }
        if (stopping_ || line.stop) {
            break;
        }
        notePeriod(line, *next, std::chrono::steady_clock::now());
        if (!lineReady(line)) {
            // No round without a line; the loss was said once.
            countRound(*next, false, "line " + line.settings.port + " lost");
            next->nextDue += std::chrono::milliseconds(next->config.intervalMs);
            next->nextDue = std::max(next->nextDue, std::chrono::steady_clock::now());
            continue;
        }
        const bool completed = pollRound(line, *next);
        if (completed && writeDue(*next) && !stopping_) {
            performWrite(line, *next);
        }
        if (sinks_.broken()) {
            // Not stop(): a reload on the main thread may be moving the lines
            // it walks. The other lines end after the exchange they are in.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            progress_.notify_all();
        }
        next->nextDue += std::chrono::milliseconds(next->config.intervalMs);
        // A round that overran its interval is followed at once, not in a burst.
        next->nextDue = std::max(next->nextDue, std::chrono::steady_clock::now());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line.done = true;
    }
    progress_.notify_all();
}

void Runner::lineLost(Line& line, const std::string& why)
{
    line.serial->close();
    line.lost = true;
    line.backoff = kFirstBackoff;
    line.reopenAt = std::chrono::steady_clock::now() + line.backoff;
    sinks_.warning("line " + line.settings.port + " lost: " + why + "; reopening it");
}

bool Runner::lineReady(Line& line)
{
    if (!line.lost) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < line.reopenAt) {
        return false;
    }
    try {
        line.serial->reopen();
    } catch (const LineError&) {
        line.backoff = std::min(line.backoff * 2, kMaxBackoff);
        line.reopenAt = now + line.backoff;
        return false;
    }
    line.lost = false;
    sinks_.notice("line " + line.settings.port + " reopened");
    return true;
}

void Runner::notePeriod(Line& line, Device& d, std::chrono::steady_clock::time_point started)
{
    const bool first = d.lastStart == std::chrono::steady_clock::time_point{};
    const double periodMs =
        std::chrono::duration<double, std::milli>(started - d.lastStart).count();
    d.lastStart = started;
    if (first) {
        return;
    }
    const double interval = d.config.intervalMs;
    const bool late = periodMs > interval + std::max(interval * kOverrunSlack, kOverrunMinSlackMs);
    d.periodsMs.push_back(periodMs);
    if (d.periodsMs.size() > static_cast<std::size_t>(kOverrunRounds)) {
        d.periodsMs.erase(d.periodsMs.begin());
    }
    d.lateRounds = late ? d.lateRounds + 1 : 0;
    d.onTimeRounds = late ? 0 : d.onTimeRounds + 1;
    if (!line.overrun && d.lateRounds >= kOverrunRounds) {
        double sum = 0;
        for (double p : d.periodsMs) {
            sum += p;
        }
        line.overrun = true;
        sinks_.warning("line " + line.settings.port +
                       ": the rounds take longer than the interval: " + label(d) +
                       " is polled every " +
                       std::to_string(std::lround(sum / static_cast<double>(d.periodsMs.size()))) +
                       " ms instead of every " + std::to_string(d.config.intervalMs) + " ms");
    } else if (line.overrun &&
               std::all_of(line.devices.begin(), line.devices.end(),
                           [](const Device* o) { return o->onTimeRounds >= kOverrunRounds; })) {
        line.overrun = false;
        sinks_.notice("line " + line.settings.port +
                      ": every device is polled at its interval again");
    }
}

bool Runner::pollRound(Line& line, Device& d)
{
    line.serial->setSlave(d.config.slave);
    line.serial->setTimeout(d.config.timeoutMs);
    const auto started = std::chrono::steady_clock::now();
    d.services->takeRoundCompleted();
    d.services->takeSavedRow();
    std::optional<Abandoned> failure;
    try {
        d.modbus->RefreshStatus();
        while (!failure && d.modbus->HasPendingRequest()) {
            const SPModbus::Request request = d.modbus->TakeRequest();
            const Exchange ex = line.serial->perform(request);
            if (ex.ok) {
                d.modbus->DeliverReply(ex.words);
                continue;
            }
            if (ex.lineLost) {
                lineLost(line, ex.error);
            }
            Abandoned a;
            a.why = describe(request) + ": " + ex.error;
            a.kind = ex.lineLost ? std::string("line")
                                 : requestErrorKind(ex.error, ex.exceptionCode);
            a.said = ex.lineLost;
            a.counted = !ex.stopped;
            a.request = true;
            failure = std::move(a);
        }
    } catch (const std::exception& e) {
        failure = Abandoned{std::string("the device failed the round: ") + e.what()};
    }
    if (!failure && !d.services->takeRoundCompleted()) {
        failure = Abandoned{"the poll cycle ended without a completed round"};
    }
    if (failure) {
        abandon(d, *failure);
        return false;
    }
    const double roundMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    RoundEvent e;
    e.dataId = d.config.dataId;
    e.time = isoTimeNow();
    e.roundMs = roundMs;
    e.historyId = d.services->takeSavedRow();
    countRound(d, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        e.number = d.health.completed;
        e.state = d.health.state;
    }
    try {
        e.snapshot = fetchSnapshot(*d.dev);
        sinks_.write(e);
    } catch (const std::exception& ex) {
        sinks_.warning(label(d) + ": " + ex.what());
    }
    flushEvents(d);
    return true;
}

void Runner::abandon(Device& d, const Abandoned& a)
{
    if (a.counted) {
        // A request that failed says that it ended the round; a lost line was said already.
        if (!a.said) {
            sinks_.warning(label(d) + ": " + a.why + (a.request ? "; round abandoned" : ""));
        }
        sinks_.write(FailedRoundEvent{d.config.dataId, a.kind, a.why, isoTimeNow()});
    }
    if (a.request) {
        try {
            d.modbus->FailRequest();
        } catch (const std::exception& e) {
            sinks_.warning(label(d) + ": the device failed the round: " + e.what());
        }
    }
    // Whatever the device still queued belongs to the round given up.
    d.modbus->ClearPendingRequests();
    flushEvents(d);
    if (a.counted) {
        countRound(d, false, a.why);
    }
}

void Runner::performWrite(Line& line, Device& d)
{
    const WriteCommand& w = *config_.write;
    std::vector<std::uint16_t> words;
    words.push_back(static_cast<std::uint16_t>(w.reg));
    words.insert(words.end(), w.values.begin(), w.values.end());
    const int code = w.values.size() == 1 ? kWriteOne : kWriteMany;
    std::string what = "write " + std::to_string(w.reg) + "=";
    for (std::size_t i = 0; i < w.values.size(); ++i) {
        what += (i == 0 ? "" : ",") + std::to_string(w.values[i]);
    }

    std::int32_t result = -1;
    int exceptionCode = 0;
    try {
        int used = 0;
        d.dev->DeviceIoControl(code, words.data(), static_cast<int>(words.size() * 2), nullptr, 0,
                               used);
        // Performed here, between rounds, so no read races the write on the line.
        while (d.modbus->HasPendingRequest()) {
            const SPModbus::Request request = d.modbus->TakeRequest();
            const Exchange ex = line.serial->perform(request);
            if (!ex.ok) {
                if (ex.lineLost) {
                    lineLost(line, ex.error);
                }
                sinks_.warning(label(d) + ": " + describe(request) + ": " + ex.error);
                exceptionCode = ex.exceptionCode;
                d.modbus->FailRequest();
                d.modbus->ClearPendingRequests();
                break;
            }
            d.modbus->DeliverReply(ex.words);
        }
        unsigned char out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        used = 0;
        d.dev->DeviceIoControl(kWriteOutcome, nullptr, 0, out, sizeof out, used);
        if (used == 4) {
            std::memcpy(&result, out, sizeof result);
        }
    } catch (const std::exception& e) {
        sinks_.warning(label(d) + ": " + what + ": " + e.what());
        d.modbus->ClearPendingRequests();
    }
    WriteEvent e;
    e.dataId = d.config.dataId;
    e.what = what;
    e.time = isoTimeNow();
    // The meter answered with an exception reply: that is what came back,
    // not silence, whatever the device makes of the failed request.
    if (result == 1) {
        e.outcome = "acknowledged";
    } else if (exceptionCode != 0) {
        e.outcome = "exception";
        e.exceptionCode = exceptionCode;
    } else if (result == 3) {
        e.outcome = "failed";
    } else {
        e.outcome = "no reply";
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.outcome = result == 1 || result == 3 ? result : -1;
        d.lastWrite = e;
        d.writeDone = true;
    }
    sinks_.write(e);
    progress_.notify_all();
}

}  // namespace velko_runner
