#include "supertable/query/vector/ivf_plan.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include "config/config.h"
#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/query/vector/cell_selection.h"
#include "supertable/query/vector/deferred_rescore.h"
#include "supertable/query/vector/score_order.h"
#include "supertable/query/vector/side_job.h"
#include "supertable/table/supertable.h"
#include "utils/recorders.h"
#include "utils/saturating.h"

namespace korvel::supertable::query::vector {

namespace {

using manifest::list::CellRoutingParams;
constexpr uint64_t kFilteredCellFloor = 256;
constexpr uint64_t kFilteredFineFloor = 16;
constexpr uint64_t kUserFragmentFloor = 8;
constexpr uint64_t kEstimatePrefixFloor = 48;
// Cells served while no width law is stamped for k and the first commit measured no
// width: until calibration stamps one, a single cell loses most of the true neighbours
// of any query near a cell border. A filter never narrows it, so a filter that admits
// every row answers as no filter does. Fewer cells read less (five keep recall@10 on a
// clustered 200,000-row mixture), but on rows without clear clusters five cells lose a
// third of the neighbours sixteen find (60,000 isotropic 16-d rows: 0.62 against 0.86),
// so without a measurement the floor stays where it holds for most data. Small tables
// are covered by the served row floor instead.
constexpr uint64_t kUnstampedCellFloor = 16;
// The fewest cells a measured first width serves: one cell leaves a query on a cell
// border to the fine-first rule, which the measurement did not see.
constexpr uint64_t kMeasuredWidthFloor = 2;

// The most cells a user-table query without a law serves: grid cells whose centroids lie
// within the near-tie window of the nearest one are served up to this many (or up to
// the measured width, when wider). Rows that form clear clusters keep the floor;
// diffuse ones (text embeddings, whose queries lie off the rows) spread their
// neighbours over many cells: 20,000 MiniLM rows over a 256-cell grid need about a
// quarter of the cells for recall@10 0.96.
constexpr uint64_t kUnstampedCellCeiling = 64;

// The depth at which the first commit's rows reach, around a query, as far as a table of
// `rows` rows reaches with its k nearest: k x first / rows (at least 1). The first commit
// is a sample of the grown table (its grid's counts hold its rows), and a sample's
// neighbours lie farther out: measured at k on 10,000 sentence embeddings and served at
// k over 100,000, the width (147 of 256 cells) covered the neighbours of a table a tenth
// the size, recall@10 0.997 for a 0.99 target; at the grown depth 0.9925.
size_t grown_depth(const superfile::vector::ClusterCentroids& grid, size_t k, uint64_t rows) {
  uint64_t first = 0;
  for (uint32_t c : grid.counts()) first += c;
  if (first == 0 || rows <= first) return k;
  return size_t(std::max<long double>(1.0L, std::ceil((long double)k * first / rows)));
}

// The cells an unstamped user-table query serves at least: the width the first commit
// measured at k on the table's own rows (at the depth of a table grown to `rows` rows,
// when given), else the fixed floor.
uint64_t unstamped_floor(const manifest::ManifestSnapshot& snap, std::string_view column, size_t k,
                         uint64_t rows = 0) {
  if (const auto* held = snap.global_vector_index_ref(); held && held->column == column && held->user_width_for_k) {
    const auto& packing = held->user_grid ? *held->user_grid : held->grid;
    const size_t depth = rows == 0 ? k : grown_depth(packing, k, rows);
    if (auto w = CellRoutingParams::law_at(*held->user_width_for_k, depth))
      return std::max<uint64_t>(*w, kMeasuredWidthFloor);
  }
  return kUnstampedCellFloor;
}

// Raises the served width to the unstamped floor; a stamped law keeps its own width.
void raise_to_floor(CellRoutingParams& record, uint64_t floor) {
  record.nprobe_min = std::max(record.nprobe_min, floor);
  record.nprobe_max = std::max(record.nprobe_max, record.nprobe_min);
}

// A user-table record without a law: the floor, widened by the near-tie window of the
// grid ranking up to the ceiling. A record of at most 8 cells within a window of 1.0
// serves 40,000 rows around close centres, or one isotropic cloud, at 0.72 recall@10
// where this one serves them at 0.97 and 0.99.
void widen_unstamped_user(CellRoutingParams& record, const config::VectorSettings& settings, uint64_t floor) {
  raise_to_floor(record, floor);
  record.nprobe_max = std::max(record.nprobe_max, kUnstampedCellCeiling);
  record.slack = settings.serve_near_tie_slack;
}

using ::korvel::utils::saturating_mul;

size_t to_size(uint64_t v) { return static_cast<size_t>(std::min<uint64_t>(v, std::numeric_limits<size_t>::max())); }

// The column's grid: the hidden index's cell centroids, or the user grid of the table's
// global vector index. Usable only with centroids at hand and the query's dimension.
// The snapshot's own set is ranked, never a copy, so its transposed table is built once.
const superfile::vector::ClusterCentroids* grid_of(const manifest::ManifestSnapshot& snap,
                                                   std::optional<manifest::list::PartitionStrategy>& defaulted,
                                                   std::string_view column, size_t dim) {
  const superfile::vector::ClusterCentroids* grid = nullptr;
  const auto* strategy = snap.stored_partition_strategy();
  if (!strategy) strategy = &defaulted.emplace(snap.get_partition_strategy());
  const auto* cell = strategy ? std::get_if<manifest::list::VectorCell>(strategy) : nullptr;
  if (cell) {
    grid = &cell->clusters;
  } else if (const auto* held = snap.global_vector_index_ref(); held && held->column == column) {
    grid = held->user_grid ? &*held->user_grid : &held->grid;
  }
  if (!grid || grid->n_cent() == 0 || grid->dim() != dim || grid->stripped()) return nullptr;
  return grid;
}

std::vector<CellRank> ranks(const std::vector<std::pair<uint32_t, float>>& pairs) {
  std::vector<CellRank> out;
  out.reserve(pairs.size());
  for (auto [c, s] : pairs) out.push_back({c, s});
  return out;
}

std::vector<uint32_t> cells_of(std::span<const CellRank> r, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < std::min(n, r.size()); ++i) out.push_back(r[i].cell);
  return out;
}

uint64_t rows_in(const CellRows& rows, uint32_t cell) {
  auto it = rows.find(cell);
  return it == rows.end() ? 0 : it->second;
}

// The admission encoder of a column configuration. Its seeded rotation costs far more
// to build than a query costs to encode, so one is kept per (dim, seed); the few a
// process sees are bounded by a reset when too many pile up.
std::shared_ptr<const superfile::vector::RabitqAdmitContext> admit_context(uint64_t dim, uint64_t seed) {
  static std::mutex mu;
  static std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const superfile::vector::RabitqAdmitContext>> cache;
  constexpr size_t kMaxContexts = 64;
  {
    std::lock_guard g(mu);
    if (auto it = cache.find({dim, seed}); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<const superfile::vector::RabitqAdmitContext>(dim, seed);
  std::lock_guard g(mu);
  if (cache.size() >= kMaxContexts) cache.clear();
  return cache.try_emplace({dim, seed}, std::move(made)).first->second;
}

// Everything the selection steps share.
struct Ctx {
  const table::SupertableReader& reader;
  const manifest::EntryList& superfiles;
  const IvfQuery& q;
  const config::VectorSettings& settings;
  runtime_metrics::op_stats::CollectorRef stats;
  std::optional<uint32_t> field_id;
  SupersededCells superseded;
  bool filtered = false;
  bool hidden = false;
  Metric metric{};
};

Result<void, QueryError> score_into(const Ctx& c, const std::set<uint32_t>* cells, bool with_cellless,
                                    std::vector<FineCandidate>& out) {
  auto scored = runtime_metrics::op_stats::timed_kernel(c.stats, [&] {
    const auto& options = c.reader.snapshot()->superfile_list().options;
    const size_t threads = options && options->reader_pool ? options->reader_pool->threads() : 1;
    return score_fine_candidates(c.superfiles, c.q.column->column, c.field_id, c.q.query, c.metric, cells,
                                 with_cellless, c.q.allow, c.superseded, threads, c.q.helper);
  });
  if (!scored) return unexpected(std::move(scored).error());
  out.insert(out.end(), scored->candidates.begin(), scored->candidates.end());
  if (scored->deferred.empty()) return {};
  return rescore_deferred_cells(c.reader, c.superfiles, c.q.column->column, c.q.query, std::move(scored->deferred),
                                out, c.metric);
}

ProbeRows probe_rows(std::span<const FineCandidate> candidates) {
  ProbeRows rows;
  for (const auto& f : candidates) rows[{f.superfile_pos, f.cluster}] = f.rows;
  return rows;
}

struct Admitted {
  std::vector<ProbeEntry> gated;
  std::vector<ProbeEntry> budgeted;
  ProbeRows rows;
  std::optional<uint64_t> applied;
  uint64_t served_count = 1;
  uint64_t served_width = 1;
};

// Every cell's 1-bit estimate for the query, best first.
Result<std::vector<CellRank>, QueryError> admit_estimates(const Ctx& c) {
  auto admit_query = admit_context(c.q.column->dim, c.q.column->rot_seed)->encode(c.q.query);
  if (!admit_query) return unexpected(QueryError::internal(admit_query.error().to_string()));
  return runtime_metrics::op_stats::timed_kernel(c.stats, [&] {
    return estimate_admit_ranking(c.superfiles, c.q.column->column, c.field_id, c.q.query.size(), c.metric,
                                  *admit_query, c.q.allow, c.superseded);
  });
}

// Grid prefix, admission, extension rounds, served cells and gating.
Result<Admitted, QueryError> admit(const Ctx& c, CellRoutingParams record, std::span<const CellRank> grid_ranking,
                                   const CellRows& postings, uint64_t k_cover,
                                   Result<std::vector<CellRank>, QueryError> estimates) {
  const size_t k = c.q.k;
  const auto& tuning = *c.q.tuning;
  const bool pinned = tuning.width.has_value();
  if (c.hidden && c.q.routing) {
    if (auto fine = CellRoutingParams::law_at(c.q.routing->fine_for_k, k))
      record.fine_nprobe = std::max<uint64_t>(record.fine_nprobe, *fine);
  }
  std::optional<uint64_t> law;
  if (c.hidden && !pinned && c.q.routing)
    if (auto w = CellRoutingParams::law_at(c.q.routing->width_for_k, k); w && *w > 1) law = *w;
  const uint64_t prepin = record.fine_nprobe;
  std::optional<uint64_t> pin;
  if (pinned) pin = std::max<uint64_t>(*tuning.width, 1);
  Admitted out;
  out.applied = apply_width_pin(record, pin, law, c.filtered, std::max<uint64_t>(postings.size(), 1));
  const double pct = c.filtered ? 0.0 : c.settings.fine_nprobe_pct;
  const float slack = c.settings.serve_near_tie_slack;

  std::vector<CellRank> grid_list;
  for (const auto& r : grid_ranking)
    if (postings.contains(r.cell)) grid_list.push_back(r);
  if (grid_list.empty())
    return unexpected(QueryError::internal("vector candidates name no cell present in the grid — malformed cell tags"));
  size_t width = grid_width_by_slack(grid_list, record);
  // Covered up to the served row floor, not k alone: a small table queried between its
  // clusters keeps 1.0 recall@10 so, and falls to 0.92 after optimize when k is the cut.
  if (!pinned) width = cover_k_cell_cutoff(width, grid_list, postings, std::max<uint64_t>(k, kServedRowFloor));
  const auto prefix = cells_of(grid_list, width);

  if (!estimates) return unexpected(std::move(estimates).error());
  const uint64_t n_est = estimates->size();
  // Cells admitted by their 1-bit estimates beside the grid prefix, from which the fine
  // scores choose the served cells: the law's width, else a fifth of the cells (at least
  // the floor).
  const uint64_t e = law ? *law : std::max<uint64_t>((n_est * 2 + 9) / 10, kEstimatePrefixFloor);
  std::set<uint32_t> admitted(prefix.begin(), prefix.end());
  for (size_t i = 0; i < std::min<uint64_t>(e, n_est); ++i) admitted.insert((*estimates)[i].cell);

  std::vector<FineCandidate> fine;
  KORVEL_TRY(score_into(c, &admitted, true, fine));

  const bool law_served = !c.filtered && !pinned && law.has_value();
  if (law_served) {
    const uint64_t target = std::max({saturating_mul(*law, c.settings.admit_extension_mult), *law, uint64_t{width}});
    while (admitted.size() < target) {
      const auto ranking = cells_ranked_by_fine_score(fine);
      if (ranking.empty()) break;
      std::unordered_map<uint32_t, float> by_cell;
      for (const auto& r : ranking) by_cell[r.cell] = r.score;
      auto proposed = admit_extension_round(*estimates, admitted, by_cell, near_tie_threshold(ranking[0].score, slack));
      if (proposed.empty()) break;
      proposed.resize(std::min<size_t>(proposed.size(), to_size(target - admitted.size())));
      std::set<uint32_t> added(proposed.begin(), proposed.end());
      admitted.insert(added.begin(), added.end());
      KORVEL_TRY(score_into(c, &added, false, fine));
    }
  }

  namespace trace = test_helpers::admit_trace;
  if (trace::recording()) {
    trace::record_admit(std::vector<uint32_t>(admitted.begin(), admitted.end()));
    trace::record_prefix(prefix.size());
  }
  out.rows = probe_rows(fine);
  const auto ranking = cells_ranked_by_fine_score(fine);
  if (c.hidden && trace::recording()) {
    std::vector<std::pair<uint32_t, float>> fine_ranking;
    fine_ranking.reserve(ranking.size());
    for (const auto& r : ranking) fine_ranking.emplace_back(r.cell, r.score);
    test_helpers::admit_trace::record_fine(std::move(fine_ranking));
  }
  std::vector<uint32_t> served;
  std::set<uint32_t> extension;
  const bool fine_first = !c.filtered && !pinned && width == 1;
  if (c.hidden) {
    if (fine_first) {
      served = fine_first_cell_selection(ranking, grid_list.front().cell);
    } else if (law_served && ranking.empty()) {
      served = prefix;
    } else if (law_served) {
      auto sel = law_floor_serve_selection(ranking, prefix, std::max<size_t>(width, 2),
                                           near_tie_threshold(ranking[0].score, slack));
      served = std::move(sel.served);
      extension = std::move(sel.extension);
    } else {
      served = union_cell_selection(prefix, cells_of(ranking, std::max<size_t>(width, 2)));
    }
  } else {
    if (fine_first && !ranking.empty()) {
      std::optional<uint32_t> top;
      if (!grid_ranking.empty()) top = grid_ranking.front().cell;
      served = fine_first_cell_selection(ranking, top);
    } else {
      served = union_cell_selection(cells_of(grid_ranking, width), cells_of(ranking, width));
    }
    // Widened in grid order until the served cells hold the covering row target.
    uint64_t r = 0;
    for (uint32_t cell : served) r += rows_in(postings, cell);
    for (const auto& g : grid_ranking) {
      if (r >= k_cover) break;
      if (std::find(served.begin(), served.end(), g.cell) != served.end()) continue;
      served.push_back(g.cell);
      r += rows_in(postings, g.cell);
    }
  }

  if (law_served) {
    out.served_count = std::max<uint64_t>(served.size(), 1);
    out.served_width = std::max<uint64_t>(out.applied.value_or(1), 1);
  }

  GatingParams gating;
  gating.selected_cells = std::set<uint32_t>(served.begin(), served.end());
  gating.cell_order = served;
  gating.row_target = k_cover;
  if (c.hidden) {
    gating.fragment_floor = to_size(record.fine_nprobe);
    gating.fragment_fraction = pct;
    if (!extension.empty()) {
      gating.pinned_cells = extension;
      gating.pinned_floor = to_size(prepin);
    }
    if (!out.applied) {
      std::vector<uint64_t> table;
      for (const auto& e : c.superfiles) table.push_back(e->birth_version);
      gating.fragment_table = std::move(table);
    }
  } else {
    gating.fragment_floor = kUserFragmentFloor;
  }
  out.gated = gate_fine_candidates_by_fragment(std::move(fine), gating, out.rows, out.budgeted);
  return out;
}

// Allowed rows over total rows of the listed superfiles, as the user-table filtered
// width factor; none when nothing is allowed.
std::optional<uint64_t> filtered_width_factor(const manifest::EntryList& superfiles, const AllowMap& allow) {
  uint64_t total = 0, allowed = 0;
  for (const auto& e : superfiles) {
    total += e->n_docs;
    auto it = allow.find(e->superfile_id);
    if (it != allow.end() && it->second) allowed += it->second->cardinality();
  }
  if (allowed == 0) return std::nullopt;
  if (total == 0) return 1;
  return std::min<uint64_t>((total + allowed - 1) / allowed, 64);
}

// The hidden companion's stamped width at k; none without a companion, without routing
// or without a law point.
std::optional<size_t> companion_width_law(const table::SupertableReader& reader, size_t k) {
  const auto& hidden = reader.handle()->hidden_index();
  if (!hidden) return std::nullopt;
  const auto pinned = hidden->pinned_reader();
  std::optional<manifest::list::PartitionStrategy> defaulted;
  const auto* strategy = pinned.snapshot()->stored_partition_strategy();
  if (!strategy) strategy = &defaulted.emplace(pinned.snapshot()->get_partition_strategy());
  auto* cell = std::get_if<manifest::list::VectorCell>(strategy);
  if (!cell) return std::nullopt;
  return CellRoutingParams::law_at(cell->routing.width_for_k, k);
}

}  // namespace

CellRoutingParams user_routing_record(const table::SupertableReader& reader, std::string_view column, size_t k,
                                      uint64_t rows) {
  CellRoutingParams r;
  r.width_for_k = r.fine_for_k = r.rerank_for_k = r.fanout_for_k = {0, 0, 0, 0};
  r.rerank_pool_cells = {64, 64, 64, 64};
  r.nprobe_min = 1;
  r.nprobe_max = 1;
  const auto& settings = options::vector_settings_of(reader.snapshot()->superfile_list().options.get());
  r.fine_nprobe = settings.fine_nprobe_floor;
  r.slack = 1.0f;
  if (auto w = companion_width_law(reader, k)) {
    r.nprobe_max = std::max<uint64_t>(*w, 1);
  } else {
    widen_unstamped_user(r, settings, unstamped_floor(*reader.snapshot(), column, k, rows));
  }
  return r;
}

std::vector<ProbeEntry> cut_to_fine_budget(std::vector<ProbeEntry> budgeted, std::span<const ProbeEntry> gated,
                                           uint64_t budget, uint64_t k, const ProbeRows& rows) {
  if (budgeted.size() <= budget) return budgeted;
  std::sort(budgeted.begin(), budgeted.end(), [](const ProbeEntry& a, const ProbeEntry& b) {
    if (distance_before(a.score, b.score)) return true;
    if (distance_before(b.score, a.score)) return false;
    if (a.superfile_pos != b.superfile_pos) return a.superfile_pos < b.superfile_pos;
    return a.cluster < b.cluster;
  });
  auto rows_of = [&](const ProbeEntry& e) {
    auto it = rows.find({e.superfile_pos, e.cluster});
    return it == rows.end() ? uint64_t{0} : it->second;
  };
  uint64_t covered = 0;
  for (const auto& e : gated) covered += rows_of(e);
  size_t keep = to_size(budget);
  for (size_t i = 0; i < keep; ++i) covered += rows_of(budgeted[i]);
  while (keep < budgeted.size() && covered < k) covered += rows_of(budgeted[keep++]);
  budgeted.resize(keep);
  return budgeted;
}

Result<std::optional<IvfPlan>, QueryError> plan_ivf(const table::SupertableReader& reader,
                                                    const manifest::EntryList& superfiles, const IvfQuery& q) {
  const auto& snap = *reader.snapshot();
  const auto& settings = options::vector_settings_of(snap.superfile_list().options.get());
  Ctx c{reader, superfiles, q, settings, runtime_metrics::op_stats::current(), {}, {}, false, false, {}};
  c.field_id = snap.field_id(q.column->column);
  if (const auto& m = snap.manifest()) c.superseded = m->superseded_cells;
  c.filtered = q.allow != nullptr;
  c.hidden = q.routing.has_value();
  c.metric = q.column->metric;
  const size_t k = q.k;

  std::optional<manifest::list::PartitionStrategy> defaulted;
  const auto* grid = grid_of(snap, defaulted, q.column->column, q.query.size());
  std::vector<CellRank> grid_ranking;
  std::optional<QueryError> grid_failed;
  CellRows postings;
  bool counted = false;
  // The grid ranking, the cells' 1-bit estimates and the cells' row counts do not depend
  // on each other: with a second reader thread they run side by side.
  Result<std::vector<CellRank>, QueryError> estimates = std::vector<CellRank>{};
  auto rank = [&] {
    if (!grid) return;
    auto ranked = runtime_metrics::op_stats::timed_kernel(c.stats, [&] { return grid->rank_cells(c.metric, q.query); });
    if (!ranked) grid_failed = QueryError::internal(ranked.error().to_string());
    else grid_ranking = ranks(*ranked);
  };
  auto count = [&] {
    if (c.field_id)
      std::tie(postings, counted) = runtime_metrics::op_stats::timed_kernel(
          c.stats, [&] { return postings_by_cell_from_summaries(superfiles, *c.field_id, q.allow, c.superseded); });
  };
  if (grid && c.field_id) {
    const auto& options = snap.superfile_list().options;
    const bool helper = options && options->reader_pool && options->reader_pool->threads() > 1;
    // The row counts go to whichever side is free first: the grid ranking is the longer
    // scan after optimize, the estimates over many superfiles as written.
    run_shared(3, helper, [&](size_t step) {
      if (step == 0) rank();
      else if (step == 1) estimates = admit_estimates(c);
      else count();
      return true;
    }, q.helper);
  } else {
    rank();
    count();
  }
  if (grid_failed) return unexpected(std::move(*grid_failed));
  const uint64_t k_cover = covering_row_target(k, c.settings.drain_replica_target_factor);

  CellRoutingParams record;
  if (c.hidden) {
    record = *q.routing;
    if (!c.filtered && !CellRoutingParams::law_at(record.width_for_k, k))
      raise_to_floor(record, kUnstampedCellFloor);
    if (c.filtered) {
      record.nprobe_min = std::max(record.nprobe_min, kFilteredCellFloor);
      record.nprobe_max = std::max(record.nprobe_max, kFilteredCellFloor);
      record.fine_nprobe = std::max(record.fine_nprobe, kFilteredFineFloor);
    }
  } else {
    // Filtered queries keep the width measured at k: their floor is widened for the
    // allowed share, not for the table's growth.
    uint64_t rows = 0;
    if (!c.filtered)
      for (const auto& e : superfiles) rows += e->n_docs;
    record = user_routing_record(reader, q.column->column, k, rows);
    if (c.filtered) {
      auto s = filtered_width_factor(superfiles, *q.allow);
      if (!s) return std::optional<IvfPlan>{};
      // At least 4 x s cells for the allowed share, and as many as the same query
      // unfiltered may serve: with a hidden companion its width law bounds the
      // unfiltered window, and a filter passing most rows of the undrained superfiles
      // served by 4 cells alone lost their neighbours (recall@10 0.93 where the query
      // without the filter kept 0.99).
      const uint64_t unfiltered_max = record.nprobe_max;
      record.nprobe_min = 4 * *s;
      record.nprobe_max = std::max(record.nprobe_min, unfiltered_max);
      if (!companion_width_law(reader, k)) {
        widen_unstamped_user(record, settings, unstamped_floor(snap, q.column->column, k));
      }
    }
  }

  Admitted chosen;
  if (grid && counted) {
    KORVEL_TRY_ASSIGN(chosen, admit(c, record, grid_ranking, postings, k_cover, std::move(estimates)));
  } else {
    std::vector<FineCandidate> fine;
    KORVEL_TRY(score_into(c, nullptr, true, fine));
    chosen.rows = probe_rows(fine);
    for (const auto& f : fine) chosen.budgeted.push_back({f.superfile_pos, f.cluster, f.score});
  }

  std::vector<uint64_t> positions;
  for (const auto* list : {&chosen.gated, &chosen.budgeted})
    for (const auto& e : *list) positions.push_back(e.superfile_pos);
  std::sort(positions.begin(), positions.end());
  const auto distinct = std::unique(positions.begin(), positions.end()) - positions.begin();
  const uint64_t spread = std::max<uint64_t>(uint64_t(distinct), 1);
  const auto& tuning = *q.tuning;
  const uint64_t probes = tuning.width.value_or(c.filtered ? 8 : 16);
  uint64_t budget = 0;
  if (c.hidden) {
    // The record carries the filtered floor; a caller's width pin is honoured as on a
    // user table, so a pinned probe of every cluster reaches the clusters outside cells.
    budget = std::max<uint64_t>(record.fine_nprobe, 1);
    if (tuning.width) budget = std::max(budget, saturating_mul(std::max<uint64_t>(*tuning.width, 1), spread));
  } else if (c.settings.inner_budget) budget = std::max<uint64_t>(*c.settings.inner_budget, 1);
  else budget = saturating_mul(probes, spread);
  auto budgeted = cut_to_fine_budget(std::move(chosen.budgeted), chosen.gated, budget, k, chosen.rows);

  IvfPlan plan;
  plan.applied_width = chosen.applied;
  plan.served_count = chosen.served_count;
  plan.served_width = chosen.served_width;
  plan.clusters.resize(superfiles.size());
  for (const auto* list : {&budgeted, &chosen.gated})
    for (const auto& e : *list) {
      if (e.superfile_pos >= superfiles.size()) continue;
      plan.clusters[e.superfile_pos].push_back(e.cluster);
      if (auto it = chosen.rows.find({e.superfile_pos, e.cluster}); it != chosen.rows.end()) plan.rows += it->second;
    }
  return std::optional<IvfPlan>(std::move(plan));
}

}  // namespace korvel::supertable::query::vector
