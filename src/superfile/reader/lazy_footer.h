// The footer of a superfile read through a byte source: one read of the last 64 KiB,
// and a second read of exactly the metadata only when it is longer than that tail holds.
#pragma once
#include <cstdint>

#include "superfile/format/footer/footer.h"
#include "superfile/byte_source.h"
#include "utils/result.h"

namespace korvel::superfile::reader {

// Bytes of the first footer read.
inline constexpr uint64_t kFooterTailRead = 65536;

struct LazyFooter {
  format::footer::FileMetadata metadata;  // decoded without the page index
  uint64_t file_size = 0;
};

// Failures: LazySource (a read), Malformed "not a Parquet file (too short)" (below 12
// bytes), "not a Parquet file (missing PAR1)", "footer length out of range", Parquet.
Result<LazyFooter, format::footer::FooterError> read_parquet_metadata_lazy(const lazy_source::LazyByteSource& source);

}  // namespace korvel::superfile::reader
