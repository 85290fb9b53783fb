#include "supertable/query/vector/fine_scores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <unordered_map>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/distance.h"
#include "supertable/query/vector/score_order.h"
#include "supertable/query/vector/side_job.h"
#include "utils/saturating.h"

namespace korvel::supertable::query::vector {

namespace {

using manifest::CellVectorSummary;
using manifest::SuperfileEntry;

QueryError no_summary(const SuperfileEntry& e, std::string_view column) {
  return QueryError::internal(fmt::format(
      "superfile {} has no vector summary for column `{}` — malformed build; refusing to degrade to a blind "
      "per-superfile probe",
      e.superfile_id.to_string(), column));
}

bool admitted(const SuperfileEntry& e, const AllowMap* allow) { return !allow || allow->contains(e.superfile_id); }

bool superseded_in(const SupersededCells& superseded, const SuperfileEntry& e, std::optional<uint32_t> cell) {
  if (!cell) return false;
  auto it = superseded.find(e.superfile_id.value);
  return it != superseded.end() && it->second.contains(*cell);
}

using ::korvel::utils::saturating_add;

// A distance's place in distance_before's order as an integer: numbers by value (-0 and
// +0 alike), every NaN after them and tied.
uint32_t distance_key(float f) {
  if (std::isnan(f)) return UINT32_MAX;
  if (f == 0.0f) f = 0.0f;
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u & 0x80000000u ? ~u : u | 0x80000000u;
}

// Ascending score (NaN last), ties by cell id: entries equal in this order are equal.
// Sorted by one integer per entry (score key, then cell), which orders them as comparing
// the scores does.
void sort_ranks(std::vector<CellRank>& ranks) {
  std::vector<std::pair<uint64_t, CellRank>> keyed;
  keyed.reserve(ranks.size());
  for (const auto& r : ranks) keyed.emplace_back(uint64_t{distance_key(r.score)} << 32 | r.cell, r);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) ranks[i] = keyed[i].second;
}

// Each cell's kept score, in slots indexed by cell id: cell ids number the grid's cells,
// so the slots stay few (an id past them goes to a map). The first score offered for a
// cell is kept until `replace(score, kept)` says otherwise.
class ScoreByCell {
 public:
  template <class Replace>
  void offer(uint32_t cell, float score, Replace&& replace) {
    if (cell >= kSlots) {
      auto [it, fresh] = far_.try_emplace(cell, score);
      if (!fresh && replace(score, it->second)) it->second = score;
      return;
    }
    if (cell >= seen_.size()) {
      seen_.resize(cell + 1, 0);
      score_.resize(cell + 1);
    }
    if (!seen_[cell]) {
      seen_[cell] = 1;
      score_[cell] = score;
    } else if (replace(score, score_[cell])) {
      score_[cell] = score;
    }
  }
  // Score ascending (NaN last), ties by cell id.
  std::vector<CellRank> ranked() const {
    std::vector<CellRank> out;
    for (uint32_t c = 0; c < seen_.size(); ++c)
      if (seen_[c]) out.push_back({c, score_[c]});
    for (auto [cell, score] : far_) out.push_back({cell, score});
    sort_ranks(out);
    return out;
  }

 private:
  static constexpr uint32_t kSlots = 1u << 16;
  std::vector<uint8_t> seen_;
  std::vector<float> score_;
  std::unordered_map<uint32_t, float> far_;
};

QueryError from_vector(const superfile::vector::VectorError& e) { return QueryError::internal(e.to_string()); }

// One summary to score: its place in the superfile's list and its first cluster number.
struct ScoreJob {
  size_t index;
  const CellVectorSummary* summary;
  uint32_t base;
};

// The summaries of one superfile to score.
struct ScoreGroup {
  size_t pos;
  std::span<const CellVectorSummary> summaries;
  const manifest::JointCentroidTable* joint;
  std::vector<ScoreJob> jobs;
};

// A summary's candidates: every cluster with rows (and any past its counts), with the
// score of its lane.
void emit(size_t pos, const ScoreJob& j, const float* scores, std::vector<FineCandidate>& sink) {
  const auto& counts = j.summary->clusters.counts();
  for (uint32_t c = 0; c < j.summary->clusters.n_cent(); ++c) {
    const uint32_t rows = c < counts.size() ? counts[c] : 0;
    if (c < counts.size() && rows == 0) continue;
    sink.push_back({pos, j.base + c, scores[c], j.summary->cell_id, rows});
  }
}

// The fine candidates of one superfile. The summaries' clusters are lanes of the
// column's joint table; runs of them that share or adjoin a block are scored as one
// range, so each block is scored once. Every lane scores as its summary alone would.
Result<void, QueryError> score_group(const ScoreGroup& g, std::span<const float> query, Metric metric,
                                     std::vector<FineCandidate>& sink) {
  const auto table = g.joint->get(g.summaries);
  if (!table) {
    std::vector<superfile::vector::CellCandidate> scored;
    for (const auto& j : g.jobs) {
      scored.clear();
      if (auto r = j.summary->clusters.score_clusters_into(metric, query, g.pos, 0, j.base, scored); !r)
        return unexpected(from_vector(r.error()));
      for (const auto& c : scored) sink.push_back({g.pos, c.cell, c.score, j.summary->cell_id, c.rows});
    }
    return {};
  }
  std::vector<float> scores(table->lanes);
  auto lanes_of = [&](const ScoreJob& j) {
    const uint64_t a = table->first_lane[j.index];
    return std::pair<uint64_t, uint64_t>(a, a + j.summary->clusters.n_cent());
  };
  // Lanes of runs that would fill less than half their blocks are scored from their
  // centroids' rows instead: a cell admitted alone among a superfile's summaries holds a
  // cluster or two, and its block reads sixteen lanes of every dimension for them.
  const bool loose_ok = superfile::vector::loose_lanes_available();
  std::vector<const float*> loose_rows;
  std::vector<uint64_t> loose_lanes;
  for (size_t i = 0; i < g.jobs.size();) {
    auto [a, b] = lanes_of(g.jobs[i]);
    uint64_t used = b - a;
    size_t next = i + 1;
    for (; next < g.jobs.size(); ++next) {
      auto [a2, b2] = lanes_of(g.jobs[next]);
      if (a2 / 16 > (b - 1) / 16 + 1) break;
      b = b2;
      used += b2 - a2;
    }
    if (loose_ok && 2 * used < 16 * ((b - 1) / 16 - a / 16 + 1)) {
      for (size_t j = i; j < next; ++j) {
        const auto& c = g.jobs[j].summary->clusters;
        for (uint32_t l = 0; l < c.n_cent(); ++l) {
          loose_rows.push_back(c.centroids().data() + uint64_t{l} * table->dim);
          loose_lanes.push_back(table->first_lane[g.jobs[j].index] + l);
        }
      }
    } else if (auto r = superfile::vector::score_transposed_lanes(metric, query, table->transposed, table->dim, a, b,
                                                                  std::span<float>(scores).subspan(a, b - a));
               !r) {
      return unexpected(from_vector(r.error()));
    }
    i = next;
  }
  if (!loose_rows.empty()) {
    std::vector<float> loose(loose_rows.size());
    if (auto r = superfile::vector::score_loose_lanes(metric, query, loose_rows, table->dim, loose); !r)
      return unexpected(from_vector(r.error()));
    for (size_t i = 0; i < loose.size(); ++i) scores[loose_lanes[i]] = loose[i];
  }
  for (const auto& j : g.jobs) emit(g.pos, j, scores.data() + table->first_lane[j.index], sink);
  return {};
}

}  // namespace

Result<std::optional<std::span<const CellVectorSummary>>, QueryError> eligible_summary(const SuperfileEntry& entry,
                                                                                       std::string_view column,
                                                                                       std::optional<uint32_t> field_id,
                                                                                       size_t query_dim) {
  if (!field_id) return unexpected(no_summary(entry, column));
  if (entry.physical_schema) {
    const auto& cols = entry.physical_schema->columns;
    auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.id && c.id->value == *field_id; });
    if (it == cols.end() || it->kind != schema::PhysicalKind::Vector) return std::nullopt;
  }
  auto found = entry.vector_summary.find(*field_id);
  if (found == entry.vector_summary.end()) return unexpected(no_summary(entry, column));
  const auto& cells = found->second.cells;
  if (cells.empty())
    return unexpected(QueryError::internal(fmt::format(
        "superfile {} has no cluster centroids in its vector summary for column `{}` — malformed build; refusing to "
        "degrade to a blind per-superfile probe",
        entry.superfile_id.to_string(), column)));
  for (const auto& s : cells)
    if (s.clusters.dim() != query_dim)
      return unexpected(
          QueryError::internal(fmt::format("vector summary dimension {} for column `{}` on superfile {} does not "
                                           "match query dimension {}",
                                           s.clusters.dim(), column, entry.superfile_id.to_string(), query_dim)));
  return std::span<const CellVectorSummary>(cells);
}

std::pair<CellRows, bool> postings_by_cell_from_summaries(const manifest::EntryList& superfiles, uint32_t field_id,
                                                          const AllowMap* allow, const SupersededCells& superseded) {
  CellRows rows;
  bool counted = false;
  for (const auto& e : superfiles) {
    if (!admitted(*e, allow)) continue;
    auto found = e->vector_summary.find(field_id);
    if (found == e->vector_summary.end()) continue;
    for (const auto& s : found->second.cells) {
      if (!s.cell_id || superseded_in(superseded, *e, s.cell_id)) continue;
      uint64_t total = 0;
      for (uint32_t c : s.clusters.counts()) total += c;
      rows[*s.cell_id] += total;
      counted = true;
    }
  }
  return {std::move(rows), counted};
}

Result<std::vector<CellRank>, QueryError> estimate_admit_ranking(const manifest::EntryList& superfiles,
                                                                 std::string_view column,
                                                                 std::optional<uint32_t> field_id, size_t query_dim,
                                                                 Metric metric,
                                                                 const superfile::vector::RabitqAdmitQuery& query,
                                                                 const AllowMap* allow,
                                                                 const SupersededCells& superseded) {
  ScoreByCell best;
  // A NaN never replaces and is never replaced.
  const auto lower = [](float s, float kept) { return kept > s; };
  for (const auto& e : superfiles) {
    if (!admitted(*e, allow)) continue;
    KORVEL_TRY_ASSIGN(auto summaries, eligible_summary(*e, column, field_id, query_dim));
    if (!summaries) continue;
    for (const auto& s : *summaries) {
      if (!s.cell_id || superseded_in(superseded, *e, s.cell_id)) continue;
      auto estimate = s.clusters.estimate_min_admit_score(metric, query);
      if (!estimate) return unexpected(from_vector(estimate.error()));
      if (!*estimate) continue;
      best.offer(*s.cell_id, **estimate, lower);
    }
  }
  return best.ranked();
}

Result<FineScores, QueryError> score_fine_candidates(const manifest::EntryList& superfiles, std::string_view column,
                                                     std::optional<uint32_t> field_id, std::span<const float> query,
                                                     Metric metric, const std::set<uint32_t>* allowed_cells,
                                                     bool with_cellless, const AllowMap* allow,
                                                     const SupersededCells& superseded, size_t threads,
                                                     HelperSession* helper) {
  FineScores out;
  // The summaries to score, in list order, grouped by superfile; their candidates are
  // joined in this order whichever thread scored them.
  std::vector<ScoreGroup> groups;
  uint64_t work = 0;
  for (size_t pos = 0; pos < superfiles.size(); ++pos) {
    const auto& e = *superfiles[pos];
    if (!admitted(e, allow)) continue;
    KORVEL_TRY_ASSIGN(auto summaries, eligible_summary(e, column, field_id, query.size()));
    if (!summaries) continue;
    ScoreGroup g{pos, *summaries, &e.vector_summary.at(*field_id).joint, {}};
    uint32_t first = 0;
    for (size_t i = 0; i < summaries->size(); ++i) {
      const auto& s = (*summaries)[i];
      const uint32_t base = first;
      // Skipped and deferred summaries still advance the numbering, so a cluster keeps
      // its number whichever summaries were scored.
      first = saturating_add(first, s.clusters.n_cent());
      if (superseded_in(superseded, e, s.cell_id)) continue;
      if (!s.cell_id && !with_cellless) continue;
      if (s.cell_id && allowed_cells && !allowed_cells->contains(*s.cell_id)) continue;
      if (s.clusters.stripped()) {
        out.deferred.push_back({s.cell_id, pos, base});
        continue;
      }
      if (s.clusters.n_cent() == 0) continue;
      g.jobs.push_back({i, &s, base});
      work += uint64_t{s.clusters.n_cent()} * query.size();
    }
    if (!g.jobs.empty()) groups.push_back(std::move(g));
  }
  std::vector<std::vector<FineCandidate>> sinks(groups.size());
  std::vector<std::optional<QueryError>> failures(groups.size());
  // The largest groups go first, so that the caller and its helper finish close together.
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto lanes = [&](size_t i) {
    uint64_t n = 0;
    for (const auto& j : groups[i].jobs) n += j.summary->clusters.n_cent();
    return n;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lanes(a) > lanes(b); });
  const std::function<bool(size_t)> score = [&](size_t i) {
    const size_t g = order[i];
    if (auto r = score_group(groups[g], query, metric, sinks[g]); !r) failures[g].emplace(std::move(r).error());
    return !failures[g];
  };
  // A hand-off costs more than scoring a few thousand values.
  constexpr uint64_t kParallelWork = uint64_t{1} << 16;
  if (!run_shared(groups.size(), threads > 1 && work >= kParallelWork, score, helper))
    for (auto& f : failures)
      if (f) return unexpected(std::move(*f));
  for (auto& sink : sinks) out.candidates.insert(out.candidates.end(), sink.begin(), sink.end());
  return out;
}

std::vector<CellRank> cells_ranked_by_fine_score(std::span<const FineCandidate> candidates) {
  ScoreByCell best;
  for (const auto& c : candidates)
    if (c.cell) best.offer(*c.cell, c.score, [](float s, float kept) { return distance_before(s, kept); });
  return best.ranked();
}

bool score_cell_fp32(const manifest::EntryList& superfiles, uint32_t field_id, const DeferredCellRescore& record,
                     std::span<const float> block, std::span<const float> query, Metric metric,
                     std::vector<FineCandidate>& out) {
  if (record.superfile_pos >= superfiles.size()) return false;
  const auto& e = *superfiles[record.superfile_pos];
  auto found = e.vector_summary.find(field_id);
  if (found == e.vector_summary.end() || found->second.cells.empty()) return false;
  const auto& cells = found->second.cells;
  auto it = std::find_if(cells.begin(), cells.end(), [&](const auto& s) { return s.cell_id == record.cell; });
  if (it == cells.end()) return false;
  const auto& s = it->clusters;
  const uint64_t dim = s.dim();
  if (dim == 0 || block.size() != uint64_t{s.n_cent()} * dim || query.size() != dim) return false;
  const auto& counts = s.counts();
  for (uint32_t i = 0; i < s.n_cent(); ++i) {
    if (i >= counts.size() || counts[i] == 0) continue;
    const float d = superfile::vector::distance(metric, query, block.subspan(i * dim, dim));
    out.push_back({record.superfile_pos, saturating_add(record.first_cluster, i), d, record.cell, counts[i]});
  }
  return true;
}

}  // namespace korvel::supertable::query::vector
