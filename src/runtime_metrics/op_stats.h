// Per-operation statistics: a collector of twenty counters that an operation can attach
// to the thread it starts on, and CPU timers for kernels and sections. Nothing in the
// engine opens a collection scope today, so every timer runs its work untimed at the
// cost of one atomic load (or one thread-local read); the measuring paths exist for
// profiling builds and tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "utils/int128.h"

namespace korvel::runtime_metrics {

namespace cpu {
// The calling thread's CPU time in nanoseconds, or nullopt when the clock is negative.
std::optional<UInt128> thread_cpu_ns();
// CPU nanoseconds since `start` on this thread: 0 for no reading or a later start,
// saturating at 2^64 - 1.
uint64_t thread_cpu_delta_ns(std::optional<UInt128> start);
}  // namespace cpu

namespace op_stats {

struct OpStatsCollector {
  std::atomic<uint64_t> fts_postings_bytes{0};
  std::atomic<uint64_t> vector_cells_scanned{0};
  std::atomic<uint64_t> vector_candidates_scanned{0};
  std::atomic<uint64_t> vector_rows_reranked{0};
  std::atomic<uint64_t> planned_read_ranges{0};
  std::atomic<uint64_t> superfiles_opened{0};
  std::atomic<uint64_t> superfiles_considered{0};
  std::atomic<uint64_t> superfiles_pruned{0};
  std::atomic<uint64_t> sql_page_bytes{0};
  std::atomic<uint64_t> rows_materialized{0};
  std::atomic<uint64_t> kernel_cpu_ns{0};
  std::atomic<uint64_t> rows_written{0};
  std::atomic<uint64_t> scalar_bytes_written{0};
  std::atomic<uint64_t> vector_bytes_written{0};
  std::atomic<uint64_t> fts_text_bytes_written{0};
  std::atomic<uint64_t> rows_tombstoned{0};
  std::atomic<uint64_t> superfiles_written{0};
  std::atomic<uint64_t> planned_write_requests{0};
  std::atomic<uint64_t> superfile_bytes_written{0};
  std::atomic<uint64_t> fts_terms_indexed{0};
  // Beyond the twenty: vector rows dropped by their 1-bit code's bound, unscored.
  std::atomic<uint64_t> vector_rows_cut{0};

  std::string debug_string() const;
};

using CollectorRef = std::shared_ptr<OpStatsCollector>;

// Open collection scopes in the process (0 for the engine's whole life today).
extern std::atomic<uint64_t> ACTIVE_SCOPES;

namespace detail {
uint32_t& outer_bracket_depth();
CollectorRef& current_slot();
}  // namespace detail

// The thread's collector, or null.
CollectorRef current();

// Restores the thread's collector slot when destroyed.
class ScopeGuard {
 public:
  explicit ScopeGuard(CollectorRef previous) : previous_(std::move(previous)) {}
  ~ScopeGuard() { detail::current_slot() = std::move(previous_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  CollectorRef previous_;
};

// Opens a collection scope on this thread for the guard's lifetime (profiling/tests).
class CollectionScope {
 public:
  explicit CollectionScope(CollectorRef c);
  ~CollectionScope();
  CollectionScope(const CollectionScope&) = delete;
  CollectionScope& operator=(const CollectionScope&) = delete;

 private:
  ScopeGuard guard_;
};

// Runs `f` with no collector on this thread; anything it creates captures none.
template <class F>
auto suppressed(F&& f) {
  ScopeGuard guard(std::exchange(detail::current_slot(), nullptr));
  return f();
}

// Runs `f`; returns (result, CPU ns it used), 0 when untimed.
template <class F>
auto timed_section(F&& f) {
  using R = decltype(f());
  if (detail::outer_bracket_depth() != 0 || ACTIVE_SCOPES.load(std::memory_order_relaxed) == 0) {
    if constexpr (std::is_void_v<R>) { f(); return uint64_t{0}; }
    else return std::pair<R, uint64_t>(f(), 0);
  }
  auto start = cpu::thread_cpu_ns();
  if constexpr (std::is_void_v<R>) {
    f();
    return start ? cpu::thread_cpu_delta_ns(start) : uint64_t{0};
  } else {
    R r = f();
    return std::pair<R, uint64_t>(std::move(r), start ? cpu::thread_cpu_delta_ns(start) : 0);
  }
}

// Runs `f`, adding its CPU time to `collector->kernel_cpu_ns` when timed.
template <class F>
auto timed_kernel(const CollectorRef& collector, F&& f) {
  if (ACTIVE_SCOPES.load(std::memory_order_relaxed) == 0 || !collector || detail::outer_bracket_depth() != 0)
    return f();
  struct Add {
    const CollectorRef& c;
    std::optional<UInt128> start = cpu::thread_cpu_ns();
    ~Add() { c->kernel_cpu_ns.fetch_add(cpu::thread_cpu_delta_ns(start)); }
  } add{collector};
  return f();
}

// Runs `f` as an outer bracket: timed once into `collector`, silencing the timers inside.
template <class F>
auto outer_bracket(const CollectorRef& collector, F&& f) {
  if (!collector || ACTIVE_SCOPES.load(std::memory_order_relaxed) == 0 || detail::outer_bracket_depth() != 0)
    return f();
  struct Bracket {
    const CollectorRef& c;
    std::optional<UInt128> start;
    Bracket(const CollectorRef& c) : c(c) {
      detail::outer_bracket_depth() = 1;
      start = cpu::thread_cpu_ns();
    }
    ~Bracket() {
      uint64_t d = cpu::thread_cpu_delta_ns(start);
      auto& depth = detail::outer_bracket_depth();
      if (depth > 0) --depth;
      c->kernel_cpu_ns.fetch_add(d);
    }
  } b{collector};
  return f();
}

}  // namespace op_stats
}  // namespace korvel::runtime_metrics
