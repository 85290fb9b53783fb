// The process memory limit of SQL runs. A statement is refused at its start while the
// process's anonymous resident memory ("RssAnon:") is above the limit, and stopped once
// the "korvel-rss-sampler" thread sees it pass the limit. The sampler reads the figure
// every 100 ms while at least one statement is watched and parks otherwise.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace korvel::memory::resident {

// The limit from a configuration and a cgroup limit: `memory.process_limit_bytes` when
// set (0 = none), else 90 % of the cgroup limit (at least 1), else none. Pure.
std::optional<uint64_t> limit_from(std::optional<uint64_t> configured, std::optional<uint64_t> cgroup_limit);

// The process limit for a connection whose configuration sets `configured`
// (`memory.process_limit_bytes`): limit_from with the cgroup limit, which is read once
// per process. Logs where the limit came from the first time each source is used; no
// limit when the platform does not report "RssAnon:".
std::optional<uint64_t> process_limit(std::optional<uint64_t> configured);

// "during SQL query, process anonymous resident memory {} B is over the {} B process
// memory limit"
std::string over_process_limit(uint64_t resident, uint64_t limit);

// The start check: the refusal text when the process is above `limit` now.
Result<void, std::string> check_start(uint64_t limit);

// Watches one running statement: `exceeded()` returns the first sample above the limit.
// Registering wakes the sampler thread (started on first use; when it cannot start, the
// statement is checked at its start only).
class LimitWatch {
 public:
  explicit LimitWatch(uint64_t limit);
  ~LimitWatch();
  LimitWatch(const LimitWatch&) = delete;
  LimitWatch& operator=(const LimitWatch&) = delete;

  uint64_t limit() const { return limit_; }
  // The sample that passed the limit, or nullopt while none has.
  std::optional<uint64_t> exceeded() const;
  // Called by the sampler with each new sample.
  void observe(uint64_t sample);

 private:
  uint64_t limit_;
  std::atomic<uint64_t> exceeded_{0};  // 0 = not exceeded
  bool registered_ = false;
};

// Test hook: overrides the "RssAnon:" reader (nullptr restores it).
void set_sample_source(std::optional<uint64_t> (*source)());

}  // namespace korvel::memory::resident
