#include "superfile/builder/superfile_builder.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <limits>
#include <set>

#include "supertable/schema/type_display.h"
#include "utils/buffered_file.h"

namespace korvel::superfile::builder {

using error::BuildError;
namespace footer = format::footer;

struct SuperfileBuilder::State {
  BuilderOptions options;
  std::vector<std::optional<int>> fts_positions;  // schema index per full-text column
  std::optional<std::vector<int>> projection;     // body columns when some text is not stored
  std::shared_ptr<arrow::Schema> body_schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint32_t doc_count = 0;
  bool poisoned = false;
  explicit State(BuilderOptions o) : options(std::move(o)) {}
};

SuperfileBuilder::SuperfileBuilder() = default;
SuperfileBuilder::SuperfileBuilder(SuperfileBuilder&&) noexcept = default;
SuperfileBuilder& SuperfileBuilder::operator=(SuperfileBuilder&&) noexcept = default;
SuperfileBuilder::~SuperfileBuilder() = default;

const BuilderOptions& SuperfileBuilder::options() const { return s_->options; }
const std::shared_ptr<arrow::Schema>& SuperfileBuilder::body_schema() const { return s_->body_schema; }
uint32_t SuperfileBuilder::doc_count() const { return s_->doc_count; }
bool SuperfileBuilder::poisoned() const { return s_->poisoned; }

namespace {

bool is_id_type(const arrow::DataType& t) {
  if (t.id() != arrow::Type::DECIMAL128) return false;
  const auto& d = static_cast<const arrow::Decimal128Type&>(t);
  return d.precision() == 38 && d.scale() == 0;
}

}  // namespace

Result<SuperfileBuilder, BuildError> SuperfileBuilder::create(BuilderOptions options) {
  const auto& schema = *options.schema;
  auto id_field = schema.GetFieldByName(options.id_column);
  if (!id_field) return unexpected(BuildError::missing_id_column(options.id_column));
  if (!is_id_type(*id_field->type()))
    return unexpected(BuildError::id_column_wrong_type(options.id_column,
                                                       supertable::schema::type_display(id_field->type())));
  SuperfileBuilder b;
  b.s_ = std::make_unique<State>(std::move(options));
  auto& st = *b.s_;
  std::set<int> not_stored;
  for (const auto& c : st.options.fts_columns) {
    int i = schema.GetFieldIndex(c.name);
    if (i >= 0) {
      const auto& t = schema.field(i)->type();
      if (t->id() != arrow::Type::LARGE_STRING)
        return unexpected(BuildError::fts_column_must_be_large_utf8(c.name, supertable::schema::type_display(t)));
      st.fts_positions.push_back(i);
      if (!c.stored) not_stored.insert(i);
    } else {
      if (c.stored) return unexpected(BuildError::fts_column_missing(c.name));
      st.fts_positions.push_back(std::nullopt);
    }
  }
  if (!not_stored.empty()) {
    std::vector<int> keep;
    arrow::FieldVector fields;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (not_stored.count(i)) continue;
      keep.push_back(i);
      fields.push_back(schema.field(i));
    }
    st.projection = std::move(keep);
    st.body_schema = arrow::schema(std::move(fields));
  } else {
    st.body_schema = st.options.schema;
  }
  std::set<std::string> seen;
  for (const auto& c : st.options.fts_columns) {
    KORVEL_TRY(check_user_column_name(c.name));
    if (!seen.insert(c.name).second) return unexpected(BuildError::duplicate_logical_name(c.name));
  }
  for (const auto& v : st.options.vector_columns) {
    KORVEL_TRY(check_user_column_name(v.column));
    if (!seen.insert(v.column).second || schema.GetFieldIndex(v.column) >= 0)
      return unexpected(BuildError::duplicate_logical_name(v.column));
  }
  if (!st.options.fts_columns.empty())
    return unexpected(BuildError::invariant("full-text index writer is not wired into this build yet"));
  if (!st.options.vector_columns.empty() && st.options.vector_layout != VectorLayout::MultiCellIvf)
    return unexpected(BuildError::invariant("vector index writer is not wired into this build yet"));
  return b;
}

Result<void, BuildError> SuperfileBuilder::check_batch(const arrow::RecordBatch& batch) const {
  const auto& mine = *s_->options.schema;
  const auto& theirs = *batch.schema();
  bool same = theirs.num_fields() == mine.num_fields();
  for (int i = 0; same && i < mine.num_fields(); ++i) {
    const auto& a = *theirs.field(i);
    const auto& b = *mine.field(i);
    same = a.name() == b.name() && a.type()->Equals(*b.type(), /*check_metadata=*/false) &&
           a.nullable() == b.nullable();
  }
  if (!same) return unexpected(BuildError::batch_schema_mismatch(theirs.ToString(), mine.ToString()));
  // Null ids would be packed as whatever bytes sit under the null slots.
  int idx = mine.GetFieldIndex(s_->options.id_column);
  if (idx >= 0 && batch.column(idx)->null_count() > 0)
    return unexpected(BuildError::batch_schema_mismatch(
        fmt::format("id column {} holds {} null ids", error::quoted(s_->options.id_column),
                    batch.column(idx)->null_count()),
        mine.ToString()));
  return {};
}

Result<void, BuildError> SuperfileBuilder::advance_rows(int64_t rows) {
  const uint64_t next = static_cast<uint64_t>(s_->doc_count) + static_cast<uint64_t>(rows);
  if (next > std::numeric_limits<uint32_t>::max())
    return unexpected(BuildError::io_other(
        fmt::format("superfile row count would reach {} rows; one superfile holds at most {}", next,
                    std::numeric_limits<uint32_t>::max())));
  s_->doc_count = static_cast<uint32_t>(next);
  return {};
}

void SuperfileBuilder::push_parquet_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
  std::vector<std::shared_ptr<arrow::Array>> cols;
  if (s_->projection) {
    for (int i : *s_->projection) cols.push_back(batch->column(i));
  } else {
    cols = batch->columns();
  }
  s_->batches.push_back(arrow::RecordBatch::Make(s_->body_schema, batch->num_rows(), std::move(cols)));
}

Result<void, BuildError> SuperfileBuilder::add_batch_inner(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           std::span<const std::span<const float>> vectors,
                                                           bool index_fts) {
  if (s_->poisoned) return unexpected(BuildError::invariant("intake into a builder whose earlier intake failed"));
  auto r = [&]() -> Result<void, BuildError> {
    KORVEL_TRY(check_batch(*batch));
    const auto& vcols = s_->options.vector_columns;
    if (vectors.size() != vcols.size()) return unexpected(BuildError::vector_count_mismatch(vcols.size(), vectors.size()));
    for (size_t i = 0; i < vcols.size(); ++i) {
      const uint64_t want = vcols[i].dim * static_cast<uint64_t>(batch->num_rows());
      if (vectors[i].size() != want) return unexpected(BuildError::vector_dim_mismatch(vcols[i].column, want, vectors[i].size()));
    }
    (void)index_fts;  // no full-text writer in a build that creation accepted
    KORVEL_TRY(advance_rows(batch->num_rows()));
    push_parquet_batch(batch);
    return {};
  }();
  if (!r) s_->poisoned = true;
  return r;
}

Result<void, BuildError> SuperfileBuilder::add_batch_ids_only(const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (s_->poisoned) return unexpected(BuildError::invariant("intake into a builder whose earlier intake failed"));
  auto r = [&]() -> Result<void, BuildError> {
    KORVEL_TRY(check_batch(*batch));
    KORVEL_TRY(advance_rows(batch->num_rows()));
    push_parquet_batch(batch);
    return {};
  }();
  if (!r) s_->poisoned = true;
  return r;
}

bool append_stable_id_sidecar(std::vector<uint8_t>& out, const arrow::RecordBatch& batch, std::string_view id_column) {
  auto col = batch.GetColumnByName(std::string(id_column));
  if (!col || col->type_id() != arrow::Type::DECIMAL128) return false;
  const auto& d = static_cast<const arrow::Decimal128Array&>(*col);
  const uint8_t* p = d.raw_values();
  out.insert(out.end(), p, p + 16 * static_cast<size_t>(d.length()));
  return true;
}

std::vector<uint8_t> stable_id_sidecar_bytes(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                             std::string_view id_column) {
  size_t rows = 0;
  for (const auto& b : batches) rows += static_cast<size_t>(b->num_rows());
  std::vector<uint8_t> out;
  out.reserve(16 * rows);
  for (const auto& b : batches)
    if (!append_stable_id_sidecar(out, *b, id_column)) return {};
  return out;
}

Result<SpliceResult, BuildError> splice_body_and_blobs_to(footer::EncodedBody body, IndexScratch scratch,
                                                          std::span<const uint8_t> raw_ids, KvPairs pairs,
                                                          footer::ByteWriter& destination) {
  auto fts_len = utils::file_length(scratch.fts.path());
  if (!fts_len) return unexpected(BuildError::from_io(std::move(fts_len).error()));
  auto vec_len = utils::file_length(scratch.vec.path());
  if (!vec_len) return unexpected(BuildError::from_io(std::move(vec_len).error()));
  auto [packed, kv] = pack_id_sidecar(raw_ids, std::move(pairs));
  auto fts_reader = utils::BufferedFileReader::open(scratch.fts.path(), 8192);
  if (!fts_reader) return unexpected(BuildError::from_io(std::move(fts_reader).error()));
  auto vec_reader = utils::BufferedFileReader::open(scratch.vec.path(), 8192);
  if (!vec_reader) return unexpected(BuildError::from_io(std::move(vec_reader).error()));
  footer::FileByteReader fts_stream(*fts_reader);
  footer::FileByteReader vec_stream(*vec_reader);
  auto r = footer::splice_index_streams_to(std::move(body), fts_stream, *fts_len, vec_stream, *vec_len, packed,
                                           packed.size(), kv, destination);
  if (!r) return unexpected(BuildError::from_footer(std::move(r).error()));
  return *r;
}

Result<SpliceResult, BuildError> SuperfileBuilder::finish_to(SuperfileBuilder builder,
                                                             footer::ByteWriter& destination) {
  auto st = std::move(builder.s_);
  if (!st) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (st->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  if (st->doc_count == 0) return SpliceResult{};
  const auto& o = st->options;
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(o, st->doc_count, std::nullopt));
  // Region scratch files: empty while no index writer is part of the build.
  IndexScratch scratch;
  auto fts = format::ScratchFile::create("korvel-fts");
  if (!fts) return unexpected(BuildError::from_io(std::move(fts).error()));
  scratch.fts = std::move(*fts);
  auto vec = format::ScratchFile::create("korvel-vec");
  if (!vec) return unexpected(BuildError::from_io(std::move(vec).error()));
  scratch.vec = std::move(*vec);

  auto body = footer::encode_parquet_body(st->body_schema, st->batches, o.compression,
                                          static_cast<uint64_t>(o.max_rows_per_row_group),
                                          {{o.id_column, o.id_column_page_size}});
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));
  // Creation and intake guarantee a Decimal128 id column in every batch; should that
  // ever break, the build fails rather than writing a superfile without its ids.
  std::vector<uint8_t> raw = stable_id_sidecar_bytes(st->batches, o.id_column);
  if (raw.size() != 16 * static_cast<size_t>(st->doc_count)) {
    for (const auto& b : st->batches) {
      auto col = b->GetColumnByName(o.id_column);
      if (!col) return unexpected(BuildError::missing_id_column(o.id_column));
      if (!is_id_type(*col->type()))
        return unexpected(BuildError::id_column_wrong_type(o.id_column, supertable::schema::type_display(col->type())));
    }
    return unexpected(BuildError::invariant("stable ids do not cover every row"));
  }
  if (body->metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("body holds {} rows, builder counted {}",
                                                        body->metadata.num_rows(), st->doc_count)));
  return splice_body_and_blobs_to(std::move(*body), std::move(scratch), raw, std::move(pairs), destination);
}

}  // namespace korvel::superfile::builder
