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

#include <algorithm>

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

std::optional<Leaf> leaf_of(parquet::arrow::FileReader& reader, int field) {
  const auto& f = reader.manifest().schema_fields[static_cast<size_t>(field)];
  if (!f.children.empty() || f.column_index < 0) return std::nullopt;
  const auto* descr = reader.parquet_reader()->metadata()->schema()->Column(f.column_index);
  if (descr->max_repetition_level() != 0 || descr->max_definition_level() > 1) return std::nullopt;
  if (!supported(*f.field->type(), descr->physical_type())) return std::nullopt;
  return Leaf{f.column_index, f.field, descr};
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

// The bytes of `spans` (ascending, disjoint), back to back, read in coalesced requests.
arrow::Result<std::shared_ptr<arrow::Buffer>> read_spans(arrow::io::RandomAccessFile& file,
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
  if (parts.size() == 1) return parts.front();
  return arrow::ConcatenateBuffers(parts);
}

// Appends the rows `rows` (ascending, local to row group `g`) of one leaf column: the
// dictionary page, if any, and the data pages holding them, decoded as one short chunk.
arrow::Status take_in_group(parquet::arrow::FileReader& reader, arrow::io::RandomAccessFile& file,
                            const parquet::OffsetIndex& index, const Leaf& leaf, int g, std::span<const int64_t> rows,
                            arrow::ArrayBuilder& out) {
  const auto& pages = index.page_locations();
  auto group = reader.parquet_reader()->metadata()->RowGroup(g);
  const int64_t group_rows = group->num_rows();
  auto rows_in = [&](size_t j) { return (j + 1 < pages.size() ? pages[j + 1].first_row_index : group_rows) - pages[j].first_row_index; };
  std::vector<int64_t> at;
  std::vector<std::pair<int64_t, int64_t>> spans;
  auto chunk = group->ColumnChunk(leaf.column);
  const int64_t chunk_start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  if (pages.empty()) return arrow::Status::Invalid("page take: empty offset index");
  if (pages.front().offset > chunk_start) spans.emplace_back(chunk_start, pages.front().offset);
  int64_t base = 0, total = 0;
  size_t last = pages.size();
  for (int64_t r : rows) {
    auto it = std::upper_bound(pages.begin(), pages.end(), r,
                               [](int64_t row, const parquet::PageLocation& p) { return row < p.first_row_index; });
    if (it == pages.begin()) return arrow::Status::Invalid("page take: row before the first page");
    const size_t j = static_cast<size_t>(it - pages.begin()) - 1;
    if (j != last) {
      base = total;
      total += rows_in(j);
      spans.emplace_back(pages[j].offset, pages[j].offset + pages[j].compressed_page_size);
      last = j;
    }
    at.push_back(base + r - pages[j].first_row_index);
  }
  ARROW_ASSIGN_OR_RAISE(auto bytes, read_spans(file, spans));
  auto pager = parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(bytes), total, chunk->compression(),
                                         parquet::default_reader_properties(), *leaf.descr);
  auto col = parquet::ColumnReader::Make(leaf.descr, std::move(pager));
  return read_into(*col, at, leaf.descr->max_definition_level(), out);
}

arrow::Result<std::shared_ptr<arrow::Array>> take_leaf(parquet::arrow::FileReader& reader, arrow::io::RandomAccessFile& file,
                                                       const ParquetMetadataWithPageIndex& page_index, const Leaf& leaf,
                                                       std::span<const RowId> sorted) {
  ARROW_ASSIGN_OR_RAISE(auto builder, arrow::MakeBuilder(leaf.field->type()));
  const auto& md = *reader.parquet_reader()->metadata();
  size_t k = 0;
  int64_t start = 0;
  std::vector<int64_t> local;
  for (int g = 0; g < md.num_row_groups() && k < sorted.size(); ++g) {
    const int64_t end = start + md.RowGroup(g)->num_rows();
    local.clear();
    for (; k < sorted.size() && static_cast<int64_t>(sorted[k]) < end; ++k) local.push_back(sorted[k] - start);
    if (!local.empty())
      ARROW_RETURN_NOT_OK(take_in_group(reader, file, *page_index.offset_index[g][leaf.column], leaf, g, local, *builder));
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

}  // namespace

std::optional<arrow::Result<std::shared_ptr<arrow::RecordBatch>>> take_rows_by_page(
    parquet::arrow::FileReader& reader, const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const ParquetMetadataWithPageIndex& page_index, const std::vector<int>& fields, std::span<const RowId> sorted) {
  if (sorted.empty() || sorted.size() > kPageTakeMaxRows || !file) return std::nullopt;
  const auto& md = *reader.parquet_reader()->metadata();
  // In body order, as a read of whole row groups gives them.
  std::vector<int> ordered = fields;
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  std::vector<Leaf> leaves;
  for (int f : ordered) {
    auto leaf = leaf_of(reader, f);
    if (!leaf || !indexed(page_index, md, leaf->column)) return std::nullopt;
    leaves.push_back(std::move(*leaf));
  }
  arrow::FieldVector out_fields;
  arrow::ArrayVector columns;
  try {
    for (const auto& leaf : leaves) {
      auto column = take_leaf(reader, *file, page_index, leaf, sorted);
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

}  // namespace korvel::superfile::reader
