#include "superfile/format/footer/body_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/le_bytes.h"

namespace korvel::superfile::format::footer {

struct ParquetBodyEncoder::Impl {
  ScratchFile file;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::io::FileOutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
};

ParquetBodyEncoder::ParquetBodyEncoder() : impl_(std::make_unique<Impl>()) {}
ParquetBodyEncoder::ParquetBodyEncoder(ParquetBodyEncoder&&) noexcept = default;
ParquetBodyEncoder& ParquetBodyEncoder::operator=(ParquetBodyEncoder&&) noexcept = default;
ParquetBodyEncoder::~ParquetBodyEncoder() = default;

namespace {

arrow::Compression::type codec_of(Compression::Codec c) {
  switch (c) {
    case Compression::Codec::Uncompressed: return arrow::Compression::UNCOMPRESSED;
    case Compression::Codec::Snappy: return arrow::Compression::SNAPPY;
    case Compression::Codec::Zstd: return arrow::Compression::ZSTD;
    case Compression::Codec::Lz4: return arrow::Compression::LZ4;
  }
  return arrow::Compression::ZSTD;
}


// Reads exactly `len` bytes at `off`; an interrupted read is retried.
Result<void, utils::IoError> pread_exact(int fd, const std::string& path, uint8_t* out, size_t len, off_t off) {
  while (len > 0) {
    ssize_t r = ::pread(fd, out, len, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(utils::IoError::from_errno("read", path, errno));
    }
    if (r == 0) return unexpected(utils::IoError{utils::IoError::Kind::UnexpectedEof, "read " + path + ": unexpected end of file"});
    out += r;
    len -= static_cast<size_t>(r);
    off += r;
  }
  return {};
}

constexpr int64_t kBodyPageBytes = 16 * 1024;
constexpr int64_t kBodyWriteBatchRows = 128;

// The columns written without a dictionary: those given a page limit of their own, the row
// ids. Ids are unique per row, so a dictionary would fill its page and fall back within the
// first page, and every take of a row would decode that dictionary besides. (Indexed
// vectors are not body columns.)
void plain_columns(const PageSizeLimits& page_size_limits, parquet::WriterProperties::Builder& props) {
  for (const auto& [name, limit] : page_size_limits) props.disable_dictionary(name);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<ParquetBodyEncoder, FooterError> ParquetBodyEncoder::create(std::shared_ptr<arrow::Schema> schema,
                                                                   Compression compression,
                                                                   uint64_t max_rows_per_row_group,
                                                                   const PageSizeLimits& page_size_limits,
                                                                   const std::filesystem::path& scratch_dir) {
  parquet::WriterProperties::Builder props;
  props.max_row_group_length(static_cast<int64_t>(max_rows_per_row_group));
  props.compression(codec_of(compression.codec));
  if (compression.codec == Compression::Codec::Zstd) props.compression_level(compression.level);
  // Statistics are on by default; with the page index every column chunk also gets a
  // column index and an offset index, which readers use to skip pages.
  props.enable_write_page_index();
  // The writer only has a file-wide data page size; per-column limits cannot be set,
  // so the given limits leave the file-wide size in place for every column, and their
  // columns (the row ids) are the ones written without a dictionary (`plain_columns`).
  // Small pages and dictionaries: fetching a search hit's row decodes the page holding
  // it and the chunk's dictionary, so a megabyte page of text costs a millisecond per
  // hit. The size is checked after every write batch, hence the short batches.
  props.data_pagesize(kBodyPageBytes);
  props.dictionary_pagesize_limit(kBodyPageBytes);
  props.write_batch_size(kBodyWriteBatchRows);
  // Decimals of up to 18 digits as 64-bit integers: read back without a per-value
  // big-endian conversion.
  props.enable_store_decimal_as_integer();
  // Keeping the Arrow schema in the footer lets readers restore the exact Arrow types
  // (large strings, decimal ids) instead of the Parquet-derived ones.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // Every other column keeps the writer's dictionary, falling back to plain pages once
  // the dictionary outgrows its page: few-valued numbers (prices, dates, flags) then store
  // a byte or two per value where plain pages store eight, and a scan decompresses that.
  plain_columns(page_size_limits, props);

  ParquetBodyEncoder enc;
  auto file = ScratchFile::create("korvel-body", scratch_dir);
  if (!file) return unexpected(FooterError::io(std::move(file).error()));
  enc.impl_->file = std::move(*file);
  auto sink = arrow::io::FileOutputStream::Open(enc.impl_->file.path(), /*append=*/false);
  if (!sink.ok()) return unexpected(FooterError::io(utils::IoError::other(sink.status().ToString())));
  enc.impl_->sink = *sink;
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::system_memory_pool(), enc.impl_->sink,
                                                 props.build(), arrow_props);
  if (!writer.ok()) return unexpected(FooterError::parquet(writer.status().ToString()));
  enc.impl_->writer = std::move(*writer);
  enc.impl_->schema = std::move(schema);
  return enc;
}

Result<void, FooterError> ParquetBodyEncoder::write(const arrow::RecordBatch& batch) {
  if (!impl_ || !impl_->writer) return unexpected(FooterError::parquet("invariant: write after finish"));
  // The writer would take a batch of another shape and write a body that does not
  // match its own schema.
  if (!batch.schema()->Equals(*impl_->schema, /*check_metadata=*/false))
    return unexpected(FooterError::parquet(fmt::format("batch schema {} does not match the body schema {}",
                                                       batch.schema()->ToString(), impl_->schema->ToString())));
  auto st = impl_->writer->WriteRecordBatch(batch);
  if (!st.ok()) return unexpected(FooterError::parquet(st.ToString()));
  return {};
}

Result<EncodedBody, FooterError> ParquetBodyEncoder::finish(ParquetBodyEncoder encoder) {
  auto impl = std::move(encoder.impl_);
  if (!impl || !impl->writer) return unexpected(FooterError::parquet("invariant: finish of a finished encoder"));
  auto st = impl->writer->Close();
  if (!st.ok()) return unexpected(FooterError::parquet(st.ToString()));
  st = impl->sink->Close();
  if (!st.ok()) return unexpected(FooterError::io(utils::IoError::other(st.ToString())));
  impl->writer.reset();

  const std::string& path = impl->file.path();
  Fd fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (fd.fd < 0) return unexpected(FooterError::io(utils::IoError::from_errno("open", path, errno)));
  struct stat stt;
  if (::fstat(fd.fd, &stt) != 0) return unexpected(FooterError::io(utils::IoError::from_errno("stat", path, errno)));
  const uint64_t n = static_cast<uint64_t>(stt.st_size);
  if (n < 12) return unexpected(FooterError::malformed("parquet buffer too short"));
  uint8_t tail[8];
  if (auto r = pread_exact(fd.fd, path, tail, 8, static_cast<off_t>(n - 8)); !r)
    return unexpected(FooterError::io(std::move(r).error()));
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) return unexpected(FooterError::malformed("missing trailing PAR1 magic"));
  const uint64_t len = utils::le::load_u32(tail);
  if (n < len + 8) return unexpected(FooterError::malformed("footer length out of range"));
  std::vector<uint8_t> footer(static_cast<size_t>(len));
  const uint64_t body_len = n - 8 - len;
  if (auto r = pread_exact(fd.fd, path, footer.data(), footer.size(), static_cast<off_t>(body_len)); !r)
    return unexpected(FooterError::io(std::move(r).error()));
  KORVEL_TRY_ASSIGN(FileMetadata md, FileMetadata::decode(footer));
  if (::ftruncate(fd.fd, static_cast<off_t>(body_len)) != 0)
    return unexpected(FooterError::io(utils::IoError::from_errno("truncate", path, errno)));
  return EncodedBody{std::move(impl->file), std::move(md), body_len};
}

Result<EncodedBody, FooterError> encode_parquet_body(std::shared_ptr<arrow::Schema> schema,
                                                     const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                     Compression compression, uint64_t max_rows_per_row_group,
                                                     const PageSizeLimits& page_size_limits,
                                                     const std::filesystem::path& scratch_dir) {
  KORVEL_TRY_ASSIGN(ParquetBodyEncoder enc, ParquetBodyEncoder::create(std::move(schema), compression,
                                                                       max_rows_per_row_group, page_size_limits,
                                                                       scratch_dir));
  for (const auto& b : batches) KORVEL_TRY(enc.write(*b));
  return ParquetBodyEncoder::finish(std::move(enc));
}

}  // namespace korvel::superfile::format::footer
