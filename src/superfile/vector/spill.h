// Spilled vector sources: rows that do not fit in memory go to local scratch files and
// come back in bounded chunks.
//
// * Full-precision spill (SpillWriter -> MmapVectorSource): no header, rows of `dim`
//   little-endian f32 back to back, in the order written.
// * Materialized-row spill of one hidden-index cell, two files in a caller's directory:
//   "cell-{id}.rows": fixed-size records of 29 + rabitq_len + R bytes:
//     0  u128 stable id | 16 u32 cluster of the row in the subsection it was taken from
//     (rows read back carry it, with local row id 0) | 20 u32 quantiser record index (0 when the
//     codec has none) | 24 u8 norm flag | 25 f32 squared norm (0 when absent) |
//     29 1-bit code (rabitq_len) | primary code bytes | residual bytes
//     (R = 2·dim: dim primary + dim residual for the sq8 codecs, 2·dim primary for sq16
//     and sq16_adaptive).
//   "cell-{id}.quants": records of dim f32 scales then dim f32 offsets, one per distinct
//     shared quantiser met while appending.
//   A spill is resumable from its shape alone (dim, rabitq_len, row and record counts,
//   codec): records have a fixed size, so the counts give the exact file lengths.
//   Spills written before byte 16 held the cluster kept the row's local id there: nothing
//   reads that field back to place, order or build a row, so such a spill resumes as
//   it is.
//
// Writers, sources and readers are owned by one thread at a time.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/writer_io.h"
#include "utils/buffered_file.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

// Buffered writer of a full-precision spill file (1 MiB buffer).
class SpillWriter {
 public:
  // Creates or truncates the file (write access, mode 0666 less the umask).
  static BResult<SpillWriter> create(const std::filesystem::path& path);
  // Appends raw bytes.
  BResult<void> write_all(std::span<const uint8_t> bytes);
  // Appends f32 values as little-endian bytes.
  BResult<void> write_vec(std::span<const float> values);
  // Flushes and returns the file's path.
  BResult<std::filesystem::path> finish() &&;
  uint64_t bytes() const { return w_.bytes_written(); }

 private:
  ScratchWriter w_;
};

// Full-precision rows of one column read chunk by chunk, front to back, once.
class ChunkedVectorSource {
 public:
  virtual ~ChunkedVectorSource() = default;
  virtual uint64_t n_rows() const = 0;
  virtual uint64_t chunk_rows() const = 0;
  // The next chunk (whole rows, row-major), or none once every row was handed out.
  virtual std::optional<std::span<const float>> next_chunk() = 0;
  // Every row at once, row-major, valid while the source lives.
  virtual std::span<const float> whole() const = 0;
};

// A memory-mapped full-precision spill; chunks are views into the mapping.
class MmapVectorSource final : public ChunkedVectorSource {
 public:
  // Refuses a file whose length is not a whole number of rows (invalid data).
  static BResult<std::unique_ptr<MmapVectorSource>> open(const std::filesystem::path& path, uint64_t dim,
                                                         uint64_t chunk_rows);
  uint64_t n_rows() const override { return total_; }
  uint64_t chunk_rows() const override { return chunk_rows_; }
  std::optional<std::span<const float>> next_chunk() override;
  std::span<const float> whole() const override {
    return {reinterpret_cast<const float*>(map_.bytes().data()), total_ * dim_};
  }

 private:
  utils::MappedFile map_;
  uint64_t dim_ = 1, chunk_rows_ = 1, total_ = 0, cursor_ = 0;
};

// Rows held in a shared in-memory list.
class InMemoryVectorSource final : public ChunkedVectorSource {
 public:
  InMemoryVectorSource(std::shared_ptr<const std::vector<float>> data, uint64_t dim, uint64_t chunk_rows)
      : data_(std::move(data)), dim_(dim == 0 ? 1 : dim), chunk_rows_(chunk_rows == 0 ? 1 : chunk_rows) {}
  uint64_t n_rows() const override { return data_->size() / dim_; }
  uint64_t chunk_rows() const override { return chunk_rows_; }
  std::optional<std::span<const float>> next_chunk() override;
  std::span<const float> whole() const override { return {data_->data(), n_rows() * dim_}; }

 private:
  std::shared_ptr<const std::vector<float>> data_;
  uint64_t dim_, chunk_rows_, cursor_ = 0;
};

// One row taken out of an index to rebuild or move cells.
struct MaterializedIvfRow {
  UInt128 stable_id = 0;
  EncodedCellRow row;             // the encoded rerank row (stable id repeated inside)
  std::vector<uint8_t> rabitq;    // the 1-bit code
  uint32_t local_row_id = 0;
  // The cluster the row belongs to in the subsection it was taken from; a spill keeps
  // it (and not the local row id, read back as 0).
  uint32_t aux_row = 0;
};

// Rows of one codec kept flat for a pass that only decodes them to values (a split's
// screening): one buffer per field and no object per row. Row i's rerank bytes are
// rerank[i·2·dim, (i+1)·2·dim): its codes, then its residuals for the residual codecs;
// its ruler is the dim values at rulers[i]·dim of `scales` and `offsets` (none for a
// codec without one).
struct CellCodeRows {
  RerankCodec codec = RerankCodec::Sq8Residual;
  uint64_t dim = 0;
  std::vector<UInt128> ids;
  std::vector<uint32_t> local_ids;
  std::vector<uint32_t> rulers;
  std::vector<uint8_t> rerank;
  std::vector<float> scales, offsets;

  size_t size() const { return ids.size(); }
  // Row i's values into `out` (dim long), as the codec decodes a materialized row.
  VResult<void> decode_into(size_t i, std::span<float> out) const;
  // Keeps the rows `keep` accepts (given a row's index), in order.
  template <class Keep>
  void keep_if(Keep&& keep);
  // Appends `more` (same codec and dim) after the rows held.
  void append(CellCodeRows&& more);
  // The rows of `rows` (one codec, non-empty rerank rows), in order.
  static VResult<CellCodeRows> from_rows(std::span<const MaterializedIvfRow> rows, uint64_t dim);
};

template <class Keep>
void CellCodeRows::keep_if(Keep&& keep) {
  const uint64_t R = 2 * dim;
  size_t w = 0;
  for (size_t i = 0; i < size(); ++i) {
    if (!keep(i)) continue;
    if (w != i) {
      ids[w] = ids[i];
      local_ids[w] = local_ids[i];
      rulers[w] = rulers[i];
      std::copy_n(rerank.begin() + i * R, R, rerank.begin() + w * R);
    }
    ++w;
  }
  ids.resize(w);
  local_ids.resize(w);
  rulers.resize(w);
  rerank.resize(w * R);
}

// The shape of a cell spill, as a drain checkpoint records it.
struct SpillShape {
  uint64_t dim = 0;
  uint64_t rabitq_len = 0;
  uint32_t n_rows = 0;
  uint32_t n_quants = 0;
  RerankCodec codec = RerankCodec::Sq8Residual;
};

// The shape of a checkpoint record with the codec given by its on-disk id. An unknown
// id, or the id of a codec whose rows a spill cannot hold (fp32, rabitq_only), is
// refused as invalid data ("cell {}: checkpoint has unknown codec id {}").
Result<SpillShape, IoError> spill_shape_from_checkpoint(uint32_t cell_id, uint64_t dim, uint64_t rabitq_len,
                                                        uint32_t n_rows, uint32_t n_quants, uint64_t codec_id);

// Rerank bytes per row of a spill of this codec (0 for none yet).
uint64_t spill_rerank_bytes(std::optional<RerankCodec> codec, uint64_t dim);
// "cell-{id}.rows" and "cell-{id}.quants" in `dir`.
std::filesystem::path cell_rows_path(const std::filesystem::path& dir, uint32_t cell_id);
std::filesystem::path cell_quants_path(const std::filesystem::path& dir, uint32_t cell_id);

class MaterializedRowSpillReader;

// A chunk of a cell spill read back in one piece: the records as stored and views of
// each row's fields. The reader refills the same buffer on every read, so a build that
// streams a cell makes no allocation per row; views are valid until the next read.
class SpillRowBlock {
 public:
  using Ruler = std::pair<std::shared_ptr<const std::vector<float>>, std::shared_ptr<const std::vector<float>>>;
  static constexpr uint64_t kHead = 29;  // bytes of a record before its 1-bit code
  size_t size() const { return n_; }
  RerankCodec codec() const { return codec_; }
  uint64_t rabitq_len() const { return rabitq_len_; }
  UInt128 stable_id(size_t i) const;
  uint32_t cluster(size_t i) const;  // the row's cluster in the subsection it came from
  std::optional<float> norm_sq(size_t i) const;
  std::span<const uint8_t> rabitq(size_t i) const { return {rec(i) + kHead, rabitq_len_}; }
  std::span<const uint8_t> codes(size_t i) const { return {rec(i) + kHead + rabitq_len_, codes_len_}; }
  std::span<const uint8_t> residuals(size_t i) const {
    return {rec(i) + kHead + rabitq_len_ + codes_len_, residuals_len_};
  }
  // Codes then residuals, as one stored row.
  std::span<const uint8_t> rerank(size_t i) const {
    return {rec(i) + kHead + rabitq_len_, codes_len_ + residuals_len_};
  }
  // The row's ruler (empty lists for a codec without one).
  const std::shared_ptr<const std::vector<float>>& scale(size_t i) const;
  const std::shared_ptr<const std::vector<float>>& offset(size_t i) const;

 private:
  friend class MaterializedRowSpillReader;
  const uint8_t* rec(size_t i) const { return bytes_.data() + i * rec_len_; }
  uint32_t ruler_of(size_t i) const;

  std::vector<uint8_t> bytes_;
  std::shared_ptr<const std::vector<Ruler>> rulers_;  // the reader's
  bool with_rulers_ = false;
  size_t n_ = 0;
  uint64_t rec_len_ = 0, rabitq_len_ = 0, codes_len_ = 0, residuals_len_ = 0;
  RerankCodec codec_ = RerankCodec::Sq8Residual;
};

// Rows held flat for a pass that places and spills them: one buffer per field and no
// heap object per row. Row i's 1-bit code is the rabitq_len bytes at i·rabitq_len of
// `rabitq`, its rerank row the 2·dim bytes at i·2·dim of `rerank` (its codes, then its
// residuals for the residual codecs), and its ruler `rulers[ruler[i]]`: the lists a
// materialized row of it would share (empty for a codec without one), so a spill counts
// its quantiser records as it does for materialized rows. No squared norms are kept:
// nothing that places, spills or builds cells from these rows reads one.
struct FlatIvfRows {
  using Ruler = SpillRowBlock::Ruler;
  uint64_t dim = 0, rabitq_len = 0;
  std::vector<UInt128> ids;
  std::vector<uint32_t> local_ids;
  // Each row's cluster in the subsection it was read from (spilled with the row);
  // rows without one read as cluster 0.
  std::vector<uint32_t> clusters;
  std::vector<RerankCodec> codecs;
  std::vector<uint32_t> ruler;
  std::vector<uint8_t> rabitq, rerank;
  std::vector<Ruler> rulers;

  size_t size() const { return ids.size(); }
  uint32_t cluster_of(size_t i) const { return i < clusters.size() ? clusters[i] : 0; }
  std::span<const uint8_t> rabitq_of(size_t i) const { return {rabitq.data() + i * rabitq_len, rabitq_len}; }
  std::span<const uint8_t> codes(size_t i) const { return {rerank.data() + 2 * dim * i, codes_len(codecs[i])}; }
  std::span<const uint8_t> residuals(size_t i) const {
    const uint64_t c = codes_len(codecs[i]);
    return {rerank.data() + 2 * dim * i + c, 2 * dim - c};
  }
  const Ruler& ruler_of(size_t i) const { return rulers[ruler[i]]; }
  void reserve(size_t n);
  // Appends row i of `from` (same dim and 1-bit length), its ruler at `ruler_shift` plus
  // its index in `from`'s list.
  void push_row(const FlatIvfRows& from, size_t i, uint32_t ruler_shift);
  // Keeps the rows whose flag in `keep` is set, in order; the rulers stay.
  void keep(const std::vector<bool>& keep);
  // The rows at `picks`, in that order, with every ruler.
  FlatIvfRows select(std::span<const size_t> picks) const;
  // Row i's values into `out` (dim long, zeroed first), as the codec decodes a
  // materialized row.
  VResult<void> decode_into(size_t i, std::span<float> out) const;
  // Row i as a materialized row in `out`, reusing its buffers.
  void materialize_into(size_t i, MaterializedIvfRow& out) const;
  // The same, its ruler borrowed rather than shared: for a reader that keeps nothing of
  // the row, while these rows live, without touching the rulers' reference counts.
  void view_into(size_t i, MaterializedIvfRow& out) const;
  // The rows of `rows`, in order, their rulers kept by identity. A row whose rerank or
  // 1-bit code is not of the shape of the others (or of `dim`) is invalid data.
  static VResult<FlatIvfRows> from_rows(std::span<const MaterializedIvfRow> rows, uint64_t dim);

 private:
  // Every field of row i but its ruler.
  void fill_into(size_t i, MaterializedIvfRow& out) const;
  uint64_t codes_len(RerankCodec c) const {
    return c == RerankCodec::Sq16 || c == RerankCodec::Sq16Adaptive ? 2 * dim : dim;
  }
};

// A finished cell spill; any number of readers may be opened one after another.
struct SpilledCellRows {
  std::filesystem::path rows_path, quants_path;
  uint64_t dim = 0;
  uint64_t rabitq_len = 0;
  uint32_t n_rows = 0;
  uint32_t n_quants = 0;
  RerankCodec codec = RerankCodec::Sq8Residual;

  BResult<MaterializedRowSpillReader> reader() const;
};

// Appends materialized rows of one cell to its two spill files (buffers of 128 KiB for
// the rows, 16 KiB for the quantiser records).
class MaterializedRowSpillWriter {
 public:
  // A fresh spill: both files created or truncated, counts 0, codec unset.
  static BResult<MaterializedRowSpillWriter> create(const std::filesystem::path& dir, uint32_t cell_id,
                                                    uint64_t dim, uint64_t rabitq_len);
  // Reopens the spill an earlier run wrote and cuts both files back to the lengths the
  // shape implies. A file shorter than that is an I/O error (unexpected end): the data
  // the checkpoint promised is gone and the cell must be rebuilt, never padded.
  static BResult<MaterializedRowSpillWriter> resume(const std::filesystem::path& dir, uint32_t cell_id,
                                                    const SpillShape& saved);

  // Appends one row. The first row sets the codec; a row of another codec, or of
  // another shape than the spill's, is refused and nothing is written.
  BResult<void> append(const MaterializedIvfRow& row);
  // Appends row i of `rows`, as the materialized row it stands for (without a norm).
  BResult<void> append(const FlatIvfRows& rows, size_t i);
  // Flushes both files and forces them to stable storage; returns the shape to record
  // in a checkpoint (only synced data may be recorded).
  BResult<SpillShape> sync();
  // Flushes both files and returns the finished spill. A spill without rows is a
  // programming fault.
  BResult<SpilledCellRows> finish() &&;

  uint32_t n_rows() const { return n_rows_; }
  uint32_t n_quants() const { return n_quants_; }
  std::optional<RerankCodec> codec() const { return codec_; }

 private:
  struct Fields {
    UInt128 stable_id = 0;
    uint32_t cluster = 0;
    RerankCodec codec = RerankCodec::Sq8Residual;
    const std::shared_ptr<const std::vector<float>>* scale = nullptr;
    const std::shared_ptr<const std::vector<float>>* offset = nullptr;
    std::optional<float> norm_sq;
    std::span<const uint8_t> rabitq, codes, residuals;
  };
  BResult<void> append_fields(const Fields& row);

  ScratchWriter rows_, quants_;
  std::filesystem::path rows_path_, quants_path_;
  // Quantiser records by the identity of the shared (scale, offset) lists. The map
  // holds strong references, so an address stays taken (and means the same ruler) for
  // as long as the writer lives.
  struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  std::unordered_map<std::pair<const void*, const void*>,
                     std::pair<uint32_t, std::pair<std::shared_ptr<const std::vector<float>>,
                                                   std::shared_ptr<const std::vector<float>>>>,
                     PairHash>
      quant_index_;
  uint64_t dim_ = 0, rabitq_len_ = 0;
  uint32_t n_rows_ = 0, n_quants_ = 0;
  std::optional<RerankCodec> codec_;
  std::vector<uint8_t> rec_;  // one record, reused across appends
};

// Reads a cell spill back in chunks, each chunk's records in one read.
class MaterializedRowSpillReader {
 public:
  // Up to max(max_rows, 1) rows; an empty list once the spill is exhausted.
  BResult<std::vector<MaterializedIvfRow>> next_chunk(uint64_t max_rows);
  // The same rows into `out`, reusing its buffer; an empty block once exhausted. A
  // quantiser index outside the spill's records is invalid data.
  BResult<void> next_block(uint64_t max_rows, SpillRowBlock& out);
  uint32_t remaining() const { return remaining_; }

 private:
  friend struct SpilledCellRows;
  // Shared with the blocks read, which may outlive the reader.
  std::shared_ptr<const std::vector<SpillRowBlock::Ruler>> quants_;
  utils::BufferedFileReader rows_;
  uint64_t dim_ = 0, rabitq_len_ = 0;
  uint32_t remaining_ = 0;
  RerankCodec codec_ = RerankCodec::Sq8Residual;
};

}  // namespace korvel::superfile::vector
