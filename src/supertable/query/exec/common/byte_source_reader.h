// ByteSourceAsyncReader: the input through which the Parquet reader reads one
// superfile's body during a row take. Its metadata request hands out the metadata and
// page index the superfile reader already decoded (no footer is parsed again); its
// multi-range request reads all ranges through the superfile's byte source at once, so
// resident, prefetched and cached bytes are served without waiting and only the rest go
// to storage, concurrently.
//
// Both fields are shared handles; the reader is cheap to make and holds no state of its
// own. Offsets are offsets in the whole superfile file.
#pragma once
#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "superfile/byte_source.h"
#include "superfile/reader/superfile_reader.h"

namespace korvel::supertable::query::exec::common {

using superfile::lazy_source::LazyByteSourceError;
using superfile::lazy_source::Source;
using superfile::reader::ParquetMetadataWithPageIndex;

class ByteSourceAsyncReader {
 public:
  ByteSourceAsyncReader(std::shared_ptr<const ParquetMetadataWithPageIndex> metadata, Source source)
      : metadata_(std::move(metadata)), source_(std::move(source)) {}

  // The metadata with its page index; no I/O, never fails.
  const std::shared_ptr<const ParquetMetadataWithPageIndex>& metadata() const { return metadata_; }
  // One buffer per half-open range [start, end), in the order asked (a reversed range
  // reads nothing), or the first failure of the byte source.
  Result<std::vector<::korvel::utils::Bytes>, LazyByteSourceError> get_byte_ranges(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
  // The reader as the random-access file the Parquet reader reads from: its multi-range
  // reads go through get_byte_ranges; a failure reaches the Parquet reader as an I/O
  // status carrying the byte source's message.
  std::shared_ptr<arrow::io::RandomAccessFile> as_arrow_file() const;

 private:
  std::shared_ptr<const ParquetMetadataWithPageIndex> metadata_;
  Source source_;
};

}  // namespace korvel::supertable::query::exec::common
