// The one bounded queue of the outputs: items in arrival order up to a
// capacity; what finds it full is dropped and counted, and the count not yet
// told is taken once. Not synchronised: its owner calls it under the lock
// that also guards what the owner decides beside it (the MQTT replay
// bookkeeping, a closing flag).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace velko_events {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bool full() const { return items_.size() >= capacity_; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    // Appends the item; false when the queue is full, the item then counted
    // as dropped.
    bool push(T item)
    {
        if (full()) {
            ++dropped_;
            ++untold_;
            return false;
        }
        items_.push_back(std::move(item));
        return true;
    }

    // The oldest item, taken out; the queue must not be empty.
    T pop()
    {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Every item, oldest first, taken out at once.
    std::deque<T> takeAll()
    {
        std::deque<T> all;
        all.swap(items_);
        return all;
    }

    // Items taken out and not handed on go back in front of the newer ones,
    // in their order, whatever the capacity: nothing taken is lost.
    void putBack(std::deque<T>& items)
    {
        while (!items.empty()) {
            items_.push_front(std::move(items.back()));
            items.pop_back();
        }
    }

    // Items dropped in all.
    std::size_t dropped() const { return dropped_; }
    // Items dropped since the last call.
    std::size_t takeUntold() { return std::exchange(untold_, 0); }

private:
    std::size_t capacity_;
    std::deque<T> items_;
    std::size_t dropped_ = 0;
    std::size_t untold_ = 0;
};

}  // namespace velko_events
