// The process-wide count of running foreground queries and the notification that
// background work of the disk cache waits on. Every reader entry point holds a
// ForegroundQueryGuard while it runs; each start and end wakes the waiting fills,
// which then check whether their own superfile is in use.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvel::supertable::reader_cache::disk {

// Number of reader entry points currently running.
uint64_t foreground_queries();
// Increases with every start and end of a foreground query.
uint64_t foreground_generation();
// Waits until the generation differs from `seen` or `timeout` passes; returns the
// generation then. Bounded so no waiter parks a runtime thread for long.
uint64_t wait_foreground_change(uint64_t seen, std::chrono::milliseconds timeout);

class ForegroundQueryGuard {
 public:
  ForegroundQueryGuard();
  ~ForegroundQueryGuard();
  ForegroundQueryGuard(const ForegroundQueryGuard&) = delete;
  ForegroundQueryGuard& operator=(const ForegroundQueryGuard&) = delete;
};

}  // namespace korvel::supertable::reader_cache::disk
