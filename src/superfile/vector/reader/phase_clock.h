// PhaseClock: the wall time of one named phase of a vector search ("vec.shortlist",
// "vec.survivor_fetch", "vec.rerank"), recorded once into the process's phase trace
// and only while that trace is on; off, it reads no clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

#include "storage/io_counters.h"

namespace korvel::superfile::vector::reader {

class PhaseClock {
 public:
  // `name` must outlive the clock (the phase names are static text).
  explicit PhaseClock(std::string_view name) : name_(name), on_(storage::io_counters::phase_trace_on()) {
    if (on_) t0_ = std::chrono::steady_clock::now();
  }
  // Records the microseconds since construction; later calls do nothing.
  void record() {
    if (!on_ || done_) return;
    done_ = true;
    storage::io_counters::phase_record(
        name_, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0_)
                            .count()));
  }

 private:
  std::string_view name_;
  bool on_;
  bool done_ = false;
  std::chrono::steady_clock::time_point t0_;
};

}  // namespace korvel::superfile::vector::reader
