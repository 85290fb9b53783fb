// The multi-cell region writer: assembles the version-2 vector region (many IVF cells
// of one column) from finished cell subsections, either in memory or streamed from
// sources whose bytes live elsewhere (the drain's spill files). Neither form sorts:
// cells come in region order, strictly ascending by id, all with one codec.
//
// The streaming form counts the bytes each source writes and fails when a source
// writes more or fewer than its declared length, so a lying source can never leave a
// directory that points at the wrong bytes. Row totals above 2^32 - 1 are refused:
// rows of a region are numbered by 32-bit local ids.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/merged_ivf_subsection.h"

namespace korvel::superfile::vector {

// One cell whose finished subsection can be copied into a region.
class MultiCellSubsectionSource {
 public:
  virtual ~MultiCellSubsectionSource() = default;
  virtual uint32_t cell_id() const = 0;
  // Length of the finished subsection, trailing checksum included.
  virtual uint64_t byte_length() const = 0;
  virtual uint32_t row_count() const = 0;
  virtual RerankCodec codec() const = 0;
  // Writes exactly byte_length() bytes of the subsection to the sink, or fails.
  virtual BResult<void> write_to(ByteSink& sink) const = 0;
};

// The region of the given cells, assembled in memory.
BResult<std::vector<uint8_t>> finish_multi_cell_blob(const std::vector<std::pair<uint32_t, MergedIvfSubsection>>& cells);

// Streams the region into the writer (flushed on success).
BResult<void> finish_multi_cell_blob_to(std::span<const MultiCellSubsectionSource* const> sources, ByteSink& writer);

// A source over a subsection file on local disk (a drain's packed-cell spill).
class FileSubsectionSource final : public MultiCellSubsectionSource {
 public:
  FileSubsectionSource(std::filesystem::path path, uint64_t length, uint32_t cell_id, uint32_t rows, RerankCodec codec)
      : path_(std::move(path)), length_(length), cell_id_(cell_id), rows_(rows), codec_(codec) {}
  uint32_t cell_id() const override { return cell_id_; }
  uint64_t byte_length() const override { return length_; }
  uint32_t row_count() const override { return rows_; }
  RerankCodec codec() const override { return codec_; }
  // Copies the file in 8 KiB reads; a file of another length is refused with
  // "cell {} subsection spill length {} != expected {}".
  BResult<void> write_to(ByteSink& sink) const override;

 private:
  std::filesystem::path path_;
  uint64_t length_;
  uint32_t cell_id_, rows_;
  RerankCodec codec_;
};

}  // namespace korvel::superfile::vector
