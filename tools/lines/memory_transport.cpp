/*
 * Simulates a line on a clock that moves only when a wait or advance() moves it. Scripted bytes
 * sit in a map ordered by arrival time; deliver() moves those that are due into the input, and the
 * two read calls hand the input over through take(), which logs the arrival and read time of each
 * byte. A send starts that log afresh and then calls the hook, which can script the answer with
 * arrive().
 */
#include "tools/lines/memory_transport.h"

#include <algorithm>
#include <cerrno>

#include "tools/rtu/frame.h"

namespace velko_lines {

MemoryTransport::MemoryTransport(Clock::time_point start) : now_(start) {}

void MemoryTransport::arrive(Clock::time_point at, Bytes bytes)
{
    if (!bytes.empty()) {
        onTheWay_.emplace(std::max(at, now_), std::move(bytes));
    }
}

void MemoryTransport::resume()
{
    stopped_ = false;
    // An interrupt scripted for a time already passed goes with the stop, or the next wait would
    // stop again at once; a later one stays.
    if (interruptAt_ && *interruptAt_ <= now_) {
        interruptAt_.reset();
    }
}

void MemoryTransport::reopen()
{
    open_ = true;
    lostAt_.reset();
    // What fell due while the line was closed is delivered first, so that the clear below drops it
    // too.
    deliver();
    input_.clear();
    inputAt_.clear();
}

void MemoryTransport::deliver()
{
    while (!onTheWay_.empty() && onTheWay_.begin()->first <= now_) {
        const auto& a = *onTheWay_.begin();
        input_.insert(input_.end(), a.second.begin(), a.second.end());
        inputAt_.insert(inputAt_.end(), a.second.size(), a.first);
        onTheWay_.erase(onTheWay_.begin());
    }
}

void MemoryTransport::take(std::vector<std::uint8_t>& into)
{
    into.insert(into.end(), input_.begin(), input_.end());
    received_.insert(received_.end(), input_.begin(), input_.end());
    arrived_.insert(arrived_.end(), inputAt_.begin(), inputAt_.end());
    read_.insert(read_.end(), input_.size(), now_);
    input_.clear();
    inputAt_.clear();
}

int MemoryTransport::send(const std::uint8_t* frame, std::size_t length)
{
    if (!open_ || lost()) {
        return EIO;
    }
    Bytes f(frame, frame + length);
    velko_rtu::appendCrc(f);
    sent_.push_back(f);
    received_.clear();
    arrived_.clear();
    read_.clear();
    if (onSend) {
        onSend(f, now_);
    }
    return 0;
}

Transport::Wait MemoryTransport::waitReadable(Clock::time_point until)
{
    const Clock::time_point deadline = std::max(until, now_);
    while (true) {
        deliver();
        if (stopped_) {
            return Wait::Stopped;
        }
        if (lost()) {
            return Wait::Lost;
        }
        if (!input_.empty()) {
            return Wait::Ready;
        }
        // The next thing to happen, if it happens within the wait.
        Clock::time_point next = deadline;
        if (!onTheWay_.empty()) {
            next = std::min(next, onTheWay_.begin()->first);
        }
        if (lostAt_) {
            next = std::min(next, std::max(*lostAt_, now_));
        }
        if (interruptAt_) {
            next = std::min(next, std::max(*interruptAt_, now_));
        }
        // With the clock at 0 ms, a deadline of 50 and bytes due at 20, the clock goes to 20 and
        // the wait is Ready; with nothing scripted it goes to 50 and the wait is Quiet.
        now_ = next;
        if (interruptAt_ && *interruptAt_ <= now_) {
            interruptAt_.reset();
            stopped_ = true;
            continue;
        }
        deliver();
        if (input_.empty() && !lost() && now_ >= deadline) {
            return Wait::Quiet;
        }
    }
}

Transport::Wait MemoryTransport::waitUntil(Clock::time_point until)
{
    // The clock halts at the interrupt, not at the end of the wait.
    if (!stopped_ && interruptAt_ && *interruptAt_ <= until) {
        now_ = std::max(now_, *interruptAt_);
        interruptAt_.reset();
        stopped_ = true;
    }
    if (stopped_) {
        return Wait::Stopped;
    }
    now_ = std::max(now_, until);
    deliver();
    return Wait::Quiet;
}

bool MemoryTransport::readAvailable(std::vector<std::uint8_t>& into)
{
    deliver();
    if (!open_ || lost()) {
        errno = EIO;
        return false;
    }
    take(into);
    return true;
}

bool MemoryTransport::readReady(std::vector<std::uint8_t>& into)
{
    deliver();
    // Unlike in readAvailable(), an empty input is a failure here: the call belongs after a wait
    // that said Ready.
    if (!open_ || lost() || input_.empty()) {
        errno = EIO;
        return false;
    }
    take(into);
    return true;
}

}  // namespace velko_lines
