#include "superfile/reader/chunk_decode.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/compression.h>
#include <fmt/format.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/encoding.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel::superfile::reader {

namespace {

using parquet::Encoding;
using parquet::PageType;

// ---- decompression with a context per thread ----

// The zstd context of this thread, made on its first page and kept for the thread's life.
struct ZstdContext {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~ZstdContext() { ZSTD_freeDCtx(ctx); }
};

// Arrow's codec for the other compressions, one per thread and compression.
arrow::Result<arrow::util::Codec*> thread_codec(arrow::Compression::type type) {
  thread_local std::vector<std::pair<arrow::Compression::type, std::unique_ptr<arrow::util::Codec>>> codecs;
  for (auto& [t, c] : codecs)
    if (t == type) return c.get();
  ARROW_ASSIGN_OR_RAISE(auto made, arrow::util::Codec::Create(type));
  codecs.emplace_back(type, std::move(made));
  return codecs.back().second.get();
}

// Decompresses `in` into exactly `out_len` bytes at `out`.
arrow::Status decompress(arrow::Compression::type type, const uint8_t* in, int64_t in_len, uint8_t* out,
                         int64_t out_len) {
  switch (type) {
    case arrow::Compression::UNCOMPRESSED:
      if (in_len != out_len) return arrow::Status::IOError("an uncompressed page's sizes differ");
      if (out_len > 0) std::memcpy(out, in, static_cast<size_t>(out_len));
      return arrow::Status::OK();
    case arrow::Compression::ZSTD: {
      thread_local ZstdContext zstd;
      if (!zstd.ctx) return arrow::Status::OutOfMemory("zstd decompression context");
      const size_t got = ZSTD_decompressDCtx(zstd.ctx, out, static_cast<size_t>(out_len), in, static_cast<size_t>(in_len));
      if (ZSTD_isError(got)) return arrow::Status::IOError("zstd page: ", ZSTD_getErrorName(got));
      if (got != static_cast<size_t>(out_len)) return arrow::Status::IOError("a zstd page decompressed to the wrong size");
      return arrow::Status::OK();
    }
    default: {
      ARROW_ASSIGN_OR_RAISE(auto* codec, thread_codec(type));
      ARROW_ASSIGN_OR_RAISE(auto got, codec->Decompress(in_len, in, out_len, out));
      if (got != out_len) return arrow::Status::IOError("a page decompressed to the wrong size");
      return arrow::Status::OK();
    }
  }
}

// Compressions whose pages are decompressed here; others are left to the Parquet reader.
bool known_compression(arrow::Compression::type type) {
  return type == arrow::Compression::UNCOMPRESSED || type == arrow::Compression::ZSTD ||
         type == arrow::Compression::SNAPPY;
}

// The decompressed size that `data` states of itself: the page's size when stored
// uncompressed, a zstd frame's content size, a snappy block's leading varint.
std::optional<int64_t> stated_size(arrow::Compression::type type, const uint8_t* data, int64_t len) {
  constexpr uint64_t kMost = 1ull << 31;
  if (type == arrow::Compression::UNCOMPRESSED) return len;
  if (type == arrow::Compression::ZSTD) {
    const auto n = ZSTD_getFrameContentSize(data, static_cast<size_t>(len));
    if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || n > kMost) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (type == arrow::Compression::SNAPPY) {
    uint64_t n = 0;
    for (int i = 0; i < 5 && i < len; ++i) {
      n |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
      if ((data[i] & 0x80) == 0) return n > kMost ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(n));
    }
  }
  return std::nullopt;
}

// Scratch buffers of this thread, grown as needed and never shrunk: one for a
// decompressed page, one for what is decoded from it.
uint8_t* grown(std::vector<uint8_t>& buf, size_t bytes) {
  if (buf.size() < bytes) buf.resize(bytes);
  return buf.data();
}
uint8_t* page_scratch(size_t bytes) {
  thread_local std::vector<uint8_t> buf;
  return grown(buf, bytes);
}
uint8_t* decoded_scratch(size_t bytes) {
  thread_local std::vector<uint8_t> buf;
  return grown(buf, bytes);
}

// ---- what a chunk decodes into ----

// The values of one chunk: a fixed-width buffer (or int32 dictionary indices) and a
// validity bitmap made at the first null.
class Output {
 public:
  Output(int64_t rows, int width) : rows_(rows), width_(width) {}
  arrow::Status init() {
    ARROW_ASSIGN_OR_RAISE(values_, arrow::AllocateBuffer(rows_ * width_));
    return arrow::Status::OK();
  }
  uint8_t* at(int64_t row) { return values_->mutable_data() + row * width_; }
  int width() const { return width_; }
  int64_t rows() const { return rows_; }
  // Marks rows [from, from + n) by `levels` (1 present, 0 null).
  arrow::Status mark(int64_t from, const int16_t* levels, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      if (levels[i] != 0) continue;
      if (!validity_) {
        ARROW_ASSIGN_OR_RAISE(validity_, arrow::AllocateBitmap(rows_));
        arrow::bit_util::SetBitsTo(validity_->mutable_data(), 0, rows_, true);
      }
      arrow::bit_util::ClearBit(validity_->mutable_data(), from + i);
      ++nulls_;
    }
    return arrow::Status::OK();
  }
  std::shared_ptr<arrow::ArrayData> finish(const std::shared_ptr<arrow::DataType>& type) {
    return arrow::ArrayData::Make(type, rows_, {nulls_ ? std::shared_ptr<arrow::Buffer>(std::move(validity_)) : nullptr,
                                                std::shared_ptr<arrow::Buffer>(std::move(values_))},
                                  nulls_);
  }

 private:
  int64_t rows_;
  int width_;
  std::unique_ptr<arrow::Buffer> values_;
  std::shared_ptr<arrow::Buffer> validity_;
  int64_t nulls_ = 0;
};

// Spreads `present` packed values at `packed` over rows [from, from + n) of `out` by
// `levels`; null rows get zeros.
void spread(Output& out, int64_t from, const int16_t* levels, int64_t n, const uint8_t* packed) {
  const int w = out.width();
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* dst = out.at(from + i);
    if (levels[i] != 0) {
      std::memcpy(dst, packed, static_cast<size_t>(w));
      packed += w;
    } else {
      std::memset(dst, 0, static_cast<size_t>(w));
    }
  }
}

int fixed_width(parquet::Type::type physical) {
  switch (physical) {
    case parquet::Type::INT32:
    case parquet::Type::FLOAT: return 4;
    case parquet::Type::INT64:
    case parquet::Type::DOUBLE: return 8;
    default: return 0;
  }
}

bool dictionary_of_strings(const arrow::DataType& type) {
  if (type.id() != arrow::Type::DICTIONARY) return false;
  const auto& d = static_cast<const arrow::DictionaryType&>(type);
  const auto v = d.value_type()->id();
  return d.index_type()->id() == arrow::Type::INT32 && (v == arrow::Type::STRING || v == arrow::Type::BINARY);
}

// ---- one page ----

// A data page's levels and values once decompressed: `levels` (one per value, when the
// column has a definition level) and the encoded values.
struct PageBody {
  bool indices = false; // dictionary indices rather than the values themselves
  int64_t n = 0;        // values, nulls included
  int64_t present = 0;  // values not null
  const int16_t* levels = nullptr;
  const uint8_t* values = nullptr;
  int64_t values_len = 0;
};

// Decodes the definition levels at `data` (RLE, with `v1`'s 4-byte length prefix) into
// this thread's level scratch; the bytes they took.
arrow::Result<int64_t> decode_levels(const uint8_t* data, int64_t len, int64_t n, bool v1, int16_t** out) {
  thread_local std::vector<int16_t> levels;
  if (levels.size() < static_cast<size_t>(n)) levels.resize(static_cast<size_t>(n));
  parquet::LevelDecoder decoder;
  int64_t used = 0;
  if (v1) {
    used = decoder.SetData(Encoding::RLE, 1, static_cast<int>(n), data, static_cast<int32_t>(len));
  } else {
    decoder.SetDataV2(static_cast<int32_t>(len), 1, static_cast<int>(n), data);
    used = len;
  }
  if (decoder.Decode(static_cast<int>(n), levels.data()) != n) return arrow::Status::IOError("a page holds too few levels");
  *out = levels.data();
  return used;
}

int64_t count_present(const int16_t* levels, int64_t n) {
  int64_t present = 0;
  for (int64_t i = 0; i < n; ++i) present += levels[i] != 0;
  return present;
}

}  // namespace

bool direct_decodable(const parquet::ColumnDescriptor& descr, const arrow::DataType& type) {
  if (descr.max_repetition_level() != 0 || descr.max_definition_level() > 1) return false;
  const auto physical = descr.physical_type();
  const auto& logical = descr.logical_type();
  switch (type.id()) {
    case arrow::Type::INT32:
      return physical == parquet::Type::INT32 && (!logical || logical->is_none() ||
                                                  (logical->is_int() && static_cast<const parquet::IntLogicalType&>(*logical).bit_width() == 32 &&
                                                   static_cast<const parquet::IntLogicalType&>(*logical).is_signed()));
    case arrow::Type::DATE32: return physical == parquet::Type::INT32 && logical && logical->is_date();
    case arrow::Type::INT64:
      return physical == parquet::Type::INT64 && (!logical || logical->is_none() ||
                                                  (logical->is_int() && static_cast<const parquet::IntLogicalType&>(*logical).bit_width() == 64 &&
                                                   static_cast<const parquet::IntLogicalType&>(*logical).is_signed()));
    case arrow::Type::DECIMAL64: {
      if (physical != parquet::Type::INT64 || !logical || !logical->is_decimal()) return false;
      const auto& d = static_cast<const parquet::DecimalLogicalType&>(*logical);
      const auto& t = static_cast<const arrow::Decimal64Type&>(type);
      return d.precision() == t.precision() && d.scale() == t.scale();
    }
    case arrow::Type::FLOAT: return physical == parquet::Type::FLOAT;
    case arrow::Type::DOUBLE: return physical == parquet::Type::DOUBLE;
    case arrow::Type::DICTIONARY: return physical == parquet::Type::BYTE_ARRAY && dictionary_of_strings(type);
    default: return false;
  }
}

int64_t chunk_start(const parquet::ColumnChunkMetaData& chunk) {
  int64_t start = chunk.data_page_offset();
  if (chunk.has_dictionary_page() && chunk.dictionary_page_offset() > 0 && chunk.dictionary_page_offset() < start)
    start = chunk.dictionary_page_offset();
  return start;
}

namespace {

// The decoder of one chunk; `run` walks its pages.
class ChunkDecoder {
 public:
  ChunkDecoder(const parquet::ColumnChunkMetaData& chunk, const parquet::ColumnDescriptor& descr,
               std::shared_ptr<arrow::DataType> type, int64_t rows)
      : chunk_(chunk), descr_(descr), type_(std::move(type)), rows_(rows),
        dictionary_(type_->id() == arrow::Type::DICTIONARY),
        out_(rows, dictionary_ ? 4 : fixed_width(descr.physical_type())) {}

  // Null when a page is of a shape left to the Parquet reader.
  arrow::Result<std::shared_ptr<arrow::Array>> run(const std::shared_ptr<arrow::Buffer>& bytes) {
    if (!known_compression(chunk_.compression()) || out_.width() == 0) return nullptr;
    ARROW_RETURN_NOT_OK(out_.init());
    auto stream = std::make_shared<arrow::io::BufferReader>(bytes);
    parquet::ReaderProperties props;
    // Pages come out as stored: this decoder decompresses them itself.
    auto pages = parquet::PageReader::Open(stream, chunk_.num_values(), arrow::Compression::UNCOMPRESSED, props, descr_);
    while (auto page = pages->NextPage()) {
      bool taken = false;
      if (page->type() == PageType::DICTIONARY_PAGE) {
        ARROW_ASSIGN_OR_RAISE(taken, dictionary_page(static_cast<const parquet::DictionaryPage&>(*page)));
      } else if (page->type() == PageType::DATA_PAGE) {
        ARROW_ASSIGN_OR_RAISE(taken, data_page_v1(static_cast<const parquet::DataPageV1&>(*page)));
      } else if (page->type() == PageType::DATA_PAGE_V2) {
        ARROW_ASSIGN_OR_RAISE(taken, data_page_v2(static_cast<const parquet::DataPageV2&>(*page)));
      }
      if (!taken) return nullptr;
    }
    if (at_ != rows_)
      return arrow::Status::IOError(fmt::format("a column chunk holds {} values for {} rows", at_, rows_));
    if (!dictionary_) return arrow::MakeArray(out_.finish(type_));
    if (!values_) return arrow::Status::IOError("a dictionary-encoded column chunk has no dictionary");
    const auto& d = static_cast<const arrow::DictionaryType&>(*type_);
    return std::make_shared<arrow::DictionaryArray>(type_, arrow::MakeArray(out_.finish(d.index_type())), values_);
  }

 private:
  // The dictionary's values: the dictionary array's values for byte arrays, the values
  // that indices are looked up in for fixed-width ones.
  arrow::Result<bool> dictionary_page(const parquet::DictionaryPage& page) {
    if (values_ || fixed_values_ || (page.encoding() != Encoding::PLAIN && page.encoding() != Encoding::PLAIN_DICTIONARY))
      return false;
    // The page header's uncompressed size is not handed out; the compressed data states it.
    const auto stated = stated_size(chunk_.compression(), page.data(), page.size());
    if (!stated) return false;
    const int64_t size = *stated;
    const int64_t n = page.num_values();
    if (n < 0) return arrow::Status::IOError("a dictionary page holds a negative count");
    if (!dictionary_) {
      if (size != n * out_.width()) return arrow::Status::IOError("a dictionary page's size does not match its values");
      ARROW_ASSIGN_OR_RAISE(fixed_values_, arrow::AllocateBuffer(size));
      ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), page.data(), page.size(), fixed_values_->mutable_data(), size));
      fixed_count_ = n;
      return true;
    }
    uint8_t* raw = page_scratch(static_cast<size_t>(size));
    ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), page.data(), page.size(), raw, size));
    ARROW_ASSIGN_OR_RAISE(auto offsets, arrow::AllocateBuffer((n + 1) * 4));
    auto* off = reinterpret_cast<int32_t*>(offsets->mutable_data());
    int64_t pos = 0, total = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (pos + 4 > size) return arrow::Status::IOError("a dictionary page ends inside a value");
      uint32_t len = 0;
      std::memcpy(&len, raw + pos, 4);
      pos += 4;
      if (len > static_cast<uint64_t>(size - pos)) return arrow::Status::IOError("a dictionary value runs past its page");
      off[i] = static_cast<int32_t>(total);
      total += len;
      pos += len;
    }
    off[n] = static_cast<int32_t>(total);
    ARROW_ASSIGN_OR_RAISE(auto data, arrow::AllocateBuffer(total));
    pos = 0;
    for (int64_t i = 0; i < n; ++i) {
      uint32_t len = 0;
      std::memcpy(&len, raw + pos, 4);
      std::memcpy(data->mutable_data() + off[i], raw + pos + 4, len);
      pos += 4 + len;
    }
    const auto& value_type = static_cast<const arrow::DictionaryType&>(*type_).value_type();
    values_ = arrow::MakeArray(arrow::ArrayData::Make(value_type, n, {nullptr, std::move(offsets), std::move(data)}, 0));
    return true;
  }

  static bool indices_encoding(Encoding::type e) {
    return e == Encoding::RLE_DICTIONARY || e == Encoding::PLAIN_DICTIONARY;
  }

  // Byte arrays only as indices into their dictionary; fixed-width values plain or as
  // indices (a chunk whose dictionary outgrew its page goes on in plain pages).
  bool values_encoding_taken(Encoding::type e) const {
    if (dictionary_) return values_ && indices_encoding(e);
    return e == Encoding::PLAIN || (fixed_values_ && indices_encoding(e));
  }

  arrow::Result<bool> data_page_v1(const parquet::DataPageV1& page) {
    const int64_t n = page.num_values();
    if (!values_encoding_taken(page.encoding())) return false;
    if (n < 0 || at_ + n > rows_) return arrow::Status::IOError("a column chunk's pages hold more values than its rows");
    const bool levels = descr_.max_definition_level() > 0;
    if (levels && page.definition_level_encoding() != Encoding::RLE) return false;
    const int64_t size = page.uncompressed_size();
    if (size < 0) return arrow::Status::IOError("a page states a negative size");
    const bool indices = indices_encoding(page.encoding());
    // Plain values without levels go straight to their place.
    if (!levels && !indices && size == n * out_.width()) {
      ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), page.data(), page.size(), out_.at(at_), size));
      at_ += n;
      return true;
    }
    uint8_t* raw = page_scratch(static_cast<size_t>(size));
    ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), page.data(), page.size(), raw, size));
    PageBody body{indices, n, n, nullptr, raw, size};
    if (levels) {
      int16_t* decoded = nullptr;
      ARROW_ASSIGN_OR_RAISE(auto used, decode_levels(raw, size, n, true, &decoded));
      if (used < 0 || used > size) return arrow::Status::IOError("a page's levels run past the page");
      body.levels = decoded;
      body.present = count_present(decoded, n);
      body.values = raw + used;
      body.values_len = size - used;
    }
    return values(body);
  }

  arrow::Result<bool> data_page_v2(const parquet::DataPageV2& page) {
    const int64_t n = page.num_values();
    if (!values_encoding_taken(page.encoding()) || page.repetition_levels_byte_length() != 0) return false;
    if (n < 0 || at_ + n > rows_) return arrow::Status::IOError("a column chunk's pages hold more values than its rows");
    const int64_t levels_len = page.definition_levels_byte_length();
    const int64_t size = page.uncompressed_size();
    if (levels_len < 0 || levels_len > page.size() || size < levels_len)
      return arrow::Status::IOError("a page's levels run past the page");
    const bool levels = descr_.max_definition_level() > 0;
    const bool indices = indices_encoding(page.encoding());
    PageBody body{indices, n, n, nullptr, nullptr, size - levels_len};
    if (levels) {
      int16_t* decoded = nullptr;
      ARROW_RETURN_NOT_OK(decode_levels(page.data(), levels_len, n, false, &decoded).status());
      body.levels = decoded;
      body.present = count_present(decoded, n);
    }
    const uint8_t* compressed = page.data() + levels_len;
    const int64_t compressed_len = page.size() - levels_len;
    if (!page.is_compressed()) {
      if (compressed_len != body.values_len) return arrow::Status::IOError("an uncompressed page's sizes differ");
      body.values = compressed;
      return values(body);
    }
    if (!body.levels && !indices && body.values_len == n * out_.width()) {
      ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), compressed, compressed_len, out_.at(at_), body.values_len));
      at_ += n;
      return true;
    }
    uint8_t* raw = page_scratch(static_cast<size_t>(body.values_len));
    ARROW_RETURN_NOT_OK(decompress(chunk_.compression(), compressed, compressed_len, raw, body.values_len));
    body.values = raw;
    return values(body);
  }

  // The `body.present` dictionary indices of a page into `dst`, each checked against the
  // dictionary's `bound` values.
  arrow::Result<bool> decode_indices(const PageBody& body, int32_t* dst, int64_t bound) {
    if (!indices_) indices_ = parquet::MakeDictDecoder<parquet::ByteArrayType>(&descr_);
    if (!indices_) return false;
    if (body.present > 0) {
      if (body.values_len < 1) return arrow::Status::IOError("a page holds no dictionary indices");
      indices_->SetData(static_cast<int>(body.present), body.values, static_cast<int>(body.values_len));
      if (indices_->DecodeIndices(static_cast<int>(body.present), dst) != body.present)
        return arrow::Status::IOError("a page holds too few dictionary indices");
    }
    // The largest index as unsigned (a negative one is past every bound): one pass the
    // compiler vectorises, where a test per index with an early return is not.
    uint32_t most = 0;
    for (int64_t i = 0; i < body.present; ++i) most = std::max(most, static_cast<uint32_t>(dst[i]));
    if (body.present > 0 && static_cast<int64_t>(most) >= bound)
      return arrow::Status::IOError("a dictionary index lies outside its dictionary");
    return true;
  }

  // Fixed-width values looked up from the dictionary by `idx`, one per present row of
  // rows [at_, at_ + body.n).
  template <class T>
  void gather(const PageBody& body, const int32_t* idx) {
    const T* dict = reinterpret_cast<const T*>(fixed_values_->data());
    T* dst = reinterpret_cast<T*>(out_.at(at_));
    if (!body.levels || body.present == body.n) {
      for (int64_t i = 0; i < body.present; ++i) dst[i] = dict[idx[i]];
      return;
    }
    for (int64_t i = 0; i < body.n; ++i) dst[i] = body.levels[i] != 0 ? dict[*idx++] : T{};
  }

  // A page's values (plain fixed-width or dictionary indices) into rows [at_, at_ + n).
  arrow::Result<bool> values(const PageBody& body) {
    const int w = out_.width();
    const bool packed_in_place = !body.levels || body.present == body.n;
    if (dictionary_) {
      auto* dst = reinterpret_cast<int32_t*>(packed_in_place ? out_.at(at_) : decoded_scratch(static_cast<size_t>(body.present) * 4));
      ARROW_ASSIGN_OR_RAISE(bool taken, decode_indices(body, dst, values_->length()));
      if (!taken) return false;
      if (!packed_in_place) spread(out_, at_, body.levels, body.n, reinterpret_cast<const uint8_t*>(dst));
    } else if (body.indices) {
      auto* idx = reinterpret_cast<int32_t*>(decoded_scratch(static_cast<size_t>(body.present) * 4));
      ARROW_ASSIGN_OR_RAISE(bool taken, decode_indices(body, idx, fixed_count_));
      if (!taken) return false;
      if (w == 4) gather<uint32_t>(body, idx);
      else gather<uint64_t>(body, idx);
    } else {
      if (body.values_len < body.present * w) return arrow::Status::IOError("a page holds fewer values than it states");
      if (packed_in_place) std::memcpy(out_.at(at_), body.values, static_cast<size_t>(body.present * w));
      else spread(out_, at_, body.levels, body.n, body.values);
    }
    if (body.levels) ARROW_RETURN_NOT_OK(out_.mark(at_, body.levels, body.n));
    at_ += body.n;
    return true;
  }

  const parquet::ColumnChunkMetaData& chunk_;
  const parquet::ColumnDescriptor& descr_;
  std::shared_ptr<arrow::DataType> type_;
  int64_t rows_;
  bool dictionary_;
  Output out_;
  std::shared_ptr<arrow::Array> values_;  // the dictionary of byte arrays, once its page is read
  std::shared_ptr<arrow::Buffer> fixed_values_;  // the dictionary of fixed-width values, once read
  int64_t fixed_count_ = 0;                      // its values
  std::unique_ptr<parquet::DictDecoder<parquet::ByteArrayType>> indices_;  // of the dictionary's pages
  int64_t at_ = 0;                        // rows written
};

}  // namespace

arrow::Result<std::optional<std::shared_ptr<arrow::Array>>> decode_chunk(const std::shared_ptr<arrow::Buffer>& bytes,
                                                                         const parquet::ColumnChunkMetaData& chunk,
                                                                         const parquet::ColumnDescriptor& descr,
                                                                         const std::shared_ptr<arrow::DataType>& type,
                                                                         int64_t rows) {
  if (!direct_decodable(descr, *type)) return std::nullopt;
  try {  // the page reader reports damaged headers by throwing
    ChunkDecoder decoder(chunk, descr, type, rows);
    ARROW_ASSIGN_OR_RAISE(auto out, decoder.run(bytes));
    if (!out) return std::nullopt;
    return std::optional<std::shared_ptr<arrow::Array>>(std::move(out));
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
}

}  // namespace korvel::superfile::reader
