// Records shared by the vector index builds: a column's configuration, the per-column
// state the region builder keeps (with its reservoir sample), one finished subsection,
// the build's lazily created scratch directory, and a checksumming byte sink.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "superfile/vector/chacha_rng.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/spill.h"
#include "superfile/vector/writer_io.h"

namespace korvel::superfile::vector {

// The vector index configuration of one column. Copies share the centroid table.
struct VectorConfig {
  std::string name;                                      // the column name
  uint64_t dim = 0;                                      // 16 to 4096 once registered
  uint64_t seed = 0;                                     // rotation seed; also mixed into the sample
  std::shared_ptr<const std::vector<float>> centroids;   // shared centroid table (dim values each), or null
  Metric metric = Metric::L2Sq;
  RerankCodec codec = RerankCodec::Sq8Residual;
  uint64_t kmeans_pts_per_centroid = 64;                 // k-means training rows per centroid (0 acts as 64)
  std::filesystem::path scratch_root;                    // cell-build scratch; empty: the system temp directory
};

// A uniform sample of at most `capacity` rows (Li's Algorithm L). Rows are stored as
// they arrive, so memory grows with the rows actually sampled, never reserved up front.
class Reservoir {
 public:
  static constexpr uint64_t kCapacity = 262144;
  Reservoir(uint64_t capacity, uint64_t dim, uint64_t seed);

  // Offers one row of `dim` values.
  void update(std::span<const float> row);
  // Sampled rows, row-major.
  const std::vector<float>& rows() const { return rows_; }
  uint64_t sampled() const { return dim_ == 0 ? 0 : rows_.size() / dim_; }
  uint64_t seen() const { return seen_; }
  uint64_t capacity() const { return capacity_; }
  // Releases the rows.
  std::vector<float> take_rows() && { return std::move(rows_); }

 private:
  double draw_u();
  void compute_next();

  uint64_t capacity_;
  uint64_t dim_;
  std::vector<float> rows_;
  ChaChaRng rng_;
  uint64_t seen_ = 0;
  double w_ = 0;
  uint64_t next_ = UINT64_MAX;
};

// One finished subsection: in memory, or in a scratch file of `length` bytes.
struct SubsectionBytes {
  std::vector<uint8_t> bytes;                 // the subsection with its checksum (in memory)
  std::optional<std::filesystem::path> file;  // or: the file holding exactly those bytes
  uint64_t length = 0;                        // bytes of the subsection
  uint64_t n_clusters = 0;
  uint64_t centroids_offset = 56;             // start of the centroid mean
  uint64_t codec_meta_off = 0;                // 0 when there is no codec metadata block
  uint64_t codec_meta_len = 0;

  // Copies the subsection to the sink; fails unless exactly `length` bytes were copied.
  BResult<void> write_to(ByteSink& sink) const;
};

// One registered column of the vector region builder.
struct ColumnState {
  VectorConfig config;
  Reservoir sample;
  std::vector<float> normalised;            // scratch for a cosine row
  std::vector<float> rows;                  // rows in memory, while there is no spill
  std::optional<SpillWriter> spill;         // the spill once rows exceed the budget
  uint64_t spill_budget = 0;
  std::optional<SubsectionBytes> prebuilt;  // replaces the build from rows when set
  uint32_t row_count = 0;

  ColumnState(VectorConfig c, uint64_t budget)
      : config(std::move(c)), sample(Reservoir::kCapacity, config.dim, config.seed ^ 0x5A5A5A5A5A5A5A5AULL),
        spill_budget(budget) {}
};

// The build's scratch directory, created under the scratch root on first use and
// removed with everything in it when dropped.
class ScratchDir {
 public:
  // The directory goes under `root` (empty: the system temp directory).
  explicit ScratchDir(std::filesystem::path root = {}) : root_(std::move(root)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& o) noexcept : root_(std::move(o.root_)), path_(std::move(o.path_)) { o.path_.reset(); }
  ~ScratchDir() { remove(); }

  // The directory ("korvel-vector-" and 6 random characters), created on the first call.
  BResult<std::filesystem::path> path();
  bool exists() const { return path_.has_value(); }
  // Removes the directory now (errors ignored).
  void remove();

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> path_;
};

// Creates a fresh directory `prefix` + 6 random characters inside `parent`.
Result<std::filesystem::path, IoError> make_temp_dir(const std::filesystem::path& parent, std::string_view prefix);

// Removes a temporary directory on scope exit.
struct TempDirGuard {
  std::filesystem::path path;
  ~TempDirGuard() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Writes `bytes` at offset 0 of the file.
BResult<void> write_at(RwFile& file, std::span<const uint8_t> bytes);

// A sink that checksums (CRC-32C, from 0) exactly the bytes its inner sink accepts.
class CrcWriter final : public ByteSink {
 public:
  explicit CrcWriter(ByteSink& inner) : inner_(inner) {}
  Result<void, IoError> write(std::span<const uint8_t> bytes) override;
  Result<void, IoError> flush() override { return inner_.flush(); }
  uint32_t crc() const { return crc_; }

 private:
  ByteSink& inner_;
  uint32_t crc_ = 0;
};

}  // namespace korvel::superfile::vector
