/*
 * Connects the project's byte sources to Arrow and Parquet. Reads through LazyRandomAccessFile are
 * clamped to the source's size, fetched as a byte range and then copied out or wrapped as an Arrow
 * buffer; the sequential reads are positioned reads at `pos_`, which they then advance. The two
 * free functions at the end load the page indexes through any random-access file and open an Arrow
 * reader over bytes already in memory. Both turn exceptions from the Parquet library into error
 * strings.
 */
#include "superfile/reader/arrow_io.h"

#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>

#include <cstring>
#include <numeric>

namespace korvel::superfile::reader {

namespace {

// An Arrow buffer over Bytes, holding a reference to them.
class BytesBuffer final : public arrow::Buffer {
 public:
  // The base class is initialised before `keep_`, so the pointer and size are taken from `b`
  // before it is moved from.
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), keep_(std::move(b)) {}

 private:
  // Keeps the bytes alive for as long as Arrow holds the buffer, since the base class stores only
  // a raw pointer.
  Bytes keep_;
};

}  // namespace

std::shared_ptr<arrow::Buffer> to_arrow_buffer(const Bytes& bytes) { return std::make_shared<BytesBuffer>(bytes); }

// The range is half-open, while the source takes a start and a length. An end before the start is
// refused first, as the unsigned subtraction would wrap to a huge length.
arrow::Result<Bytes> LazyMetadataFetch::fetch(uint64_t start, uint64_t end) const {
  if (end < start) return arrow::Status::Invalid(fmt::format("invalid metadata range {}..{}", start, end));
  auto r = source_->range(start, end - start);
  if (!r) return arrow::Status::IOError(r.error().to_string());
  return std::move(*r);
}

// Returns how many bytes can be read: at size 100, a request for 20 at position 90 gives 10. A
// negative position or one at or past the end gives 0. Subtracting from the size avoids the
// overflow that position + nbytes could cause.
int64_t LazyRandomAccessFile::clamp(int64_t position, int64_t nbytes) const {
  const int64_t size = static_cast<int64_t>(source_->size());
  if (position < 0 || nbytes <= 0 || position >= size) return 0;
  return std::min(nbytes, size - position);
}

arrow::Result<int64_t> LazyRandomAccessFile::ReadAt(int64_t position, int64_t nbytes, void* out) {
  const int64_t n = clamp(position, nbytes);
  // Nothing to read is a success with 0 bytes, and the source is not asked.
  if (n == 0) return 0;
  ARROW_ASSIGN_OR_RAISE(Bytes b, fetch_.fetch(static_cast<uint64_t>(position), static_cast<uint64_t>(position + n)));
  std::memcpy(out, b.data(), b.size());
  return static_cast<int64_t>(b.size());
}

arrow::Result<std::shared_ptr<arrow::Buffer>> LazyRandomAccessFile::ReadAt(int64_t position, int64_t nbytes) {
  const int64_t n = clamp(position, nbytes);
  if (n == 0) return std::make_shared<arrow::Buffer>(nullptr, 0);
  ARROW_ASSIGN_OR_RAISE(Bytes b, fetch_.fetch(static_cast<uint64_t>(position), static_cast<uint64_t>(position + n)));
  return to_arrow_buffer(b);
}

// Adds a strict mode to the clamped read: with `allow_short_read` false, 10 bytes got for 20 asked
// is an error. By then the bytes that were there have already been written to `out`.
arrow::Result<int64_t> LazyRandomAccessFile::ReadAt(int64_t position, int64_t nbytes, bool allow_short_read,
                                                    void* out) {
  ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(position, nbytes, out));
  if (!allow_short_read && got < nbytes) return arrow::Status::IOError("short read past the end of the source");
  return got;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> LazyRandomAccessFile::ReadAt(int64_t position, int64_t nbytes,
                                                                          bool allow_short_read) {
  ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(position, nbytes));
  if (!allow_short_read && buf->size() < nbytes) return arrow::Status::IOError("short read past the end of the source");
  return buf;
}

arrow::Result<int64_t> LazyRandomAccessFile::Read(int64_t nbytes, void* out) {
  // A failed read returns from this line, so `pos_` moves only after success and only by the bytes
  // actually got. At the end of the source it stays put.
  ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(pos_, nbytes, out));
  pos_ += got;
  return got;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> LazyRandomAccessFile::Read(int64_t nbytes) {
  ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(pos_, nbytes));
  pos_ += buf->size();
  return buf;
}

// Collects both page indexes as tables addressed by row group, then column. Any exception on the
// way gives an error, never a partly filled result.
Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, std::string> load_page_index(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file, const std::shared_ptr<parquet::FileMetaData>& metadata) {
  auto out = std::make_shared<ParquetMetadataWithPageIndex>();
  out->metadata = metadata;
  try {
    parquet::ReaderProperties props = parquet::default_reader_properties();
    // The index reader borrows the file by raw pointer; it stays local, so the caller's shared
    // pointer outlives it.
    auto reader = parquet::PageIndexReader::Make(file.get(), metadata, props);
    const int n_rg = metadata->num_row_groups();
    const int n_col = metadata->num_columns();
    std::vector<int32_t> groups(static_cast<size_t>(n_rg));
    // The row groups are listed one by one, whereas the empty column list passed below stands for
    // all columns.
    std::iota(groups.begin(), groups.end(), 0);
    // One coalesced read per row group and index kind instead of one per column chunk.
    reader->WillNeed(groups, {}, parquet::PageIndexSelection{true, true});
    out->offset_index.resize(static_cast<size_t>(n_rg));
    out->column_index.resize(static_cast<size_t>(n_rg));
    for (int g = 0; g < n_rg; ++g) {
      auto& oi = out->offset_index[static_cast<size_t>(g)];
      auto& ci = out->column_index[static_cast<size_t>(g)];
      oi.resize(static_cast<size_t>(n_col));
      ci.resize(static_cast<size_t>(n_col));
      auto rg = reader->RowGroup(g);
      // A row group without page indexes keeps the empty entries made by the resizes, so users of
      // the tables must expect missing indexes.
      if (!rg) continue;
      for (int c = 0; c < n_col; ++c) {
        oi[static_cast<size_t>(c)] = rg->GetOffsetIndex(c);
        ci[static_cast<size_t>(c)] = rg->GetColumnIndex(c);
      }
    }
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return std::shared_ptr<const ParquetMetadataWithPageIndex>(std::move(out));
}

Result<std::unique_ptr<parquet::arrow::FileReader>, std::string> open_arrow_reader(
    const Bytes& bytes, const std::shared_ptr<parquet::FileMetaData>& metadata) {
  try {
    auto input = std::make_shared<arrow::io::BufferReader>(to_arrow_buffer(bytes));
    // Passing the parsed metadata spares a second read of the footer. The input holds the buffer
    // and the buffer holds the bytes, so the reader does not depend on the caller keeping `bytes`.
    auto pf = parquet::ParquetFileReader::Open(input, parquet::ReaderProperties(arrow::system_memory_pool()), metadata);
    parquet::ArrowReaderProperties props;
    props.set_batch_size(64 * 1024);
    auto r = parquet::arrow::FileReader::Make(arrow::system_memory_pool(), std::move(pf), props);
    // Opening the Parquet file reports failure by throwing, while this step returns a status, so
    // both routes are turned into the same error string.
    if (!r.ok()) return unexpected(r.status().ToString());
    return std::move(*r);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace korvel::superfile::reader
