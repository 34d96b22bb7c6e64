/*
 * Polls the configured devices through one worker per line and exchanges devices and lines while
 * running. start() opens the history, then the lines, makes the devices and starts the workers
 * last. reload() makes everything new first and hands it to applyReload(), which stops just the
 * lines the plan names. stop() signals and join() waits, so they are called in that order. The
 * per-device queries find their device under mutex_ but ask it after the lock is released.
 */
#include "tools/runner/runner.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tools/common/iso_time.h"
#include "tools/common/local_time.h"
#include "tools/lines/pending_line.h"

namespace velko_runner {

namespace {

// Writes a NUL as the two characters \0, because an exception text read through what() would end
// at a real one.
std::string portText(const std::string& port)
{
    std::string t;
    for (char c : port) {
        t += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return t;
}

template <typename T>
bool named(const std::vector<T>& list, const T& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Runner::Runner(RunConfig config, SinkList sinks)
    : config_(std::move(config)), sinks_(std::move(sinks))
{
}

Runner::~Runner()
{
    // The order matters: the workers hold plain pointers to the devices, and the devices were set
    // up with a pointer to the history. So the lines end first, then the devices go, then the
    // history closes.
    stop();
    join();
    devices_.clear();
    if (history_) {
        history_->close();
    }
}

// Each path is loaded once and shared by its devices; a reload naming the same path gets the
// Plugin already loaded. A failed load leaves no entry, so the next call tries again. PluginError
// becomes RunnerError, which is what reload() catches to keep the running configuration.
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

// The run settings come from config_, not from the configuration a reload was given. A device made
// during a reload therefore gets the rounds, write and health settings the runner was started
// with.
std::shared_ptr<PolledDevice> Runner::makeDevice(const DeviceConfig& config)
{
    auto d = std::make_shared<PolledDevice>(
        config,
        PolledDevice::Run{config_.rounds, config_.write, config_.writeEvery,
                          std::chrono::milliseconds(config_.healthEveryMs), config_.keepRounds},
        sinks_, signal_);
    d->setUp(plugin(config.plugin.empty() ? config_.defaultPlugin : config.plugin), history_.get());
    return d;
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
    // Stands outside the try block, so the handler below can rely on history_ being set.
    openHistory();
    try {
        startDevices();
    } catch (...) {
        // A failed start leaves no history of its own making behind.
        devices_.clear();
        lines_.clear();
        history_->discardIfNew();
        history_.reset();
        throw;
    }
}

void Runner::startDevices()
{
    // Comes first because the lines below are matched by port name: two names of one line would
    // otherwise open it twice.
    unifyPorts(config_.devices);
    Absent absent;
    for (const auto& cfg : config_.devices) {
        const bool known = std::any_of(lines_.begin(), lines_.end(),
                                       [&](const auto& l) { return l->port() == cfg.line.port; });
        if (!known) {
            lines_.push_back(openLine(cfg.line, absent));
        }
    }
    // All devices are made before any is announced, so a plug-in or setting that fails ends the
    // start without a device event having been sent.
    for (const auto& cfg : config_.devices) {
        devices_.push_back(makeDevice(cfg));
        devices_.back()->warnInterval();
    }
    sayAbsent(absent);
    for (auto& d : devices_) {
        d->announce(velko_events::DeviceChange::Start);
        goLive(*d);
        tellAbsent(*d, absent);
    }
    // The workers start only once every device is announced and restored, so no round comes before
    // the Start event or the restored record.
    for (auto& l : lines_) {
        l->setDevices(devicesOn(l->port()));
        l->start();
    }
    tellServed();
}

// Called after a start and again after a reload, since both can change which worker and device
// belong together. The list is built under mutex_, but the callback runs after the lock is
// released, so it may call the runner's own queries.
void Runner::tellServed()
{
    if (!tellServed_) {
        return;
    }
    std::vector<velko_lines::ServedDevice> served;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& d : devices_) {
            for (const auto& l : lines_) {
                if (l->port() == d->config().line.port) {
                    served.push_back({d->dataId(), d->slave(), l->port(), l->served(), d->rounds()});
                }
            }
        }
    }
    tellServed_(served);
}

// Where rounds wait for their commit: the setting, else the service's
// runtime directory, else /dev/shm; empty (each round committed at once)
// when there is none to be had.
std::string Runner::spoolDirectory()
{
    // A configured directory is used or refused, with no falling back to the others, so a wrong
    // setting shows at the start. Write and search permission are both needed to create files in
    // it.
    if (!config_.historySpool.empty()) {
        struct stat st {};
        if (stat(config_.historySpool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            access(config_.historySpool.c_str(), W_OK | X_OK) != 0) {
            throw SettingError("history spool " + config_.historySpool +
                               ": not a directory velko-host may write to");
        }
        return config_.historySpool;
    }
    std::vector<std::string> candidates;
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY")) {
        // systemd may list several directories separated by colons; the first is taken, so
        // "/run/a:/run/b" gives "/run/a".
        const std::string first(runtime, std::strcspn(runtime, ":"));
        if (!first.empty()) {
            candidates.push_back(first);
        }
    }
    candidates.emplace_back("/dev/shm");
    for (const std::string& dir : candidates) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            access(dir.c_str(), W_OK | X_OK) == 0) {
            return dir;
        }
    }
    sinks_.warning("history " + config_.historyPath +
                   ": no directory for the spool ($RUNTIME_DIRECTORY, /dev/shm); every round "
                   "is committed at once");
    return "";
}

void Runner::openHistory()
{
    velko_store::StoreSettings s;
    s.keep = config_.historyKeep;
    s.keepDays = config_.historyKeepDays;
    s.commitInterval = std::chrono::seconds(config_.historyCommitS);
    s.onCorrupt = config_.corruptHistory;
    // With a commit interval of 0 nothing waits for a commit, so no spool directory is looked for
    // and none can be refused.
    if (config_.historyCommitS > 0) {
        s.spoolDir = spoolDirectory();
    }
    try {
        history_ = std::make_unique<velko_store::HistoryStore>(config_.historyPath, s);
    } catch (const velko_store::DamagedHistoryError& e) {
        throw SettingError(e.what());  // refused on purpose: a restart does not mend it
    } catch (const velko_store::HistoryError& e) {
        throw RunnerError(e.what());
    }
    history_->setListener([this](const velko_store::StoreNotice& n) {
        using Kind = velko_store::StoreNotice::Kind;
        // Plain notices become warnings. Of the rest, FaultStarted is told as StoreFailed and any
        // other kind as StoreRecovered, so a new kind of notice needs its own branch here.
        if (n.kind == Kind::Notice) {
            sinks_.warning(n.text);
            return;
        }
        velko_events::DeliveryEvent e;
        e.output = "history";
        e.time = velko_common::isoTimeNow();
        if (n.kind == Kind::FaultStarted) {
            e.problem = velko_events::DeliveryProblem::StoreFailed;
            e.detail = n.text;
        } else {
            e.problem = velko_events::DeliveryProblem::StoreRecovered;
            e.count = n.queued;
            e.detail = n.lost > 0 ? std::to_string(n.lost) + " dropped from the full queue" : "";
        }
        sinks_.write(e);
    });
}

// Both callers do this after announcing the device and before starting its line, so the history is
// read back with no round of this device under way.
void Runner::goLive(PolledDevice& d)
{
    // From now on its alarms are the ones shown.
    alarms_->install(d.dataId(), d.alarms());
    d.restore(*history_);
}

// The pointers do not own the devices; devices_ does. A worker must be stopped and given a new
// list before a device it knows is released. Matching is by port name and relies on unifyPorts()
// having run.
std::vector<velko_lines::LineDevice*> Runner::devicesOn(const std::string& port) const
{
    std::vector<velko_lines::LineDevice*> on;
    for (const auto& d : devices_) {
        if (d->config().line.port == port) {
            on.push_back(d.get());
        }
    }
    return on;
}

// Rewrites the ports so that devices on one physical line share one name, and returns the
// conflicts instead of throwing, so a caller can show them all. For example, if a device node and
// a link to it identify as the same line, the second device takes the port name of the first.
// `running` may be empty; if set, it gives the name a running line already has.
std::vector<std::string> unifyPorts(std::vector<DeviceConfig>& devices,
                                    const RunningLine& running)
{
    struct Known {
        velko_lines::LineIdentity identity;
        const DeviceConfig* first;
    };
    std::vector<std::string> conflicts;
    std::vector<Known> known;
    for (auto& cfg : devices) {
        const std::string port = cfg.line.port;
        const std::string device = "device " + std::to_string(cfg.dataId) + ": ";
        if (port.find('\0') != std::string::npos) {
            conflicts.push_back(device + "the port \"" + portText(port) + "\" holds a NUL byte");
            // Such a device is left out of `known`, and the slave check below passes over it too,
            // so identifyLine() is never given a port with a NUL.
            continue;
        }
        const velko_lines::LineIdentity id = velko_lines::identifyLine(port);
        const Known* same = nullptr;
        for (const auto& k : known) {
            if (k.identity == id) {
                same = &k;
                break;
            }
        }
        if (same == nullptr) {
            // A running line is the device node's name too.
            const std::string name = running ? running(id, port) : std::string();
            // The running name is put in before the entry is stored, so later devices on this line
            // take it over through `first`. `port` is a copy and still holds the name as
            // configured.
            if (!name.empty()) {
                cfg.line.port = name;
            }
            known.push_back({id, &cfg});
            continue;
        }
        const DeviceConfig& first = *same->first;
        const std::string names =
            first.line.port == port ? port : port + " (the same line as " + first.line.port + ")";
        if (!first.line.sameLine(cfg.line)) {
            conflicts.push_back(device + names + " is set up differently for device " +
                                std::to_string(first.dataId));
        }
        // Looks only at the devices before this one, so a shared slave address is reported once,
        // at the later device. With devices 1, 2 and 3 all on slave 5, both 2 and 3 are reported
        // as clashing with device 1.
        for (const auto& other : devices) {
            if (&other == &cfg) {
                break;
            }
            if (other.slave == cfg.slave && other.line.port.find('\0') == std::string::npos &&
                velko_lines::identifyLine(other.line.port) == id) {
                conflicts.push_back(device + "slave " + std::to_string(cfg.slave) + " on " + names +
                                    " is device " + std::to_string(other.dataId) + " already");
                break;
            }
        }
        cfg.line.port = first.line.port;
    }
    return conflicts;
}

void Runner::unifyPorts(std::vector<DeviceConfig>& devices) const
{
    // Gives a running line's name only when it differs from the configured one; an empty answer
    // leaves the port as it is. Without this, a reload naming the same line by another path would
    // look to planReload() like one line closed and another opened.
    const auto running = [this](const velko_lines::LineIdentity& id, const std::string& port) {
        for (const auto& l : lines_) {
            if (l->identity() == id && l->port() != port) {
                return l->port();
            }
        }
        return std::string();
    };
    const std::vector<std::string> conflicts = velko_runner::unifyPorts(devices, running);
    if (!conflicts.empty()) {
        // Only the first conflict is thrown; nothing has been opened or stopped for these devices
        // yet.
        throw SettingError(conflicts.front());
    }
}

// Returns a worker whether or not the line opens. On a LineError the reason goes into `absent`
// under the port, and the worker gets a PendingLine and starts closed, so one absent line does not
// stop the start or the reload.
std::unique_ptr<Runner::Worker> Runner::openLine(const LineSettings& settings, Absent& absent)
{
    velko_lines::LineLog& log = *this;
    try {
        auto w = std::make_unique<Worker>(velko_lines::openLine(settings), signal_, log);
        w->setServedShare(config_.servedShare);
        return w;
    } catch (const velko_lines::LineError& e) {
        // The other lines run; this one is tried again as a lost line is.
        absent[settings.port] = "line " + settings.port + " cannot be opened: " + e.what();
        auto w = std::make_unique<Worker>(std::make_unique<velko_lines::PendingLine>(settings),
                                          signal_, log);
        w->startClosed();
        w->setServedShare(config_.servedShare);
        return w;
    }
}

// One warning for each line, however many devices are on it; tellAbsent() then tells each device
// by itself.
void Runner::sayAbsent(const Absent& absent)
{
    for (const auto& a : absent) {
        sinks_.warning(a.second +
                       "; its devices are offline until it opens, tried again with a growing "
                       "back-off");
    }
}

// Called after the device was announced, because the announcement has to be its first event.
void Runner::tellAbsent(PolledDevice& d, const Absent& absent)
{
    const auto it = absent.find(d.config().line.port);
    if (it != absent.end()) {
        d.lineAbsent(it->second);
    }
}

// Takes over the device list and, if one is given, the default plug-in; the other settings in
// `given` are not applied. The work has two halves: up to applyReload() a RunnerError leaves the
// running devices polling, and after that the lines are changed.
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
    std::map<std::uint32_t, std::shared_ptr<PolledDevice>> fresh;
    std::map<std::string, std::unique_ptr<Worker>> opened;
    Absent absent;
    const std::string oldPlugin = config_.defaultPlugin;
    try {
        unifyPorts(next.devices);
        plan = planReload(config_.devices, next.devices);
        // Set before the devices are made, because makeDevice() reads the default from config_.
        // The handler below puts the old one back.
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
                fresh[cfg.dataId] = makeDevice(cfg);
            }
        }
        for (const auto& port : plan.open) {
            // The search always finds a device: a port is in plan.open only if the next
            // configuration has a device on it.
            const auto cfg =
                std::find_if(next.devices.begin(), next.devices.end(),
                             [&](const DeviceConfig& c) { return c.line.port == port; });
            opened[port] = openLine(cfg->line, absent);
        }
    } catch (const RunnerError& e) {
        config_.defaultPlugin = oldPlugin;
        // The new devices and workers go with the local maps; none was announced or started.
        throw RunnerError(e.what() + std::string("; the running configuration is kept"));
    }
    applyReload(plan, next, fresh, opened, absent);
    return plan.summary();
}

void Runner::applyReload(const ReloadPlan& plan, const RunConfig& next,
                         const std::map<std::uint32_t, std::shared_ptr<PolledDevice>>& fresh,
                         std::map<std::string, std::unique_ptr<Worker>>& opened,
                         const Absent& absent)
{
    {
        // From here finished() answers false, so lines stopped for the exchange are not taken for
        // the end of the run.
        std::lock_guard<std::mutex> lock(mutex_);
        reloading_ = true;
    }
    // Only the lines with a change stop; the others poll on throughout.
    std::vector<std::unique_ptr<Worker>> kept;
    std::vector<std::unique_ptr<Worker>> closed;
    // Begins with the newly opened workers and gains the paused ones. The two never meet on a key,
    // since the plan puts a port in either open or pause.
    std::map<std::string, std::unique_ptr<Worker>> restarted = std::move(opened);
    for (auto& l : lines_) {
        const std::string port = l->port();
        if (named(plan.pause, port)) {
            l->stop();
            restarted[port] = std::move(l);
        } else if (named(plan.close, port)) {
            l->stop();
            closed.push_back(std::move(l));
        } else {
            kept.push_back(std::move(l));
        }
    }
    const auto devices = nextDevices(next, fresh);
    std::vector<std::shared_ptr<PolledDevice>> retired;
    for (const auto& d : devices_) {
        // Compares objects, not data ids, so the old object of a changed device is retired along
        // with the removed ones.
        if (std::find(devices.begin(), devices.end(), d) == devices.end()) {
            retired.push_back(d);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_ = devices;
        config_.devices = next.devices;
    }
    // Needs the new devices_, which devicesOn() reads, and must come before the retired devices
    // are released, because a paused worker still points to its old ones.
    for (auto& r : restarted) {
        r.second->setDevices(devicesOn(r.first));
    }
    // The removed devices' lines are stopped: nothing of them comes after this.
    for (const auto& d : retired) {
        // Only a removed device is told as gone. A changed one lives on under its data id, and its
        // new object announces the change below.
        if (named(plan.removed, d->dataId())) {
            alarms_->remove(d->dataId());
            d->retire(velko_events::DeviceChange::Reload);
        }
    }
    sayAbsent(absent);
    for (const auto& f : fresh) {
        f.second->warnInterval();
        f.second->announce(named(plan.changed, f.first) ? velko_events::DeviceChange::Change
                                                        : velko_events::DeviceChange::Reload);
        goLive(*f.second);
        tellAbsent(*f.second, absent);
    }
    // Started after the announcements, so a new device's Change or Reload event comes before its
    // first round.
    for (auto& r : restarted) {
        kept.push_back(std::move(r.second));
        kept.back()->start();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ = std::move(kept);
        reloading_ = false;
    }
    // Wakes those in waitUntil(), whose condition may have turned true with the new lines.
    signal_.notify();
    tellServed();
    // The retired devices go with their last reference: their lines are stopped.
    retired.clear();
}

std::vector<std::shared_ptr<PolledDevice>> Runner::nextDevices(
    const RunConfig& next,
    const std::map<std::uint32_t, std::shared_ptr<PolledDevice>>& fresh) const
{
    std::vector<std::shared_ptr<PolledDevice>> devices;
    for (const auto& cfg : next.devices) {
        // New objects are looked up first: a changed device is in both `fresh` and devices_, and
        // the old one must not be taken. Unchanged devices keep their running object, and with it
        // their health and counts. The result follows the order of the new configuration.
        const auto f = fresh.find(cfg.dataId);
        if (f != fresh.end()) {
            devices.push_back(f->second);
            continue;
        }
        for (const auto& d : devices_) {
            if (d->dataId() == cfg.dataId) {
                devices.push_back(d);
            }
        }
    }
    return devices;
}

// Counts lines that could not be opened too, as they also have a worker.
std::size_t Runner::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::map<std::string, std::chrono::steady_clock::duration> Runner::silentLines(
    std::chrono::steady_clock::duration limit) const
{
    // Taken once, so all lines are measured against the same moment. A silence of exactly `limit`
    // is reported.
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::duration> silent;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
        const auto quiet = l->silence(now);
        if (quiet >= limit) {
            silent[l->port()] = quiet;
        }
    }
    return silent;
}

std::vector<std::uint32_t> Runner::dataIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& d : devices_) {
        ids.push_back(d->dataId());
    }
    return ids;
}

// Fills in what can be found out and leaves the other fields at their defaults; before the history
// is open only the time is set. Must not be called with mutex_ held, since dataIds() locks it.
velko_events::UnitHealthEvent Runner::unitHealth() const
{
    velko_events::UnitHealthEvent e;
    e.time = velko_common::isoTimeNow();
    if (!history_) {
        return e;
    }
    try {
        long long rows = 0;
        for (const std::uint32_t id : dataIds()) {
            rows += static_cast<long long>(history_->count(id));
        }
        // Set only after every device was counted, so a failure halfway does not report a partial
        // sum.
        e.historyRows = rows;
    } catch (const velko_store::HistoryError&) {
        // Not known now: the store says what went wrong on its own.
    }
    const std::string& path = history_->path();
    long long bytes = -1;
    // The database and its journal: a WAL, or the rollback journal of batches.
    for (const std::string& file : {path, path + "-wal", path + "-journal"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            // Stays -1 when no file is found. With a database of 4096 bytes and a WAL of 1000, it
            // goes from -1 to 4096 to 5096.
            bytes = std::max(bytes, 0LL) + static_cast<long long>(st.st_size);
        }
    }
    e.historyBytes = bytes;
    const auto slash = path.rfind('/');
    // "/var/lib/h.db" gives "/var/lib", "/h.db" gives "/" and a bare "h.db" gives the working
    // directory.
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) == 0) {
        // What an unprivileged writer may still use: velko-host runs as its own user.
        e.freeBytes = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    }
    return e;
}

void Runner::stop()
{
    // Signalled before the interrupts, so a worker whose exchange is cut short already finds the
    // stop set. Does not wait; join() does.
    signal_.stopAll();
    // An exchange under way ends now, not at its time-out.
    for (auto& l : lines_) {
        l->interrupt();
    }
}

void Runner::join()
{
    for (auto& l : lines_) {
        l->join();
    }
    // Every line has stopped: the devices' last words.
    std::vector<std::shared_ptr<PolledDevice>> devices;
    {
        // The list is copied so that retire(), which sends events to the sinks, runs without the
        // lock.
        std::lock_guard<std::mutex> lock(mutex_);
        devices = devices_;
    }
    for (const auto& d : devices) {
        d->retire(velko_events::DeviceChange::Stop);
    }
}

bool Runner::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // reloading_ is tested first, because during a reload workers are moved out of lines_ and its
    // entries may be null.
    return !reloading_ &&
           std::all_of(lines_.begin(), lines_.end(), [](const auto& l) { return l->done(); });
}

// The condition is checked before the first wait and once more at the deadline, so one already
// true succeeds even with a timeout of 0. Without notifications, a timeout of 120 ms checks after
// about 50, 100 and 120 ms. `done` is called without mutex_ held, so it may use the runner's
// queries.
bool Runner::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Woken at every round; the slice also catches conditions that
        // change outside the runner.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (!signal_.waitNotified(slice) && std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
    }
    return true;
}

// The shared pointer keeps the device alive for the caller even if a reload retires it meanwhile.
// An unknown data id throws std::out_of_range, and so do the queries below that go through here.
std::shared_ptr<PolledDevice> Runner::device(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
        if (d->dataId() == dataId) {
            return d;
        }
    }
    throw std::out_of_range("no device with data id " + std::to_string(dataId));
}

unsigned long Runner::completedRounds(std::uint32_t dataId) const
{
    return device(dataId)->health().completed;
}

unsigned long Runner::failedRounds(std::uint32_t dataId) const
{
    return device(dataId)->health().failed;
}

std::optional<int> Runner::writeOutcome(std::uint32_t dataId) const
{
    return device(dataId)->writeOutcome();
}

std::optional<WriteEvent> Runner::lastWrite(std::uint32_t dataId) const
{
    return device(dataId)->lastWrite();
}

unsigned long Runner::writesMade(std::uint32_t dataId) const
{
    return device(dataId)->writesMade();
}

unsigned long Runner::writesUnacknowledged(std::uint32_t dataId) const
{
    return device(dataId)->writesUnacknowledged();
}

DeviceState Runner::state(std::uint32_t dataId) const
{
    return device(dataId)->health().state;
}

bool Runner::restored(std::uint32_t dataId) const
{
    return device(dataId)->restored();
}

// Runs without mutex_, so a slow snapshot does not hold up the other queries or a reload.
std::string Runner::snapshot(std::uint32_t dataId)
{
    return device(dataId)->snapshot();
}

std::vector<ActiveAlarm> Runner::activeAlarms(std::uint32_t dataId) const
{
    return device(dataId)->activeAlarms();
}

}  // namespace velko_runner
