// Searches of one superfile: the single-column probe, streamed per-cell probes of a
// multi-cell region and the two-phase scan (the selected rerank: selected_rerank.cc).
// Cells run concurrently on the calling thread and I/O runtime helpers, at most as many
// at once as the probe's CPU pool has threads.
#include <fmt/format.h>

#include <roaring/roaring.hh>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "runtime_bridge.h"
#include "runtime_bridge_fan_out.h"
#include "runtime_metrics/op_stats.h"
#include "storage/io_counters.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/reader/cell_runs.h"
#include "superfile/vector/reader/phase_clock.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/cpu_relax.h"
#include "utils/le_bytes.h"
#include "utils/saturating.h"

namespace korvel::superfile::vector::reader {

namespace op_stats = runtime_metrics::op_stats;
using cell_runs::keep_best;
using cell_runs::run_cells;
using cell_runs::width;

namespace {

using ::korvel::utils::saturating_add;
uint32_t sat_add32(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// The cells of a search's jobs read together first where they are not at hand.
template <class Jobs>
void fetch_job_cells(const VectorReader& reader, const Jobs& jobs) {
  std::vector<const CellClusters*> cells;
  cells.reserve(jobs.size());
  for (const auto& j : jobs) cells.push_back(j.item);
  reader.fetch_cells_together(cells);
}

// Runs fn(order[i]) for every i on the calling thread and the helper `hand_off` starts,
// each taking the next unstarted index. The helper joins only while cells are left: a
// helper that arrives after the caller has run out of them returns untouched, so one
// still waking up never holds the scan back. The first error wins.
template <class F>
VecResult<void> run_cells_handed(std::span<const size_t> order, const ClusterSearch::HandOff& hand_off, F& fn) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // 0: the helper has not come; 1: it is running; 2: the caller closed the scan.
    std::atomic<int> helper{0};
    std::atomic<bool> helper_done{false};
    std::mutex mu;
    std::optional<VecError> first_error;
  };
  auto sh = std::make_shared<Shared>();
  const size_t n = order.size();
  // `fn` and `order` are touched only by a helper that got in, which the caller waits for.
  auto runner = [&fn, order, n](Shared& s) {
    for (size_t i; !s.failed.load(std::memory_order_relaxed) && (i = s.next.fetch_add(1)) < n;) {
      std::optional<VecError> err;
      try {
        auto r = fn(order[i]);
        if (!r) err.emplace(std::move(r).error());
      } catch (...) {
        err.emplace(VecError::inconsistent_index("invariant: cell scan task failed"));
      }
      if (!err) continue;
      std::lock_guard l(s.mu);
      if (!s.first_error) s.first_error = std::move(err);
      s.failed.store(true);
    }
  };
  hand_off([sh, runner] {
    int open = 0;
    if (!sh->helper.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) return;
    runner(*sh);
    sh->helper_done.store(true, std::memory_order_release);
  });
  runner(*sh);
  int open = 0;
  if (!sh->helper.compare_exchange_strong(open, 2, std::memory_order_acq_rel)) {
    // The helper is on its last cell: spin, yielding after a while.
    for (uint32_t i = 0; !sh->helper_done.load(std::memory_order_acquire); ++i) {
      if (i > 2048) sched_yield();
      else utils::cpu_relax();
    }
  }
  if (sh->first_error) return unexpected(std::move(*sh->first_error));
  return {};
}

// The query rotated for column `c`: from the query's shared rotations when the search
// has them, else computed here.
VecResult<std::shared_ptr<const std::vector<float>>> rotate(const ColumnReader& c, const ClusterSearch& s,
                                                            uint64_t& cpu) {
  VecResult<std::shared_ptr<const std::vector<float>>> out;
  cpu = saturating_add(cpu, op_stats::timed_section([&] {
    if (s.rotated) {
      auto got = s.rotated->get(*c.rotation, s.query);
      if (!got) out = unexpected(from_kernel(got.error()));
      else out = std::move(*got);
      return;
    }
    auto v = std::make_shared<std::vector<float>>(c.dim);
    (void)c.rotation->rotate_into(s.query, *v);
    out = std::move(v);
  }));
  return out;
}

// The sign bound of the rotated query for cosine sq16 rows (the rows the every-row
// rerank can cut by their codes): from the query's shared rotations when the search has
// them, else made here. Null for other rows.
std::shared_ptr<const SignBound> sign_bound_for(const ColumnReader& c, const ClusterSearch& s,
                                                const std::vector<float>& rotated) {
  if (c.codec != RerankCodec::Sq16 || c.metric != Metric::Cosine) return nullptr;
  if (s.rotated) return s.rotated->sign_bound(*c.rotation, s.query, rotated);
  auto b = SignBound::make(rotated, s.query);
  return b ? std::make_shared<const SignBound>(std::move(*b)) : nullptr;
}

// The column's centroids, transposed for block scoring; decoded once per reader (the
// bytes are fetched here when the open left them behind a lazy source).
VecResult<std::shared_ptr<const std::vector<float>>> centroid_table(const Source& source, const ColumnReader& c) {
  if (auto t = c.centroid_table()) return t;
  const uint64_t len = 4ull * c.dim * c.n_clusters;
  const uint64_t at = c.subsection_start + c.centroids_off;
  if (c.centroids_off > c.subsection_end - c.subsection_start ||
      len > c.subsection_end - c.subsection_start - c.centroids_off)
    return unexpected(VecError::inconsistent_index("centroids run past their subsection"));
  auto b = source.get_range(at, at + len);
  if (!b) return unexpected(VecError::lazy_source(b.error()));
  std::vector<float> rows(c.dim * c.n_clusters);
  if (auto d = decode_f32_le_into(b->span(), rows); !d) return unexpected(from_kernel(d.error()));
  auto t = transpose_centroids_cluster_major(rows, c.n_clusters, c.dim);
  if (!t) return unexpected(from_kernel(t.error()));
  return c.store_centroid_table(std::make_shared<const std::vector<float>>(std::move(*t)));
}

bool allow_empty(const std::shared_ptr<const ::Roaring>& allow) { return allow && allow->isEmpty(); }

}  // namespace

VResult<std::shared_ptr<const std::vector<float>>> RotatedQueries::get(const RandomRotation& rotation,
                                                                     std::span<const float> query) {
  const std::pair<uint64_t, uint64_t> key{rotation.dim(), rotation.seed()};
  {
    std::lock_guard l(mu_);
    if (auto it = by_rotation_.find(key); it != by_rotation_.end()) return it->second;
  }
  // Rotated outside the lock: two probes meeting a new seed at once both rotate, alike.
  auto v = std::make_shared<std::vector<float>>(rotation.dim());
  KORVEL_TRY(rotation.rotate_into(query, *v));
  std::lock_guard l(mu_);
  return by_rotation_.try_emplace(key, std::move(v)).first->second;
}

std::shared_ptr<const SignBound> RotatedQueries::sign_bound(const RandomRotation& rotation,
                                                            std::span<const float> query,
                                                            std::span<const float> rotated) {
  const std::pair<uint64_t, uint64_t> key{rotation.dim(), rotation.seed()};
  {
    std::lock_guard l(mu_);
    if (auto it = bounds_.find(key); it != bounds_.end()) return it->second;
  }
  auto made = SignBound::make(rotated, query);
  auto b = made ? std::make_shared<const SignBound>(std::move(*made)) : nullptr;
  std::lock_guard l(mu_);
  return bounds_.try_emplace(key, std::move(b)).first->second;
}

// Each chosen cluster's index entry is asked of the memory system before the first cell
// is scanned: a written table's query reads a cluster or two in each of about a thousand
// cells, and waiting out every cell's entry in turn cost as much as scoring its rows.
// Only entries at hand are touched; the rest are read when their cell is scanned.
template <class Jobs>
void VectorReader::prefetch_cluster_entries(const Jobs& jobs) const {
  for (const auto& j : jobs) {
    const ColumnReader& c = *columns_[j.item->cell];
    const uint64_t at = c.cluster_index_start();
    auto idx = source_.try_get_range_sync(at, at + c.cluster_index_len());
    if (!idx || idx->size() < c.cluster_index_len()) continue;
    for (uint64_t cl : j.item->clusters)
      if (cl < c.n_clusters) __builtin_prefetch(idx->data() + 8 * cl);
  }
}

VecResult<Bytes> VectorReader::read_cluster_index(const ColumnReader& c) const {
  auto r = source_.get_range(c.cluster_index_start(), c.cluster_index_start() + c.cluster_index_len());
  if (!r) return unexpected(VecError::lazy_source(r.error()));
  if (r->size() != c.cluster_index_len())
    return unexpected(VecError::inconsistent_index("cluster index read came back short"));
  return std::move(*r);
}

VecResult<std::vector<uint32_t>> VectorReader::rank_clusters(std::string_view column, std::span<const float> query,
                                                              uint64_t nprobe) const {
  std::vector<size_t> cells;
  if (is_multi_cell()) {
    if (!column_index_.count(std::string(column)) || columns_.empty())
      return unexpected(VecError::unknown_column(std::string(column)));
    for (size_t i = 0; i < columns_.size(); ++i) cells.push_back(i);
  } else {
    KORVEL_TRY_ASSIGN(auto rc, resolve_column(column, query, std::nullopt));
    (void)rc;
    cells.push_back(column_index_.at(std::string(column)));
  }
  if (query.size() != columns_[cells.front()]->dim)
    return unexpected(VecError::dimension_mismatch(columns_[cells.front()]->dim, query.size()));
  std::vector<std::pair<float, uint32_t>> scored;
  uint32_t base = 0;
  for (size_t ci : cells) {
    const ColumnReader& c = *columns_[ci];
    KORVEL_TRY_ASSIGN(auto table, centroid_table(source_, c));
    // Cosine ranks by the negated dot product: 1 - dot would round nearby scores together.
    const Metric m = c.metric == Metric::L2Sq ? Metric::L2Sq : Metric::NegDot;
    auto scores = all_centroid_scores_transposed(m, query, *table, c.n_clusters, c.dim);
    if (!scores) return unexpected(from_kernel(scores.error()));
    for (uint32_t j = 0; j < c.n_clusters; ++j) scored.emplace_back((*scores)[j], base + j);
    if (is_multi_cell()) base = cell_first_cluster_[ci + 1];
  }
  const size_t keep = std::min<uint64_t>(nprobe, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + keep, scored.end(), [](const auto& a, const auto& b) {
    return hit_less({a.second, a.first}, {b.second, b.first});
  });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

namespace {
// The probe settings a search passes down unchanged; filters are set by the caller.
ProbeCtx search_ctx(const ClusterSearch& s, std::shared_ptr<const std::vector<float>> rotated) {
  ProbeCtx ctx;
  ctx.query = *rotated;
  ctx.rotated = std::move(rotated);
  ctx.k = s.k;
  ctx.rerank_mult = s.rerank_mult;
  ctx.pool = s.pool;
  ctx.budget = s.budget;
  return ctx;
}
}  // namespace

VecResult<std::pair<Hits, ProbeTally>> VectorReader::search_clusters(const ClusterSearch& s) const {
  if (is_multi_cell()) return search_clusters_multi_cell(s);
  KORVEL_TRY_ASSIGN(auto rc, resolve_column(s.column, s.query, s.k));
  if (!rc.second) return std::pair(Hits{}, ProbeTally{});
  const ColumnReader& c = *rc.first;
  KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
  uint64_t cpu = 0;
  KORVEL_TRY_ASSIGN(auto rotated, rotate(c, s, cpu));
  auto bound = sign_bound_for(c, s, *rotated);
  ProbeCtx ctx = search_ctx(s, std::move(rotated));
  ctx.sign_bound = std::move(bound);
  CutTally tally;
  ctx.cut_tally = &tally;
  if (allow_empty(s.allow)) return std::pair(Hits{}, ProbeTally{});
  ctx.allow = s.allow;
  ctx.deny = s.deny;
  std::vector<uint64_t> ch(s.chosen.begin(), s.chosen.end());
  KORVEL_TRY_ASSIGN(auto r, probe_clusters(c, idx.span(), ch, ctx, s.query, std::nullopt));
  r.second.kernel_cpu_ns = saturating_add(r.second.kernel_cpu_ns, cpu);
  return r;
}

VecResult<std::pair<Hits, ProbeTally>> VectorReader::probe_cell(uint64_t cell, uint32_t base,
                                                                const std::vector<uint64_t>& clusters,
                                                                const ProbeCtx& ctx, std::span<const float> query,
                                                                const std::optional<std::vector<uint64_t>>& scored) const {
  const ColumnReader& c = *columns_[cell];
  KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
  KORVEL_TRY_ASSIGN(auto r, probe_clusters(c, idx.span(), clusters, ctx, query, scored));
  for (auto& h : r.first) h.first = sat_add32(h.first, base);
  return r;
}

namespace {

// Shared front of the multi-cell probe and the scan: the cells, the rotated query.
struct CellPlan {
  std::vector<CellClusters> items;
  std::shared_ptr<const std::vector<float>> rotated;
  uint64_t cpu = 0;
};

VecResult<CellPlan> plan_cells(const VectorReader& r, const ClusterSearch& s, bool single_item, uint64_t single_index) {
  const std::span<const uint32_t> chosen = s.chosen;
  CellPlan p;
  p.cpu = op_stats::timed_section([&] {
    if (single_item) p.items.push_back(CellClusters{single_index, 0, std::vector<uint64_t>(chosen.begin(), chosen.end())});
    else p.items = r.resolve_cells_for_clusters(chosen);
  });
  if (p.items.empty()) return p;
  KORVEL_TRY_ASSIGN(const ColumnReader* first, r.column_at(p.items.front().cell));
  for (const auto& it : p.items) {
    KORVEL_TRY_ASSIGN(const ColumnReader* c, r.column_at(it.cell));
    if (c->dim != first->dim || c->rot_seed != first->rot_seed)
      return unexpected(VecError::inconsistent_index(
          fmt::format("cell {} disagrees with the column's layout (dim {} seed {}, expected dim {} seed {})", it.cell,
                      c->dim, c->rot_seed, first->dim, first->rot_seed)));
  }
  KORVEL_TRY_ASSIGN(p.rotated, rotate(*first, s, p.cpu));
  return p;
}

// The probe context of one cell: the search's filters cut down to the cell's local ids.
// None when the allow filter leaves the cell nothing.
std::optional<ProbeCtx> cell_ctx(const VectorReader& r, const ClusterSearch& s, const CellClusters& it,
                                 const std::shared_ptr<const std::vector<float>>& rotated) {
  ProbeCtx ctx = search_ctx(s, rotated);
  if (s.allow) ctx.allow = *r.cell_local_filter_bitmap(it.cell, s.allow.get(), it.doc_base);
  if (s.deny) ctx.deny = *r.cell_local_filter_bitmap(it.cell, s.deny.get(), it.doc_base);
  if (ctx.allow && ctx.allow->isEmpty()) return std::nullopt;
  return ctx;
}

// One part of a cell's 1-bit scan: the shortlist of the chosen clusters in `clusters`,
// cut to `limit`. `at_hand` is false when some code block is not resident: the cell is
// then scanned whole by the ordinary path.
struct PartScan {
  std::vector<ShortlistEntry> entries;
  ProbeTally tally;
  bool at_hand = true;
};

VecResult<PartScan> scan_cell_part(const Source& source, const ColumnReader& c, std::span<const uint8_t> index,
                                   std::span<const uint64_t> clusters, const std::optional<std::vector<uint64_t>>& scored,
                                   uint64_t limit, const ProbeCtx& ctx) {
  PartScan out;
  KORVEL_TRY_ASSIGN(ChosenClusters cm, chosen_cluster_meta(c, index, clusters));
  out.tally.kernel_cpu_ns = cm.cpu_ns;
  if (cm.entries.empty()) return out;
  out.tally.cells_scanned = 1;
  for (const auto& e : cm.entries) out.tally.candidates_scanned += e.count;
  out.tally.planned_read_ranges = cm.entries.size();
  std::vector<Bytes> blocks;
  out.tally.kernel_cpu_ns = saturating_add(out.tally.kernel_cpu_ns, op_stats::timed_section([&] {
    for (auto [s, e] : cm.code_ranges) {
      auto b = source.try_get_range_sync(s, e);
      if (!b) {
        out.at_hand = false;
        return;
      }
      blocks.push_back(std::move(*b));
    }
  }));
  if (!out.at_hand) return out;
  retain_scored_clusters(cm.entries, blocks, scored);
  // Each part records its own shortlist phase, as a cell scanned whole does.
  PhaseClock shortlist_phase("vec.shortlist");
  KORVEL_TRY_ASSIGN(auto sl, scan_shortlist(cm.entries, blocks, c.code_bytes(), limit, c, ctx));
  out.tally.kernel_cpu_ns = saturating_add(out.tally.kernel_cpu_ns, sl.second);
  shortlist_phase.record();
  out.entries = std::move(sl.first);
  return out;
}

// Where a cell's chosen clusters are cut into `parts` runs of about equal rows: the
// first cluster of every run after the first.
std::vector<size_t> part_bounds(std::span<const uint8_t> index, const ColumnReader& c,
                                std::span<const uint64_t> clusters, uint64_t rows, size_t parts) {
  std::vector<size_t> bounds;
  uint64_t seen = 0;
  for (size_t i = 0; i < clusters.size() && bounds.size() + 1 < parts; ++i) {
    if (clusters[i] < c.n_clusters) seen += read_cluster_entry(index, clusters[i]).second;
    if (seen * parts >= rows * (bounds.size() + 1) && i + 1 < clusters.size()) bounds.push_back(i + 1);
  }
  return bounds;
}

// A unit of a multi-cell scan: a whole cell, or one run [first, last) of a large
// cell's chosen clusters.
struct ScanUnit {
  size_t job = 0;
  size_t first = 0, last = 0;
  bool part = false;
  double rows = 0;  // planned, for the order units are claimed in
};

// Cells planned to hold at least this many rows may be scanned in parts.
constexpr double kPartRowsFloor = 1024;
// Cells holding at least this many rows may be reranked in shares: a reranked row reads
// its whole rerank row, so far fewer of them outweigh a hand-off than scanned codes do.
constexpr double kRerankShareRows = 128;

// The units of `n_jobs` cells, in cell order. With more than one thread, a cell holding
// more than half of one thread's share of the rows is cut into runs of about that
// size, so that one large cell no longer leaves the other threads idle at the end.
// `bounds_of(job, parts)` gives the cuts (none: the cell stays whole).
template <class Rows, class Clusters, class Bounds>
VecResult<std::vector<ScanUnit>> plan_scan_units(size_t n_jobs, size_t width, const Rows& rows_of,
                                                 const Clusters& clusters_of, const Bounds& bounds_of) {
  std::vector<ScanUnit> units;
  double total = 0;
  for (size_t i = 0; i < n_jobs; ++i) total += rows_of(i);
  const double most = total / double(2 * std::max<size_t>(width, 1));
  for (size_t i = 0; i < n_jobs; ++i) {
    const double rows = rows_of(i);
    const size_t n = clusters_of(i);
    size_t wanted = 1;
    if (n_jobs > 1 && width > 1 && rows >= kPartRowsFloor && rows > most && n > 1)
      wanted = std::min<size_t>(n, size_t(std::ceil(rows / most)));
    std::vector<size_t> cuts;
    if (wanted > 1) {
      KORVEL_TRY_ASSIGN(cuts, bounds_of(i, wanted));
    }
    if (cuts.empty()) {
      units.push_back({i, 0, n, false, rows});
      continue;
    }
    size_t from = 0;
    cuts.push_back(n);
    for (size_t to : cuts) {
      units.push_back({i, from, to, true, rows / double(cuts.size())});
      from = to;
    }
  }
  return units;
}

// A split cell's result from its parts, in scan order: the parts' shortlists cut
// together to `limit` (the rows one scan of the whole cell keeps, in its order, since
// the cut keeps a set fixed by estimates and ids and leaves the survivors in place).
void join_cell_parts(std::span<PartScan> parts, uint64_t limit, const CellClusters& item,
                     VectorReader::ScanResult& res) {
  std::vector<ShortlistEntry> merged;
  size_t n = 0;
  for (const auto& p : parts) n += p.entries.size();
  merged.reserve(n);
  ProbeTally t;
  for (const auto& p : parts) {
    t += p.tally;
    merged.insert(merged.end(), p.entries.begin(), p.entries.end());
  }
  // One cell and one index read, however many parts scanned it.
  if (t.cells_scanned > 0) {
    t.cells_scanned = 1;
    t.planned_read_ranges += 1;
  }
  t.kernel_cpu_ns = saturating_add(t.kernel_cpu_ns, op_stats::timed_section([&] { cut_shortlist(merged, limit); }));
  res.tally = t;
  res.candidates.reserve(merged.size());
  for (const auto& e : merged)
    res.candidates.push_back({item.cell, sat_add32(e.local_id, item.doc_base), e.estimate, e.position, e.cluster});
}

}  // namespace

VecResult<void> VectorReader::probe_cells_handed(size_t n_cells,
                                                const std::function<const CellClusters&(size_t)>& cell_of,
                                                const std::function<const ProbeCtx&(size_t)>& ctx_of,
                                                const ClusterSearch::HandOff& hand_off, std::span<const float> query,
                                                std::vector<std::pair<Hits, ProbeTally>>& results) const {
  // One share of a cell's probe.
  struct Unit {
    size_t cell = 0;
    ProbeCtx ctx;
    double rows = 0;
  };
  std::vector<double> rows(n_cells, 0);
  double total = 0;
  for (size_t i = 0; i < n_cells; ++i) {
    const ColumnReader& c = *columns_[cell_of(i).cell];
    KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
    if (idx.size() >= c.cluster_index_len())
      for (uint64_t cl : cell_of(i).clusters)
        if (cl < c.n_clusters) rows[i] += double(read_cluster_entry(idx.span(), cl).second);
    total += rows[i];
  }
  // A query probes few cells, of unequal rows: a cell holding more than a quarter of
  // them is reranked in shares of about that many rows, so that the helper is not left
  // idle while the caller reranks a large cell alone. Only resident cells are shared:
  // each share reads the cell's blocks.
  const double most = total / 4;
  std::vector<Unit> units;
  for (size_t i = 0; i < n_cells; ++i) {
    const ProbeCtx& ctx = ctx_of(i);
    uint64_t limit;
    if (__builtin_mul_overflow(ctx.k, ctx.rerank_mult, &limit)) limit = UINT64_MAX;
    uint32_t parts = 1;
    if (source_.is_resident() && rows[i] >= kRerankShareRows && rows[i] > most && rows[i] <= double(limit) &&
        columns_[cell_of(i).cell]->codec == RerankCodec::Sq16)
      parts = uint32_t(std::min(4.0, std::ceil(rows[i] / most)));
    for (uint32_t p = 0; p < parts; ++p) {
      Unit u{i, ctx, rows[i] / parts};
      u.ctx.part = p;
      u.ctx.parts = parts;
      units.push_back(std::move(u));
    }
  }
  std::vector<std::pair<Hits, ProbeTally>> got(units.size());
  auto run_unit = [&](size_t u) -> VecResult<void> {
    const CellClusters& item = cell_of(units[u].cell);
    KORVEL_TRY_ASSIGN(got[u], probe_cell(item.cell, item.doc_base, item.clusters, units[u].ctx, query, std::nullopt));
    return {};
  };
  // Largest first, so that the caller and the helper finish close together.
  std::vector<size_t> order(units.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return units[a].rows > units[b].rows; });
  if (units.size() > 1) {
    KORVEL_TRY(run_cells_handed(order, hand_off, run_unit));
  } else if (!units.empty()) {
    KORVEL_TRY(run_unit(0));
  }
  // A cell's shares joined: share 0 counts the cell's scan and reads, every share the
  // rows it reranked.
  for (size_t u = 0; u < units.size(); ++u) {
    auto& [hits, tally] = got[u];
    auto& into = results[units[u].cell];
    if (units[u].ctx.part > 0) {
      ProbeTally share;
      share.rows_reranked = tally.rows_reranked;
      share.rows_cut = tally.rows_cut;
      share.kernel_cpu_ns = tally.kernel_cpu_ns;
      tally = share;
    }
    into.second += tally;
    into.first.insert(into.first.end(), hits.begin(), hits.end());
  }
  return {};
}

VecResult<std::pair<Hits, ProbeTally>> VectorReader::search_clusters_multi_cell(const ClusterSearch& s) const {
  const std::span<const float> query = s.query;
  const uint64_t k = s.k;
  if (!column_index_.count(std::string(s.column)) || columns_.empty())
    return unexpected(VecError::unknown_column(std::string(s.column)));
  if (query.size() != columns_.front()->dim)
    return unexpected(VecError::dimension_mismatch(columns_.front()->dim, query.size()));
  if (k == 0 || n_docs_ == 0) return std::pair(Hits{}, ProbeTally{});
  KORVEL_TRY_ASSIGN(CellPlan plan, plan_cells(*this, s, false, 0));
  ProbeTally total;
  total.kernel_cpu_ns = plan.cpu;
  if (plan.items.empty()) return std::pair(Hits{}, total);
  struct Job {
    const CellClusters* item;
    ProbeCtx ctx;
  };
  // Every cell reranks against the same prepared query.
  std::shared_ptr<const Sq16Kernel> sq16;
  if (columns_.front()->codec == RerankCodec::Sq16)
    sq16 = std::make_shared<const Sq16Kernel>(Sq16Kernel::make(columns_.front()->metric, query));
  // The cells' rows are disjoint and only the k best of them all are kept: once some
  // cell holds k hits, no cell keeps a row that does not beat the k-th of them.
  KthBound kth;
  CutTally tally;
  // Every planned cell shares the first one's rotation (plan_cells checks it).
  const auto bound = sign_bound_for(*columns_[plan.items.front().cell], s, *plan.rotated);
  std::vector<Job> jobs;
  for (const auto& it : plan.items) {
    const ColumnReader& c = *columns_[it.cell];
    if (c.n_docs == 0) continue;
    auto ctx = cell_ctx(*this, s, it, plan.rotated);
    if (!ctx) continue;
    ctx->sq16 = sq16;
    ctx->sign_bound = bound;
    ctx->cut_tally = &tally;
    ctx->kth = &kth;
    ctx->id_base = it.doc_base;
    jobs.push_back(Job{&it, std::move(*ctx)});
  }
  std::vector<std::pair<Hits, ProbeTally>> results(jobs.size());
  fetch_job_cells(*this, jobs);
  const size_t cells_at_once = width(s.pool);
  if (s.hand_off && cells_at_once == 2) {
    KORVEL_TRY(probe_cells_handed(jobs.size(), [&](size_t i) -> const CellClusters& { return *jobs[i].item; },
                                  [&](size_t i) -> const ProbeCtx& { return jobs[i].ctx; }, s.hand_off, query,
                                  results));
  } else {
    KORVEL_TRY(run_cells(jobs.size(), cells_at_once, [&](size_t i) -> VecResult<void> {
      KORVEL_TRY_ASSIGN(results[i], probe_cell(jobs[i].item->cell, jobs[i].item->doc_base, jobs[i].item->clusters,
                                               jobs[i].ctx, query, std::nullopt));
      return {};
    }));
  }
  Hits hits;
  for (auto& r : results) {
    total += r.second;
    hits.insert(hits.end(), r.first.begin(), r.first.end());
  }
  total.kernel_cpu_ns = saturating_add(total.kernel_cpu_ns, op_stats::timed_section([&] { keep_best(hits, k); }));
  return std::pair(std::move(hits), total);
}

// A scan shares a floor when it reads at least this many rows per row it keeps.
constexpr double kFloorShare = 16;

VecResult<VectorReader::ScanResult> VectorReader::search_clusters_scan(
    const ClusterSearch& s, const std::optional<std::vector<uint32_t>>& scored) const {
  const std::string_view column = s.column;
  const std::span<const float> query = s.query;
  const uint64_t k = s.k;
  if (columns_.empty()) return unexpected(VecError::unknown_column(std::string(column)));
  if (k == 0 || n_docs_ == 0) return ScanResult{};
  uint64_t single_index = 0;
  if (is_multi_cell()) {
    if (!column_index_.count(std::string(column))) return unexpected(VecError::unknown_column(std::string(column)));
    if (query.size() != columns_.front()->dim)
      return unexpected(VecError::dimension_mismatch(columns_.front()->dim, query.size()));
  } else {
    KORVEL_TRY_ASSIGN(auto rc, resolve_column(column, query, std::nullopt));
    single_index = column_index_.at(std::string(column));
    (void)rc;
  }
  KORVEL_TRY_ASSIGN(CellPlan plan, plan_cells(*this, s, !is_multi_cell(), single_index));
  ScanResult out;
  out.tally.kernel_cpu_ns = plan.cpu;
  if (plan.items.empty()) return out;
  // Every cell scans with the same rotated query: its lookup table is made once.
  std::shared_ptr<const LutQuery> lut;
  if (plan.items.size() > 1 && (simd_dispatch::has_vbmi() || simd_dispatch::avx2_enabled()))
    out.tally.kernel_cpu_ns = saturating_add(out.tally.kernel_cpu_ns, op_stats::timed_section([&] {
      lut = std::make_shared<const LutQuery>(LutQuery::make(*plan.rotated));
    }));
  // Scored clusters per cell.
  std::optional<std::map<uint64_t, std::vector<uint64_t>>> scored_map;
  if (scored) {
    scored_map.emplace();
    if (is_multi_cell()) {
      for (const auto& cc : resolve_cells_for_clusters(*scored))
        (*scored_map)[cc.cell].insert((*scored_map)[cc.cell].end(), cc.clusters.begin(), cc.clusters.end());
    } else {
      (*scored_map)[single_index] = std::vector<uint64_t>(scored->begin(), scored->end());
    }
  }
  struct Job {
    const CellClusters* item;
    ProbeCtx ctx;
    std::optional<std::vector<uint64_t>> scored;
  };
  // A cell's rows in its chosen clusters, estimated from its mean cluster size.
  auto rows_planned = [&](const Job& j) {
    const ColumnReader& c = *columns_[j.item->cell];
    return c.n_clusters == 0 ? 0.0 : double(c.n_docs) * double(j.item->clusters.size()) / double(c.n_clusters);
  };
  std::vector<Job> jobs;
  uint64_t limit;
  if (__builtin_mul_overflow(k, s.rerank_mult, &limit)) limit = UINT64_MAX;
  std::optional<ScanFloor> floor;
  for (const auto& it : plan.items) {
    const ColumnReader& c = *columns_[it.cell];
    if (c.n_docs == 0) continue;
    auto ctx = cell_ctx(*this, s, it, plan.rotated);
    if (!ctx) continue;
    ctx->lut = lut;
    Job j{&it, std::move(*ctx), std::nullopt};
    if (scored_map) {
      auto f = scored_map->find(it.cell);
      j.scored = f == scored_map->end() ? std::vector<uint64_t>{} : f->second;
    }
    jobs.push_back(std::move(j));
  }
  // The floor pays where the scan keeps a small share of the rows it reads (an optimized
  // table's pooled probe keeps a hundred of tens of thousands); keeping thousands of a
  // few thousand, its upkeep would cost more than the cuts it saves.
  if (s.best_overall && s.shared_floor) {
    for (auto& j : jobs) j.ctx.floor = s.shared_floor.get();
  } else if (s.best_overall && jobs.size() > 1) {
    double rows = 0;
    for (const auto& j : jobs) rows += rows_planned(j);
    if (double(limit) * kFloorShare <= rows) {
      floor.emplace(limit);
      for (auto& j : jobs) j.ctx.floor = &*floor;
    }
  }
  const size_t cells_at_once = width(s.pool);
  if (jobs.size() > 1 && cells_at_once > 1)
    for (auto& j : jobs) j.ctx.split_scan = false;
  fetch_job_cells(*this, jobs);
  prefetch_cluster_entries(jobs);
  std::vector<ScanResult> results(jobs.size());
  auto scan_one = [&](size_t i) -> VecResult<void> {
    const Job& j = jobs[i];
    const ColumnReader& c = *columns_[j.item->cell];
    ScanResult& res = results[i];
    KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
    KORVEL_TRY_ASSIGN(ChosenClusters cm, chosen_cluster_meta(c, idx.span(), j.item->clusters));
    if (cm.entries.empty()) {
      res.tally.kernel_cpu_ns = cm.cpu_ns;
      return {};
    }
    res.tally.cells_scanned = 1;
    for (const auto& e : cm.entries) res.tally.candidates_scanned += e.count;
    res.tally.planned_read_ranges = cm.entries.size() + 1;
    res.tally.kernel_cpu_ns = cm.cpu_ns;
    std::vector<Bytes> blocks;
    bool all = true;
    res.tally.kernel_cpu_ns = saturating_add(res.tally.kernel_cpu_ns, op_stats::timed_section([&] {
      for (auto [s, e] : cm.code_ranges) {
        auto b = source_.try_get_range_sync(s, e);
        if (!b) {
          all = false;
          return;
        }
        blocks.push_back(std::move(*b));
      }
    }));
    if (all && c.codec != RerankCodec::RabitqOnly) {
      retain_scored_clusters(cm.entries, blocks, j.scored);
      PhaseClock shortlist_phase("vec.shortlist");
      KORVEL_TRY_ASSIGN(auto sl, scan_shortlist(cm.entries, blocks, c.code_bytes(), limit, c, j.ctx));
      res.tally.kernel_cpu_ns = saturating_add(res.tally.kernel_cpu_ns, sl.second);
      if (j.ctx.floor) j.ctx.floor->offer(sl.first);
      shortlist_phase.record();
      res.candidates.reserve(sl.first.size());
      for (const auto& s : sl.first)
        res.candidates.push_back({j.item->cell, sat_add32(s.local_id, j.item->doc_base), s.estimate, s.position, s.cluster});
      return {};
    }
    blocks.clear();
    KORVEL_TRY_ASSIGN(auto pr, probe_clusters(c, idx.span(), j.item->clusters, j.ctx, query, j.scored));
    for (auto& h : pr.first) h.first = sat_add32(h.first, j.item->doc_base);
    res.hits = std::move(pr.first);
    res.tally = pr.second;
    return {};
  };
  auto bounds_of = [&](size_t i, size_t n_parts) -> VecResult<std::vector<size_t>> {
    const Job& j = jobs[i];
    const ColumnReader& c = *columns_[j.item->cell];
    if (c.codec == RerankCodec::RabitqOnly) return std::vector<size_t>{};
    KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
    if (idx.size() < c.cluster_index_len()) return std::vector<size_t>{};  // the whole scan reports it
    uint64_t rows = 0;
    for (uint64_t cl : j.item->clusters)
      if (cl < c.n_clusters) rows += read_cluster_entry(idx.span(), cl).second;
    return part_bounds(idx.span(), c, j.item->clusters, rows, n_parts);
  };
  KORVEL_TRY_ASSIGN(
      const std::vector<ScanUnit> units,
      plan_scan_units(
          jobs.size(), cells_at_once, [&](size_t i) { return rows_planned(jobs[i]); },
          [&](size_t i) { return jobs[i].item->clusters.size(); }, bounds_of));
  std::vector<PartScan> parts(units.size());
  // Per split cell: its first unit and the parts still running. The part that finishes
  // last joins the cell's parts, beside the other threads' remaining units.
  std::vector<size_t> first_unit(jobs.size(), 0);
  auto left = std::make_unique<std::atomic<size_t>[]>(jobs.size());
  for (size_t u = units.size(); u-- > 0;)
    if (units[u].part) {
      first_unit[units[u].job] = u;
      left[units[u].job].fetch_add(1, std::memory_order_relaxed);
    }
  auto join_parts = [&](size_t job) -> VecResult<void> {
    const size_t from = first_unit[job];
    size_t end = from;
    bool at_hand = true;
    while (end < units.size() && units[end].job == job) at_hand = at_hand && parts[end++].at_hand;
    // A cell with a part not at hand is scanned whole by the ordinary path instead.
    if (!at_hand) return scan_one(job);
    join_cell_parts(std::span<PartScan>(parts).subspan(from, end - from), limit, *jobs[job].item, results[job]);
    return {};
  };
  auto run_unit = [&](size_t u) -> VecResult<void> {
    const ScanUnit& unit = units[u];
    if (!unit.part) return scan_one(unit.job);
    const Job& j = jobs[unit.job];
    const ColumnReader& c = *columns_[j.item->cell];
    KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
    const std::span<const uint64_t> all(j.item->clusters);
    KORVEL_TRY_ASSIGN(parts[u], scan_cell_part(source_, c, idx.span(), all.subspan(unit.first, unit.last - unit.first),
                                               j.scored, limit, j.ctx));
    if (left[unit.job].fetch_sub(1, std::memory_order_acq_rel) != 1) return {};
    return join_parts(unit.job);
  };
  // The largest units are claimed first, so that the threads finish close together
  // rather than one scanning a large cell alone at the end. Results keep their places.
  std::vector<size_t> order(units.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (units.size() > 1 && cells_at_once > 1)
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return units[a].rows > units[b].rows; });
  if (s.hand_off && units.size() > 1 && cells_at_once == 2) {
    KORVEL_TRY(run_cells_handed(order, s.hand_off, run_unit));
  } else {
    KORVEL_TRY(run_cells(units.size(), cells_at_once, [&](size_t i) { return run_unit(order[i]); }));
  }
  size_t n_candidates = 0;
  for (const auto& r : results) n_candidates += r.candidates.size();
  out.candidates.reserve(n_candidates);
  for (auto& r : results) {
    out.tally += r.tally;
    out.hits.insert(out.hits.end(), r.hits.begin(), r.hits.end());
    out.candidates.insert(out.candidates.end(), r.candidates.begin(), r.candidates.end());
  }
  keep_best(out.hits, k);
  return out;
}

}  // namespace korvel::superfile::vector::reader
