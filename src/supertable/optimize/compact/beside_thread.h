// A short blocking step (a file sync, a removal) run on a thread of its own beside the
// caller's work: the I/O runtime has as few threads as CPUs, and a step that blocks one
// of them holds back the work the caller waits for. Joined when it goes.
#pragma once
#include <functional>
#include <thread>
#include <utility>

namespace korvel::supertable::optimize::compact {

class BesideThread {
 public:
  // `work` must not throw.
  explicit BesideThread(std::function<void()> work) : thread_(std::move(work)) {}
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  ~BesideThread() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace korvel::supertable::optimize::compact
