/*
 * Merges the IVF subsections of several inputs into one without clustering again: cluster j of the
 * result gathers the surviving rows of cluster j of each input. Inputs are parsed from readers
 * into byte copies with offsets, and those offsets are bounds-checked before a merge reads any
 * row. A first pass counts the survivors; the counts weight the centroids, decide whose grids
 * matter and size the output. A second pass copies the rows and must meet the same survivors as
 * the first. A merged doc id is the input's doc base plus its remapped local id, so bases must
 * count the survivors of earlier inputs.
 */
#include "superfile/vector/ivf_merge/merge_common.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"

#include <fmt/format.h>

#include <roaring/roaring.hh>

#include <cmath>
#include <cstring>

#include "utils/crc32c.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/writer_io.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::ivf_merge {

using error::BuildError;
using reader::ColumnReader;
using reader::Sq8ColumnMeta;

namespace {

using detail::mergeable;
using detail::schema;
using detail::with_blocks;

}  // namespace

// Bounds everything the merge later reads by offset. cluster_entry, local_of and the row copies do
// no checks of their own on block positions, so this must pass first.
Result<void, BuildError> check_merge_input(const Sq8IvfMergeInput& in) {
  const uint64_t len = in.bytes.size();
  // A row costs its code, its rerank bytes and a 4-byte doc id. The sizes are recomputed from dim
  // and codec, so a stride that disagrees with them is refused.
  if (in.per_doc_stride != in.code_bytes + in.rerank_row_bytes + 4 || in.code_bytes != (in.dim + 7) / 8 ||
      in.rerank_row_bytes != rerank_row_bytes(in.codec, in.dim))
    return unexpected(BuildError::vector_read_error());
  // The limits are written as a subtraction and a division, after the offset itself has been
  // checked, so that large header values cannot wrap around and pass.
  if (len < 60 || in.cluster_idx_off > len || in.n_clusters > (len - in.cluster_idx_off) / 8 ||
      in.per_cluster_blocks_off > len)
    return unexpected(BuildError::vector_read_error());
  // The product is taken in 128 bits because 4 · dim · n_clusters could exceed 64 bits with
  // corrupt values.
  if (in.centroids_off > len || UInt128(4) * in.dim * in.n_clusters > len - in.centroids_off)
    return unexpected(BuildError::vector_read_error());
  if (with_blocks(in.codec) && (in.scales.size() != in.n_clusters * in.dim || in.offsets.size() != in.n_clusters * in.dim))
    return unexpected(BuildError::vector_read_error());
  // An entry holds the first row and the row count as two u32, widened to 64 bits so their sum
  // cannot wrap. A cluster at row 3 with 2 rows and a stride of 20 needs 100 bytes after the
  // blocks' start.
  for (uint64_t j = 0; j < in.n_clusters; ++j) {
    const uint64_t s = utils::le::u32_at(in.bytes, in.cluster_idx_off + 8 * j), c = utils::le::u32_at(in.bytes, in.cluster_idx_off + 8 * j + 4);
    if (s + c > in.n_docs || UInt128(in.per_doc_stride) * (s + c) > len - in.per_cluster_blocks_off)
      return unexpected(BuildError::vector_read_error());
  }
  return {};
}


Result<Sq8IvfMergeInput, BuildError> sq8_ivf_merge_input(const reader::VectorReader& r, std::string_view column,
                                                         uint32_t doc_base) {
  // A column name does not single out one cell in a blob packed with several, so those must go
  // through the index-based call.
  if (!r.cell_ids().empty())
    return unexpected(schema(fmt::format("multi-cell blob for column {}: use sq8_ivf_merge_input_at per packed cell", column)));
  auto it = r.column_index().find(std::string(column));
  if (it == r.column_index().end()) return unexpected(schema(fmt::format("unknown column {}", column)));
  return sq8_ivf_merge_input_at(r, it->second, doc_base);
}

// Builds an input that owns copies of the subsection, the grids and the ids. The offsets it
// records are relative to the subsection's start. They are not validated here; check_merge_input
// does that when the merge starts.
Result<Sq8IvfMergeInput, BuildError> sq8_ivf_merge_input_at(const reader::VectorReader& r, uint64_t index,
                                                            uint32_t doc_base) {
  if (index >= r.columns().size()) return unexpected(schema(fmt::format("cell column index {} out of range", index)));
  const ColumnReader& c = *r.columns()[index];
  if (!mergeable(c.codec))
    return unexpected(BuildError::vector_rerank_codec_unimplemented(c.name, std::string(rerank_codec_name(c.codec))));
  if (!c.sq8_meta) return unexpected(BuildError::vector_read_error());
  Sq8IvfMergeInput in;
  // Grids already in memory are copied; otherwise they are fetched from the source. An Sq16 column
  // without resident grids fetches none and leaves both vectors empty.
  if (c.sq8_meta->kind == Sq8ColumnMeta::Kind::Resident) {
    in.scales = c.sq8_meta->scales;
    in.offsets = c.sq8_meta->offsets;
  } else if (c.codec != RerankCodec::Sq16) {
    // One f32 per cluster and dimension: 16 clusters of 128 dimensions make 8192 bytes. The 4ull
    // keeps the product in 64 bits.
    const uint64_t rb = 4ull * c.n_clusters * c.dim;
    auto s = r.source().try_get_range_sync(c.sq8_meta->scales_at, c.sq8_meta->scales_at + rb);
    auto o = r.source().try_get_range_sync(c.sq8_meta->offsets_at, c.sq8_meta->offsets_at + rb);
    if (!s || !o) return unexpected(BuildError::vector_read_error());
    in.scales = reader::parse_f32_le_vec(s->span());
    in.offsets = reader::parse_f32_le_vec(o->span());
  }
  auto sub = r.source().try_get_range_sync(c.subsection_start, c.subsection_end);
  if (!sub) return unexpected(BuildError::vector_read_error());
  // The inline id table is optional. When it is there it must hold 16 bytes for each document, or
  // the input is refused.
  if (c.inline_ids_off) {
    if (*c.inline_ids_off > sub->size() || 16ull * c.n_docs > sub->size() - *c.inline_ids_off)
      return unexpected(BuildError::vector_read_error());
    std::vector<UInt128> ids(c.n_docs);
    for (uint32_t i = 0; i < c.n_docs; ++i) {
      ids[i] = utils::le::load_u128(sub->data() + *c.inline_ids_off + 16ull * i);
    }
    in.stable_ids = std::move(ids);
  }
  in.bytes.assign(sub->data(), sub->data() + sub->size());
  in.dim = c.dim;
  in.n_clusters = c.n_clusters;
  in.n_docs = c.n_docs;
  in.cluster_idx_off = c.cluster_idx_off;
  in.centroids_off = c.centroids_off;
  in.per_cluster_blocks_off = c.per_cluster_blocks_off;
  in.code_bytes = c.code_bytes();
  in.rerank_row_bytes = c.rerank_row_bytes();
  in.per_doc_stride = c.stride();
  in.doc_base = doc_base;
  in.metric = c.metric;
  in.codec = c.codec;
  return in;
}

Result<MergedIvfSubsection, BuildError> merge_sq8_ivf_subsections(const std::vector<MergeItem>& items) {
  if (items.empty()) return unexpected(schema("merge requires at least one IVF input"));
  std::vector<Sq8IvfMergeInput> inputs;
  for (const auto& it : items) {
    KORVEL_TRY_ASSIGN(auto in, sq8_ivf_merge_input(*it.reader, it.column, it.doc_base));
    if (it.deleted) {
      // Survivors are renumbered densely in local order and deleted documents map to nothing. With
      // 4 documents and number 1 deleted, the map is 0, none, 1, 2.
      std::vector<std::optional<uint32_t>> remap(in.n_docs);
      uint32_t next = 0;
      for (uint32_t i = 0; i < in.n_docs; ++i)
        if (!it.deleted->contains(i)) remap[i] = next++;
      in.remap = std::move(remap);
    }
    inputs.push_back(std::move(in));
  }
  return merge_sq8_ivf_subsections_from_parsed(inputs);
}

namespace {

// (first row, count) of cluster j of an input.
std::pair<uint32_t, uint32_t> cluster_entry(const Sq8IvfMergeInput& in, uint64_t j) {
  const uint64_t at = in.cluster_idx_off + 8 * j;
  return {utils::le::u32_at(in.bytes, at), utils::le::u32_at(in.bytes, at + 4)};
}

// The input-local doc id of row i of the cluster whose block starts at row s and holds c rows.
uint32_t local_of(const Sq8IvfMergeInput& in, uint32_t s, uint32_t c, uint32_t i) {
  // A cluster's block is stored by column: first all c codes, then all c doc ids, then the rerank
  // rows. The ids therefore start c · code_bytes into the block, not after the first code.
  return utils::le::u32_at(in.bytes, in.per_cluster_blocks_off + uint64_t(s) * in.per_doc_stride +
                                         uint64_t(c) * in.code_bytes + 4ull * i);
}

// Per input and cluster, the rows that survive the input's remap; and their total.
Result<std::pair<std::vector<std::vector<uint32_t>>, uint64_t>, BuildError> surviving_counts(
    const std::vector<Sq8IvfMergeInput>& inputs, uint64_t k) {
  // These counts size the output blocks, so write_cluster_block must apply the same survival test,
  // or its slots would run past a block or leave gaps.
  std::vector<std::vector<uint32_t>> surv(inputs.size(), std::vector<uint32_t>(k, 0));
  uint64_t n = 0;
  for (size_t ii = 0; ii < inputs.size(); ++ii) {
    const auto& in = inputs[ii];
    for (uint64_t j = 0; j < k; ++j) {
      auto [s, c] = cluster_entry(in, j);
      uint32_t w = c;
      if (in.remap) {
        w = 0;
        for (uint32_t i = 0; i < c; ++i) {
          const uint32_t l = local_of(in, s, c, i);
          // The doc id comes from the stored bytes and was not covered by check_merge_input, so it
          // is checked before it indexes the remap.
          if (l >= in.remap->size()) return unexpected(schema("IVF merge doc id out of range for its input"));
          if ((*in.remap)[l]) ++w;
        }
      }
      surv[ii][j] = w;
      n += w;
    }
  }
  // Merged row positions and doc ids are stored as u32.
  if (n > UINT32_MAX) return unexpected(schema("IVF merge row count exceeds u32"));
  return std::pair(std::move(surv), n);
}

// Each cluster's centroid as the mean of the inputs' centroids weighted by their
// surviving rows, and the per-cluster row counts.
struct MergedCentroids {
  std::vector<float> centroids;  // cluster-major, k · d
  std::vector<uint32_t> counts;
};
// Works from the stored centroids, not from the rows, so no row is decoded. If input A keeps 3
// rows around 1.0 and input B keeps 1 row around 5.0, the merged value is (3 · 1.0 + 1 · 5.0) / 4
// = 2.0.
Result<MergedCentroids, BuildError> weighted_centroids(const std::vector<Sq8IvfMergeInput>& inputs,
                                                      const std::vector<std::vector<uint32_t>>& surv, uint64_t d,
                                                      uint64_t k) {
  MergedCentroids m{std::vector<float>(k * d, 0.0f), std::vector<uint32_t>(k, 0)};
  std::vector<float> row(d);
  for (uint64_t j = 0; j < k; ++j) {
    // Sums are kept in double and narrowed once at the end, which limits rounding error when the
    // weights are large.
    std::vector<double> acc(d, 0.0);
    uint64_t W = 0;
    for (size_t ii = 0; ii < inputs.size(); ++ii) {
      const uint32_t w = surv[ii][j];
      // An input whose rows in this cluster are all gone must not pull the centroid.
      if (w == 0) continue;
      W += w;
      const uint8_t* p = inputs[ii].bytes.data() + inputs[ii].centroids_off + 4 * d * j;
      for (uint64_t t = 0; t < d; ++t) row[t] = utils::le::load_f32(p + 4 * t);
      // The kernels' dispatch picks the AVX2 path unless diagnostics switched it off.
      if (auto a = add_weighted_f32_to_f64_acc(acc, row, double(w)); !a) return unexpected(build_from_vector(a.error()));
    }
    m.counts[j] = uint32_t(W);
    // A cluster without survivors keeps an all-zero centroid and a count of 0; dividing would give
    // NaN.
    if (W) {
      const double inv = 1.0 / double(W);
      for (uint64_t t = 0; t < d; ++t) m.centroids[j * d + t] = float(acc[t] * inv);
    }
  }
  return m;
}

// The merged per-cluster quantisation grids (rulers) of codecs that keep them: the fixed
// grid as it is, or per dimension the span covering every surviving input's grid.
struct Grids {
  std::vector<float> scales, offsets;
};
Grids merged_grids(const std::vector<Sq8IvfMergeInput>& inputs, const std::vector<std::vector<uint32_t>>& surv,
                   RerankCodec codec, uint64_t d, uint64_t k) {
  Grids g;
  // Codecs without per-cluster grids get empty vectors, and write_cluster_block then copies their
  // rows unchanged.
  if (!with_blocks(codec)) return g;
  if (codec == RerankCodec::Sq8FixedResidual) {
    // The fixed grid is laid down for all clusters first, so that a cluster with no survivors
    // still has a valid one.
    Ruler fx = fixed_sq8_quantizer(d);
    for (uint64_t j = 0; j < k; ++j) {
      g.scales.insert(g.scales.end(), fx.scale.begin(), fx.scale.end());
      g.offsets.insert(g.offsets.end(), fx.offset.begin(), fx.offset.end());
    }
    for (uint64_t j = 0; j < k; ++j)
      for (size_t ii = 0; ii < inputs.size(); ++ii)
        if (surv[ii][j]) {
          // The first input with survivors in the cluster sets its grid. Rows of a later input
          // whose grid differs are re-quantised when they are written.
          std::copy_n(inputs[ii].scales.begin() + j * d, d, g.scales.begin() + j * d);
          std::copy_n(inputs[ii].offsets.begin() + j * d, d, g.offsets.begin() + j * d);
          break;
        }
    return g;
  }
  // L is the highest code, so a grid reaches from its offset to offset + scale · L.
  const float L = codec == RerankCodec::Sq8Residual ? 255.0f : 65535.0f;
  g.scales.assign(k * d, 1.0f);
  g.offsets.assign(k * d, 0.0f);
  for (uint64_t j = 0; j < k; ++j)
    for (uint64_t t = 0; t < d; ++t) {
      std::optional<float> lo, hi;
      for (size_t ii = 0; ii < inputs.size(); ++ii) {
        if (!surv[ii][j]) continue;
        const float o = inputs[ii].offsets[j * d + t], top = inputs[ii].scales[j * d + t] * L + o;
        // For L = 255, grids with offset 0 and scale 0.01 (up to 2.55) and offset -1 and scale
        // 0.02 (up to 4.1) merge to offset -1 and scale 5.1 / 255 = 0.02. Covering both spans
        // keeps values from either input within the merged range.
        if (!lo || std::isnan(*lo) || o < *lo) lo = o;
        // A NaN bound gives way to the next input's value, while a NaN that comes later loses the
        // comparison and is ignored.
        if (!hi || std::isnan(*hi) || top > *hi) hi = top;
      }
      if (!lo) continue;
      g.offsets[j * d + t] = *lo;
      // When the span is empty, as in a dimension that is constant everywhere, a tiny positive
      // scale stands in for 0, so re-quantising does not divide by zero.
      g.scales[j * d + t] = *lo < *hi ? (*hi - *lo) / L : 1.1920929e-7f;
    }
  return g;
}

// Where the merged subsection's pieces go.
struct MergeTarget {
  // The references point at locals of the merge call, so a target must not outlive it.
  std::vector<uint8_t>& out;
  const IvfLayout& l;
  const CodecMetaLayout& ml;
  const Grids& grids;
  const RerankCodecOps& ops;
  RerankCodec codec;
  Metric metric;
  uint64_t d, n, ids_off;
};

// Copies the surviving rows of cluster j from every input into its merged block,
// re-quantising rows whose grid changed.
Result<void, BuildError> write_cluster_block(const MergeTarget& t, const std::vector<Sq8IvfMergeInput>& inputs,
                                             const ClusterBlock& cb, std::vector<uint8_t>& rerow) {
  const uint64_t j = cb.cluster, d = t.d;
  const bool blocks = with_blocks(t.codec);
  auto grid = [&](const std::vector<float>& v) {
    // Codecs without grids get empty spans here, so the comparison loop below does not run and
    // same stays true.
    return blocks ? std::span<const float>(v).subspan(j * d, d) : std::span<const float>();
  };
  const std::span<const float> ms = grid(t.grids.scales), mo = grid(t.grids.offsets);
  // Slots run on across the inputs, so the merged block holds the first input's survivors, then
  // the second's, with no gaps.
  uint64_t s_written = 0;
  for (const auto& in : inputs) {
    auto [s, c] = cluster_entry(in, j);
    const uint64_t base = in.per_cluster_blocks_off + uint64_t(s) * in.per_doc_stride;
    const std::span<const float> is = grid(in.scales), io = grid(in.offsets);
    bool same = true;
    // The comparison is exact: a grid that differs in the last bit already sends the input's rows
    // down the slower path. It is done once per input, not per row.
    for (uint64_t x = 0; same && x < is.size(); ++x) same = is[x] == ms[x] && io[x] == mo[x];
    for (uint32_t i = 0; i < c; ++i) {
      const uint32_t local = local_of(in, s, c, i);
      std::optional<uint32_t> num = local;
      if (in.remap) {
        if (local >= in.remap->size()) return unexpected(schema("IVF merge doc id out of range for its input"));
        num = (*in.remap)[local];
      }
      if (!num) continue;
      const uint64_t slot = s_written++;
      const uint32_t m = in.doc_base + *num;
      std::memcpy(t.out.data() + cb.block->codes_off + slot * t.l.C, in.bytes.data() + base + uint64_t(i) * in.code_bytes,
                  t.l.C);
      utils::le::store_u32(t.out.data() + cb.block->doc_ids_off + slot * 4, m);
      // The id table is indexed by merged doc id, not by slot, because rows are stored by cluster.
      // The source is looked up with the id from before the remap, since the input's own table
      // still contains the deleted documents.
      if (t.l.stable_ids) {
        if (local >= in.stable_ids->size()) return unexpected(schema("cell fragment doc-id out of range for stable-id table"));
        // A wrong doc base would otherwise write beyond the id table.
        if (m >= t.n) return unexpected(schema("IVF merge doc id out of range for its input"));
        const UInt128 sid = (*in.stable_ids)[local];
        for (int b = 0; b < 16; ++b) t.out[t.ids_off + 16ull * m + b] = uint8_t(sid >> (8 * b));
      }
      // Skips the block's c codes and c doc ids to reach the rerank rows. c is the input's full
      // row count, deleted rows included.
      const uint8_t* row = in.bytes.data() + base + uint64_t(c) * (in.code_bytes + 4) + uint64_t(i) * in.rerank_row_bytes;
      std::span<const uint8_t> src(row, t.l.R);
      std::optional<float> norm;
      // On an unchanged grid the bytes are still valid and are kept, which avoids a second
      // rounding. Only the norm has to be computed, and NegDot does not need one.
      if (!blocks || same) {
        std::memcpy(rerow.data(), row, t.l.R);
        if (t.metric != Metric::NegDot) {
          auto nv = t.ops.decoded_norm_sq(src, d, ms, mo);
          if (!nv) return unexpected(build_from_vector(nv.error()));
          norm = *nv;
        }
      } else {
        // The row is decoded with the input's grid and encoded again with the merged one. Copying
        // its bytes would silently change the values, since the same code means something else on
        // another grid.
        auto parsed = t.ops.parse_materialized_row(src, d, is, io, false);
        if (!parsed) return unexpected(build_from_vector(parsed.error()));
        EncodedCellRow er;
        er.scale = std::make_shared<const std::vector<float>>(is.begin(), is.end());
        er.offset = std::make_shared<const std::vector<float>>(io.begin(), io.end());
        er.codes = std::move(parsed->codes);
        er.residuals = std::move(parsed->residuals);
        er.codec = t.codec;
        auto nv = t.ops.materialize_row_into_cluster_quant(er, ms, mo, d, rerow, t.metric != Metric::NegDot);
        if (!nv) return unexpected(build_from_vector(nv.error()));
        norm = *nv;
      }
      std::memcpy(t.out.data() + cb.block->rows_off + slot * t.l.R, rerow.data(), t.l.R);
      // Norms are indexed by storage row, counted over the whole subsection, unlike the stable
      // ids, which go by doc id.
      if (t.ml.has_norms && norm) utils::le::store_f32(t.out.data() + t.ml.end_off + 4 * (cb.start_row + slot), *norm);
    }
  }
  return {};
}

// The first input sets the shape the others must match, since clusters are paired by number and
// dimensions by position. Each input's offsets are then checked, which has to happen before
// surviving_counts reads any block.
Result<void, BuildError> check_merge_inputs(const std::vector<Sq8IvfMergeInput>& inputs) {
  if (inputs.empty()) return unexpected(schema("merge requires at least one IVF input"));
  const auto& f = inputs.front();
  for (const auto& in : inputs) {
    if (in.dim != f.dim || in.n_clusters != f.n_clusters || in.metric != f.metric || in.codec != f.codec)
      return unexpected(schema("Sq8 IVF merge inputs must share dim, n_cent, metric, and codec"));
    if (!mergeable(in.codec) || in.dim == 0) return unexpected(schema("Sq8 IVF merge inputs must share dim, n_cent, metric, and codec"));
    KORVEL_TRY(check_merge_input(in));
  }
  return {};
}

}  // namespace

// The order of the steps matters: the counts weight the centroids and select the grids, the layout
// needs the total, and the checksum must come after the last write.
Result<MergedIvfSubsection, BuildError> merge_sq8_ivf_subsections_from_parsed(const std::vector<Sq8IvfMergeInput>& inputs) {
  KORVEL_TRY(check_merge_inputs(inputs));
  const auto& f = inputs.front();
  const uint64_t d = f.dim, k = f.n_clusters;
  const RerankCodec codec = f.codec;
  const Metric metric = f.metric;
  const RerankCodecOps* ops = cold_path_ops(codec);
  if (!ops) return unexpected(build_invariant("mergeable codec without row operations"));
  // Surviving counts, centroids weighted by them, their mean, the grids.
  KORVEL_TRY_ASSIGN(auto survivors, surviving_counts(inputs, k));
  const auto& [surv, n] = survivors;
  KORVEL_TRY_ASSIGN(const MergedCentroids mc, weighted_centroids(inputs, surv, d, k));
  auto mean = mean_f32_cluster_major(mc.centroids, d, k);
  if (!mean) return unexpected(build_from_vector(mean.error()));
  const Grids grids = merged_grids(inputs, surv, codec, d, k);
  // Layout, header, codec metadata.
  const bool ids = std::all_of(inputs.begin(), inputs.end(), [](const auto& in) { return in.stable_ids.has_value(); });
  // Stable ids are written only if all inputs carry them; a single input without them drops the
  // table from the result, as there would be no ids for its rows. An empty merge has no table
  // either.
  const IvfLayout l = IvfLayout::make(d, k, n, codec, metric, ids && n > 0);
  // The 4 extra bytes hold the checksum. Zero filling gives parts that are never written a fixed
  // value, so equal inputs give equal bytes.
  std::vector<uint8_t> out(l.total + 4, 0);
  KORVEL_TRY(write_ivf_subsection_header(out, l.centroids_off, l.cluster_idx_off, l.per_cluster_blocks_off,
                                         uint32_t(l.M), *mean, mc.centroids));
  const CodecMetaLayout ml = ops->codec_meta_layout(l.meta_off, k, d, metric);
  if (ml.scales_off) std::memcpy(out.data() + *ml.scales_off, grids.scales.data(), 4 * grids.scales.size());
  if (ml.offsets_off) std::memcpy(out.data() + *ml.offsets_off, grids.offsets.data(), 4 * grids.offsets.size());
  // Blocks in storage order.
  std::vector<uint64_t> order(k);
  for (uint64_t j = 0; j < k; ++j) order[j] = j;
  // Reorders only where the blocks are stored. Clusters keep their numbers, and the centroids stay
  // in cluster order.
  order_centroids_recursive(order, mc.centroids, d);
  const auto plan = plan_ivf_cluster_blocks(l.cluster_idx_off, l.per_cluster_blocks_off, order, mc.counts, l.C, l.R);
  const MergeTarget target{out, l, ml, grids, *ops, codec, metric, d, n, l.meta_off + l.M};
  std::vector<uint8_t> rerow(l.R);
  // Index entries are written for all planned clusters, including those without a block, so a
  // reader finds a row count for each of them.
  for (const auto& cb : plan) {
    utils::le::store_u32(out.data() + cb.index_entry, uint32_t(cb.start_row));
    utils::le::store_u32(out.data() + cb.index_entry + 4, uint32_t(cb.row_count));
    if (cb.block) KORVEL_TRY(write_cluster_block(target, inputs, cb, rerow));
  }
  // Covers everything before the checksum itself, so any later change to the bytes would
  // invalidate it.
  utils::le::store_u32(out.data() + l.total, utils::checksum::crc32c(std::span<const uint8_t>(out).first(l.total)));
  MergedIvfSubsection res;
  res.bytes = std::move(out);
  res.n_clusters = k;
  res.centroids_offset = kCentroidMeanOff;
  res.codec_meta_off = l.M ? l.meta_off : 0;
  res.codec_meta_len = l.M;
  res.n_docs = uint32_t(n);
  res.codec = codec;
  return res;
}

// Returns the stable ids indexed by merged doc id, the same numbering the merged blocks use. An
// input with base 3 and remap {0, none, 1} fills places 3 and 4. Unlike the merge, which drops the
// table, this refuses an input without ids.
Result<std::vector<UInt128>, BuildError> stable_ids_in_merged_local_order(const std::vector<Sq8IvfMergeInput>& inputs) {
  uint64_t n = 0;
  for (const auto& in : inputs) {
    if (!in.stable_ids) return unexpected(schema("multi-cell merge requires inline stable_ids on every cell IVF"));
    if (in.remap) {
      // Only survivors are counted, so the result has one place per merged document when the bases
      // are contiguous.
      for (const auto& e : *in.remap) n += e.has_value();
    } else {
      n += in.n_docs;
    }
  }
  std::vector<UInt128> out(n, 0);
  for (const auto& in : inputs) {
    for (uint64_t j = 0; j < in.stable_ids->size(); ++j) {
      uint64_t at;
      if (in.remap) {
        if (j >= in.remap->size()) return unexpected(schema("IVF merge doc id out of range for its input"));
        if (!(*in.remap)[j]) continue;
        at = uint64_t(in.doc_base) + *(*in.remap)[j];
      } else {
        at = uint64_t(in.doc_base) + j;
      }
      // A doc base that does not count the earlier inputs' survivors would write past
      // the result.
      if (at >= out.size()) return unexpected(schema("IVF merge doc id out of range for its input"));
      out[at] = (*in.stable_ids)[j];
    }
  }
  return out;
}

// Picks a cluster count that keeps an average cluster within 2 MiB. At 2048 bytes per row, p is
// 1024, so 100000 rows need 98 clusters. The result is never 0 and never above the row count,
// except that no rows still give 1.
uint64_t effective_fine_n_cent(uint64_t dim, RerankCodec codec, uint64_t n) {
  const uint64_t r = rerank_row_bytes(codec, dim);
  const uint64_t b = std::max<uint64_t>(1, (dim + 7) / 8 + r + 24);
  uint64_t p = b <= 2097152 ? 2097152 / b : 0;
  // A row larger than 2 MiB makes p 0; raising it to 1 avoids the division by zero below and leads
  // to one cluster per row.
  p = std::max<uint64_t>(p, 1);
  // Rounds up, so that a partly filled last cluster is counted.
  const uint64_t t = (n + p - 1) / p;
  uint64_t count = t == 0 ? 1 : std::max<uint64_t>(1, std::min(t, std::max<uint64_t>(n, 1)));
  // Small sets are capped at 64 clusters, so the count can jump at the limit: with p = 1024, 80000
  // rows would need 79 and get 64, while 80001 rows get 79.
  if (n <= 80000) count = std::min<uint64_t>(count, 64);
  return std::min(count, std::max<uint64_t>(n, 1));
}

}  // namespace korvel::superfile::vector::ivf_merge
