#include "supertable/query/sql/supertable_provider.h"

#include <arrow/api.h>
#include <fmt/format.h>
#include <parquet/metadata.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

#include "superfile/reader/superfile_reader.h"
#include "supertable/query/exec/common/row_take.h"
#include "supertable/query/sql/covered_aggregate.h"
#include "supertable/pools.h"
#include "supertable/query/sql/exact_rows.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/fanout/drivers.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/query/filter/candidate_eval.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/prune_leaves.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/prune.h"
#include "supertable/schema/physical.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/trace.h"

namespace korvel::supertable::query::sql {

namespace {

// The live local rows of one superfile: all rows but the deleted ones, ascending.
std::vector<uint32_t> live_rows(uint64_t n_docs, const fanout::DenySet& deleted) {
  std::vector<uint32_t> rows;
  rows.reserve(n_docs);
  for (uint64_t r = 0; r < n_docs; ++r)
    if (!deleted || !deleted->contains(static_cast<uint32_t>(r))) rows.push_back(static_cast<uint32_t>(r));
  return rows;
}

// Candidate plans are evaluated only when they are selective: at most this share of a
// superfile's rows (or this many rows) and under half of them; a broad plan would cost
// more postings reads than the rows it saves.
constexpr double kSmallShare = 0.01;
constexpr uint64_t kSmallFloor = 4096;

uint64_t saturating(double v) {
  return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

// The rows of one superfile the plan admits, or none when every row may match (or the
// plan is too broad here to be worth evaluating).
// The postings (or, with `dfs_only`, just the document frequencies) one superfile's
// located terms point at, per column; a column that does not list the superfile (or
// whose fetch fails) has none, so its dictionary answers.
filter::TermMemos located_memos(const LocatedColumns* located, const superfile::reader::SuperfileReader& reader,
                                const manifest::SuperfileId& id, bool dfs_only) {
  filter::TermMemos memos;
  if (!located) return memos;
  for (const auto& [column, terms] : *located)
    if (auto memo = dfs_only ? fts::df_memo_from_locations(*terms, id) : fts::memo_from_locations(reader, *terms, id))
      memos.emplace(column, std::move(memo));
  return memos;
}

// The small limit of a superfile of `n` rows: a plan is evaluated at most up to it.
uint64_t small_limit(uint64_t n) { return std::max(saturating(static_cast<double>(n) * kSmallShare), kSmallFloor); }

// Whether walking `column`'s whole dictionary in this superfile is worth it: its text
// holds at least 128 bytes per distinct term (or the count is unknown), so a walk over
// the terms is cheaper than the text it spares.
bool full_walk_pays(const manifest::ManifestSnapshot& snap, const manifest::SuperfileEntry& entry,
                    const superfile::reader::SuperfileReader& reader, std::string_view column) {
  uint64_t distinct = 0;
  if (auto id = snap.field_id(std::string(column))) {
    auto it = entry.fts_summary.find(*id);
    if (it != entry.fts_summary.end()) distinct = it->second.n_terms_distinct;
  }
  if (distinct == 0) return true;
  uint64_t bytes = 0;
  if (const auto& md = reader.metadata()) {
    for (int g = 0; g < md->num_row_groups(); ++g) {
      auto group = md->RowGroup(g);
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        if (chunk->path_in_schema()->ToDotString() != column) continue;
        bytes += static_cast<uint64_t>(std::max<int64_t>(chunk->total_uncompressed_size(), 0));
      }
    }
  }
  return bytes / distinct > 127;
}

Result<std::optional<::Roaring>, QueryError> candidate_rows(const filter::CandidatePlan& plan,
                                                            const superfile::reader::SuperfileReader& reader,
                                                            const manifest::ManifestSnapshot& snap,
                                                            const manifest::SuperfileEntry& entry,
                                                            const LocatedColumns* located,
                                                            runtime_bridge::CpuPool* pool) {
  const auto& id = entry.superfile_id;
  auto conv = [](const superfile::reader::ReadError& e) -> Result<std::optional<::Roaring>, QueryError> {
    if (index_cannot_answer(e)) return std::optional<::Roaring>{};
    return unexpected(QueryError::from_read(error::to_lower(e)));
  };
  auto pays = [&](std::string_view column) { return full_walk_pays(snap, entry, reader, column); };
  auto expanded = filter::expand(plan, reader, pays, pool);
  if (!expanded) return conv(expanded.error());
  // Postings are fetched only once the estimate says the plan is worth evaluating here.
  const auto dfs = located_memos(located, reader, id, true);
  auto est = filter::estimate(expanded->plan, reader, pool, &dfs);
  if (!est) return conv(est.error());
  const uint64_t small = small_limit(reader.n_docs());
  const uint64_t half = saturating(static_cast<double>(reader.n_docs()) * 0.5);
  if (est->rows > small || est->rows >= half) return std::optional<::Roaring>{};
  const auto memos = located_memos(located, reader, id, false);
  auto eval = filter::evaluate(expanded->plan, reader, &memos, pool);
  if (!eval) return conv(eval.error());
  return std::move(eval->rows);
}

// Reads `rows` of one superfile under `out` (fields of the stored schema): columns are
// found by field id, so a file written before a rename or retype is read under today's
// names and types, and a column added later reads as nulls.
// How one superfile's columns are found under `out` (fields of the stored schema):
// columns go by field id, so a file written before a rename or retype is read under
// today's names and types, and a column added later reads as nulls.
struct StoredColumns {
  schema::FileSchemaMap map;
  std::vector<std::string> names;  // the stored columns to read, once each
};

StoredColumns stored_columns(const superfile::reader::SuperfileReader& reader, const manifest::ManifestSnapshot& snap,
                             const std::shared_ptr<arrow::Schema>& out) {
  const auto& options = *snap.superfile_list().options;
  schema::ReaderColumns cols;
  cols.body = reader.schema();
  auto physical = schema::PhysicalSchema::of_reader(cols, options.legacy_names());
  StoredColumns sc{schema::FileSchemaMap::make(*snap.table_schema(), options.id_column, physical), {}};
  for (const auto& f : out->fields())
    if (auto n = sc.map.stored_name(*f); n && std::find(sc.names.begin(), sc.names.end(), *n) == sc.names.end())
      sc.names.push_back(*n);
  return sc;
}

Result<BatchPtr, QueryError> adapt(const StoredColumns& sc, const arrow::RecordBatch& raw,
                                   const std::shared_ptr<arrow::Schema>& out) {
  auto adapted = sc.map.adapt(raw, out);
  if (!adapted) return unexpected(QueryError::internal(adapted.error()));
  return *adapted;
}

// Reads `rows` of one superfile under `out`.
Result<BatchPtr, QueryError> read_rows(const superfile::reader::SuperfileReader& reader,
                                       const manifest::ManifestSnapshot& snap, std::span<const uint32_t> rows,
                                       const std::shared_ptr<arrow::Schema>& out) {
  const auto sc = stored_columns(reader, snap, out);
  const auto& names = sc.names;
  // No rows (every row of the superfile deleted, say): an empty batch of the output
  // shape, since nothing was read to adapt.
  if (rows.empty() && out->num_fields() > 0) {
    auto empty = arrow::RecordBatch::MakeEmpty(out);
    if (!empty.ok()) return unexpected(QueryError::internal(empty.status().ToString()));
    return *empty;
  }
  BatchPtr raw;
  if (names.empty() || rows.empty()) {
    raw = arrow::RecordBatch::Make(arrow::schema({}), static_cast<int64_t>(rows.size()), arrow::ArrayVector{});
  } else if (reader.resident()) {
    auto r = reader.take_by_local_doc_ids(rows, names);
    if (!r) return unexpected(QueryError::from_read(error::to_lower(r.error())));
    raw = *r;
  } else {
    KORVEL_TRY_ASSIGN(raw, exec::common::take_rows_byte_source(reader, rows, names));
  }
  if (out->num_fields() == 0) return raw;
  return adapt(sc, *raw, out);
}

// Every row of one superfile with nothing deleted, under `out` (at least one field), as
// the decoder produces them: each batch goes to `take` as soon as its row group is decoded.
Result<void, QueryError> read_every_row(const superfile::reader::SuperfileReader& reader,
                                        const manifest::ManifestSnapshot& snap, const std::shared_ptr<arrow::Schema>& out,
                                        runtime_bridge::CpuPool* pool, const exec::common::BatchTaker& take) {
  const auto sc = stored_columns(reader, snap, out);
  if (sc.names.empty() || reader.n_docs() == 0) {
    // Only columns this file predates: their nulls, one per row.
    auto none = arrow::RecordBatch::Make(arrow::schema({}), static_cast<int64_t>(reader.n_docs()), arrow::ArrayVector{});
    KORVEL_TRY_ASSIGN(auto b, adapt(sc, *none, out));
    return take(std::move(b));
  }
  exec::common::ColumnLayouts layouts;
  for (const auto& f : out->fields()) {
    auto n = sc.map.stored_name(*f);
    if (n && f->type()->id() == arrow::Type::DICTIONARY) layouts.dictionary.push_back(*n);
    if (n && f->type()->id() == arrow::Type::DECIMAL64) layouts.narrow_decimals.push_back(*n);
  }
  return exec::common::read_every_row_byte_source(reader, sc.names, pool, layouts,
                                                  [&](BatchPtr r) -> Result<void, QueryError> {
                                                    KORVEL_TRY_ASSIGN(auto b, adapt(sc, *r, out));
                                                    return take(std::move(b));
                                                  });
}

}  // namespace

std::shared_ptr<arrow::Schema> view_string_schema(const std::shared_ptr<arrow::Schema>& stored,
                                                  const std::unordered_set<std::string>& fts_columns) {
  arrow::FieldVector fields;
  for (const auto& f : stored->fields()) {
    auto id = f->type()->id();
    bool plain_string = id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING;
    fields.push_back(plain_string && !fts_columns.count(f->name()) ? f->WithType(arrow::utf8_view()) : f);
  }
  return arrow::schema(std::move(fields), stored->metadata());
}

bool few_valued(const manifest::ManifestSnapshot& snapshot, const arrow::Schema& stored, int column) {
  const auto& field = stored.field(column);
  const auto type = field->type()->id();
  if (type != arrow::Type::STRING && type != arrow::Type::LARGE_STRING) return false;
  const auto id = snapshot.field_id(field->name());
  if (!id || *id == 0) return false;
  bool any = false;
  for (const auto& e : snapshot.superfile_list().superfiles) {
    if (e->n_docs == 0) continue;
    auto it = e->scalar_stats.find(*id);
    if (it == e->scalar_stats.end() || !it->second.value_counts) return false;
    any = true;
  }
  return any;
}

namespace {
// `schema` with the fields at `few` typed dictionary<int32, their stored type>, and its
// decimals of up to 18 digits typed Decimal64 (read so from 64-bit integer pages, and
// the engine keeps them in 64 bits).
std::shared_ptr<arrow::Schema> scan_layouts(const arrow::Schema& schema, const arrow::Schema& stored,
                                            const std::vector<int>& few) {
  auto fields = schema.fields();
  for (int i : few) {
    auto& f = fields[static_cast<size_t>(i)];
    f = f->WithType(arrow::dictionary(arrow::int32(), stored.field(i)->type()));
  }
  for (auto& f : fields)
    if (f->type()->id() == arrow::Type::DECIMAL128) {
      const auto& d = static_cast<const arrow::Decimal128Type&>(*f->type());
      if (d.precision() <= 18) f = f->WithType(arrow::decimal64(d.precision(), d.scale()));
    }
  return arrow::schema(std::move(fields), schema.metadata());
}
}  // namespace

std::shared_ptr<const SqlSchemas> build_sql_schemas(const manifest::ManifestSnapshot& snapshot) {
  auto s = std::make_shared<SqlSchemas>();
  s->stored = snapshot.stored_schema();
  std::unordered_set<std::string> fts;
  for (const auto& c : snapshot.fts_configs()) fts.insert(c.name);
  s->view = view_string_schema(s->stored, fts);
  std::vector<int> few;
  for (int i = 0; i < s->stored->num_fields(); ++i)
    if (few_valued(snapshot, *s->stored, i)) few.push_back(i);
  s->scan = scan_layouts(*s->stored, *s->stored, few);
  s->batches = scan_layouts(*s->view, *s->stored, few);
  return s;
}

namespace {
// The reader's handle keeps the schemas of its latest snapshot for the next statement.
std::shared_ptr<const SqlSchemas> handle_sql_schemas(const table::SupertableReader& reader) {
  const auto& handle = reader.handle();
  if (!handle) return build_sql_schemas(*reader.snapshot());
  if (auto kept = handle->sql_schemas_for(reader.snapshot())) return std::static_pointer_cast<const SqlSchemas>(kept);
  auto built = build_sql_schemas(*reader.snapshot());
  handle->keep_sql_schemas(reader.snapshot(), built);
  return built;
}
}  // namespace

SupertableProvider::SupertableProvider(table::SupertableReader reader)
    : reader_(std::move(reader)), schemas_(handle_sql_schemas(reader_)), collector_(runtime_metrics::op_stats::current()) {}

SupertableProvider::SupertableProvider(table::SupertableReader reader,
                                       std::shared_ptr<const std::set<manifest::SuperfileId>> only)
    : reader_(std::move(reader)), schemas_(handle_sql_schemas(reader_)), only_(std::move(only)),
      collector_(runtime_metrics::op_stats::current()) {}

uint64_t SupertableProvider::row_estimate() const {
  uint64_t n = 0;
  for (const auto& e : reader_.snapshot()->superfile_list().superfiles) n += e->n_docs;
  return n;
}

std::optional<ColumnStatistics> SupertableProvider::column_statistics(int column) const {
  return sql::column_statistics(*reader_.snapshot(), *schemas_->stored, column);
}

std::optional<ColumnStatistics> SupertableProvider::column_bounds(int column) const {
  return sql::column_statistics(*reader_.snapshot(), *schemas_->stored, column, false);
}

Result<manifest::EntryList, QueryError> SupertableProvider::select_survivors(
    const std::vector<filter::ExprPtr>& filters) const {
  const auto& snap = reader_.snapshot();
  auto columns = filter::FilterColumns::from_snapshot(snap);
  auto leaves = filter::prune_leaves_for_filters(filters, *schemas_->view, columns);
  KORVEL_TRY_ASSIGN(auto selected, prune::select_superfiles(*snap, leaves));
  if (only_) std::erase_if(selected, [&](const auto& e) { return !only_->count(e->superfile_id); });
  return selected;
}

Result<std::vector<ScanBatch>, QueryError> SupertableProvider::count_only(const manifest::EntryList& survivors) const {
  const auto now = std::chrono::steady_clock::now();
  const auto& sidecars = reader_.tombstones();
  if (sidecars) {
    std::vector<manifest::SuperfileId> ids;
    for (const auto& e : survivors) ids.push_back(e->superfile_id);
    sidecars->prefetch(now, ids);
  }
  std::vector<ScanBatch> out;
  for (const auto& e : survivors) {
    fanout::DenySet deleted;
    if (sidecars) {
      KORVEL_TRY_ASSIGN(deleted, fanout::tombstone_deny_set(*sidecars, e->superfile_id, now));
    }
    const uint64_t n = deleted && e->n_docs > 0 ? e->n_docs - deleted->rank(static_cast<uint32_t>(e->n_docs - 1)) : e->n_docs;
    out.push_back(ScanBatch{arrow::RecordBatch::Make(arrow::schema({}), static_cast<int64_t>(n), arrow::ArrayVector{})});
  }
  return out;
}

Result<std::optional<CoveredAnswer>, QueryError> SupertableProvider::covered_aggregate(
    const CoveredRequest& request) const {
  // A residual source answers by scanning only: its rows are the unsettled ones.
  if (only_) return std::optional<CoveredAnswer>{};
  KORVEL_TRY_ASSIGN(auto entries, select_survivors({}));
  std::set<manifest::SuperfileId> unclean;
  if (const auto& sidecars = reader_.tombstones()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<manifest::SuperfileId> ids;
    for (const auto& e : entries) ids.push_back(e->superfile_id);
    sidecars->prefetch(now, ids);
    for (const auto& e : entries) {
      // A sidecar that cannot be read counts as deleted rows: those superfiles are scanned.
      auto deleted = fanout::tombstone_deny_set(*sidecars, e->superfile_id, now);
      if (!deleted || (*deleted && !(*deleted)->isEmpty())) unclean.insert(e->superfile_id);
    }
  }
  if (request.range) {
    auto restrict = [this](manifest::EntryList rest) -> std::shared_ptr<const SqlTableSource> {
      auto only = std::make_shared<std::set<manifest::SuperfileId>>();
      for (const auto& e : rest) only->insert(e->superfile_id);
      return std::shared_ptr<const SupertableProvider>(new SupertableProvider(reader_, std::move(only)));
    };
    return covered_range(*reader_.snapshot(), entries, unclean, *schemas_->stored, request, restrict);
  }
  if (!unclean.empty()) return std::optional<CoveredAnswer>{};
  auto rows = covered_from_statistics(*reader_.snapshot(), entries, *schemas_->stored, request);
  if (!rows) return std::optional<CoveredAnswer>{};
  return std::optional<CoveredAnswer>{CoveredAnswer{std::move(*rows), nullptr, {}, {}}};
}

Result<std::vector<ScanBatch>, QueryError> SupertableProvider::scan(const ScanRequest& request) const {
  const ::korvel::utils::trace::PhaseSpan span("korvel::supertable::query::sql", "sql table scan");
  KORVEL_TRY_ASSIGN(auto survivors, select_survivors(request.filters));
  arrow::FieldVector fields;
  for (int c : request.columns) {
    if (c < 0 || c >= schemas_->stored->num_fields())
      return unexpected(QueryError::internal(
          fmt::format("scan column {} is outside the table's {} columns", c, schemas_->stored->num_fields())));
    fields.push_back(schemas_->scan->field(c));
  }
  auto out = arrow::schema(std::move(fields));
  const auto snap = reader_.snapshot();
  auto columns = filter::FilterColumns::from_snapshot(snap);
  auto plan = std::make_shared<const filter::CandidatePlan>(
      columns.fts_columns.empty() ? filter::CandidatePlan{} : filter::candidate_plan_for_filters(request.filters, columns));
  if (out->num_fields() == 0 && plan->is_unconstrained()) return count_only(survivors);
  // A limit counts rows that pass the statement's filters; the filters here are only
  // hints, so with any of them the rows read could all fail and the limit says nothing.
  if (request.limit && request.filters.empty() && plan->is_unconstrained()) {
    // Enough leading superfiles to hold the limit by their manifest row counts (deleted
    // rows included, so perhaps too few: the rest follow in further rounds).
    return scan_limited(survivors, out, plan, *request.limit);
  }
  // Where the plan's terms lie in the survivors, once for the whole scan.
  auto located = std::make_shared<const LocatedColumns>(fts::plan_locations_for(*snap, *plan, survivors));
  return scan_entries(survivors, out, plan, request.deliver, located, exact_scan(request.filters, columns));
}

std::shared_ptr<const ExactScan> SupertableProvider::exact_scan(const std::vector<filter::ExprPtr>& filters,
                                                                const filter::FilterColumns& columns) const {
  const auto& options = reader_.snapshot()->superfile_list().options;
  if (options && options->disable_fast_paths) return nullptr;
  auto* pool = options && options->reader_pool ? options->reader_pool : &supertable::options::shared_reader_pool();
  auto exact = exact_scan_for(filters, columns, schemas_->stored, pool->threads());
  return exact ? std::make_shared<const ExactScan>(std::move(*exact)) : nullptr;
}

void SupertableProvider::count_rows_checked(uint64_t read, uint64_t kept) const {
  if (collector_ && read > kept) collector_->rows_materialized.fetch_add(read - kept);
}

Result<std::optional<::Roaring>, QueryError> SupertableProvider::exact_rows_of(
    const ExactScan& exact, const superfile::reader::SuperfileReader& reader, const std::optional<::Roaring>& candidates,
    const ::Roaring* deleted, runtime_bridge::CpuPool* pool) const {
  const auto snap = reader_.snapshot();
  const auto& options = snap->superfile_list().options;
  if (!pool) pool = &supertable::options::shared_reader_pool();  // the pool the slot's permits count
  // Rows of a superfile held in memory are taken on the reader pool; the others are read
  // through its byte source, I/O that stays on the scan's task.
  RowReader read = [&](std::span<const uint32_t> rows,
                       const std::shared_ptr<arrow::Schema>& out) -> Result<BatchPtr, QueryError> {
    if (!reader.resident()) return read_rows(reader, *snap, rows, out);
    return take_on_pool(pool, [&] { return read_rows(reader, *snap, rows, out); });
  };
  exact.slot->acquire();
  auto got = exact_rows(exact, reader, candidates, small_limit(reader.n_docs()), deleted, read,
                        options ? options->memory_budget : nullptr, pool);
  exact.slot->release();
  if (!got) return unexpected(got.error());
  if (!*got) return std::optional<::Roaring>{};
  count_rows_checked((*got)->checked, (*got)->kept);
  if (collector_) {
    collector_->fts_postings_bytes.fetch_add((*got)->stats.fts_postings_bytes);
    collector_->planned_read_ranges.fetch_add((*got)->stats.planned_read_ranges);
    collector_->kernel_cpu_ns.fetch_add((*got)->stats.kernel_cpu_ns);
  }
  return std::optional<::Roaring>(std::move((*got)->rows));
}

Result<std::vector<ScanBatch>, QueryError> SupertableProvider::scan_limited(
    const manifest::EntryList& survivors, const std::shared_ptr<arrow::Schema>& out,
    const std::shared_ptr<const filter::CandidatePlan>& plan, uint64_t limit) const {
  std::vector<ScanBatch> all;
  uint64_t have = 0;
  size_t next = 0;
  while (next < survivors.size() && have < limit) {
    manifest::EntryList round;
    for (uint64_t planned = have; next < survivors.size() && planned < limit; ++next) {
      round.push_back(survivors[next]);
      planned += survivors[next]->n_docs;
    }
    KORVEL_TRY_ASSIGN(auto got, scan_entries(round, out, plan));
    for (auto& b : got) {
      have += static_cast<uint64_t>(b.batch->num_rows());
      all.push_back(std::move(b));
    }
  }
  return all;
}

namespace {

// Hands units' batches on in unit order while units run in any order: the batches of
// the earliest unfinished unit go on as they come, those of later units wait until every
// unit before theirs has finished. Nothing more goes out after a refusal.
class InOrder {
 public:
  InOrder(size_t units, const std::function<Result<void, QueryError>(ScanBatch)>& deliver)
      : waiting_(units), done_(units, false), deliver_(deliver) {}
  Result<void, QueryError> add(size_t unit, ScanBatch batch) {
    std::lock_guard l(mu_);
    if (failed_) return unexpected(*failed_);
    if (unit != next_) {
      waiting_[unit].push_back(std::move(batch));
      return {};
    }
    return hand_on(std::move(batch));
  }
  Result<void, QueryError> finished(size_t unit) {
    std::lock_guard l(mu_);
    if (failed_) return unexpected(*failed_);
    done_[unit] = true;
    while (next_ < done_.size() && done_[next_]) {
      if (++next_ == done_.size()) break;
      auto ready = std::move(waiting_[next_]);
      waiting_[next_].clear();
      for (auto& b : ready) KORVEL_TRY(hand_on(std::move(b)));
    }
    return {};
  }

 private:
  Result<void, QueryError> hand_on(ScanBatch b) {
    if (auto handed = deliver_(std::move(b)); !handed) {
      failed_ = handed.error();
      return unexpected(handed.error());
    }
    return {};
  }

  std::mutex mu_;
  std::optional<QueryError> failed_;
  std::vector<std::vector<ScanBatch>> waiting_;  // per unit, what came before its turn
  std::vector<bool> done_;
  size_t next_ = 0;  // the earliest unfinished unit
  const std::function<Result<void, QueryError>(ScanBatch)>& deliver_;
};

}  // namespace

Result<std::vector<ScanBatch>, QueryError> SupertableProvider::scan_entries(
    const manifest::EntryList& survivors, const std::shared_ptr<arrow::Schema>& out,
    const std::shared_ptr<const filter::CandidatePlan>& plan,
    const std::function<Result<void, QueryError>(ScanBatch)>& deliver,
    const std::shared_ptr<const LocatedColumns>& located, const std::shared_ptr<const ExactScan>& exact) const {
  const auto snap = reader_.snapshot();
  std::vector<fanout::Unit<int>> units;
  for (const auto& e : survivors) units.push_back({e, static_cast<int>(units.size())});
  auto in_order = deliver ? std::make_shared<InOrder>(units.size(), deliver) : nullptr;
  const size_t survivors_n = survivors.size();
  using Take = std::function<Result<void, QueryError>(ScanBatch)>;
  // One unit's batches, each handed to `take` as soon as it is read.
  auto read = [this, snap, out, plan, survivors_n, located, exact](const fanout::ReaderPtr& reader,
                                                                  const fanout::EntryPtr& entry,
                                                                  const fanout::FanoutContext& ctx,
                                                                  const Take& take) -> Result<void, QueryError> {
    fanout::DenySet deleted;
    if (ctx.sidecars()) {
      KORVEL_TRY_ASSIGN(deleted, fanout::tombstone_deny_set(*ctx.sidecars(), entry->superfile_id, ctx.started()));
    }
    std::optional<::Roaring> narrowed;
    if (!plan->is_unconstrained()) {
      KORVEL_TRY_ASSIGN(narrowed, candidate_rows(*plan, *reader, *snap, *entry, located.get(), ctx.reader_pool()));
    }
    if (exact) {
      KORVEL_TRY_ASSIGN(auto exact_rows, exact_rows_of(*exact, *reader, narrowed, deleted ? &*deleted : nullptr,
                                                       ctx.reader_pool()));
      if (exact_rows) narrowed = std::move(exact_rows);
    }
    const bool every_row = !narrowed && (!deleted || deleted->isEmpty());
    if (every_row && out->num_fields() > 0) {
      // Fewer superfiles than decoding threads: their row groups are spread too.
      auto* pool = ctx.reader_pool();
      const bool spread = pool && survivors_n < pool->threads();
      return read_every_row(*reader, *snap, out, spread ? pool : nullptr,
                            [&](BatchPtr b) { return take(ScanBatch{std::move(b)}); });
    }
    std::vector<uint32_t> rows;
    if (narrowed) {
      if (deleted) *narrowed -= *deleted;
      rows.resize(narrowed->cardinality());
      narrowed->toUint32Array(rows.data());
    } else {
      rows = live_rows(reader->n_docs(), deleted);
    }
    KORVEL_TRY_ASSIGN(auto batch, read_rows(*reader, *snap, rows, out));
    return take(ScanBatch{std::move(batch)});
  };
  fanout::UnitWork<int, std::vector<ScanBatch>> work;
  if (in_order)
    work = [read, in_order](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry, int unit,
                            const fanout::FanoutContext& ctx) -> Result<std::vector<ScanBatch>, QueryError> {
      const auto at = static_cast<size_t>(unit);
      KORVEL_TRY(read(reader, entry, ctx, [&](ScanBatch b) { return in_order->add(at, std::move(b)); }));
      KORVEL_TRY(in_order->finished(at));
      return std::vector<ScanBatch>{};
    };
  else
    work = [read](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry, int,
                  const fanout::FanoutContext& ctx) -> Result<std::vector<ScanBatch>, QueryError> {
      std::vector<ScanBatch> batches;
      KORVEL_TRY(read(reader, entry, ctx, [&](ScanBatch b) -> Result<void, QueryError> {
        batches.push_back(std::move(b));
        return {};
      }));
      return batches;
    };
  fanout::FanoutOptions options;
  options.mode = fanout::OpenMode::fill();
  KORVEL_TRY_ASSIGN(auto per_unit, (fanout::fanout_with<int, std::vector<ScanBatch>>(reader_, std::move(units), work, options)));
  std::vector<ScanBatch> all;
  for (auto& unit : per_unit)
    for (auto& b : unit) all.push_back(std::move(b));
  return all;
}

}  // namespace korvel::supertable::query::sql
