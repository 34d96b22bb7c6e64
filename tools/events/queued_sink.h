// Runs a sink on a thread of its own behind a bounded queue, so a slow
// output (a full pipe, a stalled reader) never holds up a line thread. When
// the queue is full, events are dropped and counted; the count reaches the
// sink as a warning once the queue has room again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/events/forwarding_sink.h"

namespace velko_events {

class QueuedSink : public ForwardingSink<QueuedSink> {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit QueuedSink(std::unique_ptr<Sink> inner, std::size_t capacity = kDefaultCapacity);
    ~QueuedSink() override;
    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    // Opens the inner sink on the caller's thread, then starts the queue.
    void open() override;
    bool broken() const override;
    // Hands on everything queued, stops the thread and closes the inner sink.
    void close() override;

    std::size_t dropped() const;

private:
    friend class ForwardingSink<QueuedSink>;
    template <typename Event>
    void forward(void (Sink::*method)(const Event&), const Event& e)
    {
        push([method, e](Sink& s) { (s.*method)(e); });
    }
    void push(std::function<void(Sink&)> call);
    void run();

    std::unique_ptr<Sink> inner_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(Sink&)>> queue_;
    std::size_t dropped_ = 0;        // in all
    std::size_t droppedUntold_ = 0;  // not yet reported to the inner sink
    bool closing_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace velko_events
