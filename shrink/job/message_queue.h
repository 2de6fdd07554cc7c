// An unbounded first-in first-out queue: one thread puts, another takes without waiting.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace travik {

template <typename T>
class MessageQueue {
  public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }

    // The oldest value, or nothing when the queue is empty. Never waits for a producer.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace travik
