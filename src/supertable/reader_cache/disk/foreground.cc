/*
 * Counts running queries and lets background threads sleep until one starts or ends. The guard
 * changes the count first and then signals, so a waiter woken by the new generation already sees
 * the new count.
 */
#include "supertable/reader_cache/disk/foreground.h"

#include <condition_variable>
#include <mutex>

namespace korvel::supertable::reader_cache::disk {
namespace {

struct Notify {
  std::atomic<uint64_t> queries{0};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;

  void signal() {
    {
      std::lock_guard l(mu);
      ++generation;
    }
    cv.notify_all();
  }
};

Notify& notify() {
  static Notify* n = new Notify();  // lives for the process; never destroyed under a waiter
  return *n;
}

}  // namespace

uint64_t foreground_queries() { return notify().queries.load(); }

uint64_t foreground_generation() {
  std::lock_guard l(notify().mu);
  return notify().generation;
}

uint64_t wait_foreground_change(uint64_t seen, std::chrono::milliseconds timeout) {
  auto& n = notify();
  std::unique_lock l(n.mu);
  // A change made after the caller read `seen` is not lost: the generation already differs, so the
  // wait returns at once. Spurious wakeups go back to waiting.
  n.cv.wait_for(l, timeout, [&] { return n.generation != seen; });
  return n.generation;
}

ForegroundQueryGuard::ForegroundQueryGuard() {
  notify().queries.fetch_add(1);
  notify().signal();
}

ForegroundQueryGuard::~ForegroundQueryGuard() {
  notify().queries.fetch_sub(1);
  notify().signal();
}

}  // namespace korvel::supertable::reader_cache::disk
