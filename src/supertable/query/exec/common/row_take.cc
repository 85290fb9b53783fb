#include "supertable/query/exec/common/row_take.h"

#include <arrow/api.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include <algorithm>

#include "superfile/reader/arrow_io.h"
#include "supertable/read_error_conversion.h"

namespace korvel::supertable::query::exec::common {

namespace {

QueryError store(std::string text) {
  return QueryError::store(error::LowerError::other(error::LowerError::Origin::Read, std::move(text)));
}

Result<std::unique_ptr<parquet::arrow::FileReader>, QueryError> open_parquet(const ByteSourceAsyncReader& input) {
  try {
    parquet::ArrowReaderProperties props;
    props.set_pre_buffer(true);
    auto file = parquet::ParquetFileReader::Open(input.as_arrow_file(), parquet::default_reader_properties(),
                                                 input.metadata()->metadata);
    auto out = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), props);
    if (!out.ok()) return unexpected(store(out.status().ToString()));
    return std::move(*out);
  } catch (const std::exception& e) {  // the Parquet reader reports open failures by throwing
    return unexpected(store(e.what()));
  }
}

}  // namespace

Result<RecordBatchPtr, QueryError> take_rows_byte_source(const superfile::reader::SuperfileReader& reader,
                                                         std::span<const uint32_t> ids,
                                                         const std::vector<std::string>& names) {
  auto md = reader.parquet_metadata_with_page_index();
  if (!md) return unexpected(QueryError::from_read(error::to_lower(md.error())));
  ByteSourceAsyncReader input(*md, Source::lazy(reader.byte_source()));
  return take_rows(input, reader.schema(), reader.n_docs(), ids, names);
}

Result<RecordBatchPtr, QueryError> take_rows(const ByteSourceAsyncReader& input,
                                            const std::shared_ptr<arrow::Schema>& body_schema, uint64_t n_docs,
                                            std::span<const uint32_t> ids, const std::vector<std::string>& names) {
  std::vector<int> roots;
  arrow::FieldVector fields;
  for (const auto& name : names) {
    const int i = body_schema->GetFieldIndex(name);
    if (i < 0) return unexpected(QueryError::internal(fmt::format("unknown column {}", name)));
    roots.push_back(i);
    const auto& f = body_schema->field(i);
    fields.push_back(arrow::field(f->name(), f->type(), f->nullable(), f->metadata()));
  }
  auto out_schema = arrow::schema(fields);
  if (ids.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(out_schema);
    if (!empty.ok()) return unexpected(QueryError::internal(empty.status().ToString()));
    return *empty;
  }
  for (uint32_t id : ids)
    if (id >= n_docs)
      return unexpected(QueryError::internal(fmt::format("doc id {} out of range (n_docs={})", id, n_docs)));
  if (names.empty()) return unexpected(QueryError::internal("a row take without columns cannot carry its rows"));

  // Each root column once, in file order; the asked order is restored below.
  std::vector<int> distinct = roots;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  auto sorted = superfile::reader::row_selection_for_ids(ids).first;
  auto ranks = superfile::reader::rank_back_indices(ids, sorted);
  KORVEL_TRY_ASSIGN(auto parquet, open_parquet(input));
  const superfile::reader::PageTakeSource pages{input.as_arrow_file(), input.metadata()};
  auto taken = superfile::reader::take_sorted_rows(*parquet, distinct, sorted, *ranks, &pages);
  if (!taken) return unexpected(store(taken.error()));
  const auto& batch = *taken;
  if (batch->num_rows() != static_cast<int64_t>(ids.size()))
    return unexpected(
        QueryError::internal(fmt::format("row take returned {} rows for {} ids", batch->num_rows(), ids.size())));

  arrow::ArrayVector columns;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), roots[i]) - distinct.begin();
    columns.push_back(batch->column(static_cast<int>(at)));
  }
  auto out = arrow::RecordBatch::Make(out_schema, static_cast<int64_t>(ids.size()), std::move(columns));
  if (auto st = out->Validate(); !st.ok()) return unexpected(QueryError::internal(st.ToString()));
  return out;
}

}  // namespace korvel::supertable::query::exec::common
