#include "superfile/builder/superfile_builder.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <limits>
#include <set>

#include "superfile/builder/fork_join.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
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
  FtsBuilderPtr fts;                   // present with at least one full-text column
  std::vector<uint32_t> fts_column_ids;  // the FtsBuilder column of each full-text column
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
void SuperfileBuilder::set_doc_count(uint32_t n) { s_->doc_count = n; }
fts::builder::FtsBuilder* SuperfileBuilder::fts_builder() { return s_->fts.get(); }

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
  if (!st.options.fts_columns.empty()) {
    KORVEL_TRY_ASSIGN(auto fb, fts::builder::FtsBuilder::create());
    st.fts = std::make_unique<fts::builder::FtsBuilder>(std::move(fb));
    for (const auto& c : st.options.fts_columns) {
      KORVEL_TRY_ASSIGN(uint32_t id, st.fts->register_column_with_tokenizer(
                                         c.name, c.positions, fts::analysis::chain_tokenizer(c.stopwords, c.stemmer),
                                         c.k1, c.b));
      if (auto it = st.options.fts_corpus_stats.find(c.name); it != st.options.fts_corpus_stats.end())
        st.fts->set_corpus_stats(id, it->second.total_tokens, it->second.n_scored_docs);
      st.fts_column_ids.push_back(id);
    }
  }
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

namespace {
// The row count after `rows` more, or the error when it passes the 32-bit limit.
Result<uint32_t, BuildError> row_room(uint32_t count, int64_t rows) {
  const uint64_t next = static_cast<uint64_t>(count) + static_cast<uint64_t>(rows);
  if (next > std::numeric_limits<uint32_t>::max())
    return unexpected(BuildError::io_other(
        fmt::format("superfile row count would reach {} rows; one superfile holds at most {}", next,
                    std::numeric_limits<uint32_t>::max())));
  return static_cast<uint32_t>(next);
}
}  // namespace

Result<void, BuildError> SuperfileBuilder::advance_rows(int64_t rows) {
  KORVEL_TRY_ASSIGN(s_->doc_count, row_room(s_->doc_count, rows));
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
    // The row count is checked before indexing so no document id can wrap.
    KORVEL_TRY(row_room(s_->doc_count, batch->num_rows()));
    if (index_fts) KORVEL_TRY(index_fts_batch(*batch));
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

Result<void, BuildError> SuperfileBuilder::index_fts_batch(const arrow::RecordBatch& batch) {
  auto& st = *s_;
  if (!st.fts) return {};
  KORVEL_TRY(row_room(st.doc_count, batch.num_rows()));
  // Rows taken in without indexing get empty documents, so lengths stay aligned with ids.
  st.fts->extend_docs_to(st.doc_count);
  for (size_t i = 0; i < st.fts_positions.size(); ++i) {
    if (!st.fts_positions[i]) continue;
    const int idx = *st.fts_positions[i];
    if (idx >= batch.num_columns() || batch.column(idx)->type_id() != arrow::Type::LARGE_STRING)
      return unexpected(BuildError::invariant("schema validated as LargeUtf8"));
    const auto& col = static_cast<const arrow::LargeStringArray&>(*batch.column(idx));
    const uint32_t fcol = st.fts_column_ids[i];
    for (int64_t j = 0; j < col.length(); ++j) {
      const uint32_t doc = st.doc_count + static_cast<uint32_t>(j);
      std::string_view text = col.IsNull(j) ? std::string_view() : col.GetView(j);
      KORVEL_TRY(st.fts->add_doc(fcol, doc, text));
    }
  }
  return {};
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

namespace {

// A region stream into a scratch file through an 8 KiB buffer.
class FileByteSink : public fts::region::ByteSink {
 public:
  explicit FileByteSink(utils::BufferedFileWriter& w) : w_(w) {}
  Result<void, utils::IoError> write(std::span<const uint8_t> bytes) override { return w_.write(bytes); }

 private:
  utils::BufferedFileWriter& w_;
};

constexpr size_t kScratchBuffer = 8 * 1024;

// The stable ids of the buffered batches; empty (no stable-id region) when some batch
// has no Decimal128 id column, which creation and intake rule out, so the build then
// fails instead of writing a superfile without its ids.
Result<std::vector<uint8_t>, BuildError> collect_ids(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                     const std::string& id_column, uint32_t doc_count) {
  std::vector<uint8_t> raw = stable_id_sidecar_bytes(batches, id_column);
  if (raw.size() == 16 * static_cast<size_t>(doc_count)) return raw;
  for (const auto& b : batches) {
    auto col = b->GetColumnByName(id_column);
    if (!col) return unexpected(BuildError::missing_id_column(id_column));
    if (!is_id_type(*col->type()))
      return unexpected(BuildError::id_column_wrong_type(id_column, supertable::schema::type_display(col->type())));
  }
  return unexpected(BuildError::invariant("stable ids do not cover every row"));
}

footer::PageSizeLimits id_page_limits(const BuilderOptions& o) { return {{o.id_column, o.id_column_page_size}}; }

}  // namespace

Result<IndexScratch, BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts) {
  IndexScratch scratch;
  auto f = format::ScratchFile::create("korvel-fts");
  if (!f) return unexpected(BuildError::from_io(std::move(f).error()));
  scratch.fts = std::move(*f);
  auto v = format::ScratchFile::create("korvel-vec");
  if (!v) return unexpected(BuildError::from_io(std::move(v).error()));
  scratch.vec = std::move(*v);
  if (fts) {
    auto w = utils::BufferedFileWriter::create(scratch.fts.path(), kScratchBuffer);
    if (!w) return unexpected(BuildError::from_io(std::move(w).error()));
    FileByteSink sink(*w);
    KORVEL_TRY(std::move(*fts).finish_to(sink));
    fts.reset();
    if (auto c = w->close(); !c) return unexpected(BuildError::from_io(std::move(c).error()));
  }
  return scratch;
}

Result<SpliceResult, BuildError> SuperfileBuilder::finish_to(SuperfileBuilder builder,
                                                             footer::ByteWriter& destination) {
  auto st = std::move(builder.s_);
  if (!st) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (st->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  if (st->doc_count == 0) return SpliceResult{};
  const auto& o = st->options;
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(o, st->doc_count, std::nullopt));
  // Every row has a document in every full-text column, so the region counts the rows.
  if (st->fts) st->fts->extend_docs_to(st->doc_count);

  // Body encoding and the full-text region share nothing: each half owns what it uses.
  Result<footer::EncodedBody, footer::FooterError> body =
      unexpected(footer::FooterError::malformed("body encoding did not run"));
  Result<IndexScratch, BuildError> blobs = unexpected(BuildError::invariant("region streaming did not run"));
  FtsBuilderPtr fts = std::move(st->fts);
  auto thrown = fork_join(
      [&] {
        body = footer::encode_parquet_body(st->body_schema, st->batches, o.compression,
                                           static_cast<uint64_t>(o.max_rows_per_row_group), id_page_limits(o));
      },
      [&] { blobs = stream_index_blobs_to_scratch(std::move(fts)); });
  if (thrown) return unexpected(BuildError::invariant("superfile finish raised: " + *thrown));
  // A region failure wins over a body failure.
  if (!blobs) return unexpected(std::move(blobs).error());
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));

  KORVEL_TRY_ASSIGN(std::vector<uint8_t> raw, collect_ids(st->batches, o.id_column, st->doc_count));
  if (body->metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("body holds {} rows, builder counted {}",
                                                        body->metadata.num_rows(), st->doc_count)));
  return splice_body_and_blobs_to(std::move(*body), std::move(*blobs), raw, std::move(pairs), destination);
}

Result<SpliceResult, BuildError> SuperfileBuilder::finish_to_with_body(SuperfileBuilder builder,
                                                                       footer::EncodedBody body,
                                                                       std::span<const uint8_t> raw_ids,
                                                                       footer::ByteWriter& destination) {
  auto st = std::move(builder.s_);
  if (!st) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (st->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  // krv.n_docs and the regions must describe the body that is spliced in.
  if (body.metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("given body holds {} rows, builder counted {}",
                                                        body.metadata.num_rows(), st->doc_count)));
  if (!raw_ids.empty() && raw_ids.size() != 16 * static_cast<size_t>(st->doc_count))
    return unexpected(BuildError::invariant(
        fmt::format("{} stable-id bytes given for {} rows", raw_ids.size(), st->doc_count)));
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(st->options, st->doc_count, std::nullopt));
  if (st->fts) st->fts->extend_docs_to(st->doc_count);
  KORVEL_TRY_ASSIGN(IndexScratch blobs, stream_index_blobs_to_scratch(std::move(st->fts)));
  return splice_body_and_blobs_to(std::move(body), std::move(blobs), raw_ids, std::move(pairs), destination);
}

}  // namespace korvel::superfile::builder
