// Rows and ids taken back out of a region: full-precision vectors of an fp32 column for
// a merge build that re-adds them, materialised rows of a quantised column or packed
// cell (re-encoded into new cells by drains, splits and multi-cell compaction), and
// the inline stable ids of local ids.
//
// The synchronous forms use only bytes at hand (resident, or what the lazy source can
// serve at once); the "async" forms may wait on the calling thread for a fetch.
#include <fmt/format.h>

#include <algorithm>

#include "superfile/error/build_error.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/spill.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::reader {

using error::BuildError;
using error::ReadError;

namespace {

// These four codecs keep a two-byte-per-dimension rerank row, the shape walk_stored_rows assumes
// when it sets its row size to 2·dim. Add a codec here only if its rows have that shape too.
bool materialisable(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16 ||
         c == RerankCodec::Sq16Adaptive;
}
// Sq16 has no per-cluster scales and offsets, so code that slices a ruler at cluster·dim must ask
// this first. The list matches has_rulers in open.cc, and the two have to change together.
bool with_rulers(RerankCodec c) { return materialisable(c) && c != RerankCodec::Sq16; }

// `len` bytes at `off`, when they lie inside `b`.
std::optional<std::span<const uint8_t>> within(std::span<const uint8_t> b, UInt128 off, UInt128 len) {
  // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset 90 and
  // length 20, only 10 bytes remain and the answer is none; offset 100 with length 0 gives an
  // empty span.
  if (off > b.size() || len > b.size() - off) return std::nullopt;
  // Both values are now bounded by b.size(), so narrowing them from 128 bits loses nothing.
  return b.subspan(uint64_t(off), uint64_t(len));
}


// The bytes [start, end) without waiting: a slice of resident bytes, or what the lazy
// source holds.
std::optional<Bytes> at_hand(const Source& src, uint64_t start, uint64_t end) {
  // An inverted range is refused here, before the source sees it.
  if (end < start) return std::nullopt;
  return src.try_get_range_sync(start, end);
}

// The bytes [start, end), waiting for a lazy fetch when needed.
std::optional<Bytes> fetched(const Source& src, uint64_t start, uint64_t end) {
  if (end < start) return std::nullopt;
  auto b = src.get_range(start, end);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The inline stable-id region of a column or cell: [start, start + 16·n_docs) of the
// region, or none when the column has none or the range overflows.
std::optional<std::pair<uint64_t, uint64_t>> inline_ids_range(const ColumnReader& c) {
  // With subsection_start 1000, inline_ids_off 200 and 3 documents, the range is 1200 to 1248. The
  // product 16·n_docs fits 64 bits for a u32 count, so only the two additions need an overflow
  // check.
  if (!c.inline_ids_off) return std::nullopt;
  uint64_t s, e;
  if (__builtin_add_overflow(c.subsection_start, *c.inline_ids_off, &s)) return std::nullopt;
  if (__builtin_add_overflow(s, 16ull * c.n_docs, &e)) return std::nullopt;
  return std::pair(s, e);
}

// Cell bases with checked u32 addition; none on overflow. One entry per cell, plus the
// total at the end.
std::optional<std::vector<uint32_t>> checked_bases(const std::vector<std::shared_ptr<const ColumnReader>>& cols) {
  // Cells of 3, 0 and 2 documents give 0, 3, 3, 5: cell i holds the file-local ids from b[i] up
  // to, but not including, b[i + 1].
  std::vector<uint32_t> b;
  b.reserve(cols.size() + 1);
  uint32_t run = 0;
  for (const auto& c : cols) {
    b.push_back(run);
    // The sum is checked in place because a wrapped base would hand later ids to the wrong cell.
    if (__builtin_add_overflow(run, c->n_docs, &run)) return std::nullopt;
  }
  b.push_back(run);
  return b;
}

// The cell holding file-local id `l` (the caller checked l < total), trying `hint` first.
size_t cell_of(const std::vector<uint32_t>& bases, uint32_t l, std::optional<size_t> hint) {
  const size_t cells = bases.size() - 1;
  // The hint saves the search when ids arrive in runs from one cell. An empty cell can never
  // match, since its two bounds are equal.
  if (hint && *hint < cells && bases[*hint] <= l && l < bases[*hint + 1]) return *hint;
  // The last cell whose base is at most l (empty cells share their base with the next).
  auto it = std::upper_bound(bases.begin(), bases.begin() + static_cast<ptrdiff_t>(cells), l);
  // The search leaves out the final total, and the first base is 0, so the iterator is at least
  // one past the beginning and the subtraction cannot wrap. With bases 0, 3, 3, 5 and id 3 it
  // yields cell 2, skipping the empty cell 1.
  return size_t(it - bases.begin()) - 1;
}

// Codec rulers of a column: copied when held, read through `read` when deferred.
template <class ReadFn>
Result<std::pair<std::vector<float>, std::vector<float>>, BuildError> rulers_of(const ColumnReader& c, ReadFn&& read) {
  // load_column_meta gives metadata to each rulered codec, and to Sq16 when norms are stored. A
  // column without it has no rulers to hand out, and the caller gets an error.
  if (!c.sq8_meta) return unexpected(BuildError::vector_read_error());
  // For a resident Sq16 column both vectors are empty, because only its norms were loaded.
  if (c.sq8_meta->kind == Sq8ColumnMeta::Kind::Resident) return std::pair(c.sq8_meta->scales, c.sq8_meta->offsets);
  // A deferred Sq16 column has scales_at and offsets_at pointing at the start of its norms, so
  // reading there would return norms as rulers. Empty vectors are returned instead.
  if (c.codec == RerankCodec::Sq16) return std::pair(std::vector<float>{}, std::vector<float>{});
  // Each block holds one f32 per cluster and dimension: 8 clusters of dimension 128 take 4096
  // bytes. The 128-bit product cannot wrap before the limit below is applied.
  const UInt128 len = UInt128(4) * c.n_clusters * c.dim;
  if (len > UInt128(UINT64_MAX) / 2) return unexpected(BuildError::vector_read_error());
  // scales_at and offsets_at are positions in the whole source, not in the subsection, so they go
  // to `read` unshifted.
  auto s = read(c.sq8_meta->scales_at, c.sq8_meta->scales_at + uint64_t(len));
  if (!s) return unexpected(BuildError::vector_read_error());
  auto o = read(c.sq8_meta->offsets_at, c.sq8_meta->offsets_at + uint64_t(len));
  if (!o) return unexpected(BuildError::vector_read_error());
  return std::pair(parse_f32_le_vec(s->span()), parse_f32_le_vec(o->span()));
}

}  // namespace

// ---------------------------------------------------------------- fp32 vectors for merges

VecResult<std::vector<std::vector<float>>> VectorReader::get_vectors_for_merge(std::string_view name) const {
  // The result is indexed by local id. The cluster index is read first, each block is checked
  // against the subsection, all blocks are fetched in one call, and each row is then scattered to
  // its local id.
  auto it = column_index_.find(std::string(name));
  if (it == column_index_.end() || it->second >= columns_.size()) return unexpected(VecError::unknown_column(std::string(name)));
  const ColumnReader& c = *columns_[it->second];
  // An empty column returns before the codec checks, so it succeeds whatever its codec.
  if (c.n_docs == 0) return std::vector<std::vector<float>>{};
  // The two Sq8 codecs get a message of their own because another merge path takes them; the
  // codecs refused below are reported as not mergeable.
  if (c.codec == RerankCodec::Sq8Residual || c.codec == RerankCodec::Sq8FixedResidual)
    return unexpected(VecError::from_read(ReadError::wrong_codec_path(fmt::format(
        "column '{}' uses {}; merge it with build_from_sq8_ivf_readers", name, rerank_codec_name(c.codec)))));
  if (c.codec != RerankCodec::Fp32)
    return unexpected(VecError::from_read(ReadError::wrong_codec_path(
        fmt::format("column '{}' uses rerank codec {}, which cannot be merged", name, rerank_codec_name(c.codec)))));
  // A block stores all codes of a cluster, then all local ids, then all rerank rows. The stride is
  // what one row takes across the three parts, so a block is count·stride bytes long although no
  // row is contiguous in it.
  const uint64_t dim = c.dim, cb = c.code_bytes(), rb = c.rerank_row_bytes(), stride = c.stride();
  auto index = source_.get_range(c.cluster_index_start(), c.cluster_index_start() + c.cluster_index_len());
  if (!index) return unexpected(VecError::lazy_source(index.error()));
  // read_cluster_entry cuts its spans without a length check, so a short index has to be caught
  // before the loop.
  if (index->size() < c.cluster_index_len())
    return unexpected(VecError::inconsistent_index(fmt::format("cluster index of {} is short", name)));
  struct Block {
    uint32_t count;
  };
  // blocks and ranges grow in step, and empty clusters enter neither, so blocks[b] describes
  // ranges[b] and later the fetched buffer b. Neither index is a cluster number.
  std::vector<Block> blocks;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t sub_len = c.subsection_end - c.subsection_start;
  for (uint32_t j = 0; j < c.n_clusters; ++j) {
    // `first` counts rows, not bytes; the stride turns it into an offset from the start of the
    // blocks.
    auto [first, count] = read_cluster_entry(index->span(), j);
    if (count == 0) continue;
    // Every block must lie inside the subsection before anything is fetched.
    const UInt128 rel = UInt128(c.per_cluster_blocks_off) + UInt128(first) * stride;
    // Offsets and lengths stay in 128 bits until they are known to fit. For blocks at 400, first
    // 2, count 3 and stride 532, the block covers 1464 to 3060 of the subsection.
    const UInt128 len = UInt128(count) * stride;
    if (uint64_t(first) + count > c.n_docs || rel + len > sub_len)
      return unexpected(VecError::inconsistent_index(
          fmt::format("cluster {} of {} runs past its subsection (first {}, count {})", j, name, first, count)));
    blocks.push_back(Block{count});
    // The offsets so far are relative to the subsection; adding its start gives positions in the
    // source. The narrowing is lossless because the check above bounded both by sub_len.
    ranges.emplace_back(c.subsection_start + uint64_t(rel), c.subsection_start + uint64_t(rel + len));
  }
  if (ranges.empty()) return std::vector<std::vector<float>>{};
  // One call covers all blocks, so a lazy source can overlap the reads instead of waiting for them
  // cluster by cluster.
  auto got = source_.get_ranges_parallel(ranges);
  if (!got) return unexpected(VecError::lazy_source(got.error()));
  std::vector<std::vector<float>> out(c.n_docs);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint32_t count = blocks[b].count;
    std::span<const uint8_t> bytes = (*got)[b].span();
    // The row reads below rely on a full block of count·stride bytes.
    if (bytes.size() < uint64_t(count) * stride)
      return unexpected(VecError::from_read(ReadError::malformed(fmt::format("short vector block for {}", name))));
    for (uint32_t r = 0; r < count; ++r) {
      // The ids follow the codes: with 10 rows and 16-byte codes, the id of row 3 lies at 160 + 12
      // = 172.
      const uint32_t local = utils::le::u32_at(bytes.subspan(uint64_t(count) * cb + 4ull * r));
      // An id outside the column is no index into `out`, so its row is passed over. The final loop
      // then refuses the column if that leaves a local id without a vector.
      if (local >= c.n_docs) continue;
      // Rerank rows start after codes and ids. With 10 rows, 16-byte codes and 512-byte rerank
      // rows, row 3 starts at 200 + 1536 = 1736. If a local id occurs twice, the later row
      // replaces the earlier one.
      out[local] = parse_f32_le_vec(bytes.subspan(uint64_t(count) * (cb + 4) + uint64_t(r) * rb, 4 * dim));
    }
  }
  // A slot that no row filled still has size 0, which differs from dim because the opens refuse a
  // zero dimension.
  for (uint32_t i = 0; i < c.n_docs; ++i)
    if (out[i].size() != dim)
      return unexpected(VecError::from_read(ReadError::malformed(fmt::format("missing vector for doc_id {}", i))));
  return out;
}

// ---------------------------------------------------------------- materialised rows

namespace {

// One stored row of a cell's blocks, as the walk hands it over.
struct StoredRow {
  uint32_t cluster = 0, local = 0;
  // Both spans, like the id pointer, are views into the bytes passed to the walk. A visitor that
  // keeps a row past the life of those bytes must copy them.
  std::span<const uint8_t> code, rerank;
  const uint8_t* id = nullptr;  // 16 inline id bytes, or none
};

// Calls `visit(row)` for each stored row of `c` whose local id `wanted` holds, cluster
// by cluster, with every block and id checked to lie inside `sub`; `on_cluster(j)`
// comes first for each cluster that holds rows. A visit's or on_cluster's failure ends
// the walk.
template <class OnCluster, class Visit>
Result<void, BuildError> walk_stored_rows(const ColumnReader& c, std::span<const uint8_t> sub, LocalRowRange wanted,
                                          OnCluster&& on_cluster, Visit&& visit) {
  // The row size is fixed at 2·dim instead of being asked from the column, so callers must admit
  // only materialisable codecs. With 16 code bytes and dimension 128, the stride is 16 + 4 + 256 =
  // 276.
  const uint64_t cb = c.code_bytes(), rb = 2 * uint64_t(c.dim), stride = cb + 4 + rb;
  // The column's offsets are relative to its subsection, so `sub` must start at subsection_start.
  auto index = within(sub, c.cluster_idx_off, UInt128(8) * c.n_clusters);
  if (!index) return unexpected(BuildError::vector_read_error());
  std::optional<std::span<const uint8_t>> ids;
  if (c.inline_ids_off) {
    // The id table is ordered by local id, not by block position, so it is checked once as a whole
    // and then indexed by row.local.
    ids = within(sub, *c.inline_ids_off, UInt128(16) * c.n_docs);
    if (!ids) return unexpected(BuildError::vector_read_error());
  }
  for (uint32_t j = 0; j < c.n_clusters; ++j) {
    auto [first, count] = read_cluster_entry(*index, j);
    if (count == 0) continue;
    // This runs before any row is filtered, so a cluster is announced even when `wanted` holds
    // none of its rows.
    KORVEL_TRY(on_cluster(j));
    // For first 5, count 2 and stride 276, the block starts 1380 bytes into the blocks and is 552
    // bytes long.
    auto block = within(sub, UInt128(c.per_cluster_blocks_off) + UInt128(first) * stride, UInt128(count) * stride);
    if (!block) return unexpected(BuildError::vector_read_error());
    for (uint32_t r = 0; r < count; ++r) {
      StoredRow row;
      row.cluster = j;
      row.local = utils::le::u32_at(block->subspan(uint64_t(count) * cb + 4ull * r));
      // The filter comes before the remaining slices and the id lookup, so an unwanted row costs
      // only the read of its local id.
      if (!wanted.holds(row.local)) continue;
      // The local id comes from the stored block, so it is compared with the id table before it is
      // used as an index. One past the table ends the walk with an error.
      if (ids && UInt128(row.local) * 16 + 16 > ids->size()) return unexpected(BuildError::vector_read_error());
      row.rerank = block->subspan(uint64_t(count) * (cb + 4) + uint64_t(r) * rb, rb);
      row.code = block->subspan(uint64_t(r) * cb, cb);
      if (ids) row.id = ids->data() + uint64_t(row.local) * 16;
      KORVEL_TRY(visit(row));
    }
  }
  return {};
}

// Used only to size reservations. For 100 documents and a range of 40 to 250 it gives 60; a range
// starting at or past the end gives 0, which also keeps the subtraction from wrapping.
uint64_t rows_wanted(const ColumnReader& c, LocalRowRange wanted) {
  return wanted.first >= c.n_docs ? 0 : std::min<uint64_t>(c.n_docs, wanted.last) - wanted.first;
}

}  // namespace

// Copies the wanted rows out of `sub`, so the result does not depend on those bytes. For rulered
// codecs `scales` and `offsets` must hold dim values per cluster, cluster after cluster. Rows come
// out in cluster order, not in order of local id.
Result<std::vector<MaterializedIvfRow>, BuildError> VectorReader::parse_materialized_index_rows(
    const ColumnReader& c, std::span<const uint8_t> sub, std::span<const float> scales,
    std::span<const float> offsets, LocalRowRange wanted) const {
  if (!materialisable(c.codec)) return unexpected(BuildError::vector_read_error());
  const RerankCodecOps* ops = cold_path_ops(c.codec);
  if (!ops) return unexpected(BuildError::vector_read_error());
  const uint64_t dim = c.dim;
  const bool rulers = with_rulers(c.codec);
  // Columns with the NegDot metric store no norms, and the row parser is not asked to compute one.
  const bool want_norm = c.metric != Metric::NegDot;
  std::vector<MaterializedIvfRow> rows;
  rows.reserve(rows_wanted(c, wanted));
  // The rulers of the current cluster. Each row takes a share, so the rows of one cluster use a
  // single copy that lives as long as the last of them.
  std::shared_ptr<const std::vector<float>> sc, of;
  auto on_cluster = [&](uint32_t j) -> Result<void, BuildError> {
    // Without rulers both pointers refer to one empty vector, so dereferencing them for the row
    // parser stays valid.
    sc = std::make_shared<const std::vector<float>>();
    of = sc;
    if (rulers) {
      // Cluster 3 of dimension 128 uses values 384 to 512 of each table; a table that ends earlier
      // is an error.
      const UInt128 at = UInt128(j) * dim;
      if (at + dim > scales.size() || at + dim > offsets.size()) return unexpected(BuildError::vector_read_error());
      sc = std::make_shared<const std::vector<float>>(scales.begin() + uint64_t(at), scales.begin() + uint64_t(at + dim));
      of = std::make_shared<const std::vector<float>>(offsets.begin() + uint64_t(at),
                                                      offsets.begin() + uint64_t(at + dim));
    }
    return {};
  };
  auto visit = [&](const StoredRow& s) -> Result<void, BuildError> {
    auto parsed = ops->parse_materialized_row(s.rerank, dim, *sc, *of, want_norm);
    if (!parsed) return unexpected(BuildError::vector_read_error());
    // Built in place, in the storage reserved above.
    MaterializedIvfRow& row = rows.emplace_back();
    row.local_row_id = s.local;
    // The cluster number travels with the row here.
    row.aux_row = s.cluster;
    row.rabitq.assign(s.code.begin(), s.code.end());
    // Without inline ids the row keeps its default stable id, and the nested row below takes
    // whatever value stands here.
    if (s.id) row.stable_id = utils::le::load_u128(s.id);
    row.row.stable_id = row.stable_id;
    row.row.scale = sc;
    row.row.offset = of;
    row.row.norm_sq = parsed->norm_sq;
    row.row.codes = std::move(parsed->codes);
    row.row.residuals = std::move(parsed->residuals);
    row.row.codec = c.codec;
    return {};
  };
  KORVEL_TRY(walk_stored_rows(c, sub, wanted, on_cluster, visit));
  return rows;
}

namespace {

// A materialisable column's rulers and stored rows, fetched; none when either cannot be.
std::optional<std::pair<std::pair<std::vector<float>, std::vector<float>>, Bytes>> fetched_rows_input(
    const Source& src, const ColumnReader& c) {
  if (!materialisable(c.codec)) return std::nullopt;
  // The rulers are obtained first; resident ones cost no read, and deferred ones take two fetches
  // besides that of the subsection.
  auto rulers = rulers_of(c, [&](uint64_t s, uint64_t e) { return fetched(src, s, e); });
  if (!rulers) return std::nullopt;
  auto sub = fetched(src, c.subsection_start, c.subsection_end);
  if (!sub) return std::nullopt;
  return std::pair{std::move(*rulers), std::move(*sub)};
}

}  // namespace

std::optional<CellCodeRows> VectorReader::fetch_cell_code_rows_at(uint64_t index) const {
  // Gives the rows as parallel arrays: entry i of ids, local_ids and rulers belongs to the 2·dim
  // bytes of rerank that start at i·2·dim. Codes are left out, and the rerank bytes are copied
  // without being parsed.
  if (index >= columns_.size()) return std::nullopt;
  const ColumnReader& c = *columns_[index];
  auto got = fetched_rows_input(source_, c);
  if (!got) return std::nullopt;
  auto& [rulers, sub] = *got;
  const uint64_t dim = c.dim;
  CellCodeRows out;
  out.codec = c.codec;
  out.dim = dim;
  const bool rulered = with_rulers(c.codec);
  if (rulered) {
    // The full tables move into the result, with room for empty clusters too, so a row can name
    // its ruler by cluster number.
    out.scales = std::move(rulers.first);
    out.offsets = std::move(rulers.second);
  }
  const uint64_t n = rows_wanted(c, {});
  out.ids.reserve(n);
  out.local_ids.reserve(n);
  out.rulers.reserve(n);
  out.rerank.reserve(n * 2 * dim);
  auto walked = walk_stored_rows(
      c, sub.span(), {},
      [&](uint32_t j) -> Result<void, BuildError> {
        const UInt128 end = UInt128(j + 1) * dim;
        // Proves once per cluster that the ruler its rows will refer to lies inside both tables.
        if (rulered && (end > out.scales.size() || end > out.offsets.size()))
          return unexpected(BuildError::vector_read_error());
        return {};
      },
      [&](const StoredRow& s) -> Result<void, BuildError> {
        // A column without inline ids reports 0 for each row.
        out.ids.push_back(s.id ? utils::le::load_u128(s.id) : UInt128(0));
        out.local_ids.push_back(s.local);
        // Sq16 has no tables to index, so its rows carry 0 whatever their cluster.
        out.rulers.push_back(rulered ? s.cluster : 0);
        out.rerank.insert(out.rerank.end(), s.rerank.begin(), s.rerank.end());
        return {};
      });
  if (!walked) return std::nullopt;
  return out;
}

// The form that does not wait: it fails with a read error when the rulers or the subsection are
// not at hand, where fetch_materialized_cell_rows_at would fetch them.
Result<std::vector<MaterializedIvfRow>, BuildError> VectorReader::materialized_cell_rows_at(uint64_t index) const {
  if (index >= columns_.size())
    return unexpected(BuildError::vector_schema_mismatch(fmt::format("cell column index {} out of range", index)));
  const ColumnReader& c = *columns_[index];
  // Tested here as well as in the parser so that the error can name the column and its codec.
  if (!materialisable(c.codec))
    return unexpected(BuildError::vector_rerank_codec_unimplemented(c.name, std::string(rerank_codec_name(c.codec))));
  KORVEL_TRY_ASSIGN(auto rulers, rulers_of(c, [&](uint64_t s, uint64_t e) { return at_hand(source_, s, e); }));
  auto sub = at_hand(source_, c.subsection_start, c.subsection_end);
  if (!sub) return unexpected(BuildError::vector_read_error());
  return parse_materialized_index_rows(c, sub->span(), rulers.first, rulers.second);
}

std::optional<std::vector<MaterializedIvfRow>> VectorReader::fetch_materialized_cell_rows_at(uint64_t index,
                                                                                           LocalRowRange wanted) const {
  if (index >= columns_.size()) return std::nullopt;
  // Every failure from here on, whether of codec, fetch or parse, becomes an empty result, so a
  // caller cannot tell them apart.
  const ColumnReader& c = *columns_[index];
  auto got = fetched_rows_input(source_, c);
  if (!got) return std::nullopt;
  auto& [rulers, sub] = *got;
  auto rows = parse_materialized_index_rows(c, sub.span(), rulers.first, rulers.second, wanted);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

namespace {

// Per cell of a region (a single-subsection one counts as one cell labelled `label`),
// what `fetch(j, range)` gives for the cells `picked` accepts that meet the file-local
// range `wanted`, the range turned into cell-local ids.
template <class Rows, class Picked, class Fetch>
std::optional<std::vector<std::pair<uint32_t, Rows>>> per_cell_in_range(
    const std::vector<std::shared_ptr<const ColumnReader>>& columns, const std::vector<uint32_t>& cell_ids,
    uint32_t label, LocalRowRange wanted, Picked&& picked, Fetch&& fetch) {
  std::vector<std::pair<uint32_t, Rows>> out;
  // Without a cell directory, file-local and column-local ids are the same, so the range passes
  // through unshifted. `picked` is not consulted on this path.
  if (cell_ids.empty()) {
    auto rows = fetch(0, wanted);
    if (!rows) return std::nullopt;
    out.emplace_back(label, std::move(*rows));
    return out;
  }
  uint64_t base = 0;
  for (size_t j = 0; j < cell_ids.size() && j < columns.size(); ++j) {
    const uint64_t n = columns[j]->n_docs, end = base + n;
    // An empty cell counts as meeting any range, so a picked one still gets an entry, with no
    // rows.
    const bool meets = n == 0 || (wanted.first < end && base < wanted.last);
    // The part of the file-local range that falls in this cell, in cell-local ids.
    const LocalRowRange mine{std::max(wanted.first, base) - base, std::max(std::min(wanted.last, end), base) - base};
    // The base moves on before the skip, so cells passed over still count. With cells of 100 and
    // 50 rows and a range of 80 to 120, the first is asked for 80 to 100 and the second for 0 to
    // 20.
    base = end;
    if (!picked(cell_ids[j]) || !meets) continue;
    auto rows = fetch(j, mine);
    // One failing cell discards the rows already gathered, so a caller never mistakes a partial
    // answer for a full one.
    if (!rows) return std::nullopt;
    out.emplace_back(cell_ids[j], std::move(*rows));
  }
  return out;
}

// The stored rows of `c` whose local id `wanted` holds, flat; each cluster holding rows
// gets its own ruler, as a materialized row of it would.
Result<FlatIvfRows, BuildError> flat_rows_of(const ColumnReader& c, std::span<const uint8_t> sub,
                                            std::span<const float> scales, std::span<const float> offsets,
                                            LocalRowRange wanted) {
  if (!materialisable(c.codec) || !cold_path_ops(c.codec)) return unexpected(BuildError::vector_read_error());
  const uint64_t dim = c.dim;
  const bool rulers = with_rulers(c.codec);
  FlatIvfRows out;
  out.dim = dim;
  out.rabitq_len = c.code_bytes();
  out.reserve(rows_wanted(c, wanted));
  // Position of the current cluster's ruler in out.rulers. It is not the cluster number, because
  // empty clusters add no ruler: if cluster 0 is empty, cluster 1 gets ruler 0.
  uint32_t current = 0;
  auto on_cluster = [&](uint32_t j) -> Result<void, BuildError> {
    current = uint32_t(out.rulers.size());
    if (!rulers) {
      // A codec without rulers still adds an entry, so the index stored with each row is valid for
      // any codec.
      auto none = std::make_shared<const std::vector<float>>();
      out.rulers.emplace_back(none, none);
      return {};
    }
    const UInt128 at = UInt128(j) * dim;
    if (at + dim > scales.size() || at + dim > offsets.size()) return unexpected(BuildError::vector_read_error());
    out.rulers.emplace_back(
        std::make_shared<const std::vector<float>>(scales.begin() + uint64_t(at), scales.begin() + uint64_t(at + dim)),
        std::make_shared<const std::vector<float>>(offsets.begin() + uint64_t(at), offsets.begin() + uint64_t(at + dim)));
    return {};
  };
  auto visit = [&](const StoredRow& s) -> Result<void, BuildError> {
    out.ids.push_back(s.id ? utils::le::load_u128(s.id) : UInt128(0));
    out.local_ids.push_back(s.local);
    // The cluster number and the ruler index are stored separately because they drift apart after
    // the first empty cluster.
    out.clusters.push_back(s.cluster);
    out.codecs.push_back(c.codec);
    out.ruler.push_back(current);
    out.rabitq.insert(out.rabitq.end(), s.code.begin(), s.code.end());
    out.rerank.insert(out.rerank.end(), s.rerank.begin(), s.rerank.end());
    return {};
  };
  KORVEL_TRY(walk_stored_rows(c, sub, wanted, on_cluster, visit));
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<uint32_t, std::vector<MaterializedIvfRow>>>>
VectorReader::fetch_materialized_cells_rows(const std::optional<std::vector<uint32_t>>& cells,
                                            LocalRowRange wanted) const {
  // A single-subsection region counts as one cell, labelled by the caller's first id.
  const uint32_t label = cells && !cells->empty() ? cells->front() : 0;
  // Without a list each cell is taken. With one, the result still follows directory order, and a
  // cell named twice appears once.
  return per_cell_in_range<std::vector<MaterializedIvfRow>>(
      columns_, cell_ids_, label, wanted,
      [&](uint32_t id) { return !cells || std::find(cells->begin(), cells->end(), id) != cells->end(); },
      [&](size_t j, LocalRowRange mine) { return fetch_materialized_cell_rows_at(j, mine); });
}

std::optional<std::vector<std::pair<uint32_t, FlatIvfRows>>> VectorReader::fetch_flat_cells_rows(
    LocalRowRange wanted) const {
  return per_cell_in_range<FlatIvfRows>(
      columns_, cell_ids_, 0, wanted, [](uint32_t) { return true; },
      [&](size_t j, LocalRowRange mine) -> std::optional<FlatIvfRows> {
        // A region without a cell directory is asked for column 0 whether or not it has one, so
        // the bound is tested here.
        if (j >= columns_.size()) return std::nullopt;
        auto got = fetched_rows_input(source_, *columns_[j]);
        if (!got) return std::nullopt;
        auto& [rulers, sub] = *got;
        auto rows = flat_rows_of(*columns_[j], sub.span(), rulers.first, rulers.second, mine);
        if (!rows) return std::nullopt;
        return std::move(*rows);
      });
}

std::optional<std::vector<MaterializedIvfRow>> VectorReader::fetch_materialized_index_rows(
    std::string_view column) const {
  return fetch_materialized_index_rows_excluding(column, std::nullopt);
}

std::optional<std::vector<MaterializedIvfRow>> VectorReader::fetch_materialized_index_rows_excluding(
    std::string_view column, const std::optional<std::vector<uint32_t>>& excluded) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end()) return std::nullopt;
  // A single-subsection region has no cell ids to exclude, so its rows are returned whole with
  // their local ids unchanged.
  if (cell_ids_.empty()) return fetch_materialized_cell_rows_at(it->second);
  auto cells = fetch_materialized_cells_rows(std::nullopt);
  if (!cells) return std::nullopt;
  std::vector<MaterializedIvfRow> out;
  uint32_t base = 0;
  for (auto& [id, rows] : *cells) {
    const uint64_t n = rows.size();
    // A dropped cell still advances the base: later cells keep their file-local ids.
    const bool drop = excluded && std::find(excluded->begin(), excluded->end(), id) != excluded->end();
    if (!drop)
      for (auto& r : rows) {
        // Turns cell-local ids into file-local ones. After a first cell of 3 rows, dropped or not,
        // rows 0 and 1 of the next become 3 and 4.
        r.local_row_id += base;
        out.push_back(std::move(r));
      }
    // The base stops at the u32 maximum instead of wrapping back to low ids.
    base = n > uint64_t(UINT32_MAX - base) ? UINT32_MAX : base + uint32_t(n);
  }
  return out;
}

// ---------------------------------------------------------------- inline stable ids

std::optional<std::vector<UInt128>> VectorReader::inline_stable_ids_for_locals(std::span<const uint32_t> locals) const {
  if (!cell_ids_.empty()) {
    // Results follow the order of `locals`, and one id that cannot be resolved makes the whole
    // answer empty.
    auto bases = checked_bases(columns_);
    if (!bases) return std::nullopt;
    const uint32_t total = bases->back();
    std::vector<UInt128> out(locals.size(), 0);
    // The cell whose id bytes are held. Consecutive ids from one cell share a read, so grouped
    // input costs one read per cell while alternating input reads again at each change.
    std::optional<size_t> cur;
    std::optional<Bytes> bytes;
    for (size_t i = 0; i < locals.size(); ++i) {
      const uint32_t l = locals[i];
      if (l >= total) return std::nullopt;
      const size_t cell = cell_of(*bases, l, cur);
      const ColumnReader& c = *columns_[cell];
      // An empty `cur` differs from any cell number, so the first id always loads its cell.
      if (cell != cur) {
        auto r = inline_ids_range(c);
        if (!r) return std::nullopt;
        bytes = at_hand(source_, r->first, r->second);
        if (!bytes) return std::nullopt;
        cur = cell;
      }
      const uint64_t local = l - (*bases)[cell];
      // Guards the 16-byte load below by the bytes actually held, not by the document count.
      if (local * 16 + 16 > bytes->size()) return std::nullopt;
      out[i] = utils::le::load_u128(bytes->data() + local * 16);
    }
    return out;
  }
  // In a region with several columns, the first one that carries inline ids answers for all.
  auto col = std::find_if(columns_.begin(), columns_.end(), [](const auto& c) { return c->inline_ids_off.has_value(); });
  if (col == columns_.end()) return std::nullopt;
  // The cached region serves only the column it was fetched for.
  std::optional<Bytes> bytes = inline_id_cache(**col);
  if (!bytes) {
    auto r = inline_ids_range(**col);
    if (!r) return std::nullopt;
    bytes = at_hand(source_, r->first, r->second);
    if (!bytes) return std::nullopt;
  }
  std::vector<UInt128> out;
  out.reserve(locals.size());
  for (uint32_t l : locals) {
    if (uint64_t(l) * 16 + 16 > bytes->size()) return std::nullopt;
    out.push_back(utils::le::load_u128(bytes->data() + uint64_t(l) * 16));
  }
  return out;
}

VecResult<std::optional<std::vector<UInt128>>> VectorReader::fetch_inline_stable_ids_for_locals(
    std::span<const uint32_t> locals) const {
  // There are three outcomes: an error for bad ids or failed reads, an empty optional when the ids
  // are not stored inline, and otherwise the ids in the order of `locals`.
  if (cell_ids_.empty()) {
    auto col =
        std::find_if(columns_.begin(), columns_.end(), [](const auto& c) { return c->inline_ids_off.has_value(); });
    if (col == columns_.end()) return std::optional<std::vector<UInt128>>();
    auto r = inline_ids_range(**col);
    if (!r) return unexpected(VecError::malformed("inline stable_id region: offset overflows"));
    auto bytes = source_.get_range(r->first, r->second);
    if (!bytes) return unexpected(VecError::lazy_source(bytes.error()));
    std::vector<UInt128> out;
    out.reserve(locals.size());
    for (uint32_t l : locals) {
      if (uint64_t(l) * 16 + 16 > bytes->size())
        return unexpected(VecError::malformed(
            fmt::format("inline stable_id region: local {} out of range ({} bytes)", l, bytes->size())));
      out.push_back(utils::le::load_u128(bytes->data() + uint64_t(l) * 16));
    }
    return std::optional(std::move(out));
  }
  if (std::none_of(columns_.begin(), columns_.end(), [](const auto& c) { return c->inline_ids_off.has_value(); }))
    return std::optional<std::vector<UInt128>>();
  auto bases = checked_bases(columns_);
  if (!bases) return unexpected(VecError::malformed("inline stable_id region: cell doc counts overflow"));
  const uint32_t total = bases->back();
  // Groups requests by cell as (position in `locals`, cell-local id), so each cell is fetched
  // once. With bases 0, 4, 8 and locals 5, 1, 6, cell 0 gets (1, 1) and cell 1 gets (0, 1) and (2,
  // 2).
  std::vector<std::vector<std::pair<size_t, uint32_t>>> per_cell(columns_.size());
  std::optional<size_t> hint;
  for (size_t i = 0; i < locals.size(); ++i) {
    const uint32_t l = locals[i];
    if (l >= total)
      return unexpected(VecError::malformed(
          fmt::format("inline stable_id region: file-local {} out of range (n_docs={})", l, n_docs_)));
    const size_t cell = cell_of(*bases, l, hint);
    hint = cell;
    per_cell[cell].emplace_back(i, l - (*bases)[cell]);
  }
  std::vector<size_t> plan_cells;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t cell = 0; cell < per_cell.size(); ++cell) {
    if (per_cell[cell].empty()) continue;
    auto r = inline_ids_range(*columns_[cell]);
    // If one requested cell has no usable id range, the answer as a whole is empty, even when
    // other cells have ids.
    if (!r) return std::optional<std::vector<UInt128>>();
    plan_cells.push_back(cell);
    ranges.push_back(*r);
  }
  std::vector<UInt128> out(locals.size(), 0);
  // Nothing was requested, so the empty list is returned without a fetch.
  if (ranges.empty()) return std::optional(std::move(out));
  auto got = source_.get_ranges_parallel(ranges);
  if (!got) return unexpected(VecError::lazy_source(got.error()));
  for (size_t p = 0; p < plan_cells.size(); ++p) {
    const Bytes& b = (*got)[p];
    // Buffer p belongs to plan_cells[p]; the saved position puts each id back where the caller
    // asked for it.
    for (auto [i, l] : per_cell[plan_cells[p]]) {
      if (uint64_t(l) * 16 + 16 > b.size())
        return unexpected(VecError::malformed(
            fmt::format("inline stable_id region: cell-local {} out of range ({} bytes, cell_idx={})", l, b.size(),
                        plan_cells[p])));
      out[i] = utils::le::load_u128(b.data() + uint64_t(l) * 16);
    }
  }
  return std::optional(std::move(out));
}

}  // namespace korvel::superfile::vector::reader
