// Timing lines of a vector-table commit, for diagnosing slow appends: written at info
// level only while the object-store I/O timeline is switched on, so they cost one flag
// load otherwise.
#pragma once
#include <chrono>
#include <cstdint>

namespace korvel::supertable::writer {

class Stopwatch {
 public:
  // Milliseconds since construction.
  double ms() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct VectorRouteTiming {
  double build_ms = 0;
  double upload_drain_ms = 0;
  double prepare_ms = 0;
  uint64_t output_bytes = 0;
  uint64_t data_bytes_put = 0;
};

// Whether the lines are written at all.
bool commit_timing_on();
// "[supertable commit] build ...ms (... MiB output) + upload drain ...ms + prepare ...ms + publish ...ms (... MiB data PUT)"
void log_vector_route_timing(const VectorRouteTiming& t, double publish_ms);
// "[supertable commit] flatten ...ms + assign ...ms + shard pack/finish ...ms"
void log_pack_timing(double flatten_ms, double assign_ms, double pack_ms);

}  // namespace korvel::supertable::writer
