/*
 * Serves rows of registered sources to SQLite through callbacks that it drives in a fixed order.
 * Connecting finds the source by name and declares its columns; planning encodes the chosen
 * constraints and columns in a string; filtering parses that string, runs one scan and keeps its
 * batches in the cursor. Stepping and reading values then walk those batches in memory. The
 * registry is shared by these steps: it supplies sources and budget, and takes the first scan
 * failure.
 */
#include "supertable/query/sql/sqlite/sqlite_vtab.h"

#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "supertable/query/sql/engine_errors.h"
#include "supertable/query/sql/sqlite/sqlite_values.h"

namespace korvel::supertable::query::sql::sqlite {

namespace {

// `base` must stay the first member: SQLite holds a pointer to it, and the callbacks cast that
// pointer back to Table.
struct Table {
  sqlite3_vtab base{};
  VtabRegistry* registry = nullptr;
  std::shared_ptr<const SqlTableSource> source;
  std::shared_ptr<arrow::Schema> schema;
};

// `base` comes first for the same cast. Between calls, either `batch` is past the end or it names
// a batch with rows and `row` lies inside it.
struct Cursor {
  sqlite3_vtab_cursor base{};
  std::vector<ScanBatch> batches;
  memory::Reservation held;  // the batches' bytes, charged to the session's budget
  std::vector<int> slot;  // table column -> position in the scanned batches, or -1
  size_t batch = 0;
  int64_t row = 0;
  int64_t rowid = 0;
};

// SQLite frees zErrMsg itself, so the text must come from sqlite3_mprintf; "%s" keeps percent
// signs in `message` from being read as formats.
int fail(sqlite3_vtab* vt, const std::string& message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", message.c_str());
  return SQLITE_ERROR;
}

// argv: module, database, table name, then the registered name (quoted).
int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  auto* registry = static_cast<VtabRegistry*>(aux);
  // SQLite passes just three arguments when the module's own name is used as a table, so argv[3]
  // may not exist.
  if (argc < 4) {
    *err = sqlite3_mprintf("korvel_table needs the registered table name");
    return SQLITE_ERROR;
  }
  std::string name = unquoted_literal(argv[3]);
  auto it = registry->sources.find(name);
  if (it == registry->sources.end()) {
    *err = sqlite3_mprintf("no registered table %s", name.c_str());
    return SQLITE_ERROR;
  }
  auto t = std::make_unique<Table>();
  t->registry = registry;
  // A shared reference, so the table keeps its source even if the registry entry is replaced.
  t->source = it->second;
  t->schema = t->source->schema();
  std::string ddl = "CREATE TABLE x(";
  for (int i = 0; i < t->schema->num_fields(); ++i) {
    const auto& fld = t->schema->field(i);
    ddl += (i ? ", " : "") + sql_identifier(fld->name()) + " " + declared_type(*fld->type());
  }
  ddl += ")";
  int rc = sqlite3_declare_vtab(db, ddl.c_str());
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  *out = &t.release()->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<Table*>(vt);
  return SQLITE_OK;
}

// Plan string: per used constraint "<op><column>;" in argv order ('I' for a whole IN
// list); then "|" and the columns read, comma separated ("*" for all).
int best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
  auto* t = reinterpret_cast<Table*>(vt);
  std::string plan;
  int argv = 0;
  // A row limit is only a promise about rows in scan order: with an ORDER BY, DISTINCT or
  // GROUP BY over this scan, SQLite needs every row, so the limit is not taken.
  // Nor with a constraint on a column: the limit then counts rows that pass it, which
  // the scan does not filter exactly.
  bool limit_safe = info->nOrderBy == 0 && sqlite3_vtab_distinct(info) == 0;
  // A pass of its own, because constraints come in any order: a LIMIT listed before a column test
  // must still be refused.
  for (int i = 0; i < info->nConstraint; ++i) {
    char code = op_code(info->aConstraint[i].op);
    if (code != 'L' && code != 'O') limit_safe = false;
  }
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    char code = op_code(c.op);
    bool whole = code == 'L' || code == 'O';  // LIMIT and OFFSET name no column
    // A negative column is the rowid. Skipped constraints get no argv slot, and SQLite tests them
    // alone.
    if (!c.usable || (c.iColumn < 0 && !whole) || !code || (whole && !limit_safe)) continue;
    // With -1 the call just asks whether the IN list can come whole; with 1 it requests that.
    // Otherwise SQLite would run the filter once per list element.
    if (code == '=' && sqlite3_vtab_in(info, i, -1)) {
      sqlite3_vtab_in(info, i, 1);
      code = 'I';
    }
    info->aConstraintUsage[i].argvIndex = ++argv;
    info->aConstraintUsage[i].omit = 0;
    plan += code + std::to_string(whole ? 0 : c.iColumn) + ";";
  }
  // Equality on column 0 and a whole IN list on column 2, reading both, give "=0;I2;|0,2,".
  plan += "|";
  const int n = t->schema->num_fields();
  // Bit 63 of colUsed stands for column 63 and all later ones, so reading column 65 of 70 requests
  // all 70.
  bool all = n >= 63 && (info->colUsed >> 63) != 0;
  for (int i = 0; i < n; ++i)
    if (all || (i < 63 && (info->colUsed >> i) & 1)) plan += std::to_string(i) + ",";
  info->idxStr = sqlite3_mprintf("%s", plan.c_str());
  info->needToFreeIdxStr = 1;
  // Each constraint taken lowers the estimate: 1000 rows with one constraint become 500 rows at
  // cost 510, which steers SQLite towards plans that pass more hints.
  double rows = static_cast<double>(t->source->row_estimate());
  info->estimatedRows = static_cast<sqlite3_int64>(rows / (1 + argv));
  info->estimatedCost = 10.0 + rows / (1 + argv);
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new Cursor)->base;
  return SQLITE_OK;
}
int close_cursor(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<Cursor*>(c);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cur, int, const char* idx_str, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  auto* t = reinterpret_cast<Table*>(cur->pVtab);
  std::string plan = idx_str ? idx_str : "|";
  auto bar = plan.find('|');
  ScanRequest req;
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
  size_t at = 0;
  // Plan entries and argv advance together, so a skipped value must still consume its entry. For
  // "=12;" at 0, `semi` is 3 and the column text is "12".
  for (int a = 0; a < argc && at < bar; ++a) {
    auto semi = plan.find(';', at);
    char code = plan[at];
    int column = std::stoi(plan.substr(at + 1, semi - at - 1));
    at = semi + 1;
    if (code == 'L' || code == 'O') {
      // SQLite still applies LIMIT and OFFSET itself; the scan only needs enough rows.
      sqlite3_int64 v = sqlite3_value_int64(argv[a]);
      if (sqlite3_value_type(argv[a]) != SQLITE_INTEGER) continue;
      if (code == 'L') limit = v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
      else offset = v < 0 ? 0 : static_cast<uint64_t>(v);
      continue;
    }
    const auto& fld = t->schema->field(column);
    // A null hint is dropped: the scan may then return more rows, which SQLite's own test removes.
    if (auto h = hint(code, fld->name(), *fld->type(), argv[a])) req.filters.push_back(std::move(h));
  }
  for (size_t p = bar + 1; p < plan.size();) {
    auto comma = plan.find(',', p);
    req.columns.push_back(std::stoi(plan.substr(p, comma - p)));
    p = comma + 1;
  }
  // SQLite skips the offset rows itself, so LIMIT 10 OFFSET 20 needs 30 rows. Both values come
  // from non-negative signed 64-bit integers, so the sum fits.
  if (limit) req.limit = *limit + offset;
  c->slot.assign(static_cast<size_t>(t->schema->num_fields()), -1);
  // Reading columns 0 and 2 of three gives slots {0, -1, 1}.
  for (size_t i = 0; i < req.columns.size(); ++i) c->slot[static_cast<size_t>(req.columns[i])] = static_cast<int>(i);
  auto got = t->source->scan(req);
  if (!got) {
    if (!t->registry->scan_error) t->registry->scan_error = got.error();
    return fail(cur->pVtab, got.error().to_string());
  }
  // SQLite may filter an open cursor again, such as once per outer row of a join, so the previous
  // charge and position are replaced here.
  c->held = memory::Reservation();
  auto held = hold_batches(*t->registry, *got);
  if (!held) return fail(cur->pVtab, held.error().to_string());
  c->held = std::move(*held);
  c->batches = std::move(*got);
  c->batch = 0;
  c->row = 0;
  c->rowid = 0;
  while (c->batch < c->batches.size() && c->batches[c->batch].batch->num_rows() == 0) ++c->batch;
  return SQLITE_OK;
}

// Empty batches are stepped over: with sizes 2, 0 and 3, the row after the second is row 0 of the
// third batch. `rowid` keeps counting across batches.
int next(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  ++c->rowid;
  if (++c->row >= c->batches[c->batch].batch->num_rows()) {
    c->row = 0;
    ++c->batch;
    while (c->batch < c->batches.size() && c->batches[c->batch].batch->num_rows() == 0) ++c->batch;
  }
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  return c->batch >= c->batches.size();
}

// Columns the plan did not request have slot -1 and read as null.
int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  int s = i >= 0 && static_cast<size_t>(i) < c->slot.size() ? c->slot[static_cast<size_t>(i)] : -1;
  if (s < 0) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  set_result(ctx, *c->batches[c->batch].batch->column(s), c->row);
  return SQLITE_OK;
}

// The source's stable row id: SQLite unions the rows of separately scanned OR branches
// by rowid, so a scan-local counter would merge different rows.
int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  // A batch may carry fewer ids than rows, or none; the running counter then stands in.
  auto* c = reinterpret_cast<Cursor*>(cur);
  const auto& ids = c->batches[c->batch].row_ids;
  *out = static_cast<size_t>(c->row) < ids.size() ? ids[static_cast<size_t>(c->row)] : c->rowid;
  return SQLITE_OK;
}

// Creating and connecting share one function, as do destroying and disconnecting, since no storage
// lies behind the table. Callbacks left null, xUpdate among them, make it read-only.
sqlite3_module make_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = connect;
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xDestroy = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

// SQLite keeps this pointer rather than a copy, so the module needs static lifetime.
const sqlite3_module kModule = make_module();

}  // namespace

Result<memory::Reservation, QueryError> hold_batches(VtabRegistry& registry, const std::vector<ScanBatch>& batches) {
  if (!registry.budget) return memory::Reservation();
  uint64_t bytes = 0;
  // Counts whole buffers, even where a batch uses a slice: two batches slicing one 1 MB buffer are
  // charged 2 MB.
  for (const auto& b : batches) bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*b.batch));
  auto r = registry.budget->try_reserve(bytes);
  if (!r) {
    auto e = over_budget(r.error());
    if (!registry.scan_error) registry.scan_error = e;
    return unexpected(std::move(e));
  }
  return std::move(*r);
}

int register_module(sqlite3* db, VtabRegistry* registry) {
  // `registry` reaches connect as `aux`; with no destructor given, SQLite never frees it.
  return sqlite3_create_module_v2(db, "korvel_table", &kModule, registry, nullptr);
}

}  // namespace korvel::supertable::query::sql::sqlite
