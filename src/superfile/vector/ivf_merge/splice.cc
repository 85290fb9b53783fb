// Splicing whole IVF clusters into cell subsections: the drain's splice mode routes every
// cluster of its source subsections to a target cell by the cluster's centroid and
// builds each cell from the routed clusters, one cluster per fragment. Rows are copied
// byte for byte with their cluster's rulers; only the norms are recomputed.
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "utils/crc32c.h"
#include "superfile/vector/ivf_merge/merge_common.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/parallel.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/cluster_centroids.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::ivf_merge {

using error::BuildError;

namespace {

using detail::mergeable;
using detail::schema;
using detail::with_blocks;

// (first position, count) of a cluster of a checked input.
std::pair<uint32_t, uint32_t> entry(const Sq8IvfMergeInput& in, uint64_t j) {
  // An index entry is 8 bytes, first row then row count, both little-endian u32: cluster 3 has its
  // first row at cluster_idx_off + 24 and its count at + 28. j is not range-checked here, so
  // callers keep it below n_clusters.
  return {utils::le::u32_at(in.bytes, in.cluster_idx_off + 8 * j), utils::le::u32_at(in.bytes, in.cluster_idx_off + 8 * j + 4)};
}

}  // namespace

// Checks only what it needs to read the header and rulers; the cluster index and cluster blocks
// are left to check_merge_input, which the splice runs before reading rows.
Result<Sq8IvfMergeInput, BuildError> sq8_ivf_merge_input_from_subsection(std::span<const uint8_t> bytes, uint64_t dim,
                                                                         uint64_t n_clusters, uint32_t n_docs,
                                                                         Metric metric, RerankCodec codec,
                                                                         std::optional<std::vector<UInt128>> stable_ids) {
  if (!mergeable(codec))
    return unexpected(schema("fragment merge requires an IVF-mergeable subsection (Sq8 residual family or Sq16)"));
  if (bytes.size() < 60) return unexpected(schema("subsection too short for fragment merge"));
  auto h = decode_ivf_subsection_header(bytes);
  if (!h) return unexpected(schema("subsection too short for fragment merge"));
  Sq8IvfMergeInput in;
  if (with_blocks(codec)) {
    // Each cluster has one f32 scale and one f32 offset per dimension, hence 8 bytes. The product
    // is taken in 128 bits so that large counts cannot wrap and slip past the two size checks.
    const UInt128 blocks = UInt128(8) * n_clusters * dim;
    if (h->codec_meta_size < blocks) return unexpected(schema("subsection codec meta too small for scale/offset blocks"));
    const UInt128 end = UInt128(h->cluster_idx_off) + UInt128(8) * n_clusters + blocks;
    if (end > bytes.size()) return unexpected(schema("subsection truncated before scale/offset blocks"));
    // The blocks follow the cluster index directly. 64-bit arithmetic is enough from here on,
    // since the end was just shown to lie within bytes. With 4 clusters of dim 16, blocks is 512:
    // 256 bytes of scales, then 256 of offsets.
    const uint64_t at = h->cluster_idx_off + 8 * n_clusters, half = uint64_t(blocks / 2);
    in.scales = decode_f32_le_vec(bytes.subspan(at, half));
    in.offsets = decode_f32_le_vec(bytes.subspan(at + half, half));
  }
  // The input owns a copy of the bytes, so it stays valid after the caller's span is gone.
  in.bytes.assign(bytes.begin(), bytes.end());
  in.stable_ids = std::move(stable_ids);
  in.dim = dim;
  in.n_clusters = n_clusters;
  in.n_docs = n_docs;
  in.cluster_idx_off = h->cluster_idx_off;
  in.centroids_off = h->centroids_off;
  in.per_cluster_blocks_off = h->per_cluster_blocks_off;
  // One bit per dimension, rounded up to whole bytes: dim 100 takes 13.
  in.code_bytes = (dim + 7) / 8;
  in.rerank_row_bytes = 2 * dim;
  // Bytes one row takes in a cluster block: code, two bytes per dimension of rerank data, and a
  // u32 row number. For dim 100 that is 13 + 200 + 4 = 217. The three parts are not interleaved by
  // row; the stride serves to find where a block starts.
  in.per_doc_stride = in.code_bytes + 2 * dim + 4;
  in.metric = metric;
  in.codec = codec;
  return in;
}

namespace {

// Indexed by fragment number, which is also the cluster number in the spliced cell.
struct FragmentRows {
  std::vector<uint32_t> counts;  // rows of each fragment's cluster
  uint64_t total = 0;
};

// Every fragment shares dim, metric and a mergeable codec, and each distinct source is
// checked once, so every read below stays inside its bytes.
Result<FragmentRows, BuildError> check_fragments(const std::vector<Fragment>& fragments) {
  // Null pointers are ruled out for the whole list first, because the comparisons below
  // dereference every input.
  for (const auto& f : fragments)
    if (!f.input || !f.stable_ids) return unexpected(BuildError::invariant("fragment without its input or stable ids"));
  // Needs at least one fragment; splice_fragments_into_cell returns early on an empty list.
  const Sq8IvfMergeInput& first = *fragments.front().input;
  for (const auto& f : fragments)
    if (f.input->dim != first.dim || f.input->metric != first.metric || f.input->codec != first.codec)
      return unexpected(schema("fragment splice inputs must share dim, metric, and codec"));
  // Testing the first input is enough, as the loop above has shown that the others have the same
  // codec and dim.
  if (!mergeable(first.codec) || first.dim == 0)
    return unexpected(schema("fragment merge requires an IVF-mergeable subsection (Sq8 residual family or Sq16)"));
  // Keyed by address: many fragments usually point at the same source, and checking it once per
  // fragment would repeat the work.
  std::set<const Sq8IvfMergeInput*> checked;
  for (const auto& f : fragments)
    if (checked.insert(f.input).second) KORVEL_TRY(check_merge_input(*f.input));
  FragmentRows rows;
  rows.counts.resize(fragments.size());
  // Runs after the source checks, since entry() reads the index without bounds of its own. An
  // out-of-range cluster number would read past that index.
  for (uint64_t f = 0; f < fragments.size(); ++f) {
    if (fragments[f].cluster >= fragments[f].input->n_clusters)
      return unexpected(schema(fmt::format("fragment cluster {} out of range", fragments[f].cluster)));
    rows.counts[f] = entry(*fragments[f].input, fragments[f].cluster).second;
    rows.total += rows.counts[f];
  }
  // Row positions and counts are stored as u32 in the cell. The sum is kept in 64 bits so that it
  // cannot wrap before this comparison.
  if (rows.total > UINT32_MAX) return unexpected(schema("fragment splice row count exceeds u32"));
  return rows;
}

// The centroid of each fragment's source cluster, fragment-major.
std::vector<float> fragment_centroids(const std::vector<Fragment>& fragments, uint64_t d) {
  std::vector<float> centroids(fragments.size() * d);
  for (uint64_t f = 0; f < fragments.size(); ++f) {
    const auto& in = *fragments[f].input;
    auto c = decode_f32_le_vec(std::span<const uint8_t>(in.bytes).subspan(in.centroids_off + 4 * d * fragments[f].cluster, 4 * d));
    std::copy(c.begin(), c.end(), centroids.begin() + static_cast<ptrdiff_t>(f * d));
  }
  return centroids;
}

// What copying one fragment's rows into the cell needs.
struct SpliceTarget {
  // The references point at locals of splice_fragments_into_cell, so a target must not outlive
  // that call.
  std::vector<uint8_t>& out;
  std::vector<UInt128>& ids;
  const IvfLayout& l;
  const CodecMetaLayout& ml;
  const RerankCodecOps& ops;
  // Start of the inline stable-id table, 16 bytes per row, in cell row order.
  uint64_t ids_off;
};

// Rulers of a fragment are its source cluster's (sq16 keeps none; its norms decode
// against a unit ruler).
class Rulers {
 public:
  Rulers(const std::vector<Fragment>& fragments, uint64_t d, RerankCodec codec)
      : fragments_(fragments), d_(d), blocks_(with_blocks(codec)) {
    if (!blocks_) {
      // Scale 1 and offset 0 for each dimension, so the norm code can take rulers for every codec
      // without a special case.
      unit_scale_.assign(d, 1.0f);
      zero_offset_.assign(d, 0.0f);
    }
  }
  // f is a fragment number, not a source cluster number. The returned span views either the source
  // input or this object, so both must outlive it.
  std::span<const float> get(uint64_t f, bool scales) const {
    if (!blocks_) return scales ? std::span<const float>(unit_scale_) : std::span<const float>(zero_offset_);
    const auto& in = *fragments_[f].input;
    return std::span<const float>(scales ? in.scales : in.offsets).subspan(fragments_[f].cluster * d_, d_);
  }

 private:
  const std::vector<Fragment>& fragments_;
  uint64_t d_;
  bool blocks_;
  std::vector<float> unit_scale_, zero_offset_;
};

// Copies the rows of fragment `cb.cluster` byte for byte into its planned block; only
// the norms are recomputed.
Result<void, BuildError> copy_fragment_rows(const SpliceTarget& t, const ClusterBlock& cb, const Fragment& fr,
                                            const Rulers& rulers) {
  const IvfLayout& l = t.l;
  const uint64_t d = l.d;
  const auto& in = *fr.input;
  // Rows of earlier clusters fill the space before this block, so its start is the first row times
  // the stride: s = 10 with stride 217 gives 2170 bytes past the blocks' start.
  auto [s, c] = entry(in, fr.cluster);
  const uint8_t* src = in.bytes.data() + in.per_cluster_blocks_off + uint64_t(s) * in.per_doc_stride;
  // Two numberings meet here: cb.cluster is the fragment's place in the cell, while fr.cluster is
  // its place in the source.
  const auto sc = rulers.get(cb.cluster, true), of = rulers.get(cb.cluster, false);
  for (uint32_t i = 0; i < c; ++i) {
    // p is the row's position in the whole cell and i its position in the cluster. Codes, row
    // numbers and rerank rows are placed by i within the block; stable ids and norms by p in
    // cell-wide tables.
    const uint64_t p = cb.start_row + i;
    std::memcpy(t.out.data() + cb.block->codes_off + uint64_t(i) * l.C, src + uint64_t(i) * in.code_bytes, l.C);
    const uint32_t pos = uint32_t(p);
    std::memcpy(t.out.data() + cb.block->doc_ids_off + 4ull * i, &pos, 4);
    // The old row number is needed only to look up the stable id; the cell stores p instead. Row
    // numbers follow all the codes: with c = 3 and 13-byte codes they begin at byte 39, and row 1
    // is at 43.
    const uint32_t local = utils::le::u32_at(std::span<const uint8_t>(src, uint64_t(c) * in.per_doc_stride),
                                             uint64_t(c) * in.code_bytes + 4ull * i);
    if (local >= fr.stable_ids->size()) return unexpected(schema("cell fragment doc-id out of range for stable-id table"));
    const UInt128 sid = (*fr.stable_ids)[local];
    t.ids[p] = sid;
    // Written low byte first, whatever the host's byte order. The same id goes into t.ids, so the
    // returned list and the inline table agree.
    for (int b = 0; b < 16; ++b) t.out[t.ids_off + 16 * p + b] = uint8_t(sid >> (8 * b));
    // Rerank rows come after all codes and all row numbers: with c = 3 and 13-byte codes, at byte
    // 3 · (13 + 4) = 51.
    const uint8_t* row = src + uint64_t(c) * (in.code_bytes + 4) + uint64_t(i) * in.rerank_row_bytes;
    std::memcpy(t.out.data() + cb.block->rows_off + uint64_t(i) * l.R, row, l.R);
    if (t.ml.has_norms) {
      // The norm is taken from the copied row decoded with its own cluster's rulers, so the rulers
      // passed here must be those written into the cell.
      auto nv = t.ops.decoded_norm_sq(std::span<const uint8_t>(row, l.R), d, sc, of);
      if (!nv) return unexpected(build_from_vector(nv.error()));
      const float v = *nv;
      std::memcpy(t.out.data() + t.ml.end_off + 4 * p, &v, 4);
    }
  }
  return {};
}

}  // namespace

// Fragment f becomes cluster f of the cell: centroids, rulers and row counts are all laid out by
// that number. Empty clusters keep their place as long as some fragment has rows.
Result<std::optional<SplicedCell>, BuildError> splice_fragments_into_cell(const std::vector<Fragment>& fragments) {
  if (fragments.empty()) return std::optional<SplicedCell>();
  KORVEL_TRY_ASSIGN(const FragmentRows rows, check_fragments(fragments));
  const Sq8IvfMergeInput& first = *fragments.front().input;
  const uint64_t d = first.dim, k = fragments.size(), n = rows.total;
  const RerankCodec codec = first.codec;
  const RerankCodecOps* ops = cold_path_ops(codec);
  if (!ops) return unexpected(BuildError::invariant("mergeable codec without row operations"));
  // Comes after the checks, so mismatched or malformed inputs are refused even when they hold no
  // rows.
  if (n == 0) return std::optional<SplicedCell>();

  const std::vector<float> centroids = fragment_centroids(fragments, d);
  auto mean = mean_f32_cluster_major(centroids, d, k);
  if (!mean) return unexpected(build_from_vector(mean.error()));
  const IvfLayout l = IvfLayout::make(d, k, n, codec, first.metric, true);
  // The extra 4 bytes hold the checksum that follows the subsection.
  std::vector<uint8_t> out(l.total + 4, 0);
  KORVEL_TRY(write_ivf_subsection_header(out, l.centroids_off, l.cluster_idx_off, l.per_cluster_blocks_off,
                                         uint32_t(l.M), *mean, centroids));
  const CodecMetaLayout ml = ops->codec_meta_layout(l.meta_off, k, d, first.metric);
  const Rulers rulers(fragments, d, codec);
  if (with_blocks(codec))
    for (uint64_t f = 0; f < k; ++f) {
      if (ml.scales_off) std::memcpy(out.data() + *ml.scales_off + 4 * d * f, rulers.get(f, true).data(), 4 * d);
      if (ml.offsets_off) std::memcpy(out.data() + *ml.offsets_off + 4 * d * f, rulers.get(f, false).data(), 4 * d);
    }
  // Starts as the identity. The ordering is handed to the block planner only and does not renumber
  // clusters; each planned block names its fragment through cb.cluster.
  std::vector<uint64_t> order(k);
  for (uint64_t f = 0; f < k; ++f) order[f] = f;
  order_centroids_recursive(order, centroids, d);
  std::vector<UInt128> ids(n, 0);
  const SpliceTarget target{out, ids, l, ml, *ops, l.meta_off + l.M};
  for (const auto& cb : plan_ivf_cluster_blocks(l.cluster_idx_off, l.per_cluster_blocks_off, order, rows.counts, l.C, l.R)) {
    // The index entry is written for empty clusters too; only the row copy depends on there being
    // a block.
    std::memcpy(out.data() + cb.index_entry, &cb.start_row, 4);
    const uint32_t cnt = uint32_t(cb.row_count);
    std::memcpy(out.data() + cb.index_entry + 4, &cnt, 4);
    if (cb.block) KORVEL_TRY(copy_fragment_rows(target, cb, fragments[cb.cluster], rulers));
  }
  // Must come after every write to the first l.total bytes, or the stored checksum would not match
  // them.
  const uint32_t crc = utils::checksum::crc32c(std::span<const uint8_t>(out).first(l.total));
  std::memcpy(out.data() + l.total, &crc, 4);
  MergedIvfSubsection res;
  res.bytes = std::move(out);
  res.n_clusters = k;
  res.centroids_offset = kCentroidMeanOff;
  res.codec_meta_off = l.M ? l.meta_off : 0;
  res.codec_meta_len = l.M;
  res.n_docs = uint32_t(n);
  res.codec = codec;
  return std::optional(SplicedCell(std::move(res), std::move(ids)));
}

// Existing clusters keep their numbers and incoming ones follow: with 4 existing clusters,
// incoming cluster 2 becomes 6. Rows get new local numbers, so callers must use the returned ids
// rather than joining the two id lists.
Result<SplicedCell, BuildError> merge_fragment_subsections(const MergedIvfSubsection& existing,
                                                           const std::vector<UInt128>& existing_ids,
                                                           const MergedIvfSubsection& incoming,
                                                           const std::vector<UInt128>& incoming_ids, uint64_t dim,
                                                           Metric metric) {
  if (existing.codec != incoming.codec) return unexpected(schema("fragment merge inputs must share rerank codec"));
  // Row numbers index these lists, so each list must cover exactly its own subsection's rows.
  if (existing_ids.size() != existing.n_docs || incoming_ids.size() != incoming.n_docs)
    return unexpected(schema("fragment merge stable_ids length must match n_docs"));
  KORVEL_TRY_ASSIGN(auto a, sq8_ivf_merge_input_from_subsection(existing.bytes, dim, existing.n_clusters,
                                                                existing.n_docs, metric, existing.codec, existing_ids));
  KORVEL_TRY_ASSIGN(auto b, sq8_ivf_merge_input_from_subsection(incoming.bytes, dim, incoming.n_clusters,
                                                                incoming.n_docs, metric, incoming.codec, incoming_ids));
  std::vector<Fragment> fragments;
  // Fragments hold pointers into a and b, which therefore have to stay in place until the splice
  // returns.
  for (uint64_t j = 0; j < a.n_clusters; ++j) fragments.push_back(Fragment{&a, j, &*a.stable_ids});
  for (uint64_t j = 0; j < b.n_clusters; ++j) fragments.push_back(Fragment{&b, j, &*b.stable_ids});
  KORVEL_TRY_ASSIGN(auto spliced, splice_fragments_into_cell(fragments));
  // The splice reports a rowless cell as no result; here, where a cell must be returned, that
  // becomes an error.
  if (!spliced) return unexpected(schema("fragment merge produced an empty cell"));
  return std::move(*spliced);
}

Result<std::map<uint32_t, SplicedCell>, BuildError> route_clusters_into_cells(
    const std::vector<RouteInput>& inputs, const std::vector<std::vector<UInt128>>& stable_ids_per_input,
    const vector::ClusterCentroids& target, Metric metric) {
  if (inputs.empty()) return unexpected(schema("route_clusters_into_cells requires at least one IVF input"));
  if (stable_ids_per_input.size() != inputs.size())
    return unexpected(schema("route_clusters_into_cells: stable_ids_per_input must match inputs len"));
  struct Source {
    Sq8IvfMergeInput input;
    std::vector<UInt128> ids;
  };
  // Filled completely before any fragment is made: fragments point into these elements, and a
  // later push_back could move them.
  std::vector<Source> sources;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& r = *inputs[i].reader;
    // A reader with packed cells contributes each cell as its own source. The input's column name
    // and its entry in stable_ids_per_input are not used then, so inline ids are required.
    if (!r.cell_ids().empty()) {
      for (uint64_t j = 0; j < r.columns().size(); ++j) {
        KORVEL_TRY_ASSIGN(auto in, sq8_ivf_merge_input_at(r, j, 0));
        if (!in.stable_ids)
          return unexpected(
              schema(fmt::format("route_clusters_into_cells: multi-cell packed cell {} missing inline stable ids", j)));
        auto ids = *in.stable_ids;
        sources.push_back(Source{std::move(in), std::move(ids)});
      }
    } else {
      KORVEL_TRY_ASSIGN(auto in, sq8_ivf_merge_input(r, inputs[i].column, 0));
      // Inline ids win over the caller's list.
      auto ids = in.stable_ids ? *in.stable_ids : stable_ids_per_input[i];
      sources.push_back(Source{std::move(in), std::move(ids)});
    }
  }
  if (sources.empty()) return unexpected(schema("route_clusters_into_cells: no IVF subsections to route"));
  // Has to precede the routing loop, which reads index entries and centroids straight from the
  // bytes.
  for (const auto& s : sources) KORVEL_TRY(check_merge_input(s.input));
  // Sources of another dimension cannot have their centroids read with the first one's;
  // they are refused here rather than read out of shape.
  const uint64_t d = sources.front().input.dim;
  for (const auto& s : sources)
    if (s.input.dim != d) return unexpected(schema("fragment splice inputs must share dim, metric, and codec"));

  // Fragments are appended by source and then by cluster, so cluster numbers within a cell follow
  // input order and do not depend on thread timing.
  std::map<uint32_t, std::vector<Fragment>> per_cell;
  std::vector<uint32_t> assigned(1);
  for (const auto& s : sources) {
    for (uint64_t j = 0; j < s.input.n_clusters; ++j) {
      // Empty clusters are dropped, so a target cell that receives no rows has no entry in the
      // result.
      if (entry(s.input, j).second == 0) continue;
      auto c = decode_f32_le_vec(std::span<const uint8_t>(s.input.bytes).subspan(s.input.centroids_off + 4 * d * j, 4 * d));
      // The centroid is passed as a single row, which is why assigned has one slot, overwritten on
      // each call.
      auto a = target.assign_rows(metric, c, assigned);
      if (!a) return unexpected(build_from_vector(a.error()));
      per_cell[assigned[0]].push_back(Fragment{&s.input, j, &s.ids});
    }
  }
  // Gives the cells consecutive indices for the parallel loop. The pointers stay valid because
  // per_cell is no longer changed.
  std::vector<std::pair<uint32_t, const std::vector<Fragment>*>> cells;
  for (const auto& [cell, frs] : per_cell) cells.emplace_back(cell, &frs);
  // One slot per cell lets each task write its own element without a lock.
  std::vector<std::optional<Result<std::optional<SplicedCell>, BuildError>>> results(cells.size());
  reader::parallel_for_runs(cells.size(), [&](size_t i) { results[i] = splice_fragments_into_cell(*cells[i].second); });
  std::map<uint32_t, SplicedCell> out;
  // Results are read in ascending cell order, so if several cells fail, the error of the
  // lowest-numbered one is returned.
  for (size_t i = 0; i < cells.size(); ++i) {
    auto& r = *results[i];
    if (!r) return unexpected(std::move(r).error());
    if (*r) out.emplace(cells[i].first, std::move(**r));
  }
  return out;
}

}  // namespace korvel::superfile::vector::ivf_merge
