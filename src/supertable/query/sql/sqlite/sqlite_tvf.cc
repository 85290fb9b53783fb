// The virtual-table module through which SQLite calls registered table functions. A
// function is a virtual table whose declared columns are followed by hidden argument
// columns, so `FROM f(a, b)` hands the arguments over as equality constraints on them.
//
// Calls are planned in xBestIndex: the arguments must be literals there (SQLite gives the
// value of a constraint at planning only when it is one), which is what lets a call be
// checked before anything runs and keeps a join from feeding it other rows' values.
// Filters on the result whose value is a literal go to the call as hints; SQLite checks
// every filter itself again. The chosen plan's number indexes the planned call.
#include <arrow/api.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "supertable/query/sql/engine_errors.h"
#include "supertable/query/sql/sqlite/sqlite_values.h"
#include "supertable/query/sql/sqlite/sqlite_vtab.h"

namespace korvel::supertable::query::sql::sqlite {

namespace {

// Hidden argument columns: more than any function takes, so a call with too many
// arguments still reaches the function's own count check.
constexpr int kArgColumns = 8;
// Every plan of a call costs the same, whatever filters it takes: SQLite then never
// splits an OR over the result into separate calls (each would search on its own).
constexpr double kCallCost = 1000.0;

struct Planned {
  std::shared_ptr<const SqlFunctionCall> call;
  std::vector<filter::ExprPtr> filters;
  uint64_t used = 0;  // the declared columns the statement reads (bit 63: 63 and later)
};

struct FnTable {
  sqlite3_vtab base{};
  VtabRegistry* registry = nullptr;
  std::shared_ptr<const SqlTableFunction> fn;
  std::shared_ptr<arrow::Schema> schema;  // the declared columns, before the arguments
  std::vector<Planned> planned;           // by plan number
};

struct FnCursor {
  sqlite3_vtab_cursor base{};
  std::vector<ScanBatch> batches;
  std::vector<memory::Reservation> held;  // what the run charged for its batches
  std::vector<int> slot;              // declared column -> batch column, or -1
  std::vector<sqlite3_value*> args;   // the argument values, for the hidden columns
  int ran = -1;                       // the plan whose rows are held
  size_t batch = 0;
  int64_t row = 0;

  ~FnCursor() { clear_args(); }
  void clear_args() {
    for (auto* v : args) sqlite3_value_free(v);
    args.clear();
  }
};

int fail(sqlite3_vtab* vt, const std::string& message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", message.c_str());
  return SQLITE_ERROR;
}

int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  auto* registry = static_cast<VtabRegistry*>(aux);
  if (argc < 4) {
    *err = sqlite3_mprintf("korvel_function needs the registered function name");
    return SQLITE_ERROR;
  }
  std::string name = unquoted_literal(argv[3]);
  auto it = registry->functions.find(name);
  if (it == registry->functions.end()) {
    *err = sqlite3_mprintf("no registered function %s", name.c_str());
    return SQLITE_ERROR;
  }
  auto t = std::make_unique<FnTable>();
  t->registry = registry;
  t->fn = it->second;
  t->schema = t->fn->schema();
  std::string ddl = "CREATE TABLE x(";
  for (int i = 0; i < t->schema->num_fields(); ++i) {
    const auto& fld = t->schema->field(i);
    ddl += sql_identifier(fld->name()) + " " + declared_type(*fld->type()) + ", ";
  }
  for (int a = 0; a < kArgColumns; ++a) ddl += fmt::format("{}\"korvel arg {}\" HIDDEN", a ? ", " : "", a + 1);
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
  delete reinterpret_cast<FnTable*>(vt);
  return SQLITE_OK;
}

// An argument as the function sees it: a literal, or an opaque stand-in for anything
// whose value is not known while the statement is planned.
filter::ExprPtr argument(sqlite3_value* v) {
  if (!v) return filter::opaque("a non-literal expression");
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return filter::lit_i64(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return filter::lit(std::make_shared<arrow::DoubleScalar>(sqlite3_value_double(v)));
    case SQLITE_TEXT:
      return filter::lit_str(std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                         static_cast<size_t>(sqlite3_value_bytes(v))));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
      auto buf = arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(p),
                                                       static_cast<size_t>(sqlite3_value_bytes(v))));
      return filter::lit(std::make_shared<arrow::BinaryScalar>(std::move(buf)));
    }
    default: return filter::lit_null();
  }
}

int best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
  auto* t = reinterpret_cast<FnTable*>(vt);
  const int visible = t->schema->num_fields();
  // The arguments, by position; a call with an argument SQLite cannot hand over in this
  // plan (a column of a table not yet scanned) is not a plan at all.
  std::vector<int> arg_at(kArgColumns, -1);
  int nargs = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn < visible || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    int a = c.iColumn - visible;
    if (arg_at[static_cast<size_t>(a)] < 0) arg_at[static_cast<size_t>(a)] = i;
    nargs = std::max(nargs, a + 1);
  }
  std::vector<filter::ExprPtr> args;
  int argv = 0;
  for (int a = 0; a < nargs; ++a) {
    int i = arg_at[static_cast<size_t>(a)];
    sqlite3_value* v = nullptr;
    if (i >= 0 && sqlite3_vtab_rhs_value(info, i, &v) != SQLITE_OK) v = nullptr;
    args.push_back(i >= 0 ? argument(v) : filter::lit_null());
    if (i >= 0) {
      info->aConstraintUsage[i].argvIndex = ++argv;
      info->aConstraintUsage[i].omit = 1;
    }
  }
  // A call that cannot be made is not a plan, rather than a failed statement: SQLite also
  // plans each branch of an OR over this table's columns alone, without the arguments,
  // and falls back to filtering the whole call's rows when such a branch has no plan.
  // When no plan is left, the statement reports the recorded error.
  auto call = t->fn->call(args);
  if (!call) {
    if (!t->registry->plan_error) t->registry->plan_error = call.error();
    return SQLITE_CONSTRAINT;
  }
  Planned p{std::move(*call), {}, info->colUsed};
  if (p.call->takes_filters()) {
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& c = info->aConstraint[i];
      char code = op_code(c.op);
      if (!c.usable || c.iColumn < 0 || c.iColumn >= visible || !code || code == 'L' || code == 'O') continue;
      sqlite3_value* v = nullptr;
      // Only a literal: a value from another table would make each outer row a new search.
      if (code != 'n' && code != 'N' && sqlite3_vtab_rhs_value(info, i, &v) != SQLITE_OK) continue;
      // Typed as this call's column: the declared one may come from another table.
      auto fld = p.call->schema()->GetFieldByName(t->schema->field(c.iColumn)->name());
      if (!fld) continue;
      if (auto h = hint(code, fld->name(), *fld->type(), v)) p.filters.push_back(std::move(h));
    }
  }
  info->idxNum = static_cast<int>(t->planned.size());
  info->idxStr = sqlite3_mprintf("%s", p.call->explain().c_str());
  info->needToFreeIdxStr = 1;
  info->estimatedCost = kCallCost;
  info->estimatedRows = 100;
  t->planned.push_back(std::move(p));
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new FnCursor)->base;
  return SQLITE_OK;
}
int close_cursor(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<FnCursor*>(c);
  return SQLITE_OK;
}

void skip_empty(FnCursor& c) {
  while (c.batch < c.batches.size() && c.batches[c.batch].batch->num_rows() == 0) ++c.batch;
}

// The call's declared columns the statement reads, as positions in the call's schema.
ScanRequest request_of(const FnTable& t, const Planned& p, uint64_t used, std::vector<int>& slot) {
  ScanRequest req;
  req.filters = p.filters;
  const auto& schema = *t.schema;
  const auto call_schema = p.call->schema();
  slot.assign(static_cast<size_t>(schema.num_fields()), -1);
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i < 63 && !((used >> i) & 1) && !(used >> 63)) continue;
    int at = call_schema->GetFieldIndex(schema.field(i)->name());
    if (at < 0) continue;
    slot[static_cast<size_t>(i)] = static_cast<int>(req.columns.size());
    req.columns.push_back(at);
  }
  return req;
}

int filter(sqlite3_vtab_cursor* cur, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<FnCursor*>(cur);
  auto* t = reinterpret_cast<FnTable*>(cur->pVtab);
  c->clear_args();
  for (int a = 0; a < argc; ++a) c->args.push_back(sqlite3_value_dup(argv[a]));
  c->batch = 0;
  c->row = 0;
  // The same plan again (the inner side of a join): its arguments and filters are
  // literals, so the rows are the same; keep them instead of searching again.
  if (c->ran == idx_num) return skip_empty(*c), SQLITE_OK;
  if (idx_num < 0 || static_cast<size_t>(idx_num) >= t->planned.size()) return fail(cur->pVtab, "unknown call plan");
  const auto& p = t->planned[static_cast<size_t>(idx_num)];
  auto req = request_of(*t, p, p.used, c->slot);
  c->batches.clear();
  c->held.clear();
  c->ran = -1;
  req.charge = [c, registry = t->registry](uint64_t bytes) -> Result<void, QueryError> {
    if (!registry->budget) return {};
    auto r = registry->budget->try_reserve(bytes);
    if (!r) return unexpected(over_budget(r.error()));
    c->held.push_back(std::move(*r));
    return {};
  };
  auto got = p.call->run(req);
  if (!got) {
    if (!t->registry->scan_error) t->registry->scan_error = got.error();
    return fail(cur->pVtab, got.error().to_string());
  }
  c->batches = std::move(*got);
  c->ran = idx_num;
  skip_empty(*c);
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<FnCursor*>(cur);
  if (++c->row >= c->batches[c->batch].batch->num_rows()) {
    c->row = 0;
    ++c->batch;
    skip_empty(*c);
  }
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<FnCursor*>(cur);
  return c->batch >= c->batches.size();
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<FnCursor*>(cur);
  const auto visible = c->slot.size();
  if (i >= 0 && static_cast<size_t>(i) >= visible) {
    size_t a = static_cast<size_t>(i) - visible;
    if (a < c->args.size()) sqlite3_result_value(ctx, c->args[a]);
    else sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  int s = i >= 0 ? c->slot[static_cast<size_t>(i)] : -1;
  if (s < 0) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  set_result(ctx, *c->batches[c->batch].batch->column(s), c->row);
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  auto* c = reinterpret_cast<FnCursor*>(cur);
  const auto& ids = c->batches[c->batch].row_ids;
  *out = static_cast<size_t>(c->row) < ids.size() ? ids[static_cast<size_t>(c->row)] : c->row;
  return SQLITE_OK;
}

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

const sqlite3_module kModule = make_module();

}  // namespace

int register_function_module(sqlite3* db, VtabRegistry* registry) {
  return sqlite3_create_module_v2(db, "korvel_function", &kModule, registry, nullptr);
}

}  // namespace korvel::supertable::query::sql::sqlite
