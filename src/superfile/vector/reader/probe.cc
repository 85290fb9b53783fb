// The per-column probe: block metadata of the chosen clusters, resident or coalesced cold
// fetch of their blocks, the 1-bit shortlist, survivor fetch and the exact rerank.
#include <fmt/format.h>

#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "runtime_metrics/op_stats.h"
#include "storage/io_counters.h"
#include "superfile/vector/reader/phase_clock.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/reader/vector_reader_build.h"
#include "utils/le_bytes.h"
#include "utils/saturating.h"

namespace korvel::superfile::vector::reader {

namespace op_stats = runtime_metrics::op_stats;
namespace io_counters = storage::io_counters;

namespace {

using ::korvel::utils::saturating_add;

// The lazy codec-metadata range of a column whose metadata was not at hand at open.
std::optional<std::pair<uint64_t, uint64_t>> lazy_meta_range(const ColumnReader& c) {
  // Nothing to fetch when the column carries no codec metadata or holds it resident; the caller
  // reads an empty result as "plan no metadata range".
  if (!c.sq8_meta || c.sq8_meta->kind != Sq8ColumnMeta::Kind::Lazy) return std::nullopt;
  // Norms take 4 bytes per document, and the negated dot product needs none.
  const uint64_t norms = c.metric == Metric::NegDot ? 0 : 4ull * c.n_docs;
  // This codec reads no per-cluster scales or offsets, so its range covers the norms alone.
  if (c.codec == RerankCodec::Sq16) return std::pair(c.sq8_meta->norms_at, c.sq8_meta->norms_at + norms);
  const uint64_t start = c.sq8_meta->scales_at;
  // The 8 bytes are one f32 scale and one f32 offset per cluster and dimension, with the norms
  // directly behind them. With 10 clusters, dim 4 and 100 documents under cosine, that is 320 +
  // 400 = 720 bytes from scales_at.
  return std::pair(start, start + 8ull * c.n_clusters * c.dim + norms);
}

// The chosen clusters' whole blocks (codes, ids and rerank rows) when the source holds
// them all; fewer when it does not.
std::vector<Bytes> whole_blocks_at_hand(const Source& source, const ColumnReader& c,
                                        const std::vector<BlockMeta>& entries) {
  std::vector<Bytes> out;
  out.reserve(entries.size());
  const uint64_t base = c.blocks_start(), stride = c.stride();
  for (const auto& e : entries) {
    // The start is widened to 64 bits before the count is added, so the sum cannot wrap at 32
    // bits.
    auto b = source.try_get_range_sync(base + uint64_t(e.start) * stride, base + (uint64_t(e.start) + e.count) * stride);
    // Stopping at the first miss keeps out[i] matched to entries[i]; the caller detects the miss
    // by comparing the two sizes.
    if (!b) break;
    out.push_back(std::move(*b));
  }
  return out;
}

// Every admitted row of the probed clusters, unestimated.
VecResult<std::pair<std::vector<ShortlistEntry>, uint64_t>> every_row_shortlist(const std::vector<BlockMeta>& entries,
                                                                                const std::vector<Bytes>& blocks,
                                                                                uint64_t code_bytes,
                                                                                const ProbeCtx& ctx) {
  std::vector<ShortlistEntry> out;
  const uint64_t cpu = op_stats::timed_section([&] {
    for (size_t i = 0; i < std::min(entries.size(), blocks.size()); ++i) {
      const BlockMeta& e = entries[i];
      // As the scan: a block shorter than its codes and ids is skipped, not read past.
      if (blocks[i].size() < uint64_t(e.count) * (code_bytes + 4)) continue;
      // A block lays out the codes of all its rows first, then their 4-byte ids, then the rerank
      // rows if they were read. With 10 rows of 16-byte codes the ids start at byte 160.
      const uint8_t* ids = blocks[i].data() + uint64_t(e.count) * code_bytes;
      for (uint64_t r = 0; r < e.count; ++r) {
        const uint32_t id = utils::le::load_u32(ids + 4 * r);
        // Both filters test the local id, not the position; a null bitmap filters nothing.
        if (ctx.allow && !ctx.allow->contains(id)) continue;
        if (ctx.deny && ctx.deny->contains(id)) continue;
        // The 0.0 estimate is a placeholder, so this list has no ranking of its own and must go
        // through the rerank. The position is column-wide: row 3 of a cluster starting at 50 gets
        // 53.
        out.push_back({id, 0.0f, uint32_t(e.start + r), uint32_t(e.cluster)});
      }
    }
  });
  return std::pair(std::move(out), cpu);
}

}  // namespace

// Turns the chosen cluster numbers into block metadata plus the byte range of each block's codes
// and ids. Entries and code_ranges grow together, in the order of `chosen`, and the probe depends
// on their equal length and matching indexes.
VecResult<ChosenClusters> chosen_cluster_meta(const ColumnReader& column, std::span<const uint8_t> cluster_index,
                                              std::span<const uint64_t> chosen) {
  ChosenClusters out;
  VecResult<void> status;
  out.cpu_ns = op_stats::timed_section([&] {
    // Checked before the loop because read_cluster_entry is then called for any cluster number
    // below n_clusters.
    if (cluster_index.size() < column.cluster_index_len()) {
      status = unexpected(VecError::inconsistent_index(fmt::format(
          "cluster index of {} bytes for {} clusters", cluster_index.size(), column.n_clusters)));
      return;
    }
    const uint64_t base = column.blocks_start();
    const uint64_t stride = column.stride(), cb = column.code_bytes();
    for (uint64_t c : chosen) {
      // A number past the column's clusters is passed over without an error, as is an empty
      // cluster below, so the result can hold fewer entries than `chosen`, or none.
      if (c >= column.n_clusters) continue;
      auto [start, count] = read_cluster_entry(cluster_index, c);
      if (count == 0) continue;
      // A cluster whose rows reach past the column's documents would address bytes
      // outside its subsection.
      if (uint64_t(start) + count > column.n_docs) {
        status = unexpected(VecError::inconsistent_index(fmt::format(
            "cluster {} spans documents [{}, {}) past the column's {}", c, start, uint64_t(start) + count,
            column.n_docs)));
        return;
      }
      out.entries.push_back({c, start, count});
      const uint64_t s = base + uint64_t(start) * stride;
      // This range stops before the rerank rows: 10 rows with 16-byte codes give 10 * (16 + 4) =
      // 200 bytes, however long the full block is.
      out.code_ranges.emplace_back(s, s + uint64_t(count) * (cb + 4));
    }
  });
  // A return inside the timed lambda leaves only the lambda, so the failure travels out in
  // `status` and is raised here.
  if (!status) return unexpected(status.error());
  return out;
}

// Narrows entries and blocks to the scored clusters in place, keeping their order. No scored list
// means keep everything, while an empty list removes everything.
void retain_scored_clusters(std::vector<BlockMeta>& entries, std::vector<Bytes>& blocks,
                            const std::optional<std::vector<uint64_t>>& scored) {
  if (!scored) return;
  std::unordered_set<uint64_t> keep(scored->begin(), scored->end());
  size_t w = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!keep.count(entries[i].cluster)) continue;
    entries[w] = entries[i];
    // Blocks must move in step with entries because later stages pair them by index. Since w never
    // exceeds i, no element is overwritten before it has been visited. With clusters 4, 7, 9 and
    // scored {4, 9}, entry 2 moves to slot 1.
    if (i < blocks.size()) blocks[w] = blocks[i];
    ++w;
  }
  entries.resize(w);
  if (blocks.size() > w) blocks.resize(w);
}

VecResult<ShortlistBuild> build_shortlist(const std::vector<BlockMeta>& entries,
                                          const std::vector<ShortlistEntry>& shortlist, bool want_ranges,
                                          uint64_t code_bytes, const ColumnReader& column, uint64_t rerank_row_bytes) {
  ShortlistBuild out;
  VecResult<void> status;
  out.cpu_ns = op_stats::timed_section([&] {
    // (cluster, entry) sorted by cluster, the first entry of a repeated cluster first: a
    // probe has few entries, so a binary search beats hashing.
    std::vector<std::pair<uint64_t, size_t>> by_cluster;
    by_cluster.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) by_cluster.emplace_back(entries[i].cluster, i);
    std::sort(by_cluster.begin(), by_cluster.end());
    // Set even if the shortlist is empty: the caller decides whether to fetch survivors by the
    // presence of this list, not by its length.
    if (want_ranges) out.survivor_ranges.emplace();
    out.candidates.reserve(shortlist.size());
    const uint64_t base = column.blocks_start();
    const uint64_t stride = column.stride();
    // Neighbouring entries mostly share a cluster: the last lookup is reused.
    uint64_t last_cluster = UINT64_MAX;
    size_t last_bi = 0;
    for (const auto& s : shortlist) {
      if (s.cluster != last_cluster) {
        // Searching for index 0 lands on the lowest entry index of the cluster, which is how a
        // repeated cluster resolves to its first entry.
        auto it = std::lower_bound(by_cluster.begin(), by_cluster.end(), std::pair<uint64_t, size_t>(s.cluster, 0));
        if (it == by_cluster.end() || it->first != s.cluster) {
          status = unexpected(VecError::inconsistent_index(
              fmt::format("shortlist cluster {} is absent from the block metadata", s.cluster)));
          return;
        }
        last_cluster = s.cluster;
        last_bi = it->second;
      }
      const size_t bi = last_bi;
      if (bi >= entries.size()) {
        status = unexpected(VecError::inconsistent_index(fmt::format("block index {} out of range for cluster {}", bi, s.cluster)));
        return;
      }
      const BlockMeta& e = entries[bi];
      uint32_t end;
      // A wrapped end would make the span test below meaningless, so overflow is rejected first.
      if (__builtin_add_overflow(e.start, e.count, &end)) {
        status = unexpected(VecError::inconsistent_index(
            fmt::format("cluster {}'s span overflows: off={}, cnt={}", s.cluster, e.start, e.count)));
        return;
      }
      // Besides catching a mismatched row, this keeps the unsigned subtraction in block_offset
      // from going below zero.
      if (s.position < e.start || s.position >= end) {
        status = unexpected(VecError::inconsistent_index(fmt::format(
            "shortlist position {} falls outside cluster {}'s span [{}, {})", s.position, s.cluster, e.start, end)));
        return;
      }
      // Filled in place: a candidate built on the stack and copied in cost a stalled
      // store-to-load forward per row.
      RerankCandidate& c = out.candidates.emplace_back();
      c.block_index = bi;
      // Skips the codes and ids of the whole block, then the rerank rows before this one. With 10
      // rows, 16-byte codes and 64-byte rerank rows, the row at start + 3 lies at 200 + 192 = 392.
      c.block_offset = uint64_t(e.count) * (code_bytes + 4) + uint64_t(s.position - e.start) * rerank_row_bytes;
      c.local_id = s.local_id;
      c.position = s.position;
      c.cluster = s.cluster;
      if (want_ranges) {
        // block_offset is relative to the cluster's block, so the block's own place in the source
        // is added to get an absolute range.
        const uint64_t r0 = base + uint64_t(e.start) * stride + c.block_offset;
        // Taken before the append, so it is the index of the range added next. Without want_ranges
        // it is not set here, and the rerank finds the row through block_index and block_offset.
        c.range_index = out.survivor_ranges->size();
        out.survivor_ranges->emplace_back(r0, r0 + rerank_row_bytes);
      }
    }
  });
  if (!status) return unexpected(status.error());
  return out;
}

VecResult<std::pair<Hits, ProbeTally>> VectorReader::probe_clusters(
    const ColumnReader& column, std::span<const uint8_t> cluster_index, std::span<const uint64_t> chosen,
    const ProbeCtx& ctx, std::span<const float> query, const std::optional<std::vector<uint64_t>>& scored) const {
  ProbeTally tally;
  KORVEL_TRY_ASSIGN(ChosenClusters cm, chosen_cluster_meta(column, cluster_index, chosen));
  tally.kernel_cpu_ns = cm.cpu_ns;
  if (cm.entries.empty()) return std::pair(Hits{}, tally);
  const auto meta_range = lazy_meta_range(column);
  tally.cells_scanned = 1;
  for (const auto& e : cm.entries) tally.candidates_scanned += e.count;
  // Counted before the source is asked for any bytes, so blocks that turn out to be at hand are
  // included.
  tally.planned_read_ranges = cm.entries.size() + (meta_range ? 1 : 0);

  const uint64_t cb = column.code_bytes(), rb = column.rerank_row_bytes(), stride = column.stride();
  std::vector<Bytes> blocks;
  std::optional<Bytes> meta_bytes;
  bool want_ranges = false;
  std::optional<memory::Reservation> reservation;
  {
    // Whole cluster blocks at hand (resident bytes): the rerank reads its rows straight
    // from them, with no survivor ranges to plan.
    std::vector<Bytes> at_hand = whole_blocks_at_hand(source_, column, cm.entries);
    // A partial set of whole blocks is dropped, and the smaller code and id ranges are tried
    // instead. If those are all at hand, only the shortlisted rerank rows remain to be fetched.
    if (at_hand.size() != cm.entries.size()) {
      at_hand.clear();
      for (auto [s, e] : cm.code_ranges) {
        auto b = source_.try_get_range_sync(s, e);
        if (!b) break;
        at_hand.push_back(std::move(*b));
      }
      want_ranges = true;
    }
    // Entries and code_ranges have the same length, so this one test accepts either complete set
    // and sends a partial one to the cold fetch.
    if (at_hand.size() == cm.code_ranges.size()) {
      blocks = std::move(at_hand);
      if (meta_range) {
        auto got = source_.get_ranges_parallel({*meta_range});
        if (!got) return unexpected(VecError::lazy_source(got.error()));
        meta_bytes = got->back();
      }
    } else {
      // The cold fetch reads whole blocks, rerank rows included, so the flag raised by the failed
      // attempt above must be cleared.
      want_ranges = false;
      std::vector<std::pair<uint64_t, uint64_t>> full, extras;
      const uint64_t base = column.blocks_start();
      for (const auto& e : cm.entries)
        full.emplace_back(base + uint64_t(e.start) * stride, base + (uint64_t(e.start) + e.count) * stride);
      // The reservation is declared outside this block so that it lives until the probe returns,
      // through the scan and rerank of the fetched bytes.
      KORVEL_TRY_ASSIGN(reservation, reserve_cold_fetch(source_, full, ctx.budget));
      // These are positions within extras; the pieces come back with the cluster blocks first, so
      // full.size() is added to find them. With 3 clusters and both extras, the metadata is piece
      // 3 and the ids piece 4.
      std::optional<size_t> meta_at, ids_at;
      if (meta_range) {
        meta_at = extras.size();
        extras.push_back(*meta_range);
      }
      if (column.inline_ids_off) {
        ids_at = extras.size();
        const uint64_t s = column.subsection_start + *column.inline_ids_off;
        extras.emplace_back(s, s + 16ull * column.n_docs);
      }
      auto plan = probe_wave_plan(full, extras);
      auto groups = source_.get_ranges_parallel(plan.groups());
      if (!groups) return unexpected(VecError::lazy_source(groups.error()));
      auto pieces = plan.split_fetched(*groups);
      if (!pieces) return unexpected(VecError::lazy_source(pieces.error()));
      blocks.assign(pieces->begin(), pieces->begin() + full.size());
      if (meta_at) meta_bytes = (*pieces)[full.size() + *meta_at];
      if (ids_at) VectorReaderBuild::set_inline_cache(*this, column, (*pieces)[full.size() + *ids_at]);
    }
  }
  // The filter runs after the fetch, so the planned range count still covers the chosen clusters
  // while the scanned count is redone for those kept.
  if (scored) {
    retain_scored_clusters(cm.entries, blocks, scored);
    tally.candidates_scanned = 0;
    for (const auto& e : cm.entries) tally.candidates_scanned += e.count;
  }
  if (cm.entries.empty()) return std::pair(Hits{}, tally);

  PhaseClock shortlist_phase("vec.shortlist");
  const bool rabitq = column.codec == RerankCodec::RabitqOnly;
  uint64_t limit = ctx.k;
  // The shortlist is k times the multiplier, so k = 10 with 4 keeps 40 rows. An overflowing
  // product leaves a wrapped value in limit, hence the replacement by the maximum. A codec without
  // rerank rows keeps just k.
  if (!rabitq && __builtin_mul_overflow(ctx.k, ctx.rerank_mult, &limit)) limit = UINT64_MAX;
  if (limit == 0) {
    // PhaseClock has no destructor that records, so a successful return must call record() itself
    // or the phase is lost.
    shortlist_phase.record();
    return std::pair(Hits{}, tally);
  }
  uint64_t rows = 0;
  for (const auto& e : cm.entries) rows += e.count;
  // The want_ranges test matters: rerank_all_rows_sq16 skips a block too short for its rerank
  // rows, so blocks holding codes and ids alone would silently yield no hits.
  if (!rabitq && rows <= limit && !want_ranges && column.codec == RerankCodec::Sq16) {
    // Every row would be shortlisted and the blocks hold their rerank rows: score them
    // in place, with no shortlist or candidate list in between.
    KORVEL_TRY_ASSIGN(AllRowsRerank all, rerank_all_rows_sq16(cm.entries, blocks, query, meta_bytes, ctx, source_, column));
    shortlist_phase.record();
    tally.rows_reranked = all.rows;
    tally.rows_cut = all.rows_cut;
    tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, all.cpu_ns);
    return std::pair(std::move(all.hits), tally);
  }
  // Only the in-place rerank above divides rows between shares. Past this point the work is not
  // split, so the other shares return no hits and a fresh tally, leaving the counts to share 0.
  if (ctx.part > 0) {
    shortlist_phase.record();
    return std::pair(Hits{}, ProbeTally{});  // share 0 probes the whole cell
  }
  // A shortlist that keeps every row needs no estimates: the rerank orders them all.
  KORVEL_TRY_ASSIGN(auto scan, !rabitq && rows <= limit ? every_row_shortlist(cm.entries, blocks, cb, ctx)
                                                        : scan_shortlist(cm.entries, blocks, cb, limit, column, ctx));
  tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, scan.second);
  auto& shortlist = scan.first;
  if (shortlist.empty()) {
    shortlist_phase.record();
    return std::pair(Hits{}, tally);
  }
  // There is no rerank here, so the estimates are the final scores; this codec therefore goes
  // through the scan, which the all-rows shortcut would replace with zero estimates. Negation
  // turns a higher-is-better estimate into a distance: 0.8 becomes -0.8, ahead of -0.5.
  if (rabitq) {
    auto [hits, cpu] = op_stats::timed_section([&] {
      std::sort(shortlist.begin(), shortlist.end(), shortlist_better);
      Hits h;
      h.reserve(shortlist.size());
      for (const auto& s : shortlist) h.emplace_back(s.local_id, -s.estimate);
      return h;
    });
    tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, cpu);
    shortlist_phase.record();
    return std::pair(std::move(hits), tally);
  }
  KORVEL_TRY_ASSIGN(ShortlistBuild sb, build_shortlist(cm.entries, shortlist, want_ranges, cb, column, rb));
  tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, sb.cpu_ns);
  shortlist_phase.record();
  PhaseClock fetch_phase("vec.survivor_fetch");
  // Stays empty when the blocks already hold the rerank rows, and the rerank then reads them from
  // there.
  std::optional<std::vector<Bytes>> survivors;
  if (sb.survivor_ranges) {
    auto got = get_survivor_ranges_coalesced(source_, *sb.survivor_ranges);
    if (!got) return unexpected(VecError::lazy_source(got.error()));
    survivors = std::move(got->first);
    tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, got->second);
  }
  // Recorded even when nothing had to be fetched, so the phase still appears, with a time near
  // zero.
  fetch_phase.record();
  tally.rows_reranked = sb.candidates.size();
  PhaseClock rerank_phase("vec.rerank");
  // The cut here is to k, not to the wider shortlist limit. The prepared sq16 kernel is used if
  // its metric and dimension match; otherwise the rerank makes its own.
  KORVEL_TRY_ASSIGN(auto rr, rerank_candidates_from_blocks(survivors, blocks, sb.candidates, query, meta_bytes, ctx.pool,
                                                           ctx.k, source_, column, ctx.sq16.get()));
  rerank_phase.record();
  tally.kernel_cpu_ns = saturating_add(tally.kernel_cpu_ns, rr.second);
  return std::pair(std::move(rr.first), tally);
}

}  // namespace korvel::superfile::vector::reader
