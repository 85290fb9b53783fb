/*
 * Builds one superfile: batches, their text and their vectors are taken in, then a Parquet body,
 * the index regions and the stable ids are joined in one destination. Intake checks a batch,
 * indexes it, advances the row count and buffers the body columns; an error there poisons the
 * builder. The row count ties the parts together: it numbers the full-text documents, and
 * finishing tests it against the rows of the body or the vector cells. The finish methods consume
 * the builder and differ mainly in where the body comes from: buffered batches, an encoded body, a
 * row stream or an existing superfile.
 */
#include "superfile/builder/superfile_builder.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "superfile/builder/fork_join.h"
#include "superfile/builder/fts_intake.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/ids/packed_ids.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/cell_posting.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/vector_builder.h"
#include "supertable/schema/type_display.h"
#include "utils/buffered_file.h"
#include "utils/temp_dir.h"

namespace korvel::superfile::builder {

using error::BuildError;
namespace footer = format::footer;

// Everything the builder owns sits behind one pointer. Moving the builder leaves that pointer
// null, which the finish methods test first.
struct SuperfileBuilder::State {
  BuilderOptions options;
  // Runs parallel to options.fts_columns, as fts_column_ids does, so entry i of each describes one
  // column. An empty entry is a column absent from the schema, which create accepts only when its
  // text is not stored.
  std::vector<std::optional<int>> fts_positions;  // schema index per full-text column
  std::optional<std::vector<int>> projection;     // body columns when some text is not stored
  std::shared_ptr<arrow::Schema> body_schema;
  // These hold only the body columns, under body_schema, and stay in memory until a finish encodes
  // them.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  FtsBuilderPtr fts;                   // present with at least one full-text column
  std::vector<uint32_t> fts_column_ids;  // the FtsBuilder column of each full-text column
  VectorBuilderPtr vec;                  // Ivf layout with vector columns
  CellPostingBuilderPtr cell_posting;    // CellPosting layout with vector columns
  // set_prebuilt_multi_cell_ivfs keeps these in ascending order of cell id, without duplicates.
  std::optional<PrebuiltCells> cells;    // MultiCellIvf: installed cell subsections
  // The list may be shorter than the column list, even empty; merged_column reads missing entries
  // as false.
  std::vector<bool> merged_vector_columns;  // columns whose rows arrive as one merged subsection
  // Besides being the row count, this is the full-text document number that the next batch's first
  // row gets.
  uint32_t doc_count = 0;
  // Set by a failed intake or by poison(), and not cleared again: the index builders may then hold
  // part of a batch that doc_count leaves out.
  bool poisoned = false;
  explicit State(BuilderOptions o) : options(std::move(o)) {}
};

// The special members are defined here because destroying and moving the pointer need State to be
// a complete type.
SuperfileBuilder::SuperfileBuilder() = default;
SuperfileBuilder::SuperfileBuilder(SuperfileBuilder&&) noexcept = default;
SuperfileBuilder& SuperfileBuilder::operator=(SuperfileBuilder&&) noexcept = default;
SuperfileBuilder::~SuperfileBuilder() = default;

// These accessors dereference the state without a test, so they need a builder that has not been
// moved from.
const BuilderOptions& SuperfileBuilder::options() const { return s_->options; }
const std::shared_ptr<arrow::Schema>& SuperfileBuilder::body_schema() const { return s_->body_schema; }
uint32_t SuperfileBuilder::doc_count() const { return s_->doc_count; }
bool SuperfileBuilder::poisoned() const { return s_->poisoned; }
void SuperfileBuilder::poison() { s_->poisoned = true; }
// Serves builds whose rows do not arrive as batches, such as finish_to_streaming_body, which
// refuses buffered batches and compares the streamed rows with this count.
void SuperfileBuilder::set_doc_count(uint32_t n) { s_->doc_count = n; }
fts::builder::FtsBuilder* SuperfileBuilder::fts_builder() { return s_->fts.get(); }

namespace {

// The type id alone would also admit decimals of another precision or scale, whose 16 bytes stand
// for a different value.
bool is_id_type(const arrow::DataType& t) {
  if (t.id() != arrow::Type::DECIMAL128) return false;
  const auto& d = static_cast<const arrow::Decimal128Type&>(t);
  return d.precision() == 38 && d.scale() == 0;
}

}  // namespace

// A column's own settings come from its declaration; the k-means sample size and the scratch
// directory apply to the whole build and come from the options.
vector::VectorConfig writer_config(const VectorConfig& v, const BuilderOptions& options) {
  vector::VectorConfig c;
  c.name = v.column;
  c.dim = v.dim;
  c.seed = v.rot_seed;
  c.centroids = v.centroids;
  c.metric = v.metric;
  c.codec = v.rerank_codec;
  c.kmeans_pts_per_centroid = options.kmeans_pts_per_centroid;
  c.scratch_root = options.scratch_root;
  return c;
}

// Checks the id column, the text columns and then the names, and only afterwards makes the index
// builders, so a bad column type or name is refused before any builder exists.
Result<SuperfileBuilder, BuildError> SuperfileBuilder::create(BuilderOptions options) {
  // This reference stays valid after the options are moved below: the move transfers the shared
  // pointer, not the schema it points to.
  const auto& schema = *options.schema;
  // Arrow gives no field when the name is missing and also when it occurs twice, so both cases end
  // as a missing id column.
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
      // index_fts_batch casts these columns to LargeStringArray, so a plain string column, with
      // its 32-bit offsets, cannot be accepted here.
      if (t->id() != arrow::Type::LARGE_STRING)
        return unexpected(BuildError::fts_column_must_be_large_utf8(c.name, supertable::schema::type_display(t)));
      st.fts_positions.push_back(i);
      if (!c.stored) not_stored.insert(i);
    } else {
      // A column outside the schema has no text in the batches, so nothing of it could be stored;
      // its postings have to be carried in.
      if (c.stored) return unexpected(BuildError::fts_column_missing(c.name));
      st.fts_positions.push_back(std::nullopt);
    }
  }
  // With the schema (id, title, note) and note not stored, keep becomes 0, 1 and the body has two
  // columns, while fts_positions still holds 2, so note is indexed from the batch and then
  // dropped.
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
  // One set covers both kinds of column, so a text column and a vector column cannot share a name
  // either.
  std::set<std::string> seen;
  for (const auto& c : st.options.fts_columns) {
    KORVEL_TRY(check_user_column_name(c.name));
    if (!seen.insert(c.name).second) return unexpected(BuildError::duplicate_logical_name(c.name));
  }
  for (const auto& v : st.options.vector_columns) {
    KORVEL_TRY(check_user_column_name(v.column));
    // Vectors are handed in beside the batch, not as one of its columns, so a schema column of the
    // same name would make the name ambiguous.
    if (!seen.insert(v.column).second || schema.GetFieldIndex(v.column) >= 0)
      return unexpected(BuildError::duplicate_logical_name(v.column));
  }
  if (!st.options.fts_columns.empty()) {
    KORVEL_TRY_ASSIGN(auto fb, fts::builder::FtsBuilder::create(utils::scratch_dir_or_system(st.options.scratch_root).string()));
    st.fts = std::make_unique<fts::builder::FtsBuilder>(std::move(fb));
    st.fts->set_profile_enabled(st.options.fts_profile);
    for (const auto& c : st.options.fts_columns) {
      KORVEL_TRY_ASSIGN(uint32_t id, st.fts->register_column_with_tokenizer(
                                         c.name, c.positions, fts::analysis::chain_tokenizer(c.stopwords, c.stemmer),
                                         c.k1, c.b));
      // Statistics are looked up by column name; an entry that names no full-text column is
      // ignored.
      if (auto it = st.options.fts_corpus_stats.find(c.name); it != st.options.fts_corpus_stats.end())
        st.fts->set_corpus_stats(id, it->second.total_tokens, it->second.n_scored_docs);
      st.fts_column_ids.push_back(id);
    }
  }
  if (!st.options.vector_columns.empty()) {
    // At most one vector writer is made here; stream_index_blobs_to_scratch refuses a mix of them.
    switch (st.options.vector_layout) {
      case VectorLayout::Ivf:
        st.vec = std::make_unique<vector::VectorBuilder>(vector::VectorBuilder::kDefaultSpillBudget,
                                                         st.options.scratch_root);
        // Registration follows the order of the options because add_batch and check_vector_rows
        // address a column by its index there.
        for (const auto& v : st.options.vector_columns)
          KORVEL_TRY(st.vec->register_column(writer_config(v, st.options)));
        break;
      case VectorLayout::CellPosting:
        st.cell_posting = std::make_unique<vector::CellPostingBuilder>();
        for (const auto& v : st.options.vector_columns)
          KORVEL_TRY(st.cell_posting->register_column(writer_config(v, st.options)));
        break;
      case VectorLayout::MultiCellIvf: break;  // cells come prebuilt
    }
  }
  return b;
}

// Compares the batch with the full build schema, including text columns that are not stored.
// Names, order, types and nullability must agree; field metadata is not compared, so a batch whose
// fields carry no field ids passes.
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
  // Adding in 64 bits keeps the sum from wrapping: 4294967290 rows plus 5 gives 4294967295 and is
  // accepted, plus 6 is refused.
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

// Puts the columns under body_schema in place of the batch's own schema, so the buffered batches
// agree in field metadata too. Columns are picked by index, so the batch must have passed
// check_batch; the arrays are shared, not copied.
void SuperfileBuilder::push_parquet_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
  std::vector<std::shared_ptr<arrow::Array>> cols;
  if (s_->projection) {
    for (int i : *s_->projection) cols.push_back(batch->column(i));
  } else {
    cols = batch->columns();
  }
  s_->batches.push_back(arrow::RecordBatch::Make(s_->body_schema, batch->num_rows(), std::move(cols)));
}

// Takes one flat, row-major span per vector column. The count and the buffered batch come last, so
// during indexing doc_count is still the document number of the batch's first row. With index_fts
// false the text is left alone, for callers that supply its postings separately.
Result<void, BuildError> SuperfileBuilder::add_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                     std::span<const std::span<const float>> vectors,
                                                     bool index_fts) {
  if (s_->poisoned) return unexpected(BuildError::invariant("intake into a builder whose earlier intake failed"));
  // The steps run in a lambda so that each early return still passes through the poisoning below.
  auto r = [&]() -> Result<void, BuildError> {
    KORVEL_TRY(check_batch(*batch));
    const auto& vcols = s_->options.vector_columns;
    if (vectors.size() != vcols.size()) return unexpected(BuildError::vector_count_mismatch(vcols.size(), vectors.size()));
    for (size_t i = 0; i < vcols.size(); ++i) {
      // A column merged from existing subsections takes no rows here.
      const uint64_t want = merged_column(i) ? 0 : vcols[i].dim * static_cast<uint64_t>(batch->num_rows());
      // With dim 4 and a batch of 100 rows the span must hold 400 floats; for a merged column it
      // must be empty.
      if (vectors[i].size() != want) return unexpected(BuildError::vector_dim_mismatch(vcols[i].column, want, vectors[i].size()));
    }
    // The row count is checked before indexing so no document id can wrap.
    KORVEL_TRY(row_room(s_->doc_count, batch->num_rows()));
    if (index_fts) KORVEL_TRY(index_fts_batch(*batch));
    const auto rows = static_cast<size_t>(batch->num_rows());
    // In the multi-cell layout neither builder exists, so vectors are only checked for size here
    // and the region is made from the installed cells.
    if (rows > 0 && (s_->vec || s_->cell_posting)) {
      for (size_t i = 0; i < vcols.size(); ++i) {
        if (merged_column(i)) continue;
        const size_t d = vcols[i].dim;
        for (size_t r = 0; r < rows; ++r) {
          // Row r is the d floats starting at r * d: with d = 4, row 2 is floats 8 to 11.
          auto row = vectors[i].subspan(r * d, d);
          if (s_->vec) KORVEL_TRY(s_->vec->add(static_cast<uint32_t>(i), row));
          else KORVEL_TRY(s_->cell_posting->add(static_cast<uint32_t>(i), row));
        }
      }
    }
    KORVEL_TRY(advance_rows(batch->num_rows()));
    push_parquet_batch(batch);
    return {};
  }();
  // Text or vectors of the failed batch may already be indexed and cannot be taken back, so the
  // builder accepts no further batch and no finish.
  if (!r) s_->poisoned = true;
  return r;
}

// Counts and buffers rows without reading text or vectors. Documents not supplied otherwise become
// empty when the full-text index is next extended, and an Ivf column then needs a prebuilt
// subsection, or check_vector_rows refuses the finish.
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

// Indexes the text as the documents from doc_count on and leaves the count unchanged. A direct
// caller must take the rows in afterwards, for example with add_batch_ids_only, or the next batch
// would start at the same document number.
Result<void, BuildError> SuperfileBuilder::index_fts_batch(const arrow::RecordBatch& batch) {
  auto& st = *s_;
  if (!st.fts) return {};
  KORVEL_TRY(row_room(st.doc_count, batch.num_rows()));
  // Rows taken in without indexing get empty documents, so lengths stay aligned with ids.
  st.fts->extend_docs_to(st.doc_count);
  std::vector<TextColumn> columns;
  for (size_t i = 0; i < st.fts_positions.size(); ++i) {
    // The column is not in the build schema, so there is no text to look for.
    if (!st.fts_positions[i]) continue;
    int idx = *st.fts_positions[i];
    // A batch of another column order (an input's stored rows) is matched by name.
    const std::string& name = st.options.schema->field(idx)->name();
    // Arrow returns -1 for a missing name and for one that occurs twice; for a stored column both
    // end in the error below.
    if (idx >= batch.num_columns() || batch.schema()->field(idx)->name() != name) idx = batch.schema()->GetFieldIndex(name);
    // Text that is not stored is absent from stored rows; its postings are carried.
    if (idx < 0 && !st.options.fts_columns[i].stored) continue;
    if (idx < 0 || batch.column(idx)->type_id() != arrow::Type::LARGE_STRING)
      return unexpected(BuildError::invariant("schema validated as LargeUtf8"));
    const auto& col = static_cast<const arrow::LargeStringArray&>(*batch.column(idx));
    TextColumn& tc = columns.emplace_back();
    tc.column = st.fts_column_ids[i];
    tc.texts.reserve(static_cast<size_t>(col.length()));
    // A null is indexed as empty text, not skipped, so that entry j stays row j. The views point
    // into the batch, which stays alive until the indexing call below returns.
    for (int64_t j = 0; j < col.length(); ++j) tc.texts.push_back(col.IsNull(j) ? std::string_view() : col.GetView(j));
  }
  return index_text_columns(*st.fts, st.doc_count, columns);
}

// Appends 16 bytes per row. raw_values already accounts for the array's offset, so a sliced batch
// gives only its own rows. When the result is false, nothing was appended for this batch.
bool append_stable_id_sidecar(std::vector<uint8_t>& out, const arrow::RecordBatch& batch, std::string_view id_column) {
  auto col = batch.GetColumnByName(std::string(id_column));
  if (!col || col->type_id() != arrow::Type::DECIMAL128) return false;
  const auto& d = static_cast<const arrow::Decimal128Array&>(*col);
  const uint8_t* p = d.raw_values();
  out.insert(out.end(), p, p + 16 * static_cast<size_t>(d.length()));
  return true;
}

// One batch without a Decimal128 id column empties the whole result, since the ids of only some
// batches would no longer line up with the row numbers.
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

// Takes the region lengths from the scratch files, so both must be completely written, and both
// must exist even when a region is absent. The body is consumed; the scratch files stay with the
// caller, who decides when they go.
Result<SpliceResult, BuildError> splice_body_and_blobs_to(footer::EncodedBody body, const IndexScratch& scratch,
                                                          std::span<const uint8_t> raw_ids, KvPairs pairs,
                                                          footer::ByteWriter& destination) {
  auto fts_len = utils::file_length(scratch.fts.path());
  if (!fts_len) return unexpected(BuildError::from_io(std::move(fts_len).error()));
  auto vec_len = utils::file_length(scratch.vec.path());
  if (!vec_len) return unexpected(BuildError::from_io(std::move(vec_len).error()));
  auto [packed, kv] = pack_id_sidecar(raw_ids, std::move(pairs));
  auto r = footer::splice_index_files_to(std::move(body), scratch.fts.path(), *fts_len, scratch.vec.path(), *vec_len,
                                         packed, kv, destination);
  if (!r) return unexpected(BuildError::from_footer(std::move(r).error()));
  return *r;
}

namespace {

constexpr size_t kScratchBuffer = 1 << 20;  // regions run to hundreds of MB: few, large writes

// The stable ids of the buffered batches; empty (no stable-id region) when some batch
// has no Decimal128 id column, which creation and intake rule out, so the build then
// fails instead of writing a superfile without its ids.
Result<std::vector<uint8_t>, BuildError> collect_ids(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                     const std::string& id_column, uint32_t doc_count) {
  std::vector<uint8_t> raw = stable_id_sidecar_bytes(batches, id_column);
  // Three rows need 48 bytes. On any other size the loop looks for a batch with a missing or wrong
  // id column, so that the error names the cause and not just a mismatch.
  if (raw.size() == 16 * static_cast<size_t>(doc_count)) return raw;
  for (const auto& b : batches) {
    auto col = b->GetColumnByName(id_column);
    if (!col) return unexpected(BuildError::missing_id_column(id_column));
    if (!is_id_type(*col->type()))
      return unexpected(BuildError::id_column_wrong_type(id_column, supertable::schema::type_display(col->type())));
  }
  return unexpected(BuildError::invariant("stable ids do not cover every row"));
}

// Only the id column is given a page size limit of its own.
footer::PageSizeLimits id_page_limits(const BuilderOptions& o) { return {{o.id_column, o.id_column_page_size}}; }

}  // namespace

namespace {

// Takes the builder over so that its memory is released as soon as the region is written, while
// the vector half may still be running.
Result<void, BuildError> write_fts_file(FtsBuilderPtr fts, const std::string& path) {
  auto w = utils::BufferedFileWriter::create(path, kScratchBuffer);
  if (!w) return unexpected(BuildError::from_io(std::move(w).error()));
  KORVEL_TRY(std::move(*fts).finish_to(*w));
  fts.reset();
  // Buffered bytes can still fail to reach the file at this point, so the result of close counts
  // as much as that of the writes.
  if (auto c = w->close(); !c) return unexpected(BuildError::from_io(std::move(c).error()));
  return {};
}

Result<void, BuildError> write_bytes_file(std::span<const uint8_t> bytes, const std::string& path) {
  auto w = utils::BufferedFileWriter::create(path, kScratchBuffer);
  if (!w) return unexpected(BuildError::from_io(std::move(w).error()));
  if (auto r = w->write(bytes); !r) return unexpected(BuildError::from_io(std::move(r).error()));
  if (auto c = w->close(); !c) return unexpected(BuildError::from_io(std::move(c).error()));
  return {};
}

// A finished cell held in memory, let go once written: the region goes to its file
// without a second whole copy of every cell.
class HeldCellSource final : public vector::MultiCellSubsectionSource {
 public:
  // Length, rows and codec are read up front because write_to empties the cell's bytes;
  // byte_length would otherwise report 0 afterwards.
  HeldCellSource(uint32_t id, vector::MergedIvfSubsection& sub)
      : id_(id), sub_(sub), length_(sub.bytes.size()), rows_(sub.n_docs), codec_(sub.codec) {}
  uint32_t cell_id() const override { return id_; }
  uint64_t byte_length() const override { return length_; }
  uint32_t row_count() const override { return rows_; }
  vector::RerankCodec codec() const override { return codec_; }
  // Works once: a second call would find the buffer empty. Although const, it changes the cell
  // through the reference, so the cells must outlive this object and are spent after writing.
  Result<void, BuildError> write_to(utils::ByteSink& sink) const override {
    if (auto r = sink.write(sub_.bytes); !r) return unexpected(BuildError::from_io(std::move(r).error()));
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<uint8_t>().swap(sub_.bytes);
    return {};
  }

 private:
  uint32_t id_;
  vector::MergedIvfSubsection& sub_;
  uint64_t length_;
  uint32_t rows_;
  vector::RerankCodec codec_;
};

// The pointers are taken only after held is complete, because growth would move its elements.
// Cells are handed over in the order given, which is ascending by id, and their bytes are used up
// along the way.
Result<void, BuildError> write_cells_file(PrebuiltCells& cells, const std::string& path) {
  std::vector<HeldCellSource> held;
  held.reserve(cells.size());
  for (auto& [id, sub] : cells) held.emplace_back(id, sub);
  std::vector<const vector::MultiCellSubsectionSource*> sources;
  for (const auto& h : held) sources.push_back(&h);
  auto w = utils::BufferedFileWriter::create(path, kScratchBuffer);
  if (!w) return unexpected(BuildError::from_io(std::move(w).error()));
  KORVEL_TRY(vector::finish_multi_cell_blob_to(sources, *w));
  if (auto c = w->close(); !c) return unexpected(BuildError::from_io(std::move(c).error()));
  return {};
}

// As in write_fts_file, the builder is let go before the file is closed.
Result<void, BuildError> write_ivf_file(VectorBuilderPtr vec, const std::string& path) {
  auto w = utils::BufferedFileWriter::create(path, kScratchBuffer);
  if (!w) return unexpected(BuildError::from_io(std::move(w).error()));
  KORVEL_TRY(std::move(*vec).finish_to(*w));
  vec.reset();
  if (auto c = w->close(); !c) return unexpected(BuildError::from_io(std::move(c).error()));
  return {};
}

}  // namespace

// Writes the full-text region to one scratch file and the vector region to another. At most one of
// the three vector forms may be given, and any part may be absent. The arguments are taken by
// value, so they are used up even when the call fails.
Result<IndexScratch, BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts, VectorBuilderPtr vec,
                                                               CellPostingBuilderPtr cell_posting,
                                                               std::optional<PrebuiltCells> cells,
                                                               const std::filesystem::path& scratch_root) {
  if (int(vec != nullptr) + int(cell_posting != nullptr) + int(cells.has_value()) > 1)
    return unexpected(BuildError::vector_schema_mismatch("mixed ivf, cell_posting, and multi-cell builders"));
  IndexScratch scratch;
  // Both files are created whatever the build carries, because splice_body_and_blobs_to asks for
  // the length of each; a region that is absent leaves its file unwritten.
  auto f = format::ScratchFile::create("korvel-fts", scratch_root);
  if (!f) return unexpected(BuildError::from_io(std::move(f).error()));
  scratch.fts = std::move(*f);
  auto v = format::ScratchFile::create("korvel-vec", scratch_root);
  if (!v) return unexpected(BuildError::from_io(std::move(v).error()));
  scratch.vec = std::move(*v);
  // The vector half: whichever layout the build carries.
  auto write_vector = [&]() -> Result<void, BuildError> {
    if (vec) return write_ivf_file(std::move(vec), scratch.vec.path());
    // This layout produces its region as one block in memory, while the Ivf builder streams into
    // the file; the builder is released before the block is written.
    if (cell_posting) {
      KORVEL_TRY_ASSIGN(std::vector<uint8_t> blob, std::move(*cell_posting).finish());
      cell_posting.reset();
      return write_bytes_file(blob, scratch.vec.path());
    }
    if (cells) {
      auto r = write_cells_file(*cells, scratch.vec.path());
      cells.reset();
      return r;
    }
    return {};
  };
  const bool has_vector = vec || cell_posting || cells;
  if (fts && has_vector) {
    // The two regions share nothing; each half owns its builder and its file.
    Result<void, BuildError> fr = {}, vr = {};
    // Each half assigns its own result variable, so no lock is needed. An exception from either
    // half arrives as text and becomes an error; if both halves return errors, the full-text one
    // is reported.
    auto thrown = fork_join([&] { fr = write_fts_file(std::move(fts), scratch.fts.path()); },
                            [&] { vr = write_vector(); });
    if (thrown) return unexpected(BuildError::invariant("region streaming raised: " + *thrown));
    if (!fr) return unexpected(std::move(fr).error());
    if (!vr) return unexpected(std::move(vr).error());
    return scratch;
  }
  KORVEL_TRY(write_vector());
  if (fts) KORVEL_TRY(write_fts_file(std::move(fts), scratch.fts.path()));
  return scratch;
}

// For callers that bring the vector region from elsewhere: only the full-text region is written.
Result<IndexScratch, BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts,
                                                               const std::filesystem::path& scratch_root) {
  return stream_index_blobs_to_scratch(std::move(fts), nullptr, nullptr, std::nullopt, scratch_root);
}

namespace {

// Refuses a finish whose vector region would not describe exactly the body's rows: a
// column fed fewer rows than the body holds (ids-only intake without a prebuilt
// subsection), cells that do not add up to the rows, or a multi-cell build that would
// write vector columns without any cell (the vectors would be dropped).
Result<void, BuildError> check_vector_rows(const SuperfileBuilder& b, const vector::VectorBuilder* vec,
                                           const std::optional<PrebuiltCells>& cells, uint32_t rows) {
  const auto& o = b.options();
  if (vec) {
    // Column c of the builder is column c of the options because create registers them in that
    // order.
    for (uint32_t c = 0; c < vec->column_count(); ++c)
      if (vec->row_count(c) != rows)
        return unexpected(BuildError::vector_schema_mismatch(
            fmt::format("vector column {} holds {} rows for {} documents", o.vector_columns[c].column,
                        vec->row_count(c), rows)));
  }
  if (cells) {
    // The sum is 64-bit so that several 32-bit counts cannot wrap around to the expected total.
    // Cells of 40 and 60 rows fit 100 documents; cells of 40 and 50 do not.
    uint64_t n = 0;
    for (const auto& [id, sub] : *cells) n += sub.n_docs;
    if (n != rows)
      return unexpected(BuildError::vector_schema_mismatch(
          fmt::format("multi-cell subsections hold {} rows for {} documents", n, rows)));
  } else if (o.vector_layout == VectorLayout::MultiCellIvf && !o.vector_columns.empty()) {
    return unexpected(BuildError::vector_schema_mismatch(
        "multi-cell build has vector columns but no installed cell subsections"));
  }
  return {};
}

// Returns no list, as distinct from an empty one, when no cells are installed. It has to run
// before the cells are moved into the region writer.
std::optional<std::vector<uint32_t>> cell_ids(const std::optional<PrebuiltCells>& cells) {
  if (!cells) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& [id, sub] : *cells) ids.push_back(id);
  return ids;
}

}  // namespace

// Encodes the buffered batches and writes the index regions at the same time, then joins them. The
// destination is first touched by the final splice, after both halves have succeeded and the row
// counts agree.
Result<SpliceResult, BuildError> SuperfileBuilder::finish_to(SuperfileBuilder builder,
                                                             footer::ByteWriter& destination) {
  if (!builder.s_) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (builder.s_->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  // Without rows nothing is written to the destination, and the result is a default one.
  if (builder.s_->doc_count == 0) return SpliceResult{};
  KORVEL_TRY(check_vector_rows(builder, builder.s_->vec.get(), builder.s_->cells, builder.s_->doc_count));
  // The lambdas below refer to this state and to o, so it has to live until fork_join returns.
  auto st = std::move(builder.s_);
  const auto& o = st->options;
  // The cell ids are read here because the region half moves the cells away.
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(o, st->doc_count, cell_ids(st->cells)));
  // Every row has a document in every full-text column, so the region counts the rows.
  if (st->fts) st->fts->extend_docs_to(st->doc_count);

  // Both results start as errors, so a half that never assigned its own cannot pass for a success.
  Result<footer::EncodedBody, footer::FooterError> body =
      unexpected(footer::FooterError::malformed("body encoding did not run"));
  Result<IndexScratch, BuildError> blobs = unexpected(BuildError::invariant("region streaming did not run"));
  FtsBuilderPtr fts = std::move(st->fts);
  auto encode = [&] {
    body = footer::encode_parquet_body(st->body_schema, st->batches, o.compression,
                                       static_cast<uint64_t>(o.max_rows_per_row_group), id_page_limits(o),
                                       o.scratch_root);
  };
  // Body encoding and the index regions share nothing: each half owns what it uses (the
  // regions fork the full-text and vector halves in turn).
  auto regions = [&] {
    blobs = stream_index_blobs_to_scratch(std::move(fts), std::move(st->vec), std::move(st->cell_posting),
                                          std::move(st->cells), o.scratch_root);
    // A moved-from optional still counts as engaged, so it is cleared explicitly.
    st->cells.reset();
  };
  auto thrown = fork_join(encode, regions);
  if (thrown) return unexpected(BuildError::invariant("superfile finish raised: " + *thrown));
  // A region failure wins over a body failure.
  if (!blobs) return unexpected(std::move(blobs).error());
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));

  KORVEL_TRY_ASSIGN(std::vector<uint8_t> raw, collect_ids(st->batches, o.id_column, st->doc_count));
  // The footer pairs and the full-text region were made from doc_count; a body of another length
  // would contradict them.
  if (body->metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("body holds {} rows, builder counted {}",
                                                        body->metadata.num_rows(), st->doc_count)));
  return splice_body_and_blobs_to(std::move(*body), std::move(*blobs), raw, std::move(pairs), destination);
}

// Joins a body the caller has already encoded with this builder's regions. doc_count must already
// equal the body's rows, and raw_ids must follow the body's row order: their number is checked,
// their order is not. Unlike finish_to, a count of zero does not return early.
Result<SpliceResult, BuildError> SuperfileBuilder::finish_to_with_body(SuperfileBuilder builder,
                                                                       footer::EncodedBody body,
                                                                       std::span<const uint8_t> raw_ids,
                                                                       footer::ByteWriter& destination) {
  if (!builder.s_) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (builder.s_->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  auto& st = builder.s_;
  // krv.n_docs and the regions must describe the body that is spliced in.
  if (body.metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("given body holds {} rows, builder counted {}",
                                                        body.metadata.num_rows(), st->doc_count)));
  // Empty ids are accepted; otherwise 16 bytes per row are required, so 3 rows need 48.
  if (!raw_ids.empty() && raw_ids.size() != 16 * static_cast<size_t>(st->doc_count))
    return unexpected(BuildError::invariant(
        fmt::format("{} stable-id bytes given for {} rows", raw_ids.size(), st->doc_count)));
  KORVEL_TRY(check_vector_rows(builder, st->vec.get(), st->cells, st->doc_count));
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(st->options, st->doc_count, cell_ids(st->cells)));
  if (st->fts) st->fts->extend_docs_to(st->doc_count);
  // The body already exists, so nothing is encoded alongside; the two regions may still be written
  // side by side inside the call.
  KORVEL_TRY_ASSIGN(IndexScratch blobs,
                    stream_index_blobs_to_scratch(std::move(st->fts), std::move(st->vec), std::move(st->cell_posting),
                                                  std::move(st->cells), st->options.scratch_root));
  return splice_body_and_blobs_to(std::move(body), std::move(blobs), raw_ids, std::move(pairs), destination);
}

// Encodes a body whose rows are produced on demand: rows is called once with the body schema and a
// sink, and each batch given to the sink goes straight to the encoder, so this method buffers no
// batches. doc_count must be set beforehand, and the streamed rows are compared with it at the
// end.
Result<SpliceResult, BuildError> SuperfileBuilder::finish_to_streaming_body(SuperfileBuilder builder,
                                                                            const BodyRows& rows,
                                                                            std::span<const uint8_t> raw_ids,
                                                                            footer::ByteWriter& destination) {
  if (!builder.s_) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (builder.s_->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  // Batches taken in earlier would be counted but not written, since the body comes from rows
  // alone.
  if (!builder.s_->batches.empty())
    return unexpected(BuildError::invariant("a streamed body cannot follow rows taken in by the builder"));
  KORVEL_TRY(check_vector_rows(builder, builder.s_->vec.get(), builder.s_->cells, builder.s_->doc_count));
  auto st = std::move(builder.s_);
  const auto& o = st->options;
  if (!raw_ids.empty() && raw_ids.size() != 16 * static_cast<size_t>(st->doc_count))
    return unexpected(BuildError::invariant(
        fmt::format("{} stable-id bytes given for {} rows", raw_ids.size(), st->doc_count)));
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(o, st->doc_count, cell_ids(st->cells)));
  if (st->fts) st->fts->extend_docs_to(st->doc_count);

  Result<footer::EncodedBody, BuildError> body = unexpected(BuildError::invariant("body encoding did not run"));
  Result<IndexScratch, BuildError> blobs = unexpected(BuildError::invariant("region streaming did not run"));
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  double body_s = 0, regions_s = 0;
  auto encode = [&] {
    // The inner lambda gives the early returns a Result to return; the outer one returns nothing
    // and only stores the outcome and the time.
    body = [&]() -> Result<footer::EncodedBody, BuildError> {
      auto enc = footer::ParquetBodyEncoder::create(st->body_schema, o.compression,
                                                    static_cast<uint64_t>(o.max_rows_per_row_group),
                                                    id_page_limits(o), o.scratch_root);
      if (!enc) return unexpected(BuildError::from_footer(std::move(enc).error()));
      // A write error goes back to the producer through the sink, and the outcome here is what the
      // producer then returns.
      KORVEL_TRY(rows(st->body_schema, [&](const arrow::RecordBatch& b) -> Result<void, BuildError> {
        if (auto w = enc->write(b); !w) return unexpected(BuildError::from_footer(std::move(w).error()));
        return {};
      }));
      auto done = footer::ParquetBodyEncoder::finish(std::move(*enc));
      if (!done) return unexpected(BuildError::from_footer(std::move(done).error()));
      return std::move(*done);
    }();
    body_s = std::chrono::duration<double>(Clock::now() - started).count();
  };
  auto regions = [&] {
    blobs = stream_index_blobs_to_scratch(std::move(st->fts), std::move(st->vec), std::move(st->cell_posting),
                                          std::move(st->cells), o.scratch_root);
    st->cells.reset();
    regions_s = std::chrono::duration<double>(Clock::now() - started).count();
  };
  if (auto thrown = fork_join(encode, regions))
    return unexpected(BuildError::invariant("superfile finish raised: " + *thrown));

  if (!blobs) return unexpected(std::move(blobs).error());
  if (!body) return unexpected(std::move(body).error());
  if (body->metadata.num_rows() != static_cast<int64_t>(st->doc_count))
    return unexpected(BuildError::invariant(fmt::format("streamed body holds {} rows, builder counted {}",
                                                        body->metadata.num_rows(), st->doc_count)));
  const bool timers = o.phase_timers;
  // The scratch files are held in a named object so that they survive the splice and can still be
  // handed to the bin.
  IndexScratch scratch = std::move(*blobs);
  auto spliced = splice_body_and_blobs_to(std::move(*body), scratch, raw_ids, std::move(pairs), destination);
  // The halves ran side by side, so the splice time is this total less the longer half: 9 s with a
  // body of 4 s and regions of 6 s leaves 3 s.
  const double spliced_s = std::chrono::duration<double>(Clock::now() - started).count();
  // With a bin, removal is left to its owner; without one, the assignment below lets the files go
  // at once. Both happen before the splice's outcome is returned, so a failed splice is handled
  // the same way.
  if (o.scratch_bin) {
    o.scratch_bin->keep(std::move(scratch.fts));
    o.scratch_bin->keep(std::move(scratch.vec));
  }
  scratch = IndexScratch{};
  const double removed_s = std::chrono::duration<double>(Clock::now() - started).count() - spliced_s;
  if (timers)
    std::fputs(fmt::format("[optmerge] finish: body {:.3f}s regions {:.3f}s (side by side), splice {:.3f}s, "
                           "scratch removal {:.3f}s\n",
                           body_s, regions_s, spliced_s - std::max(body_s, regions_s), removed_s)
                   .c_str(),
               stderr);
  return spliced;
}

// Set this before the first batch: add_batch then expects empty spans for the marked columns,
// whose rows arrive through a prebuilt subsection.
void SuperfileBuilder::set_merged_vector_columns(std::vector<bool> merged) { s_->merged_vector_columns = std::move(merged); }

bool SuperfileBuilder::merged_column(size_t column) const {
  return column < s_->merged_vector_columns.size() && s_->merged_vector_columns[column];
}

// Usable in the Ivf layout only, as create makes the vector builder in no other. At finish,
// check_vector_rows compares the column's rows with the document count.
Result<void, BuildError> SuperfileBuilder::set_prebuilt_ivf_subsection_at(size_t column,
                                                                          vector::MergedIvfSubsection subsection) {
  if (!s_->vec) return unexpected(BuildError::vector_schema_mismatch("no vector builder"));
  if (column >= s_->options.vector_columns.size())
    return unexpected(BuildError::vector_schema_mismatch(fmt::format("no vector column {}", column)));
  return s_->vec->set_prebuilt_subsection(static_cast<uint32_t>(column), std::move(subsection));
}

Result<void, BuildError> SuperfileBuilder::set_prebuilt_ivf_subsection(vector::MergedIvfSubsection subsection) {
  if (!s_->vec) return unexpected(BuildError::vector_schema_mismatch("no vector builder"));
  // Column 0 exists whenever the vector builder does, because create makes that builder only for a
  // non-empty column list.
  return s_->vec->set_prebuilt_subsection(0, std::move(subsection));
}

// Installs the complete set of cells; a later successful call replaces it. The assignment comes
// after all the tests, so a refused call leaves earlier cells in place. The row total is compared
// with the document count at finish, not here.
Result<void, BuildError> SuperfileBuilder::set_prebuilt_multi_cell_ivfs(PrebuiltCells cells) {
  const auto& o = s_->options;
  if (o.vector_layout != VectorLayout::MultiCellIvf)
    return unexpected(BuildError::vector_schema_mismatch("set_prebuilt_multi_cell_ivfs requires MultiCellIvf layout"));
  if (cells.empty()) return unexpected(BuildError::vector_schema_mismatch("multi-cell pack requires at least one cell IVF"));
  if (o.vector_columns.empty()) return unexpected(BuildError::vector_read_error());
  vector::RerankCodec expected = o.vector_columns.front().rerank_codec;
  // Columns declared Fp32 or RabitqOnly expect Sq8Residual cells, so an Fp32 cell is refused even
  // for an Fp32 column. Any other declared codec must match as it stands.
  if (expected == vector::RerankCodec::Fp32 || expected == vector::RerankCodec::RabitqOnly)
    expected = vector::RerankCodec::Sq8Residual;
  for (const auto& [id, sub] : cells)
    if (sub.codec != expected)
      return unexpected(BuildError::vector_schema_mismatch("multi-cell subsection codec does not match builder options"));
  // Sorting puts equal ids next to each other for the test below: 7, 3, 7 becomes 3, 7, 7 and is
  // refused.
  std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < cells.size(); ++i)
    if (cells[i].first == cells[i - 1].first)
      return unexpected(BuildError::vector_schema_mismatch(fmt::format("duplicate cell_id {} in multi-cell pack", cells[i].first)));
  s_->cells = std::move(cells);
  return {};
}

// Writes the body and then each cell directly to the destination. An error while the cells are
// written therefore leaves a partial output behind, unlike in finish_to, where the regions are
// complete before the splice. The caller owns the sources and must keep them alive during the
// call.
Result<void, BuildError> SuperfileBuilder::finish_multi_cell_sources_to(
    SuperfileBuilder builder, std::span<const vector::MultiCellSubsectionSource* const> sources,
    footer::ByteWriter& destination) {
  if (!builder.s_) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (builder.s_->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  auto st = std::move(builder.s_);
  const auto& o = st->options;
  if (st->doc_count == 0)
    return unexpected(BuildError::vector_schema_mismatch("streamed multi-cell finish requires at least one row"));
  // This path writes no full-text region, and cells installed in the builder would compete with
  // the given sources.
  if (st->fts || st->cell_posting || st->cells)
    return unexpected(BuildError::vector_schema_mismatch(
        "streamed multi-cell finish requires ids-only batches and disk-backed cell IVFs"));
  if (o.vector_layout != VectorLayout::MultiCellIvf)
    return unexpected(BuildError::vector_schema_mismatch("streamed multi-cell finish requires MultiCellIvf layout"));
  st->vec.reset();
  std::vector<uint32_t> ids;
  uint64_t rows = 0;
  // Ids are collected in the order of the sources, which is also the order in which the cells are
  // handed to the region writer.
  for (const auto* src : sources) {
    ids.push_back(src->cell_id());
    rows += src->row_count();
  }
  // The region numbers its rows across the cells; they must be the body's rows.
  if (rows != st->doc_count)
    return unexpected(BuildError::vector_schema_mismatch(
        fmt::format("multi-cell sources hold {} rows for {} documents", rows, st->doc_count)));
  KORVEL_TRY_ASSIGN(KvPairs pairs, superfile_kvs(o, st->doc_count, ids));
  auto body = footer::encode_parquet_body(st->body_schema, st->batches, o.compression,
                                          static_cast<uint64_t>(o.max_rows_per_row_group), id_page_limits(o),
                                          o.scratch_root);
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));
  KORVEL_TRY_ASSIGN(std::vector<uint8_t> raw, collect_ids(st->batches, o.id_column, st->doc_count));
  auto [packed, kv] = pack_id_sidecar(raw, std::move(pairs));
  // The body comes first and has no full-text region after it: the cells stream straight
  // into the destination behind it, not through a scratch file copied in afterwards.
  footer::CountingWriter out(destination);
  if (auto r = footer::splice_body_to(*body, out); !r) return unexpected(BuildError::from_footer(std::move(r).error()));
  // The counter now stands at the end of the body, which is the region's offset, and its next
  // reading gives the length: 1000 and then 1600 mean 600 bytes at offset 1000.
  const uint64_t vec_at = out.count();
  KORVEL_TRY(vector::finish_multi_cell_blob_to(sources, out));
  const footer::RegionRange vec{vec_at, out.count() - vec_at};
  if (auto r = footer::finish_splice_after_vector(out, body->metadata, vec, packed, kv); !r)
    return unexpected(BuildError::from_footer(std::move(r).error()));
  // Flushing before the return lets a late write error fail the call.
  if (auto fl = destination.flush(); !fl) return unexpected(BuildError::from_io(std::move(fl).error()));
  return {};
}

namespace {

// One (offset key, length key) pair of a carried footer: none when both are absent or
// the length is 0; malformed (naming the offset key) when one is missing, a value is not
// a plain decimal ("+" allowed) or the region passes the end of the file.
Result<std::optional<std::pair<uint64_t, uint64_t>>, BuildError> carried_region(const footer::KvMap& kv,
                                                                                 const char* off_key,
                                                                                 const char* len_key,
                                                                                 uint64_t file_len) {
  auto o = kv.find(off_key);
  auto l = kv.find(len_key);
  if (o == kv.end() && l == kv.end()) return std::nullopt;
  auto malformed = [&] { return unexpected(BuildError::io_other(fmt::format("carried footer: malformed {}", off_key))); };
  if (o == kv.end() || l == kv.end()) return malformed();
  auto parse = [](std::string_view t) -> std::optional<uint64_t> {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests for overflow before it can happen. With v = 1844674407370955161 the digit 5 is
      // accepted and gives UINT64_MAX; with the digit 6 the bound drops to 1844674407370955160 and
      // the value is refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  auto off = parse(o->second);
  auto len = parse(l->second);
  // Comparing the offset with UINT64_MAX less the length first keeps the sum from wrapping. Offset
  // 900 with length 100 fits a file of 1000 bytes; length 101 does not.
  if (!off || !len || *off > UINT64_MAX - *len || *off + *len > file_len) return malformed();
  // This follows the range test, so a zero length with an offset past the end of the file is still
  // malformed.
  if (*len == 0) return std::nullopt;
  return std::pair{*off, *len};
}

}  // namespace

// Writes a new superfile from the source's body, vector region and stable ids, with a full-text
// region from this builder. The source must be resident and stay so during the call, because the
// spans below are views of its bytes.
Result<SpliceResult, BuildError> SuperfileBuilder::finish_carrying_body_to(SuperfileBuilder builder,
                                                                           const reader::SuperfileReader& source,
                                                                           footer::ByteWriter& destination) {
  if (!builder.s_) return unexpected(BuildError::invariant("finish of a moved-from builder"));
  if (builder.s_->poisoned) return unexpected(BuildError::invariant("finish of a builder whose intake failed"));
  auto st = std::move(builder.s_);
  if (!source.resident()) return unexpected(BuildError::io_other("carried body needs a resident source"));
  const std::span<const uint8_t> bytes = source.resident()->span();
  auto md = footer::read_file_metadata(bytes);
  if (!md) return unexpected(BuildError::from_footer(std::move(md).error()));
  const footer::KvMap kv = footer::extract_kv_map(*md);
  KORVEL_TRY_ASSIGN(auto fts_region, carried_region(kv, footer::kFtsOffsetKey, footer::kFtsLengthKey, bytes.size()));
  // The body is taken as all bytes before this region, so without it there would be no mark for
  // where the body ends.
  if (!fts_region) return unexpected(BuildError::io_other("carried body needs an FTS region"));
  KORVEL_TRY_ASSIGN(auto vec_region, carried_region(kv, footer::kVecOffsetKey, footer::kVecLengthKey, bytes.size()));
  KORVEL_TRY_ASSIGN(auto ids_region, carried_region(kv, footer::kIdsOffsetKey, footer::kIdsLengthKey, bytes.size()));

  // The new region and krv.n_docs must count the rows of the carried body: the row count
  // is the body's own, and a builder that counted otherwise is refused.
  const int64_t body_rows = md->num_rows();
  if (body_rows < 0 || body_rows > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return unexpected(BuildError::io_other(fmt::format("carried body holds {} rows", body_rows)));
  // A builder that has counted nothing takes over the body's row count; any other count has to
  // agree with it.
  if (st->doc_count == 0) st->doc_count = static_cast<uint32_t>(body_rows);
  if (st->doc_count != static_cast<uint64_t>(body_rows))
    return unexpected(BuildError::invariant(fmt::format("carried body holds {} rows, builder counted {}", body_rows,
                                                        st->doc_count)));
  if (st->fts) {
    // Extending can only add empty documents at the end. Documents beyond the last carried row
    // would refer to rows that do not exist.
    if (st->fts->n_docs() > st->doc_count)
      return unexpected(BuildError::invariant(fmt::format("full-text index holds {} documents for {} carried rows",
                                                          st->fts->n_docs(), st->doc_count)));
    st->fts->extend_docs_to(st->doc_count);
  }

  // Declared outside the branch because ids may point into it until the splice has finished.
  std::vector<uint8_t> packed_ids;
  std::span<const uint8_t> ids;
  if (ids_region) {
    ids = bytes.subspan(ids_region->first, ids_region->second);
    // The layout is read from the footer being carried: a lazily opened source does not
    // record it, and re-packing packed ids as raw ones would garble them.
    const auto layout = kv.find("krv.ids.layout");
    // A footer without the layout key is read as holding raw ids, which must be 16 bytes per row
    // and are packed here. Packed ids are passed on unchanged.
    if (layout == kv.end() || layout->second != "packed") {
      if (ids.size() != 16 * static_cast<size_t>(st->doc_count))
        return unexpected(BuildError::io_other(fmt::format("carried footer: {} raw stable-id bytes for {} rows",
                                                           ids.size(), st->doc_count)));
      packed_ids = ids::encode_packed(ids);
      ids = packed_ids;
    }
  }
  std::span<const uint8_t> vec;
  if (vec_region) vec = bytes.subspan(vec_region->first, vec_region->second);

  // Any vector entries derived from this build's options are dropped below, since they need not
  // describe the region carried from the source.
  KORVEL_TRY_ASSIGN(KvPairs base, superfile_kvs(st->options, st->doc_count, std::nullopt));
  KvPairs pairs;
  for (auto& p : base)
    if (p.first.rfind("krv.vec.", 0) != 0) pairs.push_back(std::move(p));
  // The source's vector description travels with its vector region.
  for (const auto& [k, v] : kv)
    if (k.rfind("krv.vec.", 0) == 0) pairs.emplace_back(k, v);
  // True for both cases above: the ids were already packed in the source or have just been packed.
  if (!ids.empty()) pairs.emplace_back("krv.ids.layout", "packed");

  // The full-text region goes to a scratch file first, so its length is known before anything is
  // written to the destination.
  KORVEL_TRY_ASSIGN(IndexScratch blobs, stream_index_blobs_to_scratch(std::move(st->fts), st->options.scratch_root));
  auto fts_len = utils::file_length(blobs.fts.path());
  if (!fts_len) return unexpected(BuildError::from_io(std::move(fts_len).error()));
  auto fts_reader = utils::BufferedFileReader::open(blobs.fts.path(), 8192);
  if (!fts_reader) return unexpected(BuildError::from_io(std::move(fts_reader).error()));
  footer::FileByteReader fts_stream(*fts_reader);
  // The body keeps its page indexes: they lie before the first region and the footer
  // fields pointing at them are copied unchanged.
  auto r = footer::splice_carried_body_to(bytes.first(fts_region->first), fts_region->first, *md, fts_stream, *fts_len,
                                          vec, vec.size(), ids, ids.size(), pairs, destination);
  if (!r) return unexpected(BuildError::from_footer(std::move(r).error()));
  return *r;
}

}  // namespace korvel::superfile::builder
