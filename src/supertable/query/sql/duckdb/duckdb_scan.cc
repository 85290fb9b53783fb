#include "supertable/query/sql/duckdb/duckdb_scan.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/cast.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/tableref/table_function_ref.hpp"
#include "duckdb/planner/expression/bound_between_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_operator_expression.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_limit.hpp"
#include "duckdb/storage/statistics/numeric_stats.hpp"
#include "supertable/query/sql/engine_errors.h"
#include "supertable/query/sql/duckdb/duckdb_row_check.h"
#include "supertable/query/sql/duckdb/duckdb_table_scan.h"
#include "supertable/query/sql/duckdb/duckdb_values.h"
#include "utils/ascii.h"

namespace korvel::supertable::query::sql::duck {

namespace {

using duckdb::ArrowScanFunctionData;
using duckdb::ArrowTableFunction;

constexpr const char* kTableFunction = "korvel_table";

// The Arrow scan's statics, some of them protected.
struct ArrowScan : ArrowTableFunction {
  using ArrowTableFunction::ArrowScanCardinality;
  using ArrowTableFunction::ArrowScanMaxThreads;
};

bool same_name(std::string_view a, std::string_view b) { return utils::ascii_iequals(a, b); }

[[noreturn]] void throw_failure(Registry& registry, const QueryError& e) {
  registry.fail(e);
  throw duckdb::IOException(e.to_string());
}

// ---- the stream of one scan ----

constexpr int64_t kSliceRows = 32768;
// The fewest rows a slice of wide rows is cut to: the engine works on 2048 at a time.
constexpr int64_t kMinSliceRows = 2048;

// The engine reads each column with the layout it was bound with; views are bound as
// their plain forms, and a batch column of another layout is cast to the bound one.
std::shared_ptr<arrow::DataType> plain(const std::shared_ptr<arrow::DataType>& t) {
  if (t->id() == arrow::Type::STRING_VIEW) return arrow::utf8();
  if (t->id() == arrow::Type::BINARY_VIEW) return arrow::binary();
  if (t->id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryType&>(*t);
    return arrow::dictionary(d.index_type(), plain(d.value_type()));
  }
  return t;
}

std::shared_ptr<arrow::Schema> bound_schema(const arrow::Schema& s) {
  arrow::FieldVector fields;
  for (const auto& f : s.fields()) fields.push_back(f->WithType(plain(f->type())));
  return arrow::schema(fields);
}

std::shared_ptr<arrow::Array> as_bound(const std::shared_ptr<arrow::Array>& a,
                                       const std::shared_ptr<arrow::DataType>& type) {
  if (a->type()->Equals(*type)) return a;
  auto cast = arrow::compute::Cast(*a, type);
  if (!cast.ok()) throw duckdb::IOException(cast.status().ToString());
  return *cast;
}

// What a slice of a scan's batch holds of the budget, given back once the engine has let
// go of the slice.
using Held = std::shared_ptr<memory::Reservation>;

// The batches of one running scan, as its reader thread hands them over; the engine
// takes them while later superfiles are still read.
class ScanStream : public std::enable_shared_from_this<ScanStream> {
 public:
  ScanStream(std::shared_ptr<arrow::Schema> schema, std::optional<uint64_t> queue_cap)
      : schema_(std::move(schema)), queue_cap_(queue_cap) {}
  ~ScanStream() {
    {
      std::lock_guard l(mu_);
      abandoned_ = true;
    }
    moved_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  // The next slice with what it holds; a null batch at the end (or with the failure).
  arrow::Status next(std::shared_ptr<arrow::RecordBatch>* out, Held* held) {
    std::unique_lock l(mu_);
    ready_cv_.wait(l, [&] { return !ready_.empty() || done_; });
    if (!ready_.empty()) {
      *out = std::move(ready_.front().first);
      *held = std::move(ready_.front().second);
      queued_bytes_ -= *held ? (*held)->bytes() : 0;
      ready_.pop_front();
      ++progress_;
      moved_cv_.notify_all();
      return arrow::Status::OK();
    }
    out->reset();
    return status_;
  }
  // A share of `reservation` whose last release tells a waiting producer.
  Held hold(memory::Reservation reservation) {
    std::weak_ptr<ScanStream> self = weak_from_this();
    return Held(new memory::Reservation(std::move(reservation)), [self](memory::Reservation* r) {
      delete r;
      if (auto stream = self.lock()) stream->moved();
    });
  }
  // Under a budget with a limit, waits while slices holding `queue_cap` are queued:
  // a reader faster than the engine would otherwise fill the budget with what the engine
  // has not reached yet, and refuse the engine's own memory. False once the engine has
  // let the stream go: the scan should stop.
  bool push(std::shared_ptr<arrow::RecordBatch> b, Held held) {
    const uint64_t bytes = held ? held->bytes() : 0;
    std::unique_lock l(mu_);
    moved_cv_.wait(l, [&] {
      return !queue_cap_ || ready_.empty() || queued_bytes_ + bytes <= *queue_cap_ || abandoned_;
    });
    if (abandoned_) return false;
    queued_bytes_ += bytes;
    ready_.emplace_back(std::move(b), std::move(held));
    ready_cv_.notify_one();
    return true;
  }
  uint64_t progress() {
    std::lock_guard l(mu_);
    return progress_;
  }
  // Waits until the engine takes a slice or gives one back, after `seen` such moves.
  // False when none is to be expected: the stream was let go, or nothing is queued and
  // nothing comes back soon (an engine thread gives its last array back as soon as it
  // has taken the next, so once the queue is empty the rest is held until more arrives).
  bool wait_for_move(uint64_t seen) {
    std::unique_lock l(mu_);
    auto moved = [&] { return progress_ != seen || abandoned_; };
    if (ready_.empty()) moved_cv_.wait_for(l, std::chrono::milliseconds(100), moved);
    else moved_cv_.wait(l, moved);
    return progress_ != seen && !abandoned_;
  }
  void finish(arrow::Status status) {
    std::lock_guard l(mu_);
    status_ = std::move(status);
    done_ = true;
    ready_cv_.notify_all();
  }
  bool abandoned() {
    std::lock_guard l(mu_);
    return abandoned_;
  }
  void start(std::function<void()> run) { worker_ = std::thread(std::move(run)); }

 private:
  void moved() {
    {
      std::lock_guard l(mu_);
      ++progress_;
    }
    moved_cv_.notify_all();
  }

  std::shared_ptr<arrow::Schema> schema_;
  const std::optional<uint64_t> queue_cap_;  // bytes queued at most; none: no bound
  std::mutex mu_;
  std::condition_variable ready_cv_, moved_cv_;
  std::deque<std::pair<std::shared_ptr<arrow::RecordBatch>, Held>> ready_;
  uint64_t queued_bytes_ = 0;  // held by the queued slices
  uint64_t progress_ = 0;      // slices taken and slices given back
  bool done_ = false, abandoned_ = false;
  arrow::Status status_;
  std::thread worker_;
};

// The stream as the engine reads it, through the Arrow C stream interface. Each array it
// hands out carries its slice's share of the budget until the engine releases the array
// (the engine keeps an array, and the vectors it lends without copying, while it works on
// its rows), so a streaming statement holds only the batches in flight.
namespace c_stream {

struct State {
  std::shared_ptr<ScanStream> stream;
  std::string error;
};

struct HeldArray {
  void (*release)(ArrowArray*);
  void* private_data;
  Held held;
};

void release_held(ArrowArray* array) {
  auto* h = static_cast<HeldArray*>(array->private_data);
  array->private_data = h->private_data;
  array->release = h->release;
  array->release(array);
  delete h;  // the slice's share of the budget goes with it
}

State& state_of(ArrowArrayStream* s) { return *static_cast<State*>(s->private_data); }

int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto st = arrow::ExportSchema(*state_of(s).stream->schema(), out);
  if (st.ok()) return 0;
  state_of(s).error = st.ToString();
  return EINVAL;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto& state = state_of(s);
  std::shared_ptr<arrow::RecordBatch> batch;
  Held held;
  auto st = state.stream->next(&batch, &held);
  if (st.ok() && !batch) {
    out->release = nullptr;  // the end
    return 0;
  }
  if (st.ok()) st = arrow::ExportRecordBatch(*batch, out);
  if (!st.ok()) {
    state.error = st.ToString();
    return EIO;
  }
  out->private_data = new HeldArray{out->release, out->private_data, std::move(held)};
  out->release = release_held;
  return 0;
}

const char* get_last_error(ArrowArrayStream* s) { return state_of(s).error.c_str(); }

void release(ArrowArrayStream* s) {
  delete static_cast<State*>(s->private_data);
  s->release = nullptr;
}

void export_stream(std::shared_ptr<ScanStream> stream, ArrowArrayStream* out) {
  out->get_schema = get_schema;
  out->get_next = get_next;
  out->get_last_error = get_last_error;
  out->release = release;
  out->private_data = new State{std::move(stream), {}};
}

}  // namespace c_stream

// How a scan's batches become the stream's: the requested columns at the positions the
// scan's column ids have (a row-id position gets a column of nulls it never reads).
struct StreamShape {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<int> column;  // per stream position, the batch column; -1: nulls

  // The batch as the stream's, in slices: the engine's threads take the stream a batch
  // at a time, so even a one-superfile table is worked on by several threads.
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices(const arrow::RecordBatch& b, int64_t rows_each) const {
    const int64_t n = b.num_rows();
    if (n == 0) return {};
    arrow::ArrayVector columns;
    for (size_t i = 0; i < column.size(); ++i) {
      if (column[i] >= 0) {
        columns.push_back(as_bound(b.column(column[i]), schema->field(static_cast<int>(i))->type()));
      } else {
        auto nulls = arrow::MakeArrayOfNull(arrow::int64(), n);
        if (!nulls.ok()) throw duckdb::IOException(nulls.status().ToString());
        columns.push_back(*nulls);
      }
    }
    auto whole = arrow::RecordBatch::Make(schema, n, std::move(columns));
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    for (int64_t at = 0; at < n; at += rows_each) out.push_back(whole->Slice(at, rows_each));
    return out;
  }
};

// Reserves `bytes` for one slice. Refused while the engine still works through this
// scan's earlier slices, the scan waits for it to give some back rather than fail a
// statement that streams.
Result<Held, QueryError> reserve_slice(memory::ConnectionMemoryBudget& budget, ScanStream& stream, uint64_t bytes) {
  for (;;) {
    const auto seen = stream.progress();
    auto reserved = budget.try_reserve(bytes);
    if (reserved) return stream.hold(std::move(*reserved));
    if (!stream.wait_for_move(seen)) return unexpected(over_budget(reserved.error()));
  }
}

// The rows of one slice of a batch of `rows` rows and `bytes` bytes. Every engine thread
// holds a slice while it works on it, so under a limit the slices of wide rows are cut
// shorter: all threads together then hold at most a quarter of the limit.
int64_t slice_rows(const Registry& registry, uint64_t rows, uint64_t bytes) {
  if (!registry.budget || !registry.budget->limit() || bytes == 0) return kSliceRows;
  const uint64_t most = *registry.budget->limit() / 4 / std::max<uint64_t>(1, registry.threads);
  const auto fit = static_cast<unsigned __int128>(most) * rows / bytes;
  return static_cast<int64_t>(std::clamp<unsigned __int128>(fit, kMinSliceRows, kSliceRows));
}

// Hands a batch to the stream in slices, each charged its share of the batch's bytes to
// the statement's budget until the engine lets go of it. (The engine's threads each keep
// their last slice while they wait for the next, so a charge per batch would hold a
// batch for every thread that lags behind.)
Result<void, QueryError> hand_over(Registry& registry, ScanStream& stream, const StreamShape& shape,
                                   const ScanBatch& b) {
  uint64_t bytes = 0;
  if (registry.budget)
    for (const auto& c : b.batch->columns())
      for (const auto& buf : c->data()->buffers) bytes += buf ? static_cast<uint64_t>(buf->size()) : 0;
  const auto rows = static_cast<uint64_t>(b.batch->num_rows());
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  try {
    slices = shape.slices(*b.batch, slice_rows(registry, rows, bytes));
  } catch (const std::exception& e) {
    return unexpected(QueryError::internal(e.what()));
  }
  uint64_t charged = 0, rows_before = 0;
  for (auto& s : slices) {
    Held held;
    rows_before += static_cast<uint64_t>(s->num_rows());
    if (registry.budget) {
      // Shares in proportion to rows, the last slice taking what rounding left.
      const auto upto = rows_before == rows ? bytes : static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * rows_before / rows);
      KORVEL_TRY_ASSIGN(held, reserve_slice(*registry.budget, stream, upto - charged));
      charged = upto;
    }
    if (!stream.push(std::move(s), std::move(held))) return unexpected(QueryError::internal("the scan was let go"));
  }
  return {};
}

// The engine's checks of a call's rows; a check that cannot be built leaves the hints of
// its filters to the call.
std::shared_ptr<RowCheck> checks_of(const ScanTarget& target) {
  auto before = row_check(*target.context, target.checked, target.bound);
  auto ranked = row_check(*target.context, target.ranked_checked, target.bound);
  if (!before && !ranked) return nullptr;
  auto out = before ? before : std::make_shared<RowCheck>();
  out->unchecked = target.unchecked;
  const auto& left = !before ? target.checked_hints : target.ranked_hints;
  if (!before || !ranked) out->unchecked.insert(out->unchecked.end(), left.begin(), left.end());
  out->ranked = std::move(ranked);
  return out;
}

// The source's rows as the Arrow scan asked for them, read on a thread of the scan's
// own while the engine works on what has arrived.
duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> produce(uintptr_t target_ptr,
                                                            duckdb::ArrowStreamParameters& parameters) {
  auto* target = reinterpret_cast<ScanTarget*>(target_ptr);
  auto* registry = target->registry;
  const auto& map = parameters.projected_columns.filter_to_col;
  std::set<int> wanted;
  size_t width = 0;
  for (const auto& [idx, col] : map) {
    wanted.insert(static_cast<int>(col));
    width = std::max<size_t>(width, idx + 1);
  }
  auto request = std::make_shared<ScanRequest>();
  if (target->takes_filters) {
    request->filters = target->hints;
    if (target->context) request->check = checks_of(*target);
  }
  request->limit = target->limit;
  request->columns.assign(wanted.begin(), wanted.end());
  auto shape = std::make_shared<StreamShape>();
  shape->column.assign(width, -1);
  for (const auto& [idx, col] : map)
    shape->column[idx] = static_cast<int>(std::distance(wanted.begin(), wanted.find(static_cast<int>(col))));
  arrow::FieldVector fields;
  for (size_t i = 0; i < width; ++i) {
    if (shape->column[i] >= 0)
      fields.push_back(target->bound->field(request->columns[static_cast<size_t>(shape->column[i])]));
    else
      fields.push_back(arrow::field(fmt::format("unused_{}", i), arrow::int64()));
  }
  shape->schema = arrow::schema(fields);
  // The statement's scans share the quarter: each would otherwise queue a quarter of its
  // own, and a few scans read at once (a UNION ALL, a join's sides) would fill the budget
  // with what the engine has not reached and refuse the engine's own memory.
  std::optional<uint64_t> queue_cap;
  if (registry->budget && registry->budget->limit()) {
    std::lock_guard l(registry->mu);
    queue_cap = *registry->budget->limit() / 4 / std::max<uint64_t>(1, registry->targets.size());
  }
  auto stream = std::make_shared<ScanStream>(shape->schema, queue_cap);
  ScanStream* raw = stream.get();
  request->deliver = [registry, raw, shape](ScanBatch b) { return hand_over(*registry, *raw, *shape, b); };
  // The thread holds no reference to the stream: the stream joins it before it goes.
  raw->start([target, registry, raw, shape, request] {
    auto got = target->scan(*request);
    if (got)
      for (const auto& b : *got)
        if (auto handed = hand_over(*registry, *raw, *shape, b); !handed) {
          got = unexpected(handed.error());
          break;
        }
    if (got) return raw->finish(arrow::Status::OK());
    if (!raw->abandoned()) registry->fail(got.error());
    raw->finish(arrow::Status::IOError(got.error().to_string()));
  });
  auto out = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  c_stream::export_stream(std::move(stream), &out->arrow_array_stream);
  out->number_of_rows = static_cast<int64_t>(target->row_estimate);
  return out;
}

// The filters the optimizer offers a table's scan become its hints; every one stays with
// the engine, which applies it to the rows the scan returns. A search call takes none of
// them: among them are filters the optimizer derived (from a join key, from the other side
// of a semi join) or moved onto the side of an outer join that the join fills with nulls,
// which must not change which rows rank. The filters written over the call reach it
// before the optimizer runs (copy_written_filters).
void take_hints(duckdb::ClientContext& context, duckdb::LogicalGet& get, duckdb::FunctionData* bind_data,
                duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>& filters) {
  auto* target = reinterpret_cast<ScanTarget*>(bind_data->Cast<ArrowScanFunctionData>().stream_factory_ptr);
  if (target->checks_rows) return;
  for (const auto& f : filters) keep_filter(context, get, *target, *f);
}

duckdb::unique_ptr<duckdb::NodeStatistics> cardinality(duckdb::ClientContext&, const duckdb::FunctionData* bind_data) {
  auto& data = bind_data->Cast<ArrowScanFunctionData>();
  auto* target = reinterpret_cast<ScanTarget*>(data.stream_factory_ptr);
  return duckdb::make_uniq<duckdb::NodeStatistics>(target->row_estimate, target->row_estimate);
}

// A bound of a column as the engine's value of the column's type; NULL when the types
// do not meet.
duckdb::Value value_of(const arrow::Scalar& s, const duckdb::LogicalType& type) {
  using duckdb::LogicalTypeId;
  if (s.type->id() == arrow::Type::DATE32 && type.id() == LogicalTypeId::DATE)
    return duckdb::Value::DATE(duckdb::date_t(static_cast<const arrow::Date32Scalar&>(s).value));
  if (s.type->id() == arrow::Type::DECIMAL128 && type.id() == LogicalTypeId::DECIMAL) {
    const auto& d = static_cast<const arrow::Decimal128Scalar&>(s).value;
    const auto width = duckdb::DecimalType::GetWidth(type), scale = duckdb::DecimalType::GetScale(type);
    if (scale != static_cast<const arrow::Decimal128Type&>(*s.type).scale()) return duckdb::Value();
    const duckdb::hugeint_t h(d.high_bits(), d.low_bits());
    int64_t small = 0;
    if (width <= 18) {  // the engine keeps such decimals in 64 bits
      if (!duckdb::Hugeint::TryCast(h, small)) return duckdb::Value();
      return duckdb::Value::DECIMAL(small, width, scale);
    }
    return duckdb::Value::DECIMAL(h, width, scale);
  }
  if (arrow::is_integer(s.type->id()) && type.IsIntegral()) {
    auto wide = s.CastTo(arrow::int64());
    if (!wide.ok()) return duckdb::Value();
    duckdb::Value out;
    std::string why;
    if (!duckdb::Value::BIGINT(std::static_pointer_cast<arrow::Int64Scalar>(*wide)->value).DefaultTryCastAs(type, out, &why))
      return duckdb::Value();
    return out;
  }
  return duckdb::Value();
}

// What the manifest says of a column: bounds, and whether it may hold nulls, for the
// optimizer (filters the bounds decide, join and aggregate layouts). The distinct
// estimate is left out, as the engine's own Parquet scan leaves it out: handed one, the
// optimizer ordered the joins of 10 of the 22 TPC-H queries otherwise than over its
// own Parquet, in q10 building the customers' wide strings into the join with lineitem
// (4 times the engine's own time at scale 0.1); without it the orders agree but for
// small joins of q2, q11 and q22, and the times over all 22 are on balance the same.
duckdb::unique_ptr<duckdb::BaseStatistics> column_statistics(duckdb::ClientContext&, const duckdb::FunctionData* bind_data,
                                                             duckdb::column_t column) {
  auto& data = bind_data->Cast<ArrowScanFunctionData>();
  auto* target = reinterpret_cast<ScanTarget*>(data.stream_factory_ptr);
  if (!target->statistics || duckdb::IsVirtualColumn(column) || column >= data.all_types.size()) return nullptr;
  auto stats = target->statistics(static_cast<int>(column));
  if (!stats || !stats->min || !stats->max) return nullptr;
  const auto& type = data.all_types[column];
  auto lo = value_of(*stats->min, type), hi = value_of(*stats->max, type);
  if (lo.IsNull() || hi.IsNull()) return nullptr;
  auto out = duckdb::NumericStats::CreateEmpty(type);
  duckdb::NumericStats::SetMin(out, lo);
  duckdb::NumericStats::SetMax(out, hi);
  out.SetHasNoNull();
  if (stats->may_hold_null) out.SetHasNull();
  return out.ToUnique();
}

// Registers `target` for the statement and binds an Arrow scan over it.
duckdb::unique_ptr<duckdb::FunctionData> bind_target(duckdb::ClientContext& context, Registry& registry,
                                                     std::unique_ptr<ScanTarget> owned,
                                                     duckdb::vector<duckdb::LogicalType>& types,
                                                     duckdb::vector<std::string>& names) {
  ScanTarget* target = owned.get();
  target->registry = &registry;
  {
    std::lock_guard l(registry.mu);
    registry.targets.push_back(std::move(owned));
  }
  if (target->schema->num_fields() == 0) throw duckdb::BinderException("a table function call must yield a column");
  auto data = duckdb::make_uniq<ArrowScanFunctionData>(produce, reinterpret_cast<uintptr_t>(target));
  target->bound = bound_schema(target->batches ? *target->batches : *target->schema);
  auto exported = arrow::ExportSchema(*target->bound, &data->schema_root.arrow_schema);
  if (!exported.ok()) throw duckdb::BinderException(exported.ToString());
  ArrowTableFunction::PopulateArrowTableSchema(context, data->arrow_table, data->schema_root.arrow_schema);
  names = data->arrow_table.GetNames();
  types = data->arrow_table.GetTypes();
  data->all_types = types;
  return std::move(data);
}

Registry& registry_of(duckdb::TableFunctionBindInput& input) { return *input.info->Cast<RegistryInfo>().registry; }

duckdb::unique_ptr<duckdb::FunctionData> bind_table(duckdb::ClientContext& context,
                                                    duckdb::TableFunctionBindInput& input,
                                                    duckdb::vector<duckdb::LogicalType>& types,
                                                    duckdb::vector<std::string>& names) {
  auto& registry = registry_of(input);
  const auto name = input.inputs.at(0).GetValue<std::string>();
  std::shared_ptr<const SqlTableSource> source;
  {
    std::lock_guard l(registry.mu);
    if (auto it = registry.sources.find(name); it != registry.sources.end()) source = it->second;
  }
  if (!source) throw duckdb::CatalogException(fmt::format("Table with name {} does not exist!", name));
  auto target = std::make_unique<ScanTarget>();
  target->schema = source->schema();
  target->batches = source->batch_schema();
  target->row_estimate = source->row_estimate();
  target->scan = [source](const ScanRequest& r) { return source->scan(r); };
  // Bounds and nulls only: the planner is handed no distinct estimate (see column_statistics).
  target->statistics = [source](int column) { return source->column_bounds(column); };
  return bind_target(context, registry, std::move(target), types, names);
}

// A scan with no column to read (count(*)) reads the row-id column, which names no
// source column: the scan then asks the source for row counts only.
duckdb::virtual_column_map_t virtual_columns(duckdb::ClientContext&, duckdb::optional_ptr<duckdb::FunctionData>) {
  duckdb::virtual_column_map_t out;
  out.insert(std::make_pair(duckdb::COLUMN_IDENTIFIER_ROW_ID, duckdb::TableColumn("rowid", duckdb::LogicalType::ROW_TYPE)));
  return out;
}

// The plan line of a scan: the call it runs, or the table's scan.
duckdb::InsertionOrderPreservingMap<std::string> describe(duckdb::TableFunctionToStringInput& input) {
  duckdb::InsertionOrderPreservingMap<std::string> out;
  if (!input.bind_data) return out;
  auto* target = reinterpret_cast<ScanTarget*>(input.bind_data->Cast<ArrowScanFunctionData>().stream_factory_ptr);
  if (!target->explain.empty()) out["Call"] = target->explain;
  return out;
}

duckdb::TableFunction arrow_like(const std::string& name, duckdb::vector<duckdb::LogicalType> arguments,
                                 duckdb::table_function_bind_t bind, Registry* registry) {
  duckdb::TableFunction f(name, std::move(arguments), ArrowTableFunction::ArrowScanFunction, bind,
                          ArrowTableFunction::ArrowScanInitGlobal, ArrowTableFunction::ArrowScanInitLocal);
  f.projection_pushdown = true;
  // No table filters: among them are those the engine builds while a statement runs (from
  // a join's build side, a top-n's bound), which a search call's ranking must not take.
  f.filter_pushdown = false;
  f.pushdown_complex_filter = take_hints;
  f.cardinality = cardinality;
  f.statistics = column_statistics;
  f.get_virtual_columns = virtual_columns;
  f.to_string = describe;
  f.function_info = duckdb::make_shared_ptr<RegistryInfo>(registry);
  return f;
}

}  // namespace

Result<std::shared_ptr<const SqlTableSource>, QueryError> Registry::find_source(const std::string& name) {
  {
    std::lock_guard l(mu);
    if (auto it = sources.find(name); it != sources.end()) return it->second;
    for (const auto& [registered, source] : sources)
      if (same_name(registered, name)) return source;
  }
  if (!resolver) return nullptr;
  KORVEL_TRY_ASSIGN(auto source, resolver(name));
  if (!source) return nullptr;
  std::lock_guard l(mu);
  sources.emplace(name, source);
  return source;
}

duckdb::TableFunction table_scan_function(Registry* registry) {
  auto f = arrow_like(kTableFunction, {duckdb::LogicalType::VARCHAR}, bind_table, registry);
  // Read with the table scan of duckdb_table_scan.h, which applies the filters the engine
  // pushes; the hints the provider prunes by are taken before, from every filter.
  use_table_scan(f);
  return f;
}

duckdb::unique_ptr<duckdb::TableRef> replace_table(duckdb::ClientContext&, duckdb::ReplacementScanInput& input,
                                                   duckdb::optional_ptr<duckdb::ReplacementScanData> data) {
  auto& registry = *data->Cast<ReplacementData>().registry;
  if (!input.catalog_name.empty() && !same_name(input.catalog_name, "memory")) return nullptr;
  if (!input.schema_name.empty() && !same_name(input.schema_name, "main")) return nullptr;
  auto source = registry.find_source(input.table_name);
  if (!source) throw_failure(registry, source.error());
  if (!*source) return nullptr;
  std::string registered;
  {
    std::lock_guard l(registry.mu);
    for (const auto& [name, s] : registry.sources)
      if (s == *source) registered = name;
  }
  auto ref = duckdb::make_uniq<duckdb::TableFunctionRef>();
  duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> children;
  children.push_back(duckdb::make_uniq<duckdb::ConstantExpression>(duckdb::Value(registered)));
  ref->function = duckdb::make_uniq<duckdb::FunctionExpression>(kTableFunction, std::move(children));
  ref->alias = input.table_name;
  return std::move(ref);
}

namespace {

duckdb::unique_ptr<duckdb::FunctionData> bind_search(duckdb::ClientContext& context,
                                                     duckdb::TableFunctionBindInput& input,
                                                     duckdb::vector<duckdb::LogicalType>& types,
                                                     duckdb::vector<std::string>& names) {
  auto& registry = registry_of(input);
  const auto& name = input.table_function.name;
  std::shared_ptr<const SqlTableFunction> fn;
  {
    std::lock_guard l(registry.mu);
    if (auto it = registry.functions.find(name); it != registry.functions.end()) fn = it->second;
  }
  if (!fn) throw duckdb::CatalogException(fmt::format("Table Function with name {} does not exist!", name));
  std::vector<filter::ExprPtr> args;
  for (const auto& v : input.inputs) args.push_back(argument_of(v));
  auto call = fn->call(args);
  if (!call) {
    registry.fail(call.error());
    throw duckdb::BinderException(call.error().text());
  }
  // Each call is bound with its own columns: two calls of one function over tables of
  // different schemas give each its own column list and types.
  auto target = std::make_unique<ScanTarget>();
  target->schema = (*call)->schema();
  target->row_estimate = 1000;
  target->takes_filters = (*call)->takes_filters();
  target->checks_rows = target->takes_filters;
  target->ranked = (*call)->ranked_column();
  target->explain = (*call)->explain();
  auto planned = *call;
  target->scan = [planned](const ScanRequest& r) { return planned->run(r); };
  return bind_target(context, registry, std::move(target), types, names);
}

}  // namespace

void push_limits(duckdb::OptimizerExtensionInput& input, duckdb::unique_ptr<duckdb::LogicalOperator>& plan) {
  using duckdb::LogicalOperatorType;
  if (plan->type == LogicalOperatorType::LOGICAL_LIMIT) {
    auto& limit = plan->Cast<duckdb::LogicalLimit>();
    duckdb::LogicalOperator* below = plan->children.empty() ? nullptr : plan->children[0].get();
    while (below && below->type == LogicalOperatorType::LOGICAL_PROJECTION && !below->children.empty())
      below = below->children[0].get();
    const bool constant = limit.limit_val.Type() == duckdb::LimitNodeType::CONSTANT_VALUE &&
                          (limit.offset_val.Type() == duckdb::LimitNodeType::UNSET ||
                           limit.offset_val.Type() == duckdb::LimitNodeType::CONSTANT_VALUE);
    if (below && constant && below->type == LogicalOperatorType::LOGICAL_GET) {
      auto& get = below->Cast<duckdb::LogicalGet>();
      if (get.function.name == kTableFunction && get.table_filters.filters.empty() && get.bind_data) {
        auto* target = reinterpret_cast<ScanTarget*>(get.bind_data->Cast<ArrowScanFunctionData>().stream_factory_ptr);
        if (target->hints.empty()) {
          uint64_t offset = limit.offset_val.Type() == duckdb::LimitNodeType::CONSTANT_VALUE
                                ? limit.offset_val.GetConstantValue()
                                : 0;
          target->limit = limit.limit_val.GetConstantValue() + offset;
        }
      }
    }
  }
  for (auto& child : plan->children) push_limits(input, child);
}

ScanTarget* checked_call(const duckdb::LogicalGet& get) {
  if (get.function.pushdown_complex_filter != take_hints || !get.bind_data) return nullptr;
  auto* target = reinterpret_cast<ScanTarget*>(get.bind_data->Cast<ArrowScanFunctionData>().stream_factory_ptr);
  return target && target->checks_rows ? target : nullptr;
}

void keep_filter(duckdb::ClientContext& context, const duckdb::LogicalGet& get, ScanTarget& target,
                 const duckdb::Expression& filter) {
  const auto& ids = get.GetColumnIds();
  auto column_of = [&](duckdb::idx_t binding) -> const arrow::Field* {
    if (binding >= ids.size() || ids[binding].IsRowIdColumn() || ids[binding].IsVirtualColumn()) return nullptr;
    auto primary = ids[binding].GetPrimaryIndex();
    if (primary >= static_cast<duckdb::idx_t>(target.schema->num_fields())) return nullptr;
    return target.schema->field(static_cast<int>(primary)).get();
  };
  CheckableCopy copy;
  if (target.checks_rows) copy = checkable_copy(filter, get, target.schema->num_fields(), target.ranked);
  auto hint = hint_of(filter, get.table_index, column_of);
  if (copy.expr) {
    (copy.reads_ranked ? target.ranked_checked : target.checked).push_back(std::move(copy.expr));
    if (hint) (copy.reads_ranked ? target.ranked_hints : target.checked_hints).push_back(hint);
    target.context = &context;
  } else if (hint) {
    target.unchecked.push_back(hint);
  }
  if (hint) target.hints.push_back(std::move(hint));
}

duckdb::TableFunction search_function(const std::string& name, Registry* registry) {
  auto f = arrow_like(name, {}, bind_search, registry);
  f.varargs = duckdb::LogicalType::ANY;
  return f;
}

}  // namespace korvel::supertable::query::sql::duck
