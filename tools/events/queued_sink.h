// Runs a sink on a thread of its own behind a bounded queue, so a slow
// output (a full pipe, a stalled reader) never holds up a line thread. When
// the queue is full, events are dropped and counted; the count reaches the
// sink as a delivery problem of the output `name` once the queue has room
// again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/events/bounded_queue.h"
#include "tools/events/sink.h"

namespace velko_events {

class QueuedSink : public Sink {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit QueuedSink(std::unique_ptr<Sink> inner, std::size_t capacity = kDefaultCapacity,
                        std::string name = "output");
    ~QueuedSink() override;
    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    // Opens the inner sink on the caller's thread, then starts the queue.
    void open() override;
    void write(const Event& event) override;
    void take(Event&& event) override;
    bool wants(const Event& event) const override { return inner_->wants(event); }
    bool broken() const override;
    // Hands on everything queued, stops the thread and closes the inner sink.
    void close() override;

    std::size_t dropped() const;

private:
    void push(Event&& event);
    void run();
    void tellDropped(std::size_t untold);

    std::unique_ptr<Sink> inner_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    BoundedQueue<Event> queue_;
    bool closing_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace velko_events
