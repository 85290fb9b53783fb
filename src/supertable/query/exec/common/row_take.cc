/*
 * Reads columns of one superfile body as Arrow batches, either for all rows or for a list of doc
 * ids. Both paths turn the asked names into body positions, read each distinct position once in
 * ascending order, then rebuild the asked column order by reusing the decoded arrays. The full
 * read passes batches to a callback in row group order, decoding later groups on a pool when one
 * is given. The id take reads the wanted rows in sorted order and gathers them back to one row per
 * id. Parquet open and decode failures become store errors; bad names, ids and row counts become
 * internal ones.
 */
#include "supertable/query/exec/common/row_take.h"

#include <arrow/api.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/properties.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "superfile/reader/arrow_io.h"
#include "supertable/read_error_conversion.h"

namespace korvel::supertable::query::exec::common {

namespace {

// Gives Parquet failures one shape, a store error with Read origin, so callers can tell them from
// the internal errors used for bad requests.
QueryError store(std::string text) {
  return QueryError::store(error::LowerError::other(error::LowerError::Origin::Read, std::move(text)));
}

Result<std::unique_ptr<parquet::arrow::FileReader>, QueryError> open_parquet(const ByteSourceAsyncReader& input,
                                                                            const std::vector<int>& dictionary_leaves = {}) {
  try {
    parquet::ArrowReaderProperties props;
    props.set_pre_buffer(true);
    // These are Parquet leaf indexes, not top-level field positions; the two numberings part as
    // soon as a nested column with several leaves comes earlier in the file.
    for (int leaf : dictionary_leaves) props.set_read_dictionary(leaf, true);
    // Passing the metadata that is already parsed spares a second read of the footer, which counts
    // when the source is remote.
    auto file = parquet::ParquetFileReader::Open(input.as_arrow_file(), parquet::default_reader_properties(),
                                                 input.metadata()->metadata);
    auto out = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), props);
    // Make reports through its result while Open throws, so both ways of failing have to be turned
    // into the same store error.
    if (!out.ok()) return unexpected(store(out.status().ToString()));
    return std::move(*out);
  } catch (const std::exception& e) {  // the Parquet reader reports open failures by throwing
    return unexpected(store(e.what()));
  }
}

// Entry i of both members belongs to the i-th asked name, so repeats stay: with a body of a, b, c,
// the names c, a, c give roots 2, 0, 2 and three fields.
struct Resolved {
  std::vector<int> roots;  // per asked name, its body position
  std::shared_ptr<arrow::Schema> schema;
};

Result<Resolved, QueryError> resolve(const std::shared_ptr<arrow::Schema>& body_schema,
                                     const std::vector<std::string>& names) {
  Resolved out;
  arrow::FieldVector fields;
  for (const auto& name : names) {
    // GetFieldIndex gives -1 for a missing name and also for one that several fields carry, so an
    // ambiguous name is reported as unknown too.
    const int i = body_schema->GetFieldIndex(name);
    if (i < 0) return unexpected(QueryError::internal(fmt::format("unknown column {}", name)));
    out.roots.push_back(i);
    const auto& f = body_schema->field(i);
    fields.push_back(arrow::field(f->name(), f->type(), f->nullable(), f->metadata()));
  }
  // Field metadata is carried over above, but metadata of the body schema as a whole is not.
  out.schema = arrow::schema(fields);
  return out;
}

// Sorting has to come first because unique drops only adjacent repeats: 2, 0, 2 becomes 0, 2. The
// ascending result is also what the binary search in in_asked_order relies on.
std::vector<int> distinct_sorted(std::vector<int> roots) {
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

// `read` holds the `distinct` columns in body order; the result the asked ones.
RecordBatchPtr in_asked_order(const arrow::RecordBatch& read, const std::vector<int>& roots,
                              const std::vector<int>& distinct, const std::shared_ptr<arrow::Schema>& schema) {
  arrow::ArrayVector columns;
  arrow::FieldVector fields;
  bool same = true;
  for (size_t i = 0; i < roots.size(); ++i) {
    // The search finds an exact match because `distinct` was built from these same roots. Roots 2,
    // 0, 2 over distinct 0, 2 give positions 1, 0, 1, and the repeated column shares one array
    // instead of being copied.
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), roots[i]) - distinct.begin();
    columns.push_back(read.column(static_cast<int>(at)));
    // A column read in another layout (a dictionary, say) keeps its own type.
    const auto& f = schema->field(static_cast<int>(i));
    same = same && f->type()->Equals(*columns.back()->type());
    fields.push_back(f->WithType(columns.back()->type()));
  }
  // The asked schema is shared when the types agree; otherwise one with the types actually read
  // replaces it, since Make does not check the columns against the schema.
  return arrow::RecordBatch::Make(same ? schema : arrow::schema(std::move(fields)), read.num_rows(), std::move(columns));
}

}  // namespace

namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Each row group of `parquet` read whole and handed to `sink` in group order, group 0
// on the caller as soon as it is decoded, the later groups decoded meanwhile on `pool`,
// each through a reader of its own over the same input. Once `sink` stops (or a group
// fails) groups not yet started are skipped; every started one is waited for before
// this returns, as they borrow the caller's input.
Result<void, QueryError> read_groups_spread(parquet::arrow::FileReader& parquet, const ByteSourceAsyncReader& input,
                                            const std::vector<int>& fields, const std::vector<int>& dictionary_leaves,
                                            const std::vector<int>& narrow, runtime_bridge::CpuPool* pool,
                                            const superfile::reader::BatchSink& sink) {
  const int groups = parquet.num_row_groups();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<Result<Batches, QueryError>>> later;
  for (int g = 1; g < groups; ++g) {
    auto done = std::make_shared<std::promise<Result<Batches, QueryError>>>();
    later.push_back(done->get_future());
    runtime_bridge::spawn_on(pool, [done, stop, &input, &fields, &dictionary_leaves, &narrow, g] {
      // A skipped task must still fill its promise, or the get() in the loop below would throw.
      // The empty value is not mistaken for a result, as stop is set only after a failure or a
      // refusal, and from then on results are dropped.
      if (stop->load()) return done->set_value(Batches{});
      auto own = open_parquet(input, dictionary_leaves);
      if (!own) return done->set_value(unexpected(own.error()));
      auto read = superfile::reader::read_every_row(**own, fields, {g}, narrow, input.as_arrow_file());
      if (!read) return done->set_value(unexpected(store(read.error())));
      done->set_value(std::move(*read));
    });
  }
  bool taking = true;
  std::optional<QueryError> failed;
  // Group 0 is decoded here after the others are queued, so the caller works alongside the pool.
  // The lambda notes the sink's answer in `taking`, which keeps a stop asked for by the sink apart
  // from a decode failure.
  auto first = superfile::reader::read_every_row_each(parquet, fields, {0}, narrow, input.as_arrow_file(),
                                                      [&](RecordBatchPtr b) { return taking = sink(std::move(b)); });
  if (!first) failed = store(first.error());
  for (auto& f : later) {
    // The flag is raised before waiting, so tasks still in the queue finish at once. The loop then
    // goes on through the remaining futures, because running tasks hold references to the caller's
    // input and vectors.
    if (failed || !taking) stop->store(true);
    auto got = f.get();
    // The first failure in group order wins, whichever task finished first: if groups 1 and 2 both
    // fail, group 1's error is returned. After the sink has stopped, later failures are ignored.
    if (!got && !failed && taking) failed = got.error();
    if (!got || failed || !taking) continue;
    for (auto& b : *got)
      if (taking) taking = sink(std::move(b));
  }
  if (failed) return unexpected(*failed);
  return {};
}

// The leaf columns of the top-level string columns `names`; others are left out (only
// byte-array columns read as dictionaries).
std::vector<int> dictionary_leaves(const parquet::FileMetaData& md, const std::vector<std::string>& names) {
  std::vector<int> out;
  const auto* schema = md.schema();
  for (const auto& name : names) {
    // ColumnIndex looks up a full dotted leaf path, so a plain name matches only a column that is
    // itself a leaf; nested columns and unknown names give -1 and are skipped.
    const int leaf = schema->ColumnIndex(name);
    if (leaf >= 0 && schema->Column(leaf)->physical_type() == parquet::Type::BYTE_ARRAY) out.push_back(leaf);
  }
  return out;
}

}  // namespace

Result<void, QueryError> read_every_row_byte_source(const superfile::reader::SuperfileReader& reader,
                                                    const std::vector<std::string>& names, runtime_bridge::CpuPool* pool,
                                                    const ColumnLayouts& layouts, const BatchTaker& take) {
  if (names.empty()) return unexpected(QueryError::internal("a row read without columns cannot carry its rows"));
  KORVEL_TRY_ASSIGN(auto columns_of, resolve(reader.schema(), names));
  auto md = reader.parquet_metadata_with_page_index();
  if (!md) return unexpected(QueryError::from_read(error::to_lower(md.error())));
  ByteSourceAsyncReader input(*md, Source::lazy(reader.byte_source()));
  const auto& dictionary = layouts.dictionary;
  const auto leaves = dictionary.empty() ? std::vector<int>{} : dictionary_leaves(*input.metadata()->metadata, dictionary);
  // Holds top-level body positions, unlike `leaves`, which holds leaf indexes. A layout name the
  // body lacks is passed over, while an asked column that is missing is an error.
  std::vector<int> narrow;
  for (const auto& name : layouts.narrow_decimals)
    if (const int i = reader.schema()->GetFieldIndex(name); i >= 0) narrow.push_back(i);
  KORVEL_TRY_ASSIGN(auto parquet, open_parquet(input, leaves));
  const auto distinct = distinct_sorted(columns_of.roots);
  // The taker's failure ends the read; the read's own failures are the store's.
  std::optional<QueryError> refused;
  // The sink can answer only go on or stop, so the taker's error is kept in `refused` and returned
  // once the read has ended.
  auto sink = [&](RecordBatchPtr b) {
    auto taken = take(in_asked_order(*b, columns_of.roots, distinct, columns_of.schema));
    if (!taken) refused = taken.error();
    return taken.has_value();
  };
  Result<void, QueryError> read;
  // A file without row groups must take the sequential branch, since the spread read decodes group
  // 0 without asking whether it exists.
  if (pool && parquet->num_row_groups() > 1) {
    read = read_groups_spread(*parquet, input, distinct, leaves, narrow, pool, sink);
  } else {
    std::vector<int> groups(static_cast<size_t>(parquet->num_row_groups()));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    auto whole = superfile::reader::read_every_row_each(*parquet, distinct, groups, narrow, input.as_arrow_file(), sink);
    if (!whole) read = unexpected(store(whole.error()));
  }
  // Checked before `read`, so the taker's own error is returned whatever the stopped read
  // reported.
  if (refused) return unexpected(*refused);
  return read;
}

Result<std::vector<RecordBatchPtr>, QueryError> read_every_row_byte_source(const superfile::reader::SuperfileReader& reader,
                                                                           const std::vector<std::string>& names,
                                                                           runtime_bridge::CpuPool* pool,
                                                                           const ColumnLayouts& layouts) {
  std::vector<RecordBatchPtr> out;
  KORVEL_TRY(read_every_row_byte_source(reader, names, pool, layouts, [&](RecordBatchPtr b) -> Result<void, QueryError> {
    out.push_back(std::move(b));
    return {};
  }));
  return out;
}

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
  KORVEL_TRY_ASSIGN(auto columns_of, resolve(body_schema, names));
  auto& [roots, out_schema] = columns_of;
  // This comes after the names are resolved, so an unknown name fails even with no ids, and before
  // the check for empty names, so a call with neither gives an empty batch without columns.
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
  const auto distinct = distinct_sorted(roots);
  // For ids 7, 2, 7 the rows read are 2 and 7, and the ranks 1, 0, 1 put them back in the asked
  // order with the repeat.
  auto sorted = superfile::reader::row_selection_for_ids(ids).first;
  auto ranks = superfile::reader::rank_back_indices(ids, sorted);
  KORVEL_TRY_ASSIGN(auto parquet, open_parquet(input));
  const superfile::reader::PageTakeSource pages{input.as_arrow_file(), input.metadata()};
  auto taken = superfile::reader::take_sorted_rows(*parquet, distinct, sorted, *ranks, &pages);
  if (!taken) return unexpected(store(taken.error()));
  const auto& batch = *taken;
  // Callers match rows to ids by position, so a missing row would silently shift the ones after
  // it.
  if (batch->num_rows() != static_cast<int64_t>(ids.size()))
    return unexpected(
        QueryError::internal(fmt::format("row take returned {} rows for {} ids", batch->num_rows(), ids.size())));

  auto out = in_asked_order(*batch, roots, distinct, out_schema);
  // RecordBatch::Make checks nothing, so this is where differing column lengths or types would
  // show.
  if (auto st = out->Validate(); !st.ok()) return unexpected(QueryError::internal(st.ToString()));
  return out;
}

}  // namespace korvel::supertable::query::exec::common
