/*
 * Builds the IVF subsection of one vector column as a file, in one streaming pass over the rows.
 * build_subsection_streaming obtains centroids, appends a record per row to the bucket of its
 * cluster, derives the rulers and hands everything to write_subsection. That lays down the header,
 * index, rulers and stable ids, lets stream_bucket_into_subsection turn each bucket into its
 * cluster's block, and ends with a checksum. The order is fixed by the data: data-derived rulers
 * need the whole pass, payload encoding needs the rulers, and the checksum needs the finished
 * bytes. Small columns keep their buckets in memory and read the vectors from the still open
 * source.
 */
#include "superfile/vector/subsection_build.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "utils/crc32c.h"
#include "superfile/vector/bit_codes.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/sq8_simd.h"
#include "utils/buffered_file.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

namespace {

// Bounds both the batch of bucket records held at a time and the buffer of the checksum pass.
constexpr uint64_t kPieceBytes = 16 * 1024 * 1024;
// All bucket buffers of one build together stay under this many bytes.
constexpr size_t kBucketBufferBudget = 64u << 20;

// The codecs whose rulers are derived from the rows of each cluster, so the assignment pass has to
// gather extremes for them.
bool tracks_min_max(RerankCodec c) { return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq16Adaptive; }

}  // namespace

// Aims at one cluster per 1000 rows, capped at 4096, and rounds to a power of two. p is the first
// power not below m, and p / 2 is taken instead when m² is at most p² / 2. For n = 90,000, m is 90
// and p is 128: 8100 is not above 8192, so 64 is chosen. For n = 100,000, 10,000 is above it and
// 128 stays.
uint64_t streaming_cluster_count(uint64_t n, uint64_t s) {
  const uint64_t m = std::min<uint64_t>(n / 1000, 4096);
  uint64_t p = 1;
  if (n >= 2000)
    while (p < m) p <<= 1;
  const uint64_t k0 = (m * m > p * (p / 2)) ? p : p / 2;
  // The floor of 64 is applied first, then the limits, so there are never more clusters than rows
  // or sampled rows. With no rows or no sample the result is 1, never 0.
  return std::min({std::max<uint64_t>(k0, 64), std::max<uint64_t>(n, 1), std::max<uint64_t>(s, 1)});
}

// As many rows as fit in 128 MiB, held within 1024..65536. With d = 768 and 4-byte values a row
// takes 3072 bytes and 43,690 rows fit; with d = 128 the upper limit applies. For very long rows
// the floor of 1024 wins and a chunk exceeds 128 MiB.
uint64_t chunk_rows_for(uint64_t d, uint64_t bytes_per_value) {
  const uint64_t row = bytes_per_value * std::max<uint64_t>(d, 1);
  const uint64_t q = row > (uint64_t(128) << 20) ? 0 : (uint64_t(128) << 20) / row;
  return std::clamp<uint64_t>(q, 1024, 65536);
}

// ---------------------------------------------------------------- file-filling core

namespace {

// Reads a bucket front to back, from its file or from memory.
class BucketReader {
 public:
  static BResult<BucketReader> open(const BucketSet& set, uint64_t c, size_t read_buffer) {
    BucketReader r;
    if (set.in_memory_only()) {
      // This is a view of the bucket, not a copy, so the set must outlive the reader and stay
      // unchanged while it is read.
      r.mem_ = set.bytes(c);
      return r;
    }
    r.name_ = set.path(c).string();
    KORVEL_BTRY_IO_ASSIGN(auto f, utils::BufferedFileReader::open(r.name_, read_buffer));
    r.file_.emplace(std::move(f));
    return r;
  }
  // Fills `out` whole; an unexpected end is an error naming the bucket.
  BResult<void> read_exact(std::span<uint8_t> out) {
    // Both sources share the error at the end. at_ grows only after a request has been found to
    // fit, so it never passes the size of the bucket and the subtraction cannot wrap.
    bool ok = false;
    if (file_) {
      KORVEL_BTRY_IO_ASSIGN(ok, file_->read_exact(out.data(), out.size()));
    } else if (out.size() <= mem_.size() - at_) {
      if (!out.empty()) std::memcpy(out.data(), mem_.data() + at_, out.size());
      at_ += out.size();
      ok = true;
    }
    if (!ok) return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer: " + name_}));
    return {};
  }

 private:
  std::optional<utils::BufferedFileReader> file_;
  std::span<const uint8_t> mem_;
  size_t at_ = 0;
  std::string name_ = "in-memory bucket";
};

}  // namespace

BResult<void> stream_bucket_into_subsection(RwFile& out, const SubsectionFill& fill, const ClusterBlock& cb,
                                            const Ruler* ruler) {
  // A cluster without rows has no block and nothing to write.
  if (!cb.block) return {};
  const auto& b = *cb.block;
  const IvfLayout& l = fill.layout;
  const uint64_t d = l.d, C = l.C, R = l.R, m = b.row_count;
  const RerankCodec codec = l.codec;
  // Payloads may arrive already encoded for these two codecs alone; neither needs the per-cluster
  // extremes, so a row can be encoded before the pass ends.
  const bool encoded = fill.payload_encoded && (codec == RerankCodec::Sq8FixedResidual || codec == RerankCodec::Sq16);
  const bool by_reference = !fill.payload_rows.empty();
  if (by_reference && encoded) return unexpected(build_invariant("encoded payloads are kept in their buckets"));
  // A record is a 4-byte row number, C code bytes and this payload, and it must match what was
  // appended to the bucket. With d = 768 and C = 96, a float payload of 3072 bytes makes records
  // of 3172 bytes, and a batch takes 5289 of them.
  const uint64_t payload = codec == RerankCodec::RabitqOnly || by_reference ? 0 : (encoded ? 2 * d : 4 * d);
  const uint64_t rec = 4 + C + payload;
  const uint64_t referenced_rows = fill.payload_rows.size() / std::max<uint64_t>(d, 1);
  const bool norms = l.norms > 0;
  if (IvfLayout::stores_rulers(codec) && (ruler == nullptr || ruler->scale.size() != d || ruler->offset.size() != d))
    return unexpected(build_invariant("ruler of the wrong length"));

  KORVEL_TRY_ASSIGN(auto in, BucketReader::open(*fill.buckets, cb.cluster, fill.read_buffer));
  std::optional<Sq8EncodeConsts> consts;
  if (!encoded && (codec == RerankCodec::Sq8Residual || codec == RerankCodec::Sq8FixedResidual))
    consts = Sq8EncodeConsts::make(ruler->scale, ruler->offset);
  const float divisor = residual_divisor(codec);

  // At least one record per batch, even when a single record is larger than a piece; otherwise the
  // loop below would not advance.
  const uint64_t batch_max = std::max<uint64_t>(1, kPieceBytes / rec);
  std::vector<uint8_t> raw, codes, ids, rows;
  std::vector<float> norm_vals;
  for (uint64_t done = 0; done < m;) {
    const uint64_t t = std::min(m - done, batch_max);
    raw.resize(t * rec);
    KORVEL_TRY(in.read_exact(raw));
    codes.resize(t * C);
    ids.resize(t * 4);
    rows.resize(t * R);
    norm_vals.assign(norms ? t : 0, 0.0f);
    std::optional<BuildError> failure;
    std::mutex failure_mu;
    // Each j writes its own slots of ids, codes, rows and norm_vals, so these need no lock; only
    // the shared failure does.
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, t, 64), [&](const tbb::blocked_range<uint64_t>& r) {
      std::vector<float> row(d), decoded(d);
      for (uint64_t j = r.begin(); j < r.end(); ++j) {
        const uint8_t* p = raw.data() + j * rec;
        std::memcpy(ids.data() + 4 * j, p, 4);
        std::memcpy(codes.data() + C * j, p + 4, C);
        const uint8_t* pay = p + 4 + C;
        uint8_t* dst = rows.data() + R * j;
        if (codec == RerankCodec::RabitqOnly) continue;
        if (by_reference) {
          // The record's row number doubles as the index into the referenced rows. It is checked
          // before it is used as a pointer offset.
          const uint32_t doc = utils::le::load_u32(p);
          if (doc >= referenced_rows) {
            std::lock_guard lk(failure_mu);
            if (!failure) failure = build_invariant("bucket row beyond the referenced rows");
            continue;
          }
          pay = reinterpret_cast<const uint8_t*>(fill.payload_rows.data() + uint64_t(doc) * d);
        }
        // The payload sits at an arbitrary byte offset in the raw buffer (with C = 1 it starts at
        // byte 5 of the record), so it is copied into an aligned float buffer instead of being
        // read in place.
        if (!encoded) std::memcpy(row.data(), pay, 4 * d);
        VResult<void> st;
        switch (codec) {
          case RerankCodec::Fp32: std::memcpy(dst, pay, 4 * d); break;
          case RerankCodec::Sq16:
            if (encoded) std::memcpy(dst, pay, 2 * d);
            else
              sq16_encode_row(row, dst);
            if (norms) {
              // Taken from the bytes just written, so the norm matches the stored, rounded row
              // rather than the input.
              auto nv = sq16_decoded_norm_sq(std::span<const uint8_t>(dst, 2 * d), d);
              if (nv) norm_vals[j] = *nv;
              else st = unexpected(nv.error());
            }
            break;
          case RerankCodec::Sq16Adaptive: {
            const float nv = sq16_adaptive_encode_row(row, ruler->scale, ruler->offset, dst);
            if (norms) norm_vals[j] = nv;
            break;
          }
          case RerankCodec::Sq8Residual:
          case RerankCodec::Sq8FixedResidual:
            if (encoded) {
              // An encoded row is d primary codes followed by d signed residual codes, the same
              // split the encoder below writes through its two spans.
              std::memcpy(dst, pay, 2 * d);
              if (norms) {
                auto nv = sq8_residual_norm_sq(ruler->scale, ruler->offset, std::span<const uint8_t>(dst, d), divisor,
                                               std::span<const int8_t>(reinterpret_cast<const int8_t*>(dst + d), d));
                if (nv) norm_vals[j] = *nv;
                else st = unexpected(nv.error());
              }
            } else {
              auto nv = encode_sq8_residual_row(row, *consts, ruler->scale, ruler->offset, divisor,
                                                std::span<uint8_t>(dst, d),
                                                std::span<int8_t>(reinterpret_cast<int8_t*>(dst + d), d), decoded,
                                                norms);
              if (!nv) st = unexpected(nv.error());
              else if (norms && *nv) norm_vals[j] = **nv;
            }
            break;
          case RerankCodec::RabitqOnly: break;
        }
        if (!st) {
          std::lock_guard lk(failure_mu);
          // The first failure recorded is kept; with several, which one that is depends on
          // scheduling. The other rows of the batch still run.
          if (!failure) failure = build_from_vector(st.error());
        }
      }
    });
    // Tested before the writes, so a failed batch leaves nothing in the file, though earlier
    // batches of the bucket are already there.
    if (failure) return unexpected(*failure);
    KORVEL_BTRY_IO(out.pwrite_all(b.codes_off + C * done, codes));
    KORVEL_BTRY_IO(out.pwrite_all(b.doc_ids_off + 4 * done, ids));
    if (R > 0) KORVEL_BTRY_IO(out.pwrite_all(b.rows_off + R * done, rows));
    if (norms)
      KORVEL_BTRY_IO(out.pwrite_all(l.norms_off() + 4 * (b.start_row + done),
                                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(norm_vals.data()),
                                                             4 * norm_vals.size())));
    done += t;
  }
  return {};
}

BResult<uint64_t> write_subsection_file(const std::filesystem::path& out_path, const SubsectionFill& f) {
  KORVEL_BTRY_IO_ASSIGN(auto out, RwFile::create(out_path));
  return write_subsection(out, f);
}

namespace {

// Copies the stream of 16-byte stable ids (from its file or from memory) to `at`.
BResult<void> copy_stable_ids(RwFile& out, const SubsectionFill& f, uint64_t at) {
  const uint64_t want = 16 * f.layout.n;
  if (f.stable_id_bytes) {
    if (f.stable_id_bytes->size() != want)
      return unexpected(build_schema(fmt::format("streamed stable-id bytes {} != expected {}", f.stable_id_bytes->size(), want)));
    KORVEL_BTRY_IO(out.pwrite_all(at, *f.stable_id_bytes));
    return {};
  }
  KORVEL_BTRY_IO_ASSIGN(auto in, utils::BufferedFileReader::open(f.stable_ids->string(), 8192));
  std::vector<uint8_t> buf(1 << 20);
  uint64_t copied = 0;
  for (;;) {
    KORVEL_BTRY_IO_ASSIGN(size_t got, in.read(buf.data(), buf.size()));
    if (got == 0) break;
    // Stops before an oversized stream can overwrite what follows the id area. The surplus is
    // still counted, so the length test after the loop fails and reports it.
    if (copied + got > want) {
      copied += got;
      break;
    }
    KORVEL_BTRY_IO(out.pwrite_all(at + copied, std::span<const uint8_t>(buf.data(), got)));
    copied += got;
  }
  // Also catches a stream that ended early, in which case the ids read so far have already been
  // written.
  if (copied != want) return unexpected(build_schema(fmt::format("streamed stable-id bytes {} != expected {}", copied, want)));
  return {};
}

}  // namespace

BResult<uint64_t> write_subsection(RwFile& out, const SubsectionFill& f) {
  const IvfLayout& l = f.layout;
  if (f.buckets == nullptr || f.buckets->size() != l.k) return unexpected(build_invariant("one bucket per cluster"));
  // The length goes into the header as 32 bits; without this test the cast below would cut it
  // silently.
  if (l.M > UINT32_MAX) return unexpected(build_schema("codec metadata larger than 4 GiB"));
  // The header part up to the norms; the rest of the file starts zero-filled.
  const uint64_t head_len = l.meta_off + l.rulers;
  std::vector<uint8_t> head(head_len, 0);
  KORVEL_TRY(write_ivf_subsection_header(head, l.centroids_off, l.cluster_idx_off, l.per_cluster_blocks_off,
                                         uint32_t(l.M), f.mean, f.centroids));
  const std::vector<uint64_t> order = centroid_storage_order(f.centroids, l.k, l.d);
  const std::vector<ClusterBlock> plan =
      plan_ivf_cluster_blocks(l.cluster_idx_off, l.per_cluster_blocks_off, order, f.counts, l.C, l.R);
  // Each planned cluster, empty ones included, gets an index entry of its first storage row and
  // its row count, both little-endian 32-bit.
  for (const auto& cb : plan) {
    uint8_t* e = head.data() + cb.index_entry;
    utils::le::store_u32(e, uint32_t(cb.start_row));
    utils::le::store_u32(e + 4, uint32_t(cb.row_count));
  }
  if (l.rulers > 0) {
    if (f.rulers.size() != l.k) return unexpected(build_invariant("ruler count differs from the cluster count"));
    for (uint64_t c = 0; c < l.k; ++c) {
      const Ruler& r = f.rulers[c];
      if (r.scale.size() != l.d || r.offset.size() != l.d) return unexpected(build_invariant("ruler of the wrong length"));
      // The scales of all clusters come first, then all offsets, both by cluster number and not by
      // storage order. With d = 4, k = 3 and c = 1 the scales start at byte 16 of the metadata and
      // the offsets at 48 + 16 = 64.
      std::memcpy(head.data() + l.meta_off + 4 * l.d * c, r.scale.data(), 4 * l.d);
      std::memcpy(head.data() + l.meta_off + 4 * l.k * l.d + 4 * l.d * c, r.offset.data(), 4 * l.d);
    }
  }
  // Gives the file its final size before the scattered writes, so the checksum pass can read up to
  // l.total whatever was filled. The 4 extra bytes are for the checksum.
  KORVEL_BTRY_IO(out.set_len(l.total + 4));
  KORVEL_TRY(write_at(out, head));
  head = {};

  if (f.stable_ids || f.stable_id_bytes) KORVEL_TRY(copy_stable_ids(out, f, l.meta_off + l.M));

  for (const auto& cb : plan) {
    if (!cb.block) continue;
    // Codecs without stored rulers pass null; the callee rejects a null ruler for the codecs that
    // store one.
    const Ruler* r = f.rulers.empty() ? nullptr : &f.rulers[cb.cluster];
    KORVEL_TRY(stream_bucket_into_subsection(out, f, cb, r));
  }

  // One sequential pass for the checksum.
  uint32_t crc = 0;
  {
    // The bytes are read back because the blocks were written at scattered offsets, while the CRC
    // has to run in file order.
    std::vector<uint8_t> buf(std::min<uint64_t>(kPieceBytes, std::max<uint64_t>(l.total, 1)));
    for (uint64_t at = 0; at < l.total;) {
      const uint64_t t = std::min<uint64_t>(buf.size(), l.total - at);
      KORVEL_BTRY_IO(out.pread_exact(at, std::span<uint8_t>(buf.data(), t)));
      crc = utils::checksum::crc32c_append(crc, std::span<const uint8_t>(buf.data(), t));
      at += t;
    }
  }
  uint8_t tail[4];
  utils::le::store_u32(tail, crc);
  // The checksum lies just past the bytes it covers and is not part of its own input. A sync, if
  // asked for, comes after it so that it is included.
  KORVEL_BTRY_IO(out.pwrite_all(l.total, tail));
  if (f.sync) KORVEL_BTRY_IO(out.sync());
  return l.total + 4;
}

// ---------------------------------------------------------------- streaming build

BResult<SubsectionBytes> build_subsection_streaming(uint32_t column_id, ColumnState&& col,
                                                    const std::filesystem::path& scratch) {
  const VectorConfig& cfg = col.config;
  const uint64_t d = cfg.dim;
  const uint64_t n = col.row_count;
  const RerankCodec codec = cfg.codec;
  // Later steps divide by d, so a zero dimension has to be turned away here.
  if (d == 0) return unexpected(build_invariant("vector column of dimension 0"));
  if ((codec == RerankCodec::Sq8FixedResidual || codec == RerankCodec::Sq16) && cfg.metric != Metric::Cosine)
    return unexpected(build_schema(fmt::format("vector index {}: codec {} supports cosine metric only",
                                               vector::quoted(cfg.name), rerank_codec_name(codec))));

  // 1. Centroids.
  const uint64_t s = col.sample.sampled();
  uint64_t k;
  std::vector<float> centroids;
  if (cfg.centroids) {
    // A shared table fixes the cluster count by its size, whatever the number of rows. A table of
    // 1000 values with d = 128 is refused, since it would end in a partial centroid.
    k = cfg.centroids->size() / d;
    if (k == 0 || cfg.centroids->size() % d != 0)
      return unexpected(build_schema(fmt::format("vector index {}: shared centroid table of {} values does not hold "
                                                 "whole centroids of dim {}",
                                                 vector::quoted(cfg.name), cfg.centroids->size(), d)));
    centroids = *cfg.centroids;
  } else {
    k = streaming_cluster_count(n, s);
    if (n > 0 && s > 0) {
      std::vector<float> sample = std::move(col.sample).take_rows();
      KORVEL_BTRY_VEC_ASSIGN(auto km, kmeans_with_assignments(sample, d, k, 5, cfg.seed));
      centroids = std::move(km.centroids);
    } else {
      // With no rows or no sample, k is 1 and the single centroid is all zeros, so the steps below
      // still have a valid table.
      centroids.assign(k * d, 0.0f);
    }
  }
  col.sample = Reservoir(0, d, 0);  // the sample is no longer needed
  KORVEL_BTRY_VEC_ASSIGN(std::vector<float> mean, mean_f32_cluster_major(centroids, d, k));

  // 2. Set-up: buckets in memory, without payloads, when their records fit the column's
  // memory budget; else bucket files with the payloads.
  RandomRotation rotation(d, cfg.seed);
  const uint64_t C = (d + 7) / 8;
  // Divides the budget instead of multiplying n, which could overflow. With d = 768 a record is 4
  // + 96 = 100 bytes, so a budget of 1,000,000 bytes holds 10,000 rows. The n > 0 part also
  // matters later: with no rows there is no source, and source->whole() must not be called.
  const bool in_memory = n > 0 && n <= col.spill_budget / (4 + C);
  std::unique_ptr<BucketSet> buckets;
  if (in_memory) {
    buckets = BucketSet::in_memory(k);
  } else {
    std::vector<std::filesystem::path> paths(k);
    for (uint64_t c = 0; c < k; ++c) paths[c] = scratch / fmt::format("korvel_bucket_col{}_c{}.bin", column_id, c);
    // The budget is shared among the buckets within 4 KiB..64 KiB: k = 4096 gives 16 KiB each,
    // while k = 64 would give 1 MiB and is cut to 64 KiB.
    const size_t buf = std::clamp<size_t>(kBucketBufferBudget / std::max<uint64_t>(k, 1), 4096, 65536);
    KORVEL_BTRY_IO_ASSIGN(buckets, BucketSet::open(paths, buf, bucket_open_file_cap()));
  }
  std::vector<uint32_t> counts(k, 0);
  const uint64_t q = chunk_rows_for(d, 4);
  const bool minmax = tracks_min_max(codec);
  std::vector<float> mn, mx;
  if (minmax) {
    // Inverted infinities let the first number seen in a cluster set both bounds. A cluster that
    // gets no rows keeps them, and they reach the ruler derivation as they are.
    mn.assign(k * d, std::numeric_limits<float>::infinity());
    mx.assign(k * d, -std::numeric_limits<float>::infinity());
  }

  // 3. Pass 2: assign, code and bucket every row once. The source stays open until the
  // subsection is filled: in-memory buckets read their rows from it.
  std::unique_ptr<ChunkedVectorSource> source;
  if (n > 0) {
    if (col.spill) {
      // The spill file must be finished before it is mapped for reading. In the other branch the
      // rows are moved, not copied, into the shared vector, so the column holds them no longer.
      KORVEL_TRY_ASSIGN(auto path, std::move(*col.spill).finish());
      col.spill.reset();
      KORVEL_TRY_ASSIGN(source, MmapVectorSource::open(path, d, q));
    } else {
      auto rows = std::make_shared<const std::vector<float>>(std::move(col.rows));
      col.rows = {};
      source = std::make_unique<InMemoryVectorSource>(std::move(rows), d, q);
    }
    std::vector<uint32_t> assign;
    std::vector<uint8_t> codes;
    uint64_t t = 0;
    while (auto chunk = source->next_chunk()) {
      const uint64_t rows = chunk->size() / d;
      // Both counts are checked before the chunk is used, so row numbers stay below n.
      if (rows > q) return unexpected(build_invariant("chunk longer than the chunk length"));
      if (t + rows > n) return unexpected(build_invariant("source holds more rows than the column counted"));
      assign.assign(rows, 0);
      KORVEL_BTRY_VEC(assign_to_centroids(*chunk, centroids, d, k, assign));
      codes.assign(rows * C, 0);
      // Only the rotation and sign packing run in parallel, each row writing its own C bytes. rot
      // is made once per range and reused for its rows.
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, rows, 64), [&](const tbb::blocked_range<uint64_t>& r) {
        std::vector<float> rot(d);
        for (uint64_t j = r.begin(); j < r.end(); ++j) {
          (void)rotation.rotate_into(chunk->subspan(j * d, d), rot);
          pack_sign_bits(rot, std::span<uint8_t>(codes.data() + j * C, C));
        }
      });
      // Appending stays serial, so each bucket keeps its rows in ascending row order, and the
      // counts and extremes need no lock.
      for (uint64_t j = 0; j < rows; ++j) {
        const uint32_t c = assign[j];
        // Must precede the appends and the extremes, which use c as an index.
        if (c >= k) return unexpected(build_invariant("cluster id not below k"));
        const uint32_t doc = uint32_t(t + j);
        // Little-endian by hand, as load_u32 reads it back when the bucket is streamed.
        uint8_t head[4] = {uint8_t(doc), uint8_t(doc >> 8), uint8_t(doc >> 16), uint8_t(doc >> 24)};
        KORVEL_BTRY_IO(buckets->append(c, head));
        KORVEL_BTRY_IO(buckets->append(c, std::span<const uint8_t>(codes.data() + j * C, C)));
        const std::span<const float> row = chunk->subspan(j * d, d);
        // In-memory buckets leave the vector out, since it can be found again by row number in the
        // source. File buckets carry it, so the fill step needs no random access to the rows.
        if (codec != RerankCodec::RabitqOnly && !in_memory)
          KORVEL_BTRY_IO(buckets->append(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(row.data()), 4 * d)));
        if (minmax)
          KORVEL_BTRY_VEC(update_min_max(row, std::span<float>(mn.data() + c * d, d), std::span<float>(mx.data() + c * d, d)));
        counts[c] += 1;
      }
      t += rows;
    }
    // A longer source was stopped inside the loop; this catches one that ended early, which would
    // leave the counts short of n.
    if (t != n) return unexpected(build_invariant(fmt::format("streamed {} rows of {}", t, n)));
  }
  // Comes before the fill step, which reads the buckets back from their start.
  KORVEL_BTRY_IO(buckets->finish(false));

  // 4. Rulers.
  std::vector<Ruler> rulers;
  if (IvfLayout::stores_rulers(codec)) {
    rulers.reserve(k);
    for (uint64_t c = 0; c < k; ++c) {
      // The fixed ruler is the same for each cluster and ignores the data. The others spread the
      // cluster's own range over the highest code, 255 for 8 bits or 65535 for 16.
      if (codec == RerankCodec::Sq8FixedResidual) rulers.push_back(fixed_sq8_quantizer(d));
      else
        rulers.push_back(derive_quantizer_from_min_max(std::span<const float>(mn.data() + c * d, d),
                                                       std::span<const float>(mx.data() + c * d, d),
                                                       codec == RerankCodec::Sq8Residual ? 255.0f : 65535.0f));
    }
  }

  // 5. Lay the subsection out in its file.
  SubsectionFill fill;
  fill.layout = IvfLayout::make(d, k, n, codec, cfg.metric, false);
  fill.mean = mean;
  fill.centroids = centroids;
  fill.counts = counts;
  fill.rulers = rulers;
  // A bare pointer: buckets keeps ownership and has to live until the subsection file is written.
  fill.buckets = buckets.get();
  // A non-empty payload_rows is what switches the fill step to looking rows up by number. It views
  // the rows of source, so source must stay open until the write returns.
  if (in_memory) fill.payload_rows = source->whole();
  fill.read_buffer = 65536;
  const auto out = scratch / fmt::format("korvel_subsection_col{}.ivf", column_id);
  KORVEL_TRY_ASSIGN(uint64_t len, write_subsection_file(out, fill));

  SubsectionBytes sb;
  sb.file = out;
  sb.length = len;
  sb.n_clusters = k;
  sb.centroids_offset = kCentroidMeanOff;
  // The offset is reported as 0 when the codec has no metadata, so no position is given for an
  // empty area.
  sb.codec_meta_off = fill.layout.M > 0 ? fill.layout.meta_off : 0;
  sb.codec_meta_len = fill.layout.M;
  return sb;
}

}  // namespace korvel::superfile::vector
