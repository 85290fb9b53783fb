/*
 * Builds the clustered index subsection of one cell from float rows, encoded rows in memory or a
 * spill of encoded rows. The source is checked, sampled for centroids, then read in chunks; each
 * row is assigned to a centroid and appended to that cluster's bucket, while its stable id goes to
 * a separate stream in row order. One Bucketing object carries the buckets, counts and ranges from
 * that pass to the final write. Buckets and ids live in files or in memory, depending on the entry
 * point and the size, and the steps after that choice are shared.
 */
#include "superfile/vector/cell_build.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/cell_sample.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/sq8_simd.h"
#include "superfile/vector/subsection_build.h"
#include "utils/buffered_file.h"
#include "utils/temp_dir.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

namespace build_phase_timers {
namespace {
std::atomic<bool> g_enabled{false};
}
void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
std::atomic<uint64_t>& train_us() {
  static std::atomic<uint64_t> c{0};
  return c;
}
std::atomic<uint64_t>& assign_us() {
  static std::atomic<uint64_t> c{0};
  return c;
}
}  // namespace build_phase_timers

namespace {
// A few MiB per build thread: the cells of a drain are a few thousand rows each.
std::atomic<uint64_t> g_held_spill_bytes{16u << 20};
}  // namespace

// The limit held_spill compares a whole spill with, 16 MiB until it is set. It is read once per
// build, so a later change does not affect a build already past that point.
uint64_t held_spill_bytes() { return g_held_spill_bytes.load(std::memory_order_relaxed); }
void set_held_spill_bytes(uint64_t bytes) { g_held_spill_bytes.store(bytes, std::memory_order_relaxed); }

namespace {

constexpr size_t kCellBucketBuffer = 65536;

// Codecs whose buckets hold raw floats, 4 * d bytes per row: their ruler comes from the cluster's
// own range, which is known only once all rows are assigned. The others bucket 2 * d bytes that
// are already encoded.
bool f32_payload(RerankCodec c) { return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq16Adaptive; }

// The bucketing state of one build.
struct Bucketing {
  // The dimension and the bytes of one sign code, (d + 7) / 8: 10 dimensions take 2 bytes.
  uint64_t d = 0, C = 0;
  RerankCodec codec{};
  std::vector<float> centroids;
  uint64_t k = 0;
  std::unique_ptr<BucketSet> buckets;
  utils::ByteSink* ids = nullptr;  // the stable-id stream, 16 bytes per row in row order
  // Rows per cluster, indexed like the buckets; the subsection writer gets them together with the
  // buckets, so both must grow in step.
  std::vector<uint32_t> counts;
  // Lowest and highest value per cluster and dimension, k * d entries each with cluster c starting
  // at c * d. They stay empty for the other codecs, and write_record tests that to skip the
  // tracking.
  std::vector<float> mn, mx;  // sq8_residual / sq16_adaptive

  // Appends one record to bucket c: the row number in 4 bytes, the sign code, then the payload. At
  // d = 128 with 2 * d payload bytes that is 4 + 16 + 256 = 276 bytes. Must be called serially and
  // in row order, since the id stream has no row numbers of its own. An error can leave a record
  // half written, so the build has to be given up then.
  BResult<void> write_record(uint32_t c, uint32_t doc, UInt128 stable_id, std::span<const uint8_t> code,
                             std::span<const uint8_t> payload) {
    uint8_t idb[16];
    utils::le::store_u128(idb, stable_id);
    KORVEL_BTRY_IO(ids->write(idb));
    uint8_t head[4];
    utils::le::store_u32(head, doc);
    KORVEL_BTRY_IO(buckets->append(c, head));
    KORVEL_BTRY_IO(buckets->append(c, code));
    KORVEL_BTRY_IO(buckets->append(c, payload));
    if (!mn.empty()) {
      // A non-empty mn implies a float payload, and both callers then point it into a float
      // buffer, so the cast sees aligned floats.
      const std::span<const float> row(reinterpret_cast<const float*>(payload.data()), d);
      KORVEL_BTRY_VEC(update_min_max(row, std::span<float>(mn.data() + c * d, d), std::span<float>(mx.data() + c * d, d)));
    }
    // checked_row_count refuses more than UINT32_MAX rows, so a build that passed it never reaches
    // the cap.
    if (counts[c] != UINT32_MAX) counts[c] += 1;
    return {};
  }

  // Rows that are already encoded: keep their codes, dequantise to assign. `Rows` is a
  // spill block or a MaterializedRows view.
  template <class Rows>
  BResult<void> encoded_chunk(const Rows& rows, uint64_t t) {
    // Has to come before the loops below, which size their buffers and records from d and C and
    // trust the rows to share the codec.
    if (!rows.shaped(codec, C)) return unexpected(build_schema("materialized row does not match destination vector config"));
    const RerankCodecOps* ops = cold_path_ops(codec);
    if (ops == nullptr) return unexpected(build_invariant("materialized rebuild uses a quantized-rerank codec"));
    const uint64_t m = rows.size();
    deq.resize(m * d);
    std::atomic<bool> failed{false};
    // A plain optional is enough: the exchange lets just the first failing thread write it, and it
    // is read after parallel_for has joined. The threads otherwise write separate slices of deq.
    std::optional<BuildError> failure;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, 64), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t j = r.begin(); j < r.end(); ++j) {
        auto st = ops->dequantize_row_into(rows.codes(j), rows.residuals(j), d, *rows.scale(j), *rows.offset(j),
                                           std::span<float>(deq.data() + j * d, d));
        if (!st && !failed.exchange(true)) failure = build_from_vector(st.error());
      }
    });
    if (failure) return unexpected(*failure);
    assign.assign(m, 0);
    KORVEL_BTRY_VEC(assign_to_centroids(std::span<const float>(deq.data(), m * d), centroids, d, k, assign));
    for (uint64_t j = 0; j < m; ++j) {
      std::span<const uint8_t> payload;
      // Float codecs bucket the dequantised values because each new cluster gets a new ruler. The
      // others pass their encoded bytes through unchanged, so a rebuild adds no second rounding.
      if (f32_payload(codec)) {
        payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(deq.data() + j * d), 4 * d);
      } else {
        payload = rows.rerank(j, joined);
        // A row of any other length would shift the records after it in the bucket, as records
        // carry no length.
        if (payload.size() != 2 * d)
          return unexpected(build_schema("materialized row does not match destination vector config"));
      }
      // t is the number of the chunk's first row, so t + j is the row's number in the whole build:
      // row 3 of a chunk starting at 1000 is written as 1003.
      KORVEL_TRY(write_record(assign[j], uint32_t(t + j), rows.stable_id(j), rows.rabitq(j), payload));
    }
    return {};
  }
  // Buffers of encoded_chunk, reused from chunk to chunk.
  std::vector<float> deq;
  std::vector<uint32_t> assign;
  // Holds the joined payload of one row at a time; write_record must have consumed it before the
  // next row overwrites it.
  std::vector<uint8_t> joined;
};

// Materialized rows seen through a spill block's accessors.
struct MaterializedRows {
  // Borrowed: the caller keeps the rows alive while the view is in use.
  std::span<const MaterializedIvfRow> rows;
  size_t size() const { return rows.size(); }
  bool shaped(RerankCodec codec, uint64_t C) const {
    // Checked row by row, because each materialized row carries its own codec and code length; a
    // spill block answers once for all its rows.
    for (const auto& r : rows)
      if (r.row.codec != codec || r.rabitq.size() != C) return false;
    return true;
  }
  UInt128 stable_id(size_t i) const { return rows[i].stable_id; }
  std::span<const uint8_t> rabitq(size_t i) const { return rows[i].rabitq; }
  std::span<const uint8_t> codes(size_t i) const { return rows[i].row.codes; }
  std::span<const uint8_t> residuals(size_t i) const { return rows[i].row.residuals; }
  const std::vector<float>* scale(size_t i) const { return ruler(rows[i].row.scale); }
  const std::vector<float>* offset(size_t i) const { return ruler(rows[i].row.offset); }
  // Codes then residuals: joined in `buf` when the row keeps both.
  std::span<const uint8_t> rerank(size_t i, std::vector<uint8_t>& buf) const {
    const auto& e = rows[i].row;
    // The result points into buf, so it is valid until the next call with the same buffer.
    buf.assign(e.codes.begin(), e.codes.end());
    buf.insert(buf.end(), e.residuals.begin(), e.residuals.end());
    return buf;
  }
  static const std::vector<float>* ruler(const std::shared_ptr<const std::vector<float>>& p) {
    // Stands in for an absent ruler: encoded_chunk dereferences scale and offset without a null
    // check, so it gets an empty vector instead.
    static const std::vector<float> none;
    return p ? p.get() : &none;
  }
};

// Rows [first, first + n) of a spill block seen through the same accessors: its rows
// share one codec and shape.
struct SpilledRows {
  // A reference, not a copy: the block must stay alive and must not be refilled while the view is
  // used.
  const SpillRowBlock& block;
  size_t first = 0, n = 0;
  size_t size() const { return n; }
  bool shaped(RerankCodec codec, uint64_t C) const {
    // An empty window passes without looking at the block.
    return n == 0 || (block.codec() == codec && block.rabitq_len() == C);
  }
  UInt128 stable_id(size_t i) const { return block.stable_id(first + i); }
  std::span<const uint8_t> rabitq(size_t i) const { return block.rabitq(first + i); }
  std::span<const uint8_t> codes(size_t i) const { return block.codes(first + i); }
  std::span<const uint8_t> residuals(size_t i) const { return block.residuals(first + i); }
  const std::vector<float>* scale(size_t i) const { return block.scale(first + i).get(); }
  const std::vector<float>* offset(size_t i) const { return block.offset(first + i).get(); }
  // Stored whole, codes then residuals: no copy.
  std::span<const uint8_t> rerank(size_t i, std::vector<uint8_t>&) const { return block.rerank(first + i); }
};

// Takes float rows through the same steps chunk by chunk: normalise for cosine, assign, encode in
// parallel, then write the records serially.
BResult<void> bucket_fp32(Bucketing& b, const VectorConfig& cfg, std::span<const float> rows,
                          std::span<const UInt128> ids, uint64_t n, uint64_t q6) {
  const uint64_t d = b.d, C = b.C;
  const auto shared = shared_rotation(d, cfg.seed);
  const RandomRotation& rotation = *shared;
  const Ruler fixed = fixed_sq8_quantizer(d);
  const Sq8EncodeConsts consts = Sq8EncodeConsts::make(fixed.scale, fixed.offset);
  // The inner max keeps the step at 1 or more when n is 0, and the outer min avoids a chunk larger
  // than the input.
  const uint64_t chunk = std::min(q6, std::max<uint64_t>(n, 1));
  const bool encode = b.codec == RerankCodec::Sq8FixedResidual || b.codec == RerankCodec::Sq16;
  std::vector<float> work;
  std::vector<uint32_t> assign;
  std::vector<uint8_t> codes, enc;
  for (uint64_t t = 0; t < n; t += chunk) {
    const uint64_t m = std::min(chunk, n - t);
    std::span<const float> x = rows.subspan(t * d, m * d);
    if (cfg.metric == Metric::Cosine) {
      // Normalises a copy, as the caller's rows are read-only.
      work.assign(x.begin(), x.end());
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, 256), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t j = r.begin(); j < r.end(); ++j) {
          float* row = work.data() + j * d;
          float ss = 0;
          for (uint64_t i = 0; i < d; ++i) ss = ss + row[i] * row[i];
          const float nn = std::sqrt(ss);
          // A norm that is zero, subnormal, infinite or NaN leaves the row as it is, since
          // dividing by it would give no usable direction. A row (3, 4) has norm 5 and becomes
          // (0.6, 0.8); a zero row stays zero.
          if (std::isnormal(nn)) {
            const float inv = 1.0f / nn;
            for (uint64_t i = 0; i < d; ++i) row[i] = row[i] * inv;
          }
        }
      });
      // From here on the assignment, the sign code and the payload all see the normalised rows.
      x = work;
    }
    assign.assign(m, 0);
    KORVEL_BTRY_VEC(assign_to_centroids(x, b.centroids, d, b.k, assign));
    codes.assign(m * C, 0);
    enc.assign(encode ? m * 2 * d : 0, 0);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, 64), [&](const tbb::blocked_range<uint64_t>& r) {
      // Scratch of one task, so parallel tasks do not share it; rows within the task overwrite it
      // in turn.
      std::vector<float> rot(d), decoded(d);
      for (uint64_t j = r.begin(); j < r.end(); ++j) {
        const auto row = x.subspan(j * d, d);
        (void)rotation.rotate_into(row, rot);
        // The signs are taken from the rotated row, while assignment and payload use the unrotated
        // one.
        pack_sign_bits(rot, std::span<uint8_t>(codes.data() + j * C, C));
        // Codecs without an encoded payload leave `enc` empty: no pointer into it.
        if (!encode) continue;
        // Each row owns 2 * d bytes of enc: for Sq8FixedResidual d codes followed by d signed
        // residuals, for Sq16 the output of sq16_encode_row. Rows therefore never write to the
        // same place.
        uint8_t* e = enc.data() + j * 2 * d;
        if (b.codec == RerankCodec::Sq8FixedResidual)
          (void)encode_sq8_residual_row(row, consts, fixed.scale, fixed.offset, 256.0f, std::span<uint8_t>(e, d),
                                        std::span<int8_t>(reinterpret_cast<int8_t*>(e + d), d), decoded, false);
        else if (b.codec == RerankCodec::Sq16)
          sq16_encode_row(row, e);
      }
    });
    // Serial on purpose: the buckets and the id stream are append-only and shared, and the ids
    // must follow row order whatever order the threads finished in.
    for (uint64_t j = 0; j < m; ++j) {
      std::span<const uint8_t> payload =
          encode ? std::span<const uint8_t>(enc.data() + j * 2 * d, 2 * d)
                 : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data() + j * d), 4 * d);
      KORVEL_TRY(b.write_record(assign[j], uint32_t(t + j), ids[t + j],
                                std::span<const uint8_t>(codes.data() + j * C, C), payload));
    }
  }
  return {};
}

}  // namespace

namespace {

// Where a cell build keeps its work: files (the subsection at `out` and the stable-id
// stream at `ids`, both synced when `sync`, and bucket files in a temporary directory
// inside `tmp_parent`), or, without them, memory alone.
struct CellFiles {
  std::filesystem::path out, ids, tmp_parent;
  bool sync = true;
};

// The cell's rows, checked, with their count.
BResult<uint64_t> checked_row_count(const VectorConfig& cfg, const CellPackSource& src) {
  const uint64_t d = cfg.dim;
  const RerankCodec codec = cfg.codec;
  if (d == 0) return unexpected(build_schema("cell IVF build requires dim > 0"));
  uint64_t n = 0;
  switch (src.kind) {
    case CellPackSource::Kind::Spilled: n = src.spilled.n_rows; break;
    case CellPackSource::Kind::Materialized: n = src.materialized.size(); break;
    // A missing float corpus counts as no rows and is refused just below. The division drops a
    // partial row here: 1001 floats at dim 10 give 100, and the remainder check further down then
    // rejects the corpus.
    case CellPackSource::Kind::Fp32: n = src.fp32 ? src.fp32->size() / d : 0; break;
  }
  if (n == 0) return unexpected(build_schema("cell IVF build requires at least one row"));
  // Sq8FixedResidual and Sq16 take no range from the data, so they are accepted with cosine alone,
  // where bucket_fp32 brings float rows to unit length.
  const bool codec_ok = codec == RerankCodec::Sq8Residual || codec == RerankCodec::Sq16Adaptive ||
                        ((codec == RerankCodec::Sq8FixedResidual || codec == RerankCodec::Sq16) &&
                         cfg.metric == Metric::Cosine);
  if (!codec_ok)
    return unexpected(build_schema(fmt::format("cell IVF build does not support codec {} with metric {}",
                                               rerank_codec_name(codec), metric_display(cfg.metric))));
  if (src.kind == CellPackSource::Kind::Materialized) {
    for (const auto& r : src.materialized)
      if (r.row.codec != codec)
        return unexpected(build_schema("materialized IVF rebuild requires every row to share the table's rerank codec"));
  } else if (src.kind == CellPackSource::Kind::Fp32) {
    if (src.fp32->size() % d != 0)
      return unexpected(build_schema(fmt::format("fp32 corpus length {} is not a multiple of dim {}", src.fp32->size(), d)));
    if (src.stable_ids.size() != n)
      return unexpected(build_schema(fmt::format("fp32 cell IVF stable_ids len {} != n_docs {}", src.stable_ids.size(), n)));
  } else if (src.spilled.dim != d || src.spilled.codec != codec) {
    return unexpected(build_schema("streamed materialized IVF codec or shape mismatch"));
  }
  // Row numbers in the bucket records and the final n_docs are 32 bits wide.
  if (n > UINT32_MAX)
    return unexpected(build_schema(fmt::format("cell IVF build of {} rows; at most 4294967295 fit", n)));
  return n;
}

// The whole spill of a small cell, read once; none for a larger one.
BResult<std::optional<SpillRowBlock>> held_spill(const CellPackSource& src, uint64_t n) {
  std::optional<SpillRowBlock> held;
  if (src.kind != CellPackSource::Kind::Spilled) return held;
  const SpilledCellRows& s = src.spilled;
  // Bytes one row takes in the spill: head, sign code, then codes and residuals.
  const uint64_t record = SpillRowBlock::kHead + s.rabitq_len + spill_rerank_bytes(s.codec, s.dim);
  // Dividing the limit avoids overflow in n * record. With the 16 MiB default and records of 1000
  // bytes, up to 16777 rows are held; a larger cell returns none and is streamed.
  if (n > held_spill_bytes() / std::max<uint64_t>(record, 1)) return held;
  KORVEL_TRY_ASSIGN(auto reader, s.reader());
  held.emplace();
  KORVEL_TRY(reader.next_block(n, *held));
  // The spill declares its row count up front; a shorter read is an error here, so later steps can
  // index all n rows of the block.
  if (held->size() < n)
    return unexpected(build_schema(fmt::format("materialized spill streamed {} of {} rows", held->size(), n)));
  return held;
}

// Assigns, codes and buckets every row of the source once (a held spill from `held`).
BResult<void> bucket_rows(Bucketing& b, const VectorConfig& cfg, CellPackSource& src, const SpillRowBlock* held,
                          uint64_t n, uint64_t q6) {
  if (held) {
    // Walks the held block in windows of at most q6 rows. The block starts at row 0, so t is both
    // the offset in it and the build's row number.
    for (uint64_t t = 0; t < n; t += q6) KORVEL_TRY(b.encoded_chunk(SpilledRows{*held, t, std::min(q6, n - t)}, t));
    return {};
  }
  switch (src.kind) {
    case CellPackSource::Kind::Fp32:
      return bucket_fp32(b, cfg, *src.fp32, src.stable_ids, n, q6);
    case CellPackSource::Kind::Materialized: {
      // Moved into a local, so the encoded rows are freed when this case returns, before the
      // subsection is written.
      auto rows = std::move(src.materialized);
      for (uint64_t t = 0; t < n; t += q6)
        KORVEL_TRY(b.encoded_chunk(MaterializedRows{std::span<const MaterializedIvfRow>(rows).subspan(t, std::min(q6, n - t))}, t));
      return {};
    }
    case CellPackSource::Kind::Spilled: {
      KORVEL_TRY_ASSIGN(auto reader, src.spilled.reader());
      SpillRowBlock block;
      uint64_t t = 0;
      // A block may hold fewer rows than asked for, so t advances by what arrived. An empty block
      // ends the loop, and the check after it turns a short spill into an error.
      while (t < n) {
        KORVEL_TRY(reader.next_block(std::min(q6, n - t), block));
        if (block.size() == 0) break;
        KORVEL_TRY(b.encoded_chunk(SpilledRows{block, 0, block.size()}, t));
        t += block.size();
      }
      if (t < n) return unexpected(build_schema(fmt::format("materialized spill streamed {} of {} rows", t, n)));
      return {};
    }
  }
  return {};
}

// The whole cell build into `out`; `files` says where the scratch goes (none: memory).
BResult<BuiltCellSubsection> build_cell(VectorConfig cfg, uint64_t k_req, CellPackSource src, const CellFiles* files,
                                        RwFile& out) {
  // 1. Checks, before any file is made.
  KORVEL_TRY_ASSIGN(const uint64_t n, checked_row_count(cfg, src));
  const uint64_t d = cfg.dim;
  const RerankCodec codec = cfg.codec;
  const uint64_t q6 = chunk_rows_for(d, 6);
  // Read before sampling so that the sample and the bucketing pass share one read of a small
  // spill.
  KORVEL_TRY_ASSIGN(auto held, held_spill(src, n));

  // 2. Sample and centroids.
  std::vector<float> sample;
  // With a count of 0 the sample stays empty and materialized_centroids is called with no sample
  // rows.
  const uint64_t count = cell_sample_size(cfg, n, k_req);
  if (count > 0 && held) {
    KORVEL_TRY_ASSIGN(sample, sample_spill_block(*held, count, d, cfg.seed));
  } else if (count > 0) {
    switch (src.kind) {
      case CellPackSource::Kind::Fp32:
        sample = sample_fp32_rows(*src.fp32, count, d, cfg.seed, cfg.metric == Metric::Cosine);
        break;
      case CellPackSource::Kind::Materialized: {
        KORVEL_TRY_ASSIGN(sample, sample_ram_materialized_rows(src.materialized, count, d, cfg.seed));
        break;
      }
      case CellPackSource::Kind::Spilled: {
        KORVEL_TRY_ASSIGN(sample, sample_spilled_materialized_rows(src.spilled, count, q6, cfg.seed));
        break;
      }
    }
  }
  KORVEL_TRY_ASSIGN(auto cc, build_phase_timers::timed(build_phase_timers::train_us(), [&] {
                      return materialized_centroids(cfg, k_req, n, sample);
                    }));
  // Frees the sample before the bucketing buffers are allocated.
  sample = {};
  // Must precede the buckets: the buffer size below divides by the cluster count.
  if (cc.k == 0) return unexpected(build_schema("cell IVF build has no centroids"));
  // Computed now because the centroids are moved into the bucketing state further down.
  KORVEL_BTRY_VEC_ASSIGN(std::vector<float> mean, mean_f32_cluster_major(cc.centroids, d, cc.k));

  // 3. Buckets, counts and the stable-id stream: in a temporary directory, or in memory.
  Bucketing b;
  b.d = d;
  b.C = (d + 7) / 8;
  b.codec = codec;
  b.k = cc.k;
  b.centroids = std::move(cc.centroids);
  std::optional<TempDirGuard> guard;
  // Either this writer or the memory sink receives the ids. b.ids points at the one in use, so
  // both are declared outside the branch and must stay in place until bucketing ends.
  ScratchWriter id_file;
  utils::MemorySink id_bytes;
  if (files) {
    KORVEL_BTRY_IO_ASSIGN(auto tmp, make_temp_dir(files->tmp_parent, ".tmp"));
    guard.emplace();
    guard->path = tmp;
    std::vector<std::filesystem::path> paths(b.k);
    for (uint64_t c = 0; c < b.k; ++c) paths[c] = tmp / fmt::format("cluster-{}.bin", c);
    // Shares 64 MiB among the clusters, within 4096 to 65536 bytes each: 1024 clusters get 65536,
    // 4096 get 16384. At 100000 the share is 671 and is raised to 4096, so the total then exceeds
    // 64 MiB.
    const size_t buf = std::clamp<size_t>((size_t(64) << 20) / b.k, 4096, kCellBucketBuffer);
    KORVEL_BTRY_IO_ASSIGN(b.buckets, BucketSet::open(std::move(paths), buf, bucket_open_file_cap()));
    KORVEL_BTRY_IO_ASSIGN(id_file, ScratchWriter::create(files->ids, 8192));
    b.ids = &id_file;
  } else {
    b.buckets = BucketSet::in_memory(b.k);
    // Sixteen bytes per row is the exact size of the id stream, so it does not regrow.
    id_bytes.bytes.reserve(16 * n);
    b.ids = &id_bytes;
  }
  b.counts.assign(b.k, 0);
  if (f32_payload(codec)) {
    // Infinite starting bounds let the first row of a cluster replace both ends without a special
    // case.
    b.mn.assign(b.k * d, std::numeric_limits<float>::infinity());
    b.mx.assign(b.k * d, -std::numeric_limits<float>::infinity());
  }

  // 4. Bucketing.
  KORVEL_TRY(build_phase_timers::timed(build_phase_timers::assign_us(), [&] { return bucket_rows(b, cfg, src, held ? &*held : nullptr, n, q6); }));
  // Each row is now in a bucket, so the input is released before the subsection is assembled,
  // which keeps the two from adding up in memory.
  held.reset();
  src = CellPackSource{};

  // 5. Files: the stable ids, kept beside the subsection, reach stable storage. The
  // bucket files are read back at once by this build and removed after it, so a sync of
  // theirs would only wait on the device.
  if (files) {
    // The sync has to come before the close, which gives up the writer; write_subsection later
    // reads the ids by path.
    if (files->sync) KORVEL_BTRY_IO(id_file.sync());
    KORVEL_BTRY_IO(id_file.close());
  }
  KORVEL_BTRY_IO(b.buckets->finish(false));

  // 6. Rulers.
  std::vector<Ruler> rulers;
  if (IvfLayout::stores_rulers(codec)) {
    // Pushes one ruler per cluster, in cluster order, even when all are the same fixed one. For
    // the others 255 and 65535 are the highest 8-bit and 16-bit codes. A cluster that received no
    // row still hands in its starting +inf and -inf.
    for (uint64_t c = 0; c < b.k; ++c) {
      if (codec == RerankCodec::Sq8FixedResidual) rulers.push_back(fixed_sq8_quantizer(d));
      else
        rulers.push_back(derive_quantizer_from_min_max(std::span<const float>(b.mn.data() + c * d, d),
                                                       std::span<const float>(b.mx.data() + c * d, d),
                                                       codec == RerankCodec::Sq8Residual ? 255.0f : 65535.0f));
    }
  }

  // 7-13. Layout, header, stable ids, blocks, checksum.
  SubsectionFill fill;
  fill.layout = IvfLayout::make(d, b.k, n, codec, cfg.metric, true);
  fill.mean = mean;
  fill.centroids = b.centroids;
  fill.counts = b.counts;
  fill.rulers = rulers;
  // A borrowed pointer: b owns the buckets and has to live until write_subsection returns.
  fill.buckets = b.buckets.get();
  // The buckets already hold encoded bytes for the fixed codecs and floats for the adaptive ones,
  // which still need the rulers above.
  fill.payload_encoded = true;
  if (files) fill.stable_ids = files->ids;
  else fill.stable_id_bytes = std::span<const uint8_t>(id_bytes.bytes);
  fill.sync = files != nullptr && files->sync;
  fill.read_buffer = 8192;
  KORVEL_TRY_ASSIGN(uint64_t len, write_subsection(out, fill));

  BuiltCellSubsection r;
  r.length = len;
  r.n_clusters = b.k;
  // Without codec metadata the offset is reported as 0 instead of a position where nothing is
  // stored.
  r.codec_meta_off = fill.layout.M > 0 ? fill.layout.meta_off : 0;
  r.codec_meta_len = fill.layout.M;
  r.n_docs = uint32_t(n);
  r.codec = codec;
  return r;
}

}  // namespace

BResult<BuiltCellSubsection> build_cell_subsection_from_source(VectorConfig cfg, uint64_t k_req,
                                                               CellPackSource src,
                                                               const std::filesystem::path& out,
                                                               const std::filesystem::path& ids_path,
                                                               const std::filesystem::path& tmp_parent,
                                                               bool sync) {
  // The checks come before any file is made.
  KORVEL_TRY(checked_row_count(cfg, src));
  KORVEL_BTRY_IO_ASSIGN(auto file, RwFile::create(out));
  const CellFiles files{out, ids_path, tmp_parent, sync};
  return build_cell(std::move(cfg), k_req, std::move(src), &files, file);
}

// Builds whose buckets stay under this many bytes (the cells of a commit) run in memory
// alone: no scratch files to make, sync and remove. Larger ones (merges) keep their
// buckets on disk, so memory holds the finished subsection only.
constexpr uint64_t kInMemoryBucketBytes = 32u << 20;

// Returns the finished bytes whichever way they were built: small cells go straight through
// memory, larger ones through a scratch directory whose output is read back.
BResult<MergedIvfSubsection> build_cell_subsection_in_memory(VectorConfig cfg, uint64_t k_req, CellPackSource src) {
  KORVEL_TRY_ASSIGN(const uint64_t n, checked_row_count(cfg, src));
  // Assumes float payloads, so codecs with 2 * d bytes are overestimated and may go to disk
  // earlier than their size demands. At dim 128 a record is 4 + 16 + 512 = 532 bytes, which keeps
  // up to 63072 rows in memory.
  const uint64_t record = 4 + (cfg.dim + 7) / 8 + 4 * cfg.dim;  // the largest bucket record
  BuiltCellSubsection built;
  std::vector<uint8_t> bytes;
  if (n <= kInMemoryBucketBytes / record) {
    RwFile file = RwFile::in_memory();
    KORVEL_TRY_ASSIGN(built, build_cell(std::move(cfg), k_req, std::move(src), nullptr, file));
    bytes = file.take_bytes();
  } else {
    KORVEL_BTRY_IO_ASSIGN(auto dir, make_temp_dir(utils::scratch_dir_or_system(cfg.scratch_root), "cell-"));
    // Scoped to this branch, so the directory must still exist for the read-back below.
    TempDirGuard guard{dir};
    KORVEL_TRY_ASSIGN(built, build_cell_subsection_from_source(std::move(cfg), k_req, std::move(src), dir / "cell.ivf",
                                                               dir / "cell.ids", dir));
    KORVEL_BTRY_IO_ASSIGN(bytes, utils::read_file((dir / "cell.ivf").string()));
  }
  // Applies to both paths and catches a file or buffer whose size differs from the length the
  // writer reported.
  if (bytes.size() != built.length)
    return unexpected(build_schema(fmt::format("cell subsection read-back {} bytes != built {}", bytes.size(), built.length)));
  MergedIvfSubsection m;
  m.bytes = std::move(bytes);
  m.n_clusters = built.n_clusters;
  m.centroids_offset = built.centroids_offset;
  m.codec_meta_off = built.codec_meta_off;
  m.codec_meta_len = built.codec_meta_len;
  m.n_docs = built.n_docs;
  m.codec = built.codec;
  return m;
}

// Rebuilds a subsection from rows in any order. Sorting fixes the new row numbers: local ids 7, 2,
// 5 become rows 2, 0, 1. The sort is stable, so rows with equal ids keep their incoming order and
// the numbering is repeatable.
BResult<MergedIvfSubsection> build_merged_subsection_from_materialized(VectorConfig cfg, uint64_t k_req,
                                                                       std::vector<MaterializedIvfRow> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MaterializedIvfRow& a, const MaterializedIvfRow& b) { return a.local_row_id < b.local_row_id; });
  // The count and the codec are saved before rows and cfg are moved away.
  const uint64_t n = rows.size();
  const RerankCodec codec = cfg.codec;
  KORVEL_TRY_ASSIGN(auto m, build_cell_subsection_in_memory(std::move(cfg), k_req, CellPackSource::from_rows(std::move(rows))));
  m.n_docs = uint32_t(n);
  m.codec = codec;
  return m;
}

BResult<SubsectionBytes> build_subsection_from_materialized(VectorConfig cfg, uint64_t k_req,
                                                            std::vector<MaterializedIvfRow> rows) {
  KORVEL_TRY_ASSIGN(auto m, build_merged_subsection_from_materialized(std::move(cfg), k_req, std::move(rows)));
  SubsectionBytes s;
  // Taken before the move on the next line, which leaves m.bytes without its contents.
  s.length = m.bytes.size();
  s.bytes = std::move(m.bytes);
  s.n_clusters = m.n_clusters;
  s.centroids_offset = m.centroids_offset;
  s.codec_meta_off = m.codec_meta_off;
  s.codec_meta_len = m.codec_meta_len;
  return s;
}

}  // namespace korvel::superfile::vector
