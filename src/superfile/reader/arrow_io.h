// Bridges between the superfile's byte holders and the Parquet reader: resident bytes
// as an Arrow buffer (no copy), a byte source as an Arrow random-access file whose reads
// are range reads of the source (LazyMetadataFetch), and the page-index load.
// Included only by the reader's own sources (it pulls in Arrow and Parquet headers).
#pragma once
#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <string>

#include "superfile/byte_source.h"
#include "superfile/reader/superfile_reader.h"
#include "utils/result.h"

namespace korvel::superfile::reader {

// The bytes as an Arrow buffer that keeps them alive.
std::shared_ptr<arrow::Buffer> to_arrow_buffer(const Bytes& bytes);

// The fetch callback through which the Parquet reader's page-index loader reads a lazy
// superfile: one range read of the source per call.
class LazyMetadataFetch {
 public:
  explicit LazyMetadataFetch(std::shared_ptr<const LazyByteSource> source) : source_(std::move(source)) {}
  // The bytes [start, end); "invalid metadata range {start}..{end}" when end < start; a
  // byte-source error as an I/O status carrying its message.
  arrow::Result<Bytes> fetch(uint64_t start, uint64_t end) const;

 private:
  std::shared_ptr<const LazyByteSource> source_;
};

// A byte source as an Arrow random-access file (reads go through LazyMetadataFetch).
// Subclasses may serve the Parquet reader's multi-range requests their own way.
class LazyRandomAccessFile : public arrow::io::RandomAccessFile {
 public:
  explicit LazyRandomAccessFile(std::shared_ptr<const LazyByteSource> source)
      : source_(source), fetch_(std::move(source)) {}
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return pos_; }
  arrow::Status Seek(int64_t position) override {
    pos_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(source_->size()); }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                      bool allow_short_read) override;

 private:
  // Clamps a read to the source's end (Arrow asks for short reads at the end).
  int64_t clamp(int64_t position, int64_t nbytes) const;
  std::shared_ptr<const LazyByteSource> source_;
  LazyMetadataFetch fetch_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

// Reads the column and offset index of every column chunk through `file`, in one
// coalesced read per row group. A chunk without a page index gets null entries.
Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, std::string> load_page_index(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file, const std::shared_ptr<parquet::FileMetaData>& metadata);

// Where a row take may read single pages: the body's bytes and its page index.
struct PageTakeSource {
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  std::shared_ptr<const ParquetMetadataWithPageIndex> page_index;
};

// Rows of a Parquet body by position: `sorted` holds the wanted rows ascending without
// repeats, `ranks` one index into `sorted` per output row. Only the top-level `fields`
// (body schema positions) are read, from the pages holding wanted rows when `pages` is
// given and the columns allow it, else from the row groups holding them; the result has
// those columns in body order. A body holding fewer rows than a wanted row
// needs is refused, never read past.
Result<std::shared_ptr<arrow::RecordBatch>, std::string> take_sorted_rows(parquet::arrow::FileReader& reader,
                                                                          const std::vector<int>& fields,
                                                                          std::span<const RowId> sorted,
                                                                          const arrow::UInt32Array& ranks,
                                                                          const PageTakeSource* pages = nullptr);

// Every row of the top-level `fields` (body schema positions, ascending), in body order,
// as the Parquet reader decodes them: no row list, gather or concatenation, so a full
// scan costs the decode alone. The batches hold `fields` in that order.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, std::string> read_every_row(parquet::arrow::FileReader& reader,
                                                                                    const std::vector<int>& fields);
// The same for the row groups `groups` (ascending) only. Fields in `narrow` (a subset
// of `fields`) that hold decimals stored as 64-bit integers come back as Decimal64 of
// their precision and scale, copied straight from their pages; others as usual. With
// `file`, the body `reader` reads, the chunks of simple leaves are read from it at once
// and decoded by the chunk decoder (chunk_decode.h) instead of the Parquet reader.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, std::string> read_every_row(
    parquet::arrow::FileReader& reader, const std::vector<int>& fields, const std::vector<int>& groups,
    const std::vector<int>& narrow = {}, const std::shared_ptr<arrow::io::RandomAccessFile>& file = nullptr);

// The same, each row group handed over as soon as it is decoded, one batch per stretch,
// in order: `sink` takes each batch, and returns false to end the read early (no
// failure). A failure may come after some batches were handed over.
using BatchSink = std::function<bool(std::shared_ptr<arrow::RecordBatch>)>;
Result<void, std::string> read_every_row_each(parquet::arrow::FileReader& reader, const std::vector<int>& fields,
                                              const std::vector<int>& groups, const std::vector<int>& narrow,
                                              const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                              const BatchSink& sink);

// A Parquet/Arrow reader over resident bytes with already decoded metadata (the footer
// is not read again).
Result<std::unique_ptr<parquet::arrow::FileReader>, std::string> open_arrow_reader(
    const Bytes& bytes, const std::shared_ptr<parquet::FileMetaData>& metadata);

}  // namespace korvel::superfile::reader
