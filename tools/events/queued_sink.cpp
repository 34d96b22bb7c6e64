#include "tools/events/queued_sink.h"

namespace velko_events {

QueuedSink::QueuedSink(std::unique_ptr<Sink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity)
{
}

QueuedSink::~QueuedSink()
{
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

void QueuedSink::push(std::function<void(Sink&)> call)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || closing_) {
            return;
        }
        if (queue_.size() >= capacity_) {
            ++dropped_;
            ++droppedUntold_;
            return;
        }
        queue_.push_back(std::move(call));
    }
    wake_.notify_one();
}

void QueuedSink::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            break;  // closing, and everything handed on
        }
        auto call = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t untold = droppedUntold_;
        droppedUntold_ = 0;
        lock.unlock();
        call(*inner_);
        if (untold > 0) {
            inner_->warning(std::to_string(untold) +
                            " events dropped: the output could not keep up");
        }
        lock.lock();
    }
    if (droppedUntold_ > 0) {
        const std::size_t untold = droppedUntold_;
        droppedUntold_ = 0;
        lock.unlock();
        inner_->warning(std::to_string(untold) + " events dropped: the output could not keep up");
    }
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
        worker = std::move(thread_);
    }
    wake_.notify_all();
    if (worker.joinable()) {
        worker.join();
    } else {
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
    return dropped_;
}

}  // namespace velko_events
