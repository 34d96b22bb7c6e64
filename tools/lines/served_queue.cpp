/*
 * Passes requests from other threads to a line's worker and meters the line time they take. A
 * job's atomic state settles whether the worker or the face gets it, while the queue only keeps
 * the order: front() leaves a job queued until pop(), and neither claims it. BusBudget turns time
 * used into a wait before the next exchange.
 */
#include "tools/lines/served_queue.h"

#include <algorithm>

#include "tools/lines/line_worker.h"

namespace velko_lines {

ServedJob::ServedJob(int slave, std::uint8_t readFunction, SPModbus::Request request,
                     Clock::time_point deadline, Done done)
    : slave_(slave),
      readFunction_(readFunction),
      request_(std::move(request)),
      deadline_(deadline),
      done_(std::move(done))
{
}

bool ServedJob::start()
{
    int queued = kQueued;
    return state_.compare_exchange_strong(queued, kStarted);
}

bool ServedJob::giveUp()
{
    int queued = kQueued;
    // Giving up twice still returns true; only a started job refuses.
    return state_.compare_exchange_strong(queued, kGivenUp) || state_ == kGivenUp;
}

void ServedQueue::submit(std::shared_ptr<ServedJob> job)
{
    {
        // mutex_ is released before the signal's mutex is taken, so a worker calling pending()
        // under the latter cannot deadlock with this.
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // Taken and let go, so that the worker is either before its check of
    // pending() or in its wait, never between the two.
    { std::lock_guard<std::mutex> lock(signal_.mutex()); }
    signal_.notify();
}

bool ServedQueue::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [](const std::shared_ptr<ServedJob>& j) { return !j->givenUp(); });
}

std::shared_ptr<ServedJob> ServedQueue::front()
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!jobs_.empty() && jobs_.front()->givenUp()) {
        jobs_.pop_front();
    }
    return jobs_.empty() ? nullptr : jobs_.front();
}

void ServedQueue::pop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The job is still first even if given up since front(), because submit() adds only at the
    // back.
    if (!jobs_.empty()) {
        jobs_.pop_front();
    }
}

bool RoundRegisters::find(int start, int count, std::vector<std::uint16_t>& out) const
{
    for (const auto& [first, words] : blocks) {
        // The right side is one past the block: 10 words from 100 serve start 105 with count 5
        // (110 <= 110), but not count 6.
        if (start >= first && start + count <= first + static_cast<int>(words.size())) {
            out.assign(words.begin() + (start - first), words.begin() + (start - first + count));
            return true;
        }
    }
    return false;
}

void RoundCache::publish(std::shared_ptr<const RoundRegisters> round)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = std::move(round);
}

std::shared_ptr<const RoundRegisters> RoundCache::last() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

// The lower bound keeps share_ above zero for the division in readyAt().
BusBudget::BusBudget(double share)
    : share_(std::clamp(share, 0.01, 1.0)), creditMs_(share_ * 1000.0), capMs_(share_ * 1000.0)
{
}

void BusBudget::accrue(Clock::time_point now)
{
    // The first call only sets last_; a time before last_ adds nothing, so no stretch is credited
    // twice.
    if (last_ != Clock::time_point{} && now > last_) {
        creditMs_ = std::min(
            capMs_, creditMs_ + share_ * std::chrono::duration<double, std::milli>(now - last_).count());
    }
    last_ = std::max(last_, now);
}

BusBudget::Clock::time_point BusBudget::readyAt(Clock::time_point now)
{
    accrue(now);
    if (creditMs_ >= 0.0) {
        return now;
    }
    // At share 0.25, a full credit of 250 ms less an exchange of 500 ms leaves -250: the wait is
    // 250 / 0.25 = 1000 ms.
    return now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double, std::milli>(-creditMs_ / share_));
}

void BusBudget::spent(Clock::time_point now, Clock::duration used)
{
    accrue(now);
    creditMs_ -= std::chrono::duration<double, std::milli>(used).count();
}

}  // namespace velko_lines
