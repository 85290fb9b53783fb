// A bounded multi-producer, single-consumer channel between shard builders on the
// writer pool and the uploader that drains them. A full channel blocks senders (the
// backpressure that keeps built shards from piling up); closing wakes the receiver once
// everything sent has been taken. Thread-safe.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::supertable::writer {

template <class T>
class ShardChannel {
 public:
  explicit ShardChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ShardChannel(const ShardChannel&) = delete;
  ShardChannel& operator=(const ShardChannel&) = delete;

  // Blocks while the channel is full; false (the value dropped) once it is closed.
  bool send(T value) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // Blocks until a value arrives; none once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }
  // No more sends; values already sent can still be received.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace korvel::supertable::writer
