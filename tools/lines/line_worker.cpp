#include "tools/lines/line_worker.h"

#include <algorithm>
#include <cmath>

#include "tools/rtu/bus_time.h"

namespace velko_lines {

namespace {
// Reopening a lost line: the first try at once, then ever longer pauses.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
// A line runs past its interval when a device's rounds start this many
// times in a row later than due, by more than the slack; it is back when
// every device has started that many rounds in a row on time.
constexpr int kOverrunRounds = 3;
constexpr double kOverrunSlack = 0.1;      // of the interval
constexpr double kOverrunMinSlackMs = 20;  // a scheduler's hiccup is no overrun
// What an exchange's bound allows beyond its time-outs and bytes on the
// wire (the scheduler, the reply's framing), and what opening a line may take.
constexpr std::chrono::milliseconds kExchangeSpare{1000};
constexpr int kLongestFrameBytes = 256;  // a Modbus-RTU frame at most
constexpr double kBitsPerCharacter = 11;  // start, 8 data, parity, stop at most
}  // namespace

void RunSignal::stopAll()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
}

bool RunSignal::waitNotified(Clock::time_point until) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, until) == std::cv_status::no_timeout;
}

LineWorker::LineWorker(std::unique_ptr<Line> line, RunSignal& signal, LineLog& log)
    : line_(std::move(line)),
      signal_(signal),
      log_(log),
      served_(std::make_shared<ServedQueue>(signal))
{
}

LineWorker::~LineWorker()
{
    if (thread_.joinable()) {
        stop();
    }
}

void LineWorker::startClosed()
{
    lost_ = true;
    everOpen_ = false;
    backoff_ = kFirstBackoff;
    reopenAt_ = Clock::now() + backoff_;
}

void LineWorker::start()
{
    beat(Clock::now());
    {
        std::lock_guard<std::mutex> lock(signal_.mutex());
        done_ = false;
        stop_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void LineWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(signal_.mutex());
        stop_ = true;
    }
    signal_.notify();
    // An exchange under way ends now; the line may poll again after.
    line_->interrupt();
    join();
    if (!signal_.stopping()) {
        line_->resume();
    }
}

void LineWorker::join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

LineDevice* LineWorker::next() const
{
    // Devices sharing a line take turns, each at its own interval.
    LineDevice* next = nullptr;
    for (LineDevice* d : devices_) {
        if (!d->done() && (next == nullptr || d->pace.nextDue < next->pace.nextDue)) {
            next = d;
        }
    }
    return next;
}

void LineWorker::run()
{
    const auto now = Clock::now();
    for (LineDevice* d : devices_) {
        d->attach();
        // A device that polled before the line was restarted keeps its pace.
        if (d->pace.nextDue == Clock::time_point{}) {
            d->pace.nextDue = now;
        }
    }
    const auto stopped = [this] { return signal_.stopping() || stop_; };
    while (!stopped()) {
        beat(Clock::now());
        LineDevice* d = next();
        if (d == nullptr) {
            break;
        }
        // A round already due starts at once: a wait that would time out
        // at once still costs two system calls.
        if (Clock::now() < d->pace.nextDue) {
            serveUntil(d->pace.nextDue);
        }
        if (stopped()) {
            break;
        }
        notePeriod(*d, Clock::now());
        if (!ready()) {
            // No round without a line; the loss was said once.
            d->missed("line " + port() + (everOpen_ ? " lost" : " not open"));
        } else if (!d->health().pollDue()) {
            // A dead device costs the line its time-out only at its probes.
            d->skipped();
        } else {
            line_->setSlave(d->slave());
            timeoutMs_ = d->timeoutMs();
            line_->setTimeout(timeoutMs_);
            d->poll(*this);
        }
        d->pace.nextDue += d->interval();
        // A round that overran its interval is followed at once, not in a burst.
        d->pace.nextDue = std::max(d->pace.nextDue, Clock::now());
    }
    {
        std::lock_guard<std::mutex> lock(signal_.mutex());
        done_ = true;
    }
    signal_.notify();
}

void LineWorker::serveUntil(Clock::time_point due)
{
    const auto stopped = [this] { return signal_.stopping() || stop_; };
    while (!stopped()) {
        const auto now = Clock::now();
        beat(now);
        if (now >= due) {
            return;
        }
        const std::shared_ptr<ServedJob> job = served_->front();
        if (job == nullptr) {
            beat(due);  // heard from again at the round at the latest
            signal_.waitUntil(due, [&] { return stopped() || served_->pending(); });
            continue;
        }
        // The rounds first: a request goes only when it ends before the
        // next round is due, and within the budget.
        const auto cost = servedCost(*job);
        if (job->deadline() < now + cost) {
            // Too late to be answered: its master hears so from the face.
            served_->pop();
            continue;
        }
        const auto ready = budget_.readyAt(now);
        if (ready <= now && now + cost <= due) {
            served_->pop();
            if (job->start()) {
                serve(*job);
            }
            continue;
        }
        const auto until = ready > now && ready + cost <= due ? ready : due;
        beat(until);
        signal_.waitUntil(until, stopped);
    }
}

Clock::duration LineWorker::servedCost(const ServedJob& job) const
{
    const LineSettings& s = line_->settings();
    const SPModbus::Request& r = job.request();
    const bool read = r.kind == SPModbus::RequestKind::ReadRegisters;
    const int requestBytes = r.kind == SPModbus::RequestKind::WriteRegisters
                                 ? static_cast<int>(velko_rtu::writeMultipleRequestBytes(r.count))
                                 : static_cast<int>(velko_rtu::kReadRequestBytes);
    const int replyBytes = read ? static_cast<int>(velko_rtu::readReplyBytes(r.count))
                                : static_cast<int>(velko_rtu::kWriteReplyBytes);
    const auto bus = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        velko_rtu::exchangeSeconds(requestBytes, replyBytes, s.baud,
                                   velko_rtu::bitsPerChar(s.dataBits, s.parity, s.stopBits))));
    return std::max(bus, servedMean_);
}

void LineWorker::serve(ServedJob& job)
{
    LineDevice* target = nullptr;
    for (LineDevice* d : devices_) {
        if (d->slave() == job.slave()) {
            target = d;
        }
    }
    if (target == nullptr) {
        job.finish(failedExchange(velko_rtu::Failure::Request, "no such device on the line"));
        return;
    }
    const DeviceHealth health = target->health();
    if (health.state == DeviceState::Offline) {
        // A dead device costs the line its time-out at its own probes only.
        job.finish(failedExchange(velko_rtu::Failure::Timeout, target->label() + " is offline"));
        return;
    }
    if (!ready()) {
        job.finish(failedExchange(velko_rtu::Failure::LineLost, "line " + port() + " lost"));
        return;
    }
    line_->setSlave(target->slave());
    timeoutMs_ = target->timeoutMs();
    line_->setTimeout(timeoutMs_);
    line_->setReadFunction(job.readFunction());
    const auto started = Clock::now();
    const Exchange ex = perform(job.request());
    const auto ended = Clock::now();
    line_->setReadFunction(velko_rtu::kFcReadHolding);
    budget_.spent(ended, ended - started);
    // A running mean over the last few, so that one slow answer stands out less.
    servedMean_ = servedMean_ == Clock::duration{0} ? ended - started
                                                     : (servedMean_ * 3 + (ended - started)) / 4;
    job.finish(ex);
}

Exchange LineWorker::perform(const SPModbus::Request& request)
{
    // A slow or silent meter keeps the worker alive for its time-outs.
    beat(Clock::now() + exchangeBound());
    Exchange ex = line_->perform(request);
    beat(Clock::now());
    if (ex.lineLost) {
        lost(ex.error);
    }
    return ex;
}

void LineWorker::lost(const std::string& why)
{
    line_->close();
    lost_ = true;
    backoff_ = kFirstBackoff;
    reopenAt_ = Clock::now() + backoff_;
    log_.warning("line " + port() + " lost: " + why + "; reopening it");
}

bool LineWorker::ready()
{
    if (!lost_) {
        return true;
    }
    const auto now = Clock::now();
    if (now < reopenAt_) {
        return false;
    }
    beat(now + std::chrono::milliseconds(isTcpKind(line_->settings().kind())
                                             ? line_->settings().connectTimeoutMs
                                             : 0) +
         kExchangeSpare);
    try {
        line_->reopen();
    } catch (const LineError&) {
        backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        reopenAt_ = now + backoff_;
        return false;
    }
    lost_ = false;
    log_.event("line " + port() + (everOpen_ ? " reopened" : " opened"));
    everOpen_ = true;
    for (LineDevice* d : devices_) {
        d->lineBack();
    }
    return true;
}

void LineWorker::notePeriod(LineDevice& d, Clock::time_point started)
{
    LineDevice::Pace& p = d.pace;
    const bool first = p.lastStart == Clock::time_point{};
    const double periodMs =
        std::chrono::duration<double, std::milli>(started - p.lastStart).count();
    p.lastStart = started;
    if (first) {
        return;
    }
    const double interval = std::chrono::duration<double, std::milli>(d.interval()).count();
    const bool late = periodMs > interval + std::max(interval * kOverrunSlack, kOverrunMinSlackMs);
    p.periodsMs.push_back(periodMs);
    if (p.periodsMs.size() > static_cast<std::size_t>(kOverrunRounds)) {
        p.periodsMs.erase(p.periodsMs.begin());
    }
    p.lateRounds = late ? p.lateRounds + 1 : 0;
    p.onTimeRounds = late ? 0 : p.onTimeRounds + 1;
    if (!overrun_ && p.lateRounds >= kOverrunRounds) {
        double sum = 0;
        for (double ms : p.periodsMs) {
            sum += ms;
        }
        overrun_ = true;
        log_.warning("line " + port() + ": the rounds take longer than the interval: " + d.label() +
                     " is polled every " +
                     std::to_string(std::lround(sum / static_cast<double>(p.periodsMs.size()))) +
                     " ms instead of every " + std::to_string(d.interval().count()) + " ms");
    } else if (overrun_ && std::all_of(devices_.begin(), devices_.end(), [](const LineDevice* o) {
                   return o->pace.onTimeRounds >= kOverrunRounds;
               })) {
        overrun_ = false;
        log_.event("line " + port() + ": every device is polled at its interval again");
    }
}

void LineWorker::beat(Clock::time_point until)
{
    heardBy_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::duration LineWorker::silence(Clock::time_point now) const
{
    if (done_) {
        return Clock::duration::zero();
    }
    return now - Clock::time_point(Clock::duration(heardBy_.load(std::memory_order_relaxed)));
}

Clock::duration LineWorker::exchangeBound() const
{
    const LineSettings& s = line_->settings();
    // Every try waits its time-out at most, after the request and before
    // the reply have crossed the wire, and keeps its pause and RTS times.
    const double frameMs = 2.0 * kLongestFrameBytes * kBitsPerCharacter * 1000.0 /
                           static_cast<double>(std::max(1, s.baud));
    const double rtsMs = s.rtsDelayUs > 0 ? 2.0 * s.rtsDelayUs / 1000.0 : 0.0;
    double ms = (1 + std::max(0, s.retries)) * (timeoutMs_ + s.pauseMs + frameMs + rtsMs);
    if (isTcpKind(s.kind())) {
        ms += s.connectTimeoutMs;  // a gateway's connection made again
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)) +
           kExchangeSpare;
}

}  // namespace velko_lines
