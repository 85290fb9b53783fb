/*
 * Holds the process-wide scope count and the per-thread state that the timing templates consult,
 * along with the thread CPU clock they read. Opening a scope swaps a collector into the thread's
 * slot and raises the count; closing it undoes both. The count spans all threads while slot and
 * bracket depth belong to one, so a scope on one thread also lets timers elsewhere get past the
 * count check.
 */
#include "runtime_metrics/op_stats.h"
#include "utils/int128.h"

#include <time.h>

#include <fmt/format.h>

namespace korvel::runtime_metrics {

namespace cpu {
std::optional<UInt128> thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  if (ts.tv_sec < 0 || ts.tv_nsec < 0) return std::nullopt;
  // Widened before multiplying so the product cannot overflow: 2 s and 5 ns give 2000000005.
  return static_cast<UInt128>(ts.tv_sec) * 1000000000u + static_cast<UInt128>(ts.tv_nsec);
}

// The start must come from the same thread, since each thread's CPU clock runs on its own.
uint64_t thread_cpu_delta_ns(std::optional<UInt128> start) {
  if (!start) return 0;
  auto now = thread_cpu_ns();
  if (!now || *start > *now) return 0;
  UInt128 d = *now - *start;
  return d > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(d);
}
}  // namespace cpu

namespace op_stats {

std::atomic<uint64_t> ACTIVE_SCOPES{0};

namespace detail {
// Nonzero while this thread is inside an outer bracket, which makes nested timers run their work
// untimed.
uint32_t& outer_bracket_depth() {
  thread_local uint32_t depth = 0;
  return depth;
}
CollectorRef& current_slot() {
  thread_local CollectorRef slot;
  return slot;
}
}  // namespace detail

// Returns a copy, so the caller keeps the collector alive even after the scope closes.
CollectorRef current() { return detail::current_slot(); }

// The exchange installs the new collector and hands the previous one to the guard in one step, so
// nested scopes unwind in order.
CollectionScope::CollectionScope(CollectorRef c) : guard_(std::exchange(detail::current_slot(), std::move(c))) {
  ACTIVE_SCOPES.fetch_add(1);
}

// The count drops first; the guard member is destroyed after this body and then restores the slot,
// which must happen on the opening thread.
CollectionScope::~CollectionScope() { ACTIVE_SCOPES.fetch_sub(1); }

std::string OpStatsCollector::debug_string() const {
  return fmt::format(
      "OpStatsCollector {{ fts_postings_bytes: {}, vector_cells_scanned: {}, vector_candidates_scanned: {}, "
      "vector_rows_reranked: {}, planned_read_ranges: {}, superfiles_opened: {}, superfiles_considered: {}, "
      "superfiles_pruned: {}, sql_page_bytes: {}, rows_materialized: {}, kernel_cpu_ns: {}, rows_written: {}, "
      "scalar_bytes_written: {}, vector_bytes_written: {}, fts_text_bytes_written: {}, rows_tombstoned: {}, "
      "superfiles_written: {}, planned_write_requests: {}, superfile_bytes_written: {}, fts_terms_indexed: {}, "
      "vector_rows_cut: {} }}",
      fts_postings_bytes.load(), vector_cells_scanned.load(), vector_candidates_scanned.load(),
      vector_rows_reranked.load(), planned_read_ranges.load(), superfiles_opened.load(),
      superfiles_considered.load(), superfiles_pruned.load(), sql_page_bytes.load(), rows_materialized.load(),
      kernel_cpu_ns.load(), rows_written.load(), scalar_bytes_written.load(), vector_bytes_written.load(),
      fts_text_bytes_written.load(), rows_tombstoned.load(), superfiles_written.load(),
      planned_write_requests.load(), superfile_bytes_written.load(), fts_terms_indexed.load(), vector_rows_cut.load());
}

}  // namespace op_stats
}  // namespace korvel::runtime_metrics
