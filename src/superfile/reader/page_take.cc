#include "superfile/reader/page_take.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/schema.h>

#include <arrow/util/byte_size.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace korvel::superfile::reader {

namespace {

// Byte spans closer than this are fetched as one read (one request on a lazy source).
constexpr int64_t kCoalesceGap = 64 * 1024;

struct Leaf {
  int column = -1;
  std::shared_ptr<arrow::Field> field;
  const parquet::ColumnDescriptor* descr = nullptr;
};

// Flat columns whose Parquet values map one to one onto the Arrow values.
bool supported(const arrow::DataType& t, parquet::Type::type physical) {
  switch (t.id()) {
    case arrow::Type::INT32: return physical == parquet::Type::INT32;
    case arrow::Type::INT64: return physical == parquet::Type::INT64;
    case arrow::Type::FLOAT: return physical == parquet::Type::FLOAT;
    case arrow::Type::DOUBLE: return physical == parquet::Type::DOUBLE;
    case arrow::Type::BOOL: return physical == parquet::Type::BOOLEAN;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY: return physical == parquet::Type::BYTE_ARRAY;
    default: return false;
  }
}

std::optional<Leaf> flat_leaf(const parquet::FileMetaData& md, int column, std::shared_ptr<arrow::Field> field) {
  const auto* descr = md.schema()->Column(column);
  if (descr->max_repetition_level() != 0 || descr->max_definition_level() > 1) return std::nullopt;
  if (!supported(*field->type(), descr->physical_type())) return std::nullopt;
  return Leaf{column, std::move(field), descr};
}

std::optional<Leaf> leaf_of(parquet::arrow::FileReader& reader, int field) {
  const auto& f = reader.manifest().schema_fields[static_cast<size_t>(field)];
  if (!f.children.empty() || f.column_index < 0) return std::nullopt;
  return flat_leaf(*reader.parquet_reader()->metadata(), f.column_index, f.field);
}

// The same leaf from the body's metadata and its Arrow schema (as the reader converted
// it at open), without the schema manifest a parquet::arrow::FileReader builds.
std::optional<Leaf> leaf_of(const parquet::FileMetaData& md, const arrow::Schema& schema, int field) {
  const auto& root = *md.schema()->group_node();
  if (field < 0 || field >= root.field_count() || field >= schema.num_fields()) return std::nullopt;
  const auto& node = *root.field(field);
  if (!node.is_primitive() || node.name() != schema.field(field)->name()) return std::nullopt;
  const int column = md.schema()->ColumnIndex(node);
  if (column < 0) return std::nullopt;
  return flat_leaf(md, column, schema.field(field));
}

template <class B, class T>
arrow::Status put(B& b, const T& v) {
  return b.Append(v);
}
template <class B>
arrow::Status put(B& b, const parquet::ByteArray& v) {
  return b.Append(v.ptr, static_cast<int32_t>(v.len));
}

// Appends the rows at the ascending positions `at` of the column reader's value stream.
template <class DType, class B>
arrow::Status read_rows(parquet::ColumnReader& col, std::span<const int64_t> at, int16_t max_def, arrow::ArrayBuilder& out) {
  auto& typed = static_cast<parquet::TypedColumnReader<DType>&>(col);
  auto& b = static_cast<B&>(out);
  int64_t pos = 0;
  for (int64_t v : at) {
    if (v > pos && typed.Skip(v - pos) != v - pos) return arrow::Status::Invalid("page take: pages hold fewer rows than indexed");
    int16_t def = 0;
    typename DType::c_type value{};
    int64_t values = 0;
    if (typed.ReadBatch(1, max_def > 0 ? &def : nullptr, nullptr, &value, &values) != 1)
      return arrow::Status::Invalid("page take: pages hold fewer rows than indexed");
    ARROW_RETURN_NOT_OK(values == 0 ? b.AppendNull() : put(b, value));
    pos = v + 1;
  }
  return arrow::Status::OK();
}

arrow::Status read_into(parquet::ColumnReader& col, std::span<const int64_t> at, int16_t max_def, arrow::ArrayBuilder& b) {
  switch (b.type()->id()) {
    case arrow::Type::INT32: return read_rows<parquet::Int32Type, arrow::Int32Builder>(col, at, max_def, b);
    case arrow::Type::INT64: return read_rows<parquet::Int64Type, arrow::Int64Builder>(col, at, max_def, b);
    case arrow::Type::FLOAT: return read_rows<parquet::FloatType, arrow::FloatBuilder>(col, at, max_def, b);
    case arrow::Type::DOUBLE: return read_rows<parquet::DoubleType, arrow::DoubleBuilder>(col, at, max_def, b);
    case arrow::Type::BOOL: return read_rows<parquet::BooleanType, arrow::BooleanBuilder>(col, at, max_def, b);
    case arrow::Type::STRING: return read_rows<parquet::ByteArrayType, arrow::StringBuilder>(col, at, max_def, b);
    case arrow::Type::LARGE_STRING:
      return read_rows<parquet::ByteArrayType, arrow::LargeStringBuilder>(col, at, max_def, b);
    case arrow::Type::BINARY: return read_rows<parquet::ByteArrayType, arrow::BinaryBuilder>(col, at, max_def, b);
    case arrow::Type::LARGE_BINARY:
      return read_rows<parquet::ByteArrayType, arrow::LargeBinaryBuilder>(col, at, max_def, b);
    default: return arrow::Status::NotImplemented("page take: unsupported type");
  }
}

// The bytes of each of `spans` (ascending, disjoint), read in coalesced requests.
arrow::Result<arrow::BufferVector> read_parts(arrow::io::RandomAccessFile& file,
                                              const std::vector<std::pair<int64_t, int64_t>>& spans) {
  arrow::BufferVector parts;
  for (size_t i = 0; i < spans.size();) {
    size_t j = i + 1;
    while (j < spans.size() && spans[j].first - spans[j - 1].second <= kCoalesceGap) ++j;
    const int64_t lo = spans[i].first, hi = spans[j - 1].second;
    ARROW_ASSIGN_OR_RAISE(auto whole, file.ReadAt(lo, hi - lo));
    if (whole->size() != hi - lo) return arrow::Status::IOError("page take: short read");
    for (; i < j; ++i) parts.push_back(arrow::SliceBuffer(whole, spans[i].first - lo, spans[i].second - spans[i].first));
  }
  return parts;
}

// Decoded data pages of recent takes, by the page index of their body (its identity:
// the index lives as long as the reader's metadata), column, row group and page. A warm
// take of a few rows otherwise decompresses and decodes every page holding one of them
// again, each call (a page of 64Ki int64 values is half a megabyte of zstd). Bounded in
// bytes, least recently used first out; a page decoding past kMaxCachedPage is not kept.
constexpr int64_t kCacheBytes = 64 << 20;
constexpr int64_t kMaxCachedPage = 4 << 20;

class DecodedPages {
 public:
  struct Key {
    const void* index;
    int column;
    int group;
    size_t page;
    bool operator==(const Key&) const = default;
  };

  std::shared_ptr<arrow::Array> find(const std::shared_ptr<const ParquetMetadataWithPageIndex>& owner, const Key& key) {
    std::lock_guard l(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    if (it->second->owner.expired() || it->second->owner.lock() != owner) {  // an address reused by a new body
      drop(it->second);
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->values;
  }

  void keep(const std::shared_ptr<const ParquetMetadataWithPageIndex>& owner, const Key& key,
            std::shared_ptr<arrow::Array> values) {
    const int64_t bytes = arrow::util::TotalBufferSize(*values->data());
    if (bytes > kMaxCachedPage) return;
    std::lock_guard l(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) drop(it->second);
    lru_.push_front(Entry{owner, key, std::move(values), bytes});
    by_key_[key] = lru_.begin();
    bytes_ += bytes;
    while (bytes_ > kCacheBytes && !lru_.empty()) drop(std::prev(lru_.end()));
  }

 private:
  struct Entry {
    std::weak_ptr<const ParquetMetadataWithPageIndex> owner;
    Key key;
    std::shared_ptr<arrow::Array> values;
    int64_t bytes = 0;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      size_t h = std::hash<const void*>()(k.index);
      for (size_t v : {static_cast<size_t>(k.column), static_cast<size_t>(k.group), k.page}) h = h * 1000003u ^ v;
      return h;
    }
  };
  using Iter = std::list<Entry>::iterator;
  void drop(Iter it) {
    bytes_ -= it->bytes;
    by_key_.erase(it->key);
    lru_.erase(it);
  }

  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<Key, Iter, Hash> by_key_;
  int64_t bytes_ = 0;
};

DecodedPages& decoded_pages() {
  static auto* pages = new DecodedPages;
  return *pages;
}

// Every value of one data page holding `rows` rows, from its bytes (after the column
// chunk's dictionary page, if any), decoded as one short chunk.
arrow::Result<std::shared_ptr<arrow::Array>> decode_page(const parquet::ColumnChunkMetaData& chunk, const Leaf& leaf,
                                                         std::shared_ptr<arrow::Buffer> bytes, int64_t rows) {
  auto pager = parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(std::move(bytes)), rows,
                                         chunk.compression(), parquet::default_reader_properties(), *leaf.descr);
  auto col = parquet::ColumnReader::Make(leaf.descr, std::move(pager));
  std::vector<int64_t> every(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) every[static_cast<size_t>(i)] = i;
  ARROW_ASSIGN_OR_RAISE(auto builder, arrow::MakeBuilder(leaf.field->type()));
  ARROW_RETURN_NOT_OK(builder->Reserve(rows));
  ARROW_RETURN_NOT_OK(read_into(*col, every, leaf.descr->max_definition_level(), *builder));
  return builder->Finish();
}

// How many of a chunk's data pages hold dictionary indices; every page when the chunk
// does not say. The writer falls back to plain pages once a dictionary outgrows its page
// and never goes back, so the pages past this count decode without the dictionary.
size_t dictionary_indexed_pages(const parquet::ColumnChunkMetaData& chunk, size_t pages) {
  const auto& stats = chunk.encoding_stats();
  if (stats.empty()) return pages;
  size_t n = 0;
  for (const auto& s : stats)
    if ((s.page_type == parquet::PageType::DATA_PAGE || s.page_type == parquet::PageType::DATA_PAGE_V2) &&
        (s.encoding == parquet::Encoding::RLE_DICTIONARY || s.encoding == parquet::Encoding::PLAIN_DICTIONARY))
      n += static_cast<size_t>(std::max(0, s.count));
  return std::min(n, pages);
}

// Appends the rows `rows` (ascending, local to row group `g`) of one leaf column from
// the decoded data pages holding them: kept ones as they are, the others read in one
// coalesced pass (with the dictionary page, if any), decoded and kept.
arrow::Status take_in_group(const parquet::FileMetaData& md, arrow::io::RandomAccessFile& file,
                            const std::shared_ptr<const ParquetMetadataWithPageIndex>& page_index,
                            const parquet::OffsetIndex& index, const Leaf& leaf, int g, std::span<const int64_t> rows,
                            arrow::ArrayBuilder& out) {
  const auto& pages = index.page_locations();
  if (pages.empty()) return arrow::Status::Invalid("page take: empty offset index");
  auto group = md.RowGroup(g);
  auto rows_in = [&](size_t j) {
    return (j + 1 < pages.size() ? pages[j + 1].first_row_index : group->num_rows()) - pages[j].first_row_index;
  };
  // Each row's page, and the pages in order with their values (null until decoded).
  std::vector<size_t> page_of;
  std::vector<std::pair<size_t, std::shared_ptr<arrow::Array>>> held;
  for (int64_t r : rows) {
    auto it = std::upper_bound(pages.begin(), pages.end(), r,
                               [](int64_t row, const parquet::PageLocation& p) { return row < p.first_row_index; });
    if (it == pages.begin()) return arrow::Status::Invalid("page take: row before the first page");
    const size_t j = static_cast<size_t>(it - pages.begin()) - 1;
    if (held.empty() || held.back().first != j)
      held.emplace_back(j, decoded_pages().find(page_index, DecodedPages::Key{page_index.get(), leaf.column, g, j}));
    page_of.push_back(held.size() - 1);
  }
  std::vector<std::pair<int64_t, int64_t>> spans;
  auto chunk = group->ColumnChunk(leaf.column);
  const int64_t chunk_start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  const bool dictionary = pages.front().offset > chunk_start;
  // Plain pages after a dictionary's fallback decode alone, so the dictionary page is
  // read and decompressed only for pages of indices. Should the chunk's counts be wrong,
  // the page reader throws and the take is left to the row-group read.
  const size_t indexed_pages = dictionary ? dictionary_indexed_pages(*chunk, pages.size()) : 0;
  const bool with_dictionary =
      std::any_of(held.begin(), held.end(), [&](const auto& h) { return !h.second && h.first < indexed_pages; });
  if (with_dictionary) spans.emplace_back(chunk_start, pages.front().offset);
  for (const auto& [j, values] : held)
    if (!values) spans.emplace_back(pages[j].offset, pages[j].offset + pages[j].compressed_page_size);
  if (spans.size() > (with_dictionary ? 1u : 0u)) {
    ARROW_ASSIGN_OR_RAISE(auto parts, read_parts(file, spans));
    size_t next = with_dictionary ? 1 : 0;
    for (auto& [j, values] : held) {
      if (values) continue;
      std::shared_ptr<arrow::Buffer> bytes = parts[next++];
      if (j < indexed_pages) {
        ARROW_ASSIGN_OR_RAISE(bytes, arrow::ConcatenateBuffers({parts[0], bytes}));
      }
      ARROW_ASSIGN_OR_RAISE(values, decode_page(*chunk, leaf, std::move(bytes), rows_in(j)));
      decoded_pages().keep(page_index, DecodedPages::Key{page_index.get(), leaf.column, g, j}, values);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [j, values] = held[page_of[i]];
    const int64_t at = rows[i] - pages[j].first_row_index;
    if (at >= values->length()) return arrow::Status::Invalid("page take: pages hold fewer rows than indexed");
    ARROW_RETURN_NOT_OK(out.AppendArraySlice(arrow::ArraySpan(*values->data()), at, 1));
  }
  return arrow::Status::OK();
}

arrow::Result<std::shared_ptr<arrow::Array>> take_leaf(const parquet::FileMetaData& md, arrow::io::RandomAccessFile& file,
                                                       const std::shared_ptr<const ParquetMetadataWithPageIndex>& page_index, const Leaf& leaf,
                                                       std::span<const RowId> sorted) {
  ARROW_ASSIGN_OR_RAISE(auto builder, arrow::MakeBuilder(leaf.field->type()));
  size_t k = 0;
  int64_t start = 0;
  std::vector<int64_t> local;
  for (int g = 0; g < md.num_row_groups() && k < sorted.size(); ++g) {
    const int64_t end = start + md.RowGroup(g)->num_rows();
    local.clear();
    for (; k < sorted.size() && static_cast<int64_t>(sorted[k]) < end; ++k) local.push_back(sorted[k] - start);
    if (!local.empty())
      ARROW_RETURN_NOT_OK(take_in_group(md, file, page_index, *page_index->offset_index[g][leaf.column], leaf, g, local, *builder));
    start = end;
  }
  if (k != sorted.size()) return arrow::Status::Invalid(fmt::format("row {} is past the body's rows", sorted[k]));
  return builder->Finish();
}

bool indexed(const ParquetMetadataWithPageIndex& pi, const parquet::FileMetaData& md, int column) {
  if (pi.offset_index.size() != static_cast<size_t>(md.num_row_groups())) return false;
  for (const auto& group : pi.offset_index)
    if (static_cast<size_t>(column) >= group.size() || !group[column]) return false;
  return true;
}

// The page take over leaves already found: one column per leaf, in the leaves' order.
std::optional<arrow::Result<std::shared_ptr<arrow::RecordBatch>>> take_leaves(
    const parquet::FileMetaData& md, arrow::io::RandomAccessFile& file,
    const std::shared_ptr<const ParquetMetadataWithPageIndex>& page_index, const std::vector<Leaf>& leaves,
    std::span<const RowId> sorted) {
  arrow::FieldVector out_fields;
  arrow::ArrayVector columns;
  try {
    for (const auto& leaf : leaves) {
      auto column = take_leaf(md, file, page_index, leaf, sorted);
      // Anything the pages alone cannot answer is left to the row-group read, which
      // reports a damaged file in its own words.
      if (!column.ok()) return std::nullopt;
      out_fields.push_back(leaf.field);
      columns.push_back(std::move(*column));
    }
  } catch (const std::exception&) {  // the Parquet page and column readers throw
    return std::nullopt;
  }
  return arrow::RecordBatch::Make(arrow::schema(out_fields), static_cast<int64_t>(sorted.size()), std::move(columns));
}

// The fields in body order without repeats, as a read of whole row groups gives them.
std::vector<int> body_order(const std::vector<int>& fields) {
  std::vector<int> ordered = fields;
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  return ordered;
}

}  // namespace

std::optional<arrow::Result<std::shared_ptr<arrow::RecordBatch>>> take_rows_by_page(
    parquet::arrow::FileReader& reader, const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<const ParquetMetadataWithPageIndex>& page_index, const std::vector<int>& fields,
    std::span<const RowId> sorted) {
  if (sorted.empty() || sorted.size() > kPageTakeMaxRows || !file || !page_index) return std::nullopt;
  const auto& md = *reader.parquet_reader()->metadata();
  std::vector<Leaf> leaves;
  for (int f : body_order(fields)) {
    auto leaf = leaf_of(reader, f);
    if (!leaf || !indexed(*page_index, md, leaf->column)) return std::nullopt;
    leaves.push_back(std::move(*leaf));
  }
  return take_leaves(md, *file, page_index, leaves, sorted);
}

std::optional<arrow::Result<std::shared_ptr<arrow::RecordBatch>>> take_rows_by_page(
    const parquet::FileMetaData& md, const arrow::Schema& schema, const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<const ParquetMetadataWithPageIndex>& page_index, const std::vector<int>& fields,
    std::span<const RowId> sorted) {
  if (sorted.empty() || sorted.size() > kPageTakeMaxRows || !file || !page_index) return std::nullopt;
  std::vector<Leaf> leaves;
  for (int f : body_order(fields)) {
    auto leaf = leaf_of(md, schema, f);
    if (!leaf || !indexed(*page_index, md, leaf->column)) return std::nullopt;
    leaves.push_back(std::move(*leaf));
  }
  return take_leaves(md, *file, page_index, leaves, sorted);
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> reorder_rows(const arrow::RecordBatch& batch,
                                                                const arrow::UInt32Array& ranks) {
  arrow::ArrayVector columns;
  for (const auto& column : batch.columns()) {
    ARROW_ASSIGN_OR_RAISE(auto builder, arrow::MakeBuilder(column->type()));
    ARROW_RETURN_NOT_OK(builder->Reserve(ranks.length()));
    const arrow::ArraySpan span(*column->data());
    for (int64_t i = 0; i < ranks.length(); ++i) {
      const int64_t at = ranks.Value(i);
      if (at >= column->length()) return arrow::Status::Invalid("row rank past the rows taken");
      ARROW_RETURN_NOT_OK(builder->AppendArraySlice(span, at, 1));
    }
    ARROW_ASSIGN_OR_RAISE(auto out, builder->Finish());
    columns.push_back(std::move(out));
  }
  return arrow::RecordBatch::Make(batch.schema(), ranks.length(), std::move(columns));
}

}  // namespace korvel::superfile::reader
