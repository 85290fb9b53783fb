// Encoding a superfile's Parquet body. The Parquet writer always ends a file with its
// footer, while a superfile puts its regions between body and footer, so the rows are
// written as a complete Parquet file into a scratch file whose footer is then read back
// and cut off. What remains is the body: every offset its metadata records stays valid
// at offset 0 of the superfile, and the page index (column and offset indexes) stays
// inside it. The body is never held in memory whole.
//
// The caller guarantees every batch has the encoder's schema. An encoder and the body it
// produces are used by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/footer_error.h"
#include "superfile/format/scratch_file.h"
#include "utils/result.h"

namespace parquet::arrow {
class FileWriter;
}

namespace korvel::superfile::format::footer {

// One codec and level for every column of the body.
struct Compression {
  enum class Codec { Uncompressed, Snappy, Zstd, Lz4 };
  Codec codec = Codec::Zstd;
  int level = 3;
};

// (column name, data page size limit in bytes).
using PageSizeLimits = std::vector<std::pair<std::string, uint64_t>>;

// A Parquet body cut from its writer's footer: the scratch file holding exactly the
// body, its decoded file metadata and its length B.
struct EncodedBody {
  ScratchFile file;       // removed when the body is dropped
  FileMetadata metadata;  // decoded from the writer's footer alone (no page index loaded)
  uint64_t length = 0;    // B
};

class ParquetBodyEncoder {
 public:
  // Creates the scratch file (in `scratch_dir`; empty: the system temp directory) and
  // the Parquet writer. Failure: Io for the file, Parquet for the writer.
  static Result<ParquetBodyEncoder, FooterError> create(std::shared_ptr<arrow::Schema> schema,
                                                        Compression compression,
                                                        uint64_t max_rows_per_row_group,
                                                        const PageSizeLimits& page_size_limits,
                                                        const std::filesystem::path& scratch_dir = {});
  ParquetBodyEncoder(ParquetBodyEncoder&&) noexcept;
  ParquetBodyEncoder& operator=(ParquetBodyEncoder&&) noexcept;
  ~ParquetBodyEncoder();

  // Writes one batch, in row order. Failure: Parquet.
  Result<void, FooterError> write(const arrow::RecordBatch& batch);
  // Closes the writer, reads its footer back and truncates the file to the body.
  // Consumes the encoder; on failure the scratch file is removed.
  static Result<EncodedBody, FooterError> finish(ParquetBodyEncoder encoder);

 private:
  ParquetBodyEncoder();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// new, write every batch in order, finish.
Result<EncodedBody, FooterError> encode_parquet_body(std::shared_ptr<arrow::Schema> schema,
                                                     const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                     Compression compression, uint64_t max_rows_per_row_group,
                                                     const PageSizeLimits& page_size_limits,
                                                     const std::filesystem::path& scratch_dir = {});

}  // namespace korvel::superfile::format::footer
