// FanoutContext: the read-only bundle one fan-out shares among its per-superfile units
// (the tiers to open through, the table's vector configurations, the tombstone sidecar
// cache, the counters to feed, the open mode) plus the instant the fan-out started,
// which is the reference time of every sidecar lookup of the fan-out. Building it warms
// the sidecars of every listed superfile in one concurrent batch.
//
// run() is what a fan-out does for one unit: tiered open, tier count, vector codec
// check, superfiles_opened, then the search's own work on the opened reader.
//
// A context is cheap to copy (reference counts only) and safe to share between
// threads; the only writes through it are atomic counter additions. Units observe
// cancel() through stop_requested() and may stop early.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/fanout/tiered_open.h"

namespace korvel::supertable::table {
class SupertableReader;
}
namespace korvel::supertable::tombstones {
class PinnedSidecars;
}
namespace korvel::supertable::schema {
struct VectorConfig;
}

namespace korvel::supertable::query::fanout {

using Instant = std::chrono::steady_clock::time_point;
using SidecarsPtr = std::shared_ptr<const tombstones::PinnedSidecars>;
using VectorConfigs = std::shared_ptr<const std::vector<schema::VectorConfig>>;
using manifest::EntryPtr;

// The bound on the units of one query in flight at once: four per available core. A
// unit blocks its thread while it waits on storage (korvel-io grows a thread while all of
// its threads are blocked), so every unit of a table of thousands of superfiles in flight
// at once would cost a thread each; four per core still overlaps their storage waits.
size_t default_fanout_limit();
// The window of the ceiling-ordered BM25 driver.
inline constexpr size_t kCeilingWindow = 64;

// How a fan-out runs, chosen by its caller.
struct FanoutOptions {
  bool prefetch_sidecars = true;             // warm the tombstone sidecars first
  OpenMode mode = OpenMode::fill();          // every open of the fan-out
  std::shared_ptr<OpenTierCounts> tier_counts;  // null: opens are not counted by tier
  size_t max_in_flight = 0;                  // 0: default_fanout_limit()
  // The units' superfile ids, sorted and distinct, when the caller has them at hand
  // (they must outlive the fan-out); null: taken from the units.
  const std::vector<manifest::SuperfileId>* sidecar_ids = nullptr;
};

// One unit of a fan-out: a superfile and the caller's payload for it. Several units
// may name the same superfile (document ranges of one superfile).
template <class P>
struct Unit {
  EntryPtr entry;
  P payload;
};

class FanoutContext;

// The per-superfile work of a search, called once per unit after the open and codec
// check succeeded. It gets the opened reader, the unit's entry and payload, and the
// context (started instant, sidecars, statistics). Shared by every unit of a fan-out,
// so it must be safe to call from several threads at once.
template <class P, class R>
using UnitWork = std::function<Result<R, QueryError>(const ReaderPtr& reader, const EntryPtr& entry, P payload,
                                                     const FanoutContext& ctx)>;

class FanoutContext {
 public:
  // Takes the tiers, vector configurations, sidecars and statistics of the reader's
  // snapshot and, when asked and the reader has a sidecar cache, prefetches the
  // sidecars of the listed superfiles (deduplicated, in id byte order). Never fails:
  // a sidecar that could not be prefetched is fetched again by its unit.
  static FanoutContext make(const table::SupertableReader& reader, std::span<const EntryPtr> entries,
                            const FanoutOptions& options);
  // The same for the superfiles `ids`, sorted and distinct.
  static FanoutContext make_for_ids(const table::SupertableReader& reader,
                                    const std::vector<manifest::SuperfileId>& ids, const FanoutOptions& options);

  Instant started() const { return started_; }
  const OpenTiers& tiers() const { return tiers_; }
  const VectorConfigs& vector_configs() const { return vector_configs_; }
  const SidecarsPtr& sidecars() const { return sidecars_; }
  const runtime_metrics::op_stats::CollectorRef& op_stats() const { return op_stats_; }
  const std::shared_ptr<OpenTierCounts>& tier_counts() const { return tier_counts_; }
  OpenMode mode() const { return mode_; }
  size_t max_in_flight() const { return max_in_flight_; }
  runtime_bridge::CpuPool* reader_pool() const { return reader_pool_; }
  const manifest::SnapshotPtr& snapshot() const { return snapshot_; }

  // Asks the fan-out's units to stop: units not started are skipped, long works may
  // check stop_requested() and return early.
  void cancel() const { stop_->store(true); }
  bool stop_requested() const { return stop_->load(); }

  // Opens the unit's superfile through the tiers (counting the tier), checks its stored
  // vector codecs, counts superfiles_opened, then runs the work on the calling thread.
  // A superfile refused by the codec check is counted in its tier only.
  Result<ReaderPtr, QueryError> open_checked(const manifest::SuperfileEntry& entry) const;
  template <class P, class R>
  Result<R, QueryError> run(const EntryPtr& entry, P payload, const UnitWork<P, R>& work) const {
    KORVEL_TRY_ASSIGN(auto reader, open_checked(*entry));
    return work(reader, entry, std::move(payload), *this);
  }

  // Starts run() for one unit as its own task on korvel-io, inside the caller's span;
  // the task holds its own copies of the context, entry, payload and work.
  template <class P, class R>
  runtime_bridge::JoinHandle<Result<R, QueryError>> spawn(EntryPtr entry, P payload, UnitWork<P, R> work) const {
    return runtime_bridge::spawn([ctx = *this, entry = std::move(entry), payload = std::move(payload),
                                  work = std::move(work)]() mutable { return ctx.run(entry, std::move(payload), work); });
  }

 private:
  Instant started_{};
  OpenTiers tiers_;
  VectorConfigs vector_configs_;
  SidecarsPtr sidecars_;
  runtime_metrics::op_stats::CollectorRef op_stats_;
  std::shared_ptr<OpenTierCounts> tier_counts_;
  OpenMode mode_;
  size_t max_in_flight_ = 1;
  runtime_bridge::CpuPool* reader_pool_ = nullptr;
  manifest::SnapshotPtr snapshot_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// Waits for a spawned unit; a task that ended by throwing becomes QueryError Store
// "fan-out task join: {what happened}".
template <class R>
Result<R, QueryError> spawn_unit(runtime_bridge::JoinHandle<Result<R, QueryError>> handle) {
  auto r = handle.join();
  if (!r) return unexpected(QueryError::make(QueryError::Kind::Store, "fan-out task join: " + r.error().to_string()));
  return std::move(*r);
}

// The store error of a unit that threw inside a driver.
QueryError task_join_error(std::string_view what);

// Refuses a superfile whose stored vector codec cannot serve the table's configured
// metric (sq8_fixed_residual and sq16 need cosine), or a multi-cell region stored with a
// codec that cannot merge (fp32, rabitq_only). Internal "vector codec {} stored for {}
// cannot serve this table (metric {}{})".
Result<void, QueryError> verify_superfile_vector_codecs(const superfile::reader::SuperfileReader& reader,
                                                        const std::vector<schema::VectorConfig>& configs);

}  // namespace korvel::supertable::query::fanout
