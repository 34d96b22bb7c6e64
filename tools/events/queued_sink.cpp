/*
 * Callers' threads queue the events the inner sink wants, and one worker in run() writes them to
 * it, holding the mutex to pop but not to write. Closing has two stages: closing_ refuses new
 * events while the backlog drains, and closed_ is set after that, just before the inner sink
 * closes. Events pushed before open() wait in the queue.
 */
#include "tools/events/queued_sink.h"

#include "tools/common/iso_time.h"

namespace velko_events {

QueuedSink::QueuedSink(std::unique_ptr<Sink> inner, std::size_t capacity, std::string name)
    : inner_(std::move(inner)), name_(std::move(name)), queue_(capacity)
{
}

QueuedSink::~QueuedSink()
{
    // A std::thread destroyed while still joinable would end the program.
    close();
}

void QueuedSink::open()
{
    inner_->open();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() && !closed_) {
        thread_ = std::thread([this] { run(); });
    }
}

void QueuedSink::write(const Event& event)
{
    if (!inner_->wants(event)) {
        return;
    }
    push(Event(event));  // copied before the lock: a round carries its whole snapshot
}

void QueuedSink::take(Event&& event)
{
    if (inner_->wants(event)) {
        push(std::move(event));
    }
}

void QueuedSink::push(Event&& event)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || closing_ || !queue_.push(std::move(event))) {
            return;
        }
    }
    wake_.notify_one();
}

void QueuedSink::tellDropped(std::size_t untold)
{
    if (untold > 0) {
        // Written straight to the inner sink, so a full queue cannot drop this notice too.
        inner_->write(DeliveryEvent{name_, DeliveryProblem::Dropped, untold,
                                    "the output could not keep up", velko_common::isoTimeNow()});
    }
}

void QueuedSink::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            break;  // closing, and everything handed on
        }
        const Event event = queue_.pop();
        // Read under the lock but told after the event and unlocked, so a slow output does not
        // block push().
        const std::size_t untold = queue_.takeUntold();
        lock.unlock();
        inner_->write(event);
        tellDropped(untold);
        lock.lock();
    }
    const std::size_t untold = queue_.takeUntold();
    lock.unlock();
    tellDropped(untold);
}

bool QueuedSink::broken() const
{
    return inner_->broken();
}

void QueuedSink::close()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        closing_ = true;
        // Moved out so that join() runs without the mutex, which run() needs to finish.
        worker = std::move(thread_);
    }
    wake_.notify_all();
    if (worker.joinable()) {
        worker.join();
    } else {
        // With closing_ set, the wait in run() does not block, and the loop ends on an empty
        // queue.
        run();  // never opened: hand on what was queued here
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    inner_->close();
}

std::size_t QueuedSink::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.dropped();
}

}  // namespace velko_events
