// An unbounded multi-producer, multi-consumer channel between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "util/result.h"

namespace quilnex::util {

enum class RecvError { Timeout, Closed };

template <class T>
class Channel {
 public:
  // Queues a value. Answers false (and drops the value) once the channel is closed.
  bool send(T value);
  // Waits for the next value; nullopt once the channel is closed and empty.
  std::optional<T> recv();
  // Waits at most `timeout` (zero or negative: does not wait at all).
  Result<T, RecvError> recv_for(std::chrono::steady_clock::duration timeout);
  // Takes a value when one is waiting.
  Result<T, RecvError> try_recv();
  // No further sends are accepted; values already queued can still be received.
  void close();
  bool closed() const;
  // Drops every queued value.
  void clear();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <class T>
bool Channel<T>::send(T value) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(value));
  }
  cv_.notify_one();
  return true;
}

template <class T>
std::optional<T> Channel<T>::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  T v = std::move(items_.front());
  items_.pop_front();
  return v;
}

template <class T>
Result<T, RecvError> Channel<T>::recv_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    // A deadline past the clock's range would overflow inside the wait: cap it.
    constexpr auto kLongest = std::chrono::hours(24 * 365);
    if (timeout > kLongest) timeout = kLongest;
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  }
  if (items_.empty()) return unexpected(closed_ ? RecvError::Closed : RecvError::Timeout);
  T v = std::move(items_.front());
  items_.pop_front();
  return v;
}

template <class T>
Result<T, RecvError> Channel<T>::try_recv() {
  return recv_for(std::chrono::steady_clock::duration::zero());
}

template <class T>
void Channel<T>::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

template <class T>
bool Channel<T>::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class T>
void Channel<T>::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

}  // namespace quilnex::util
