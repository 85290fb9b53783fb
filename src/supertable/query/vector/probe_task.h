// The per-superfile work of a table vector query: finds the name the superfile stores
// the column under, keeps deleted rows out of the probe (a deny set, or subtracted from
// a filtered query's allow set; a cell-packed superfile's deleted body rows are carried
// over to its vector numbering first), probes the chosen clusters (or, when the driver
// chose none, the superfile's own nearest clusters) and gives the hits their stable ids.
// The allow set of an item names body rows, like the tombstones.
//
// Cells of the hidden vector index carry no user deletions: on a hidden query no
// sidecar is read and nothing is removed (the deleted-id list of the index does that).
// Shared by every unit of a fan-out; safe to call from several threads at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fanout/fanout_context.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/query/vector/side_job.h"

class Roaring;

namespace korvel::supertable::query::vector {

using error::QueryError;

// A pooled probe's 1-bit shortlist, kept for one table-wide exact rerank.
struct PoolRecord {
  uint64_t position = 0;
  uint64_t seed = 0;        // the column's rotation seed in this superfile
  uint64_t over_fetch = 0;
  std::vector<superfile::vector::reader::ScanCandidate> candidates;
};

// The shortlists of a pooled query's probes; read once the fan-out has ended.
struct DeferredPool {
  std::mutex mu;
  std::vector<PoolRecord> records;
  std::atomic<uint64_t> max_over_fetch{0};
};

// What every probe of one query shares.
struct ProbeQuery {
  std::string column;
  std::optional<uint32_t> field_id;
  std::vector<float> query;      // prepared for the metric
  uint64_t k = 0;
  std::optional<uint64_t> rerank_mult;  // none: the reader's default
  bool hidden = false;                  // the superfiles are cells of the hidden index
  // A filtered query whose width the caller left to the engine (the plan sets the
  // width): a probe whose allowed rows come up short of k probes every cluster once more.
  bool widen_for_filter = false;
  // A filter passing few rows of the user superfiles: every cluster holding an allowed
  // row is probed and every allowed row reranked, so the answer is their exact top k.
  bool score_every_allowed = false;
  // Pooled: the probe only scans (shortlist k × pool_budget per cell, as long as the
  // pooled cut) and hands its shortlist to `pool` instead of reranking it.
  bool pooled = false;
  uint64_t pool_budget = 0;
  std::shared_ptr<DeferredPool> pool;
  // The probes' shared 1-bit floor at the pool's cut, when every probe's shortlist is as
  // long as that cut: a probe lists no row that k x pool_budget rows listed before it
  // already beat, which the cut would drop. A probe whose region holds rows beyond its
  // documents keeps a longer list, so it scans without it.
  std::shared_ptr<superfile::vector::reader::ScanFloor> pool_floor;
  runtime_metrics::op_stats::CollectorRef stats;
  // The awake helper the probes hand their cells to, one probe after another; none: each
  // probe claims one of its own.
  std::shared_ptr<HelperSession> helper;
  // The query rotated once per (dimension, seed) for all the probes.
  std::shared_ptr<superfile::vector::reader::RotatedQueries> rotated = std::make_shared<superfile::vector::reader::RotatedQueries>();
};

// One superfile's share of the query.
struct ProbeItem {
  uint64_t position = 0;              // in the driver's superfile list
  std::vector<uint32_t> clusters;     // region-wide clusters to probe; empty: nearest `nprobe`
  uint64_t nprobe = 0;
  std::shared_ptr<const ::Roaring> allow;  // filtered queries only: body rows
};

// Rows the vector region holds beyond the superfile's documents (a row packed into
// several cells counts once per cell); 0 without a region.
uint64_t vector_over_fetch(const superfile::reader::SuperfileReader& reader);

// The vector rows of the superfile's region (a row packed into several cells counts
// once per cell); 0 without a region.
uint64_t vector_rows(const superfile::reader::SuperfileReader& reader);

fanout::UnitWork<ProbeItem, std::vector<SuperfileHit>> vector_probe_work(std::shared_ptr<const ProbeQuery> query);

// Adds a probe's counts to the query's operation counters (none without a collector).
void add_probe_tally(const runtime_metrics::op_stats::CollectorRef& stats,
                     const superfile::vector::reader::ProbeTally& t);

}  // namespace korvel::supertable::query::vector
