// The selected rerank of one superfile: the candidates a table-wide shortlist chose in
// this superfile's cells, their rerank rows read and scored exactly.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "runtime_metrics/op_stats.h"
#include "storage/io_counters.h"
#include "superfile/vector/reader/cell_runs.h"
#include "superfile/vector/reader/phase_clock.h"
#include "superfile/vector/reader/vector_reader.h"
#include "utils/saturating.h"

namespace korvel::superfile::vector::reader {

namespace {

namespace op_stats = runtime_metrics::op_stats;
using ::korvel::utils::saturating_add;
using cell_runs::keep_best;
using cell_runs::run_cells;
using cell_runs::width;

// Candidates of cells [0, n_cells) grouped by cell in a counting sort, cells ascending
// and each cell's candidates in input order; `cells` views `sorted`.
void group_by_cell(const std::vector<ScanCandidate>& selected, size_t n_cells, std::vector<ScanCandidate>& sorted,
                   std::vector<CellSelection>& cells) {
  std::vector<uint32_t> first(n_cells + 1, 0);
  for (const auto& c : selected)
    if (c.cell < n_cells) ++first[c.cell + 1];
  for (size_t i = 0; i < n_cells; ++i) first[i + 1] += first[i];
  sorted.resize(first[n_cells]);
  std::vector<uint32_t> at(first.begin(), first.end() - 1);
  for (const auto& c : selected)
    if (c.cell < n_cells) sorted[at[c.cell]++] = c;
  for (size_t i = 0; i < n_cells; ++i)
    if (first[i + 1] > first[i])
      cells.push_back({i, std::span<const ScanCandidate>(sorted).subspan(first[i], first[i + 1] - first[i])});
}

}  // namespace

VecResult<std::pair<Hits, uint64_t>> VectorReader::rerank_selected(const SelectedRerank& rerank) const {
  const uint64_t k = rerank.k;
  const std::span<const float> query = rerank.query;
  runtime_bridge::CpuPool* const pool = rerank.pool;
  if (k == 0 || rerank.selected.empty()) return std::pair(Hits{}, uint64_t(0));
  if (!column_index_.count(std::string(rerank.column)))
    return unexpected(VecError::unknown_column(std::string(rerank.column)));
  // Candidates by cell, cells ascending (a candidate naming no cell of this reader is
  // left out), each cell's in their given order.
  std::vector<ScanCandidate> by_cell;
  std::vector<CellSelection> todo;
  group_by_cell(rerank.selected, columns_.size(), by_cell, todo);
  // One prepared query for every cell's rows.
  std::optional<Sq16Kernel> sq16;
  if (!todo.empty() && columns_[todo.front().cell]->codec == RerankCodec::Sq16)
    sq16 = Sq16Kernel::make(columns_[todo.front().cell]->metric, query);
  // Sq16 cells held in memory are reranked in one pass, without a set-up per cell.
  if (sq16 && query.size() == sq16->dim) {
    KORVEL_TRY_ASSIGN(auto one_pass, rerank_selected_sq16_resident(columns_, source_, todo, *sq16, k, pool,
                                                                      !rerank.on_caller));
    if (one_pass) return std::move(*one_pass);
  }
  std::vector<std::pair<Hits, uint64_t>> results(todo.size());
  KORVEL_TRY(run_cells(todo.size(), width(pool), [&](size_t gi) -> VecResult<void> {
    const ColumnReader& c = *columns_[todo[gi].cell];
    const auto sel = todo[gi].selected;
    if (query.size() != c.dim) return unexpected(VecError::dimension_mismatch(c.dim, query.size()));
    KORVEL_TRY_ASSIGN(Bytes idx, read_cluster_index(c));
    const uint64_t cb = c.code_bytes(), rb = c.rerank_row_bytes(), stride = c.stride();
    if (c.codec == RerankCodec::RabitqOnly)
      return unexpected(VecError::inconsistent_index("selected rerank of a rabitq_only column, which keeps no rerank rows"));
    std::vector<RerankCandidate> cands;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    cands.reserve(sel.size());
    for (size_t i = 0; i < sel.size(); ++i) {
      const ScanCandidate& s = sel[i];
      // A candidate from another reader would address bytes outside this cell.
      if (s.cluster >= c.n_clusters)
        return unexpected(VecError::inconsistent_index(
            fmt::format("selected cluster {} is past the cell's {} clusters", s.cluster, c.n_clusters)));
      auto [start, count] = read_cluster_entry(idx.span(), s.cluster);
      if (uint64_t(start) + count > c.n_docs || s.position < start || s.position >= uint64_t(start) + count)
        return unexpected(VecError::inconsistent_index(fmt::format(
            "selected position {} falls outside cluster {}'s span [{}, {})", s.position, s.cluster, start,
            uint64_t(start) + count)));
      RerankCandidate rc;
      rc.range_index = i;
      rc.local_id = s.local_id;
      rc.position = s.position;
      rc.cluster = s.cluster;
      cands.push_back(rc);
      const uint64_t r0 = c.blocks_start() + uint64_t(start) * stride + uint64_t(count) * (cb + 4) +
                          uint64_t(s.position - start) * rb;
      ranges.emplace_back(r0, r0 + rb);
    }
    std::optional<Bytes> meta;
    if (c.sq8_meta && c.sq8_meta->kind == Sq8ColumnMeta::Kind::Lazy) {
      const uint64_t norms = c.metric == Metric::NegDot ? 0 : 4ull * c.n_docs;
      std::pair<uint64_t, uint64_t> mr;
      if (c.codec == RerankCodec::Sq16) mr = {c.sq8_meta->norms_at, c.sq8_meta->norms_at + norms};
      else mr = {c.sq8_meta->scales_at, c.sq8_meta->scales_at + uint64_t(8) * c.n_clusters * c.dim + norms};
      auto got = source_.get_ranges_parallel({mr});
      if (!got) return unexpected(VecError::lazy_source(got.error()));
      meta = got->back();
    }
    uint64_t cpu = 0;
    // Each cluster's candidate rows are read as one span [first row, last row end): when
    // every span is at hand (resident bytes), candidates point into the spans, with no
    // copy or per-row handle; otherwise the rows are fetched range by range.
    std::vector<Bytes> spans;
    bool at_hand = true;
    PhaseClock fetch_phase("vec.survivor_fetch");
    cpu = saturating_add(cpu, op_stats::timed_section([&] {
      constexpr uint32_t kNone = UINT32_MAX;
      std::vector<uint32_t> slot_of(c.n_clusters, kNone);
      std::vector<std::pair<uint64_t, uint64_t>> bounds;
      for (size_t i = 0; i < cands.size(); ++i) {
        uint32_t& slot = slot_of[cands[i].cluster];
        if (slot == kNone) {
          slot = uint32_t(bounds.size());
          bounds.push_back(ranges[i]);
        } else {
          bounds[slot].first = std::min(bounds[slot].first, ranges[i].first);
          bounds[slot].second = std::max(bounds[slot].second, ranges[i].second);
        }
        cands[i].block_index = slot;
      }
      spans.reserve(bounds.size());
      for (const auto& [first, end] : bounds) {
        auto b = source_.try_get_range_sync(first, end);
        if (!b) {
          at_hand = false;
          return;
        }
        spans.push_back(std::move(*b));
      }
      for (size_t i = 0; i < cands.size(); ++i)
        cands[i].block_offset = ranges[i].first - bounds[cands[i].block_index].first;
    }));
    std::optional<std::vector<Bytes>> rows;
    if (!at_hand) {
      spans.clear();
      auto got = get_survivor_ranges_coalesced(source_, ranges);
      if (!got) return unexpected(VecError::lazy_source(got.error()));
      rows = std::move(got->first);
      cpu = saturating_add(cpu, got->second);
    }
    fetch_phase.record();
    KORVEL_TRY_ASSIGN(auto rr, storage::io_counters::phase_timed("vec.rerank", [&] {
                        return rerank_candidates_from_blocks(rows, spans, cands, query, meta, pool, k, source_, c,
                                                             sq16 ? &*sq16 : nullptr);
                      }));
    results[gi] = {std::move(rr.first), saturating_add(cpu, rr.second)};
    return {};
  }));
  Hits hits;
  uint64_t cpu = 0;
  for (auto& r : results) {
    hits.insert(hits.end(), r.first.begin(), r.first.end());
    cpu = saturating_add(cpu, r.second);
  }
  cpu = saturating_add(cpu, op_stats::timed_section([&] { keep_best(hits, k); }));
  return std::pair(std::move(hits), cpu);
}

}  // namespace korvel::superfile::vector::reader
