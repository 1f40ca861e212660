// A bounded channel between one sending and one receiving thread.
//
// The sender blocks while the channel is full; closing the receiving end
// wakes it with a failed send. Closing the sending end lets the receiver
// drain what was sent and then see the channel as closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace chainsync {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}

  // False when the receiving end is gone (the value is dropped).
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  void close_sender() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  // Drops whatever still waits and fails every later send.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    queue_.clear();
    not_full_.notify_all();
  }

  enum class Wait { Value, Closed, TimedOut };

  // Waits without a time limit; none once the sender closed and all was
  // received.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
    return take_locked();
  }

  // Waits until `deadline` at most.
  Wait receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_closed_; }))
      return Wait::TimedOut;
    out = take_locked();
    return out ? Wait::Value : Wait::Closed;
  }

 private:
  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace chainsync
