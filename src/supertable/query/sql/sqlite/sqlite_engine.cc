// The SQLite-backed SqlEngine. One in-memory connection per session; registered tables
// are virtual tables in its main schema (so `main.t` names them too) and table functions
// virtual tables in its temp schema (found first, so a table cannot hide a function),
// both created while the read-only guards are down.
#include <arrow/api.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

#include "memory/connection_memory_budget.h"
#include "memory/resident.h"
#include "supertable/query/sql/engine_errors.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/query/sql/sqlite/sqlite_covered.h"
#include "supertable/query/sql/sqlite/sqlite_like.h"
#include "supertable/query/sql/sqlite/sqlite_values.h"
#include "supertable/query/sql/sqlite/sqlite_vtab.h"

namespace korvel::supertable::query::sql {

namespace {

using Clock = std::chrono::steady_clock;
using sqlite::Cell;



// What the authorizer saw denied last, so the refusal can say what was refused.
struct Guard {
  // The authorizer allows everything while this is false, which is how the engine's own CREATE and
  // DROP get through. query() sets it for the whole of a user statement, and the helpers that run
  // DDL in between lower it and raise it again.
  bool armed = false;
  // Holds the first denial since query() reset it, because authorize() does not overwrite a value
  // already there.
  std::optional<std::string> denied;
  Clock::time_point deadline{};
  bool has_deadline = false;
  bool timed_out = false;
  std::chrono::milliseconds limit{0};
  // Points at a local of query(), so it must be null again before that local goes away.
  const memory::resident::LimitWatch* watch = nullptr;  // set while a watched statement runs
  std::optional<uint64_t> over_memory;                 // the sample that stopped it
};

// Turns an authorizer code into words for the refusal message. SQLite passes null for arguments an
// action does not have, so each is replaced by an empty string before formatting.
std::string action_name(int code, const char* a, const char* b) {
  switch (code) {
    case SQLITE_PRAGMA: return fmt::format("PRAGMA {}", a ? a : "");
    case SQLITE_ATTACH: return "ATTACH";
    case SQLITE_DETACH: return "DETACH";
    case SQLITE_TRANSACTION: return "transaction control";
    case SQLITE_SAVEPOINT: return "SAVEPOINT";
    case SQLITE_INSERT: return fmt::format("INSERT into {}", a ? a : "");
    case SQLITE_UPDATE: return fmt::format("UPDATE of {}", a ? a : "");
    case SQLITE_DELETE: return fmt::format("DELETE from {}", a ? a : "");
    case SQLITE_ANALYZE: return "ANALYZE";
    case SQLITE_REINDEX: return "REINDEX";
    default: return fmt::format("action {} ({} {})", code, a ? a : "", b ? b : "");
  }
}

// Reads and function calls only: everything that writes, attaches, changes settings or
// opens a transaction is denied while a user statement is prepared and run.
int authorize(void* user, int code, const char* a, const char* b, const char*, const char*) {
  // SQLite calls this while it compiles a statement, and again if it has to recompile one during a
  // step. That is why both prepare() and run() look at `denied`.
  auto* g = static_cast<Guard*>(user);
  if (!g->armed) return SQLITE_OK;
  switch (code) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    default:
      // SQLite reports a denial only in general terms, so the action is noted here for the
      // message. `WITH x AS (SELECT 1) DELETE FROM t` gets past the keyword check and ends up here
      // as "DELETE from t".
      if (!g->denied) g->denied = action_name(code, a, b);
      return SQLITE_DENY;
  }
}

// SQLite calls this periodically while a statement runs, and a non-zero return makes the step fail
// as interrupted. The reason is left in the guard, since the SQLite error alone cannot tell memory
// from time. Memory is looked at first, so one stop records one reason.
int progress(void* user) {
  auto* g = static_cast<Guard*>(user);
  if (g->watch) {
    if (auto sample = g->watch->exceeded()) {
      g->over_memory = sample;
      return 1;
    }
  }
  if (g->has_deadline && Clock::now() >= g->deadline) {
    g->timed_out = true;
    return 1;
  }
  return 0;
}

// True when `tail` holds only white space and comments.
bool blank_tail(const char* tail) {
  // A null pointer counts as blank. A semicolon does not, so `SELECT 1;;` leaves a tail that is
  // not blank.
  const char* p = tail;
  while (p && *p) {
    if (std::isspace(static_cast<unsigned char>(*p))) { ++p; continue; }
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
      continue;
    }
    if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (!end) return true;  // an unterminated comment runs to the end
      p = end + 2;
      continue;
    }
    return false;
  }
  return true;
}

// The first keyword of `sql`, upper-cased, past white space and comments.
std::string first_keyword(std::string_view sql) {
  // Gives an empty word when the text ends inside white space or a comment, and also when the
  // first real character is not a letter, as in `(SELECT 1)`. prepare() tells the two apart with
  // blank_tail().
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) { ++i; continue; }
    if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
      continue;
    }
    break;
  }
  std::string word;
  // Stops at the first non-letter, so `select*from t` gives SELECT.
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

// Statement kinds that can only read; every other kind is refused before SQLite sees it,
// whatever SQLite would make of it (some maintenance statements prepare as no-ops).
bool query_keyword(const std::string& word) {
  // WITH and EXPLAIN can also stand before a write, so passing here is not enough: the authorizer
  // and the read-only test in prepare() still have to agree.
  return word == "SELECT" || word == "WITH" || word == "VALUES" || word == "EXPLAIN";
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Runs one statement at a time. query() respells ILIKE, tries to answer from table statistics, and
// otherwise goes through prepare() and run(). The guard and the registry are shared by all of
// these steps and by SQLite's callbacks, which hold their addresses, so the object must stay where
// it is while the connection is open.
class SqliteEngine final : public SqlEngine {
 public:
  // Only stores the options. open() has to succeed before any other method is called, since `db_`
  // is null until then.
  explicit SqliteEngine(const SqlSessionOptions& options) {
    guard_.limit = options.time_limit;
    memory_limit_ = options.process_memory_limit;
    registry_.budget = options.budget;
    resolver_ = options.resolver;
  }
  ~SqliteEngine() override {
    // The connection is closed in the destructor's body, before the members are destroyed, because
    // closing disconnects virtual tables and SQLite still holds pointers to the registry and the
    // guard.
    if (db_) sqlite3_close_v2(db_);
  }

  Result<void, QueryError> open() {
    // NOMUTEX leaves out SQLite's lock on the connection, so callers must not use one engine from
    // two threads at once. A failed open can still hand back a handle, which the destructor then
    // closes.
    int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return unexpected(engine_error(fmt::format("cannot open the SQL engine: {}",
                                                                    sqlite3_errstr(rc)), std::nullopt));
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // With a limit of zero ATTACH has no slot to use, whatever the state of the authorizer.
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db_, authorize, &guard_);
    // The handler runs about once every 1000 virtual machine instructions, so a time or memory
    // limit is noticed at the next such point and not at once. Work done inside a single
    // instruction is not interrupted.
    sqlite3_progress_handler(db_, 1000, progress, &guard_);
    if (sqlite::register_like_functions(db_) != SQLITE_OK || sqlite::register_module(db_, &registry_) != SQLITE_OK ||
        sqlite::register_function_module(db_, &registry_) != SQLITE_OK)
      return unexpected(engine_error(sqlite3_errmsg(db_), std::nullopt));
    return {};
  }

  Result<void, QueryError> register_table(const std::string& name,
                                          std::shared_ptr<const SqlTableSource> source) override {
    KORVEL_TRY(check_new_name(name));
    // The source goes into the registry before the CREATE runs, so that it can be found by name
    // while the virtual table is being made. If the CREATE fails the entry is removed, leaving the
    // name free again.
    registry_.sources[name] = std::move(source);
    auto r = create_vtab("main", name, "korvel_table");
    if (!r) registry_.sources.erase(name);
    return r;
  }

  Result<void, QueryError> register_function(const std::string& name,
                                             std::shared_ptr<const SqlTableFunction> function) override {
    KORVEL_TRY(check_new_name(name));
    registry_.functions[name] = std::move(function);
    // The temp schema is what makes a function win over a table of the same name when SQLite looks
    // up a bare name.
    auto r = create_vtab("temp", name, "korvel_function");
    if (!r) registry_.functions.erase(name);
    return r;
  }

  Result<std::shared_ptr<arrow::Table>, QueryError> query(std::string_view sql) override {
    SPDLOG_DEBUG("sql statement: {}", sql);
    // Everything up to the return runs armed, apart from the short stretches where the engine
    // issues its own DDL. State left by the previous statement is cleared here so that it cannot
    // be reported for this one.
    guard_.armed = true;
    guard_.denied.reset();
    guard_.timed_out = false;
    registry_.scan_error.reset();
    registry_.plan_error.reset();
    // Lowers the guard on every way out, including the early returns, so that register_table() and
    // register_function() work again between statements.
    struct Disarm {
      Guard& g;
      ~Disarm() { g.armed = false; }
    } disarm{guard_};
    KORVEL_TRY_ASSIGN(const auto text, sqlite::spell_ilike(sql));
    // Comes before the memory check and the deadline, so an answer from statistics alone is
    // subject to neither. No answer here means only that the statement takes the ordinary path.
    if (auto covered = answer_covered(text)) return std::move(*covered);
    // Each ILIKE becomes REGEXP, one character longer, and nothing else changes length. A
    // difference in size therefore tells exactly whether something was respelled.
    KORVEL_TRY_ASSIGN(auto stmt, prepare(text, text.size() != sql.size()));
    std::optional<memory::resident::LimitWatch> watch;
    guard_.over_memory.reset();
    if (memory_limit_) {
      // Refuses to start a statement when the process is already over its limit, instead of
      // letting it run up to the first progress call.
      if (auto start = memory::resident::check_start(*memory_limit_); !start) {
        auto e = error::LowerError::other(error::LowerError::Origin::SqlEngine, start.error());
        e.resources_exhausted_root = start.error();
        return unexpected(QueryError::sql_engine(std::move(e)));
      }
      watch.emplace(*memory_limit_);
    }
    guard_.watch = watch ? &*watch : nullptr;
    // Declared after `watch`, so it is destroyed first and the guard never points at a watch that
    // is gone.
    struct Unwatch {
      Guard& g;
      ~Unwatch() { g.watch = nullptr; }
    } unwatch{guard_};
    // A limit of zero means no limit. The clock starts only now, so time spent compiling and
    // resolving tables is not counted.
    guard_.has_deadline = guard_.limit.count() > 0;
    guard_.deadline = Clock::now() + guard_.limit;
    return run(stmt.get());
  }

 private:
  // `respelled`: the text had its ILIKE spelled for the engine, to be undone in messages.
  Result<StmtPtr, QueryError> prepare(std::string_view sql, bool respelled) {
    // run() recognises a bad LIKE pattern by comparing the connection's error code with this
    // constant, so the two must stay equal.
    static_assert(sqlite::kPatternError == SQLITE_MISMATCH);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // A deadline left from an earlier statement must not interrupt this one while it is being
    // compiled.
    guard_.has_deadline = false;
    auto word = first_keyword(sql);
    // The view need not end in a zero byte, so blank_tail() is given a terminated copy. Text such
    // as `-- note` has no statement, while `(SELECT 1)` has no keyword but is not blank and gets
    // the next message.
    if (word.empty() && blank_tail(std::string(sql).c_str())) return unexpected(refused("the text holds no statement"));
    if (!query_keyword(word))
      return unexpected(refused(fmt::format("{} is not a query; only SELECT, WITH, VALUES and EXPLAIN are allowed",
                                            word.empty() ? std::string("the statement") : word)));
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    // SQLite names one missing table per attempt, so each round registers one and compiles again.
    // For `a JOIN b` with neither known, the first attempt fails on one table, the second on the
    // other, and the third succeeds. The loop ends early on a denial, on any other error, or when
    // the resolver does not know the name.
    for (int resolved = 0; rc != SQLITE_OK && !guard_.denied && resolved < kMaxResolved; ++resolved) {
      auto name = missing_table(sqlite3_errmsg(db_));
      if (!name) break;
      KORVEL_TRY_ASSIGN(bool found, resolve(*name));
      if (!found) break;
      rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    }
    // Takes ownership only after the loop. A failed prepare leaves `raw` null, so the early
    // returns inside the loop leak nothing.
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) {
      // The recorded denial and the planning error say more than SQLite's own text, so they are
      // tried before it.
      if (guard_.denied) return unexpected(refused(*guard_.denied + " is not allowed in a read-only query"));
      if (registry_.plan_error) return unexpected(*registry_.plan_error);
      // Nothing has run yet: a statement that does not prepare is the query's fault.
      return unexpected(QueryError::make(QueryError::Kind::InvalidQuery,
                                         fmt::format("invalid statement: {}", respelled
                                                         ? sqlite::unspell_ilike(sqlite3_errmsg(db_))
                                                         : std::string(sqlite3_errmsg(db_)))));
    }
    if (!stmt) return unexpected(refused("the text holds no statement"));
    const char* end = sql.data() + sql.size();
    // The tail starts after the first statement's semicolon. `SELECT 1; -- done` is accepted,
    // while `SELECT 1; SELECT 2` is refused. The copy supplies the terminating zero.
    if (tail && tail < end && !blank_tail(std::string(tail, end).c_str()))
      return unexpected(refused("exactly one statement is allowed"));
    // The last of three checks, after the keyword and the authorizer, and the one that rests on
    // SQLite's own view of the compiled statement.
    if (!sqlite3_stmt_readonly(stmt.get())) return unexpected(refused("only read-only queries are allowed"));
    return stmt;
  }

  Result<std::shared_ptr<arrow::Table>, QueryError> run(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    // Values are gathered by column, not by row, because build_column() takes one column at a
    // time.
    std::vector<std::vector<Cell>> cells(static_cast<size_t>(n));
    ResultCharge charged{registry_.budget.get()};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        Cell c;
        // The type has to be read before the value: fetching text can convert the stored value,
        // after which SQLite no longer defines what the type call returns.
        c.type = sqlite3_column_type(stmt, i);
        if (c.type == SQLITE_INTEGER) c.i = sqlite3_column_int64(stmt, i);
        else if (c.type == SQLITE_FLOAT) c.d = sqlite3_column_double(stmt, i);
        else if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) {
          const void* p = c.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                : sqlite3_column_blob(stmt, i);
          // The byte count is asked for after the text or blob pointer, since it refers to the
          // form last fetched. The bytes are copied because SQLite's buffer lasts only until the
          // next step.
          c.s.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        // Counts the cell itself plus its text or blob bytes, so a 10-byte string adds
        // sizeof(Cell) + 10.
        charged.add(sizeof(Cell) + c.s.size());
        cells[static_cast<size_t>(i)].push_back(std::move(c));
      }
      // Charged once per row, so a result too large for the budget stops while it is being built
      // and not after it is complete.
      KORVEL_TRY(charged.charge(false));
    }
    if (rc != SQLITE_DONE) {
      // An interrupted step looks the same to SQLite whatever caused it, so the guard's own
      // records are consulted before the connection's error.
      if (guard_.over_memory) return unexpected(over_process_limit(*guard_.over_memory, *memory_limit_));
      if (guard_.timed_out)
        return unexpected(QueryError::make(
            QueryError::Kind::InvalidQuery,
            fmt::format("statement interrupted: it ran past the time limit of {} ms", guard_.limit.count())));
      if (guard_.denied) return unexpected(refused(*guard_.denied + " is not allowed in a read-only query"));
      // A bad pattern is the query's fault and is reported as an invalid query. If a scan error
      // was recorded as well, that one is passed on below.
      if (sqlite3_errcode(db_) == sqlite::kPatternError && !registry_.scan_error)
        return unexpected(QueryError::make(QueryError::Kind::InvalidQuery,
                                           fmt::format("invalid statement: {}", sqlite3_errmsg(db_))));
      return unexpected(engine_error(sqlite3_errmsg(db_), registry_.scan_error));
    }
    KORVEL_TRY(charged.charge(true));
    std::vector<std::string> names;
    std::vector<std::shared_ptr<arrow::Field>> targets;
    for (int i = 0; i < n; ++i) {
      // SQLite returns null for a name when it runs out of memory, and a null must not reach
      // std::string.
      const char* name = sqlite3_column_name(stmt, i);
      names.push_back(name ? name : "");
      targets.push_back(origin_type(stmt, i));
    }
    return result_table(names, cells, targets);
  }

  // The Arrow result of a statement's columns: a column taken straight from a table
  // (`targets[i]` set) keeps its type, others get the type their values suggest.
  static Result<std::shared_ptr<arrow::Table>, QueryError> result_table(
      const std::vector<std::string>& names, const std::vector<std::vector<Cell>>& cells,
      const std::vector<std::shared_ptr<arrow::Field>>& targets) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& target = targets[i];
      // A null type lets build_column() choose from the values.
      auto col = sqlite::build_column(cells[i], target ? target->type() : nullptr);
      if (!col) return unexpected(QueryError::internal(col.error()));
      // A column declared not null can still hold nulls here, for example on the unmatched side of
      // a LEFT JOIN, so the data may widen the declaration. Computed columns are always nullable.
      bool nullable = !target || target->nullable() || (*col)->null_count() > 0;
      auto fld = arrow::field(names[i], (*col)->type(), nullable);
      // Field metadata is kept only if the column really came out with the declared type, since it
      // may describe that type.
      if (target && target->metadata() && (*col)->type()->Equals(*target->type()))
        fld = fld->WithMetadata(target->metadata());
      fields.push_back(std::move(fld));
      arrays.push_back(std::move(*col));
    }
    return arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays));
  }

  // A statement a table answers from its statistics, answered so; none to run it as usual
  // (also when the table cannot answer, or anything about it is unclear).
  std::optional<std::shared_ptr<arrow::Table>> answer_covered(std::string_view sql) {
    auto parsed = sqlite::parse_covered_statement(sql);
    // A table function hides a table of the same name, so a statement naming one must not be
    // answered from the table.
    if (!parsed || registry_.functions.count(parsed->table)) return std::nullopt;
    auto source = covered_source(parsed->table);
    if (!source) return std::nullopt;
    const auto schema = source->schema();
    auto declared = [&](const std::string& written) -> std::shared_ptr<arrow::Field> {
      std::shared_ptr<arrow::Field> found;
      for (const auto& f : schema->fields()) {
        if (!same_name(f->name(), written)) continue;
        // With fields `a` and `A`, a written `a` fits both, and null makes the caller give up.
        if (found) return nullptr;  // ambiguous: leave it to the engine
        found = f;
      }
      return found;
    };
    CoveredRequest request;
    std::shared_ptr<arrow::Field> group;
    if (parsed->group_by && !(group = declared(*parsed->group_by))) return std::nullopt;
    std::vector<std::string> names;
    std::vector<std::shared_ptr<arrow::Field>> targets;
    std::vector<int> slot;  // per select item, its value's position in a row
    for (const auto& item : parsed->items) {
      if (!item.call) {
        auto f = declared(item.column);
        // A bare column is answerable only if it is the grouping column. Comparing pointers works
        // because declared() returns the schema's own field objects, and an unknown column is null
        // and so differs from `group`.
        if (!group || f != group) return std::nullopt;
        names.push_back(item.alias.value_or(f->name()));
        targets.push_back(f);
        slot.push_back(0);
        continue;
      }
      AggregateCall call = *item.call;
      // A call without a column, such as count(*), has nothing to look up. Otherwise the written
      // name is replaced by the schema's spelling.
      if (!call.column.empty()) {
        auto f = declared(call.column);
        if (!f) return std::nullopt;
        call.column = f->name();
      }
      request.aggregates.push_back(std::move(call));
      names.push_back(item.alias.value_or(item.span));
      targets.push_back(nullptr);
      // A grouped row starts with the group value, so aggregates follow from position 1; without a
      // group they start at 0. For `SELECT g, count(*), sum(x)` grouped by g the slots are 0, 1,
      // 2, and for `SELECT count(*), sum(x)` they are 0, 1.
      slot.push_back(static_cast<int>(request.aggregates.size()) - (group ? 0 : 1));
    }
    if (group) request.group_by = group->name();
    if (parsed->range) {
      auto f = declared(parsed->range->column);
      // A range together with grouping is left to the engine.
      if (!f || group) return std::nullopt;
      request.range = *parsed->range;
      request.range->column = f->name();
    }
    auto answer = source->covered_aggregate(request);
    // A failure to answer is treated like having no answer: the statement is run normally and
    // reports any error itself.
    if (!answer || !*answer) return std::nullopt;
    auto rows = (*answer)->residual ? finish_with_residual(**answer, parsed->where)
                                    : std::optional<CoveredRows>((*answer)->rows);
    if (!rows) return std::nullopt;
    std::vector<std::vector<Cell>> cells(names.size());
    for (const auto& row : *rows) {
      for (size_t i = 0; i < names.size(); ++i) {
        auto cell = cell_of(row.at(static_cast<size_t>(slot[i])));
        if (!cell) return std::nullopt;
        cells[i].push_back(std::move(*cell));
      }
    }
    auto table = result_table(names, cells, targets);
    if (!table) return std::nullopt;
    SPDLOG_DEBUG("sql statement answered from statistics: {}", sql);
    return std::move(*table);
  }

  // Scans the rows statistics left unsettled (registered for the purpose under a name
  // of its own, under the statement's filter) and folds their aggregates in.
  std::optional<CoveredRows> finish_with_residual(const CoveredAnswer& answer, const std::string& where) {
    std::string name;
    // The empty name makes the first round run, giving korvel_residual_0. Later rounds happen only
    // if that name is taken.
    for (int i = 0; name.empty() || registry_.sources.count(name) || registry_.functions.count(name); ++i)
      name = fmt::format("korvel_residual_{}", i);
    guard_.armed = false;  // our own DDL, not the user's
    auto registered = register_table(name, answer.residual);
    guard_.armed = true;
    if (!registered) return std::nullopt;
    std::string sql = "SELECT ";
    // The select list follows the order of `residual_calls`, since the values are handed to
    // finish() by position.
    for (size_t i = 0; i < answer.residual_calls.size(); ++i) {
      const auto& c = answer.residual_calls[i];
      const auto column = sqlite::sql_identifier(c.column);
      using Kind = AggregateCall::Kind;
      sql += i ? ", " : "";
      sql += c.kind == Kind::Count ? std::string("count(*)")
             : c.kind == Kind::Sum ? "sum(" + column + ")"
             : c.kind == Kind::Min ? "min(" + column + ")"
             : c.kind == Kind::Max ? "max(" + column + ")"
                                   : "count(" + column + ")";
    }
    sql += " FROM " + sqlite::sql_identifier(name) + " WHERE " + where;
    // The residual source answers nothing from statistics, so this scans.
    auto result = query(sql);
    // The nested query() has already lowered the guard on its way out. It has to be down for the
    // DROP, which the authorizer would otherwise deny.
    guard_.armed = false;
    char* ddl = sqlite3_mprintf("DROP TABLE main.\"%w\"", name.c_str());
    sqlite3_exec(db_, ddl, nullptr, nullptr, nullptr);
    sqlite3_free(ddl);
    // Removed after the DROP, the reverse of register_table(). The result is not looked at until
    // this is done, so a failed scan also leaves no temporary table behind.
    registry_.sources.erase(name);
    guard_.armed = true;  // the user's statement may still run after this
    // Aggregates without GROUP BY give exactly one row even over no input, so any other count
    // means the answer cannot be used.
    if (!result || (*result)->num_rows() != 1) return std::nullopt;
    ScalarRow row;
    for (const auto& column : (*result)->columns()) {
      auto v = column->GetScalar(0);
      if (!v.ok()) return std::nullopt;
      row.push_back(std::move(*v));
    }
    return answer.finish(row);
  }

  // The registered (or resolvable) table source a statement names.
  std::shared_ptr<const SqlTableSource> covered_source(const std::string& name) {
    // An exact match wins over one that differs in case. A function that matches without regard to
    // case yields null, since it would hide the table.
    if (auto it = registry_.sources.find(name); it != registry_.sources.end()) return it->second;
    for (const auto& [registered, source] : registry_.sources)
      if (same_name(registered, name)) return source;
    for (const auto& [registered, _] : registry_.functions)
      if (same_name(registered, name)) return nullptr;
    auto found = resolve(name);
    // A resolver error is dropped here. The statement then goes to prepare(), which asks the
    // resolver again and returns the error from there.
    if (!found || !*found) return nullptr;
    auto it = registry_.sources.find(name);
    return it == registry_.sources.end() ? nullptr : it->second;
  }

  // SQL names compare without regard to ASCII case.
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  // A value as the engine would have held it; none for a type it is not given here.
  static std::optional<Cell> cell_of(const std::shared_ptr<arrow::Scalar>& v) {
    Cell c;
    // A null value is still an answer: it gives a default cell and does not make the caller give
    // up.
    if (!v || !v->is_valid) return c;
    if (arrow::is_integer(v->type->id())) {
      // All integer widths are brought to 64 bits, the one integer size SQLite has. Types without
      // a branch here, such as 32-bit floats, booleans and dates, send the statement back to the
      // engine.
      auto cast = v->CastTo(arrow::int64());
      if (!cast.ok()) return std::nullopt;
      c.type = SQLITE_INTEGER;
      c.i = std::static_pointer_cast<arrow::Int64Scalar>(*cast)->value;
    } else if (v->type->id() == arrow::Type::DOUBLE) {
      c.type = SQLITE_FLOAT;
      c.d = std::static_pointer_cast<arrow::DoubleScalar>(v)->value;
    } else if (v->type->id() == arrow::Type::STRING || v->type->id() == arrow::Type::LARGE_STRING) {
      c.type = SQLITE_TEXT;
      c.s = std::string(static_cast<const arrow::BaseBinaryScalar&>(*v).view());
    } else {
      return std::nullopt;
    }
    return c;
  }

  Result<void, QueryError> check_new_name(const std::string& name) const {
    if (name.empty()) return unexpected(QueryError::make(QueryError::Kind::InvalidQuery, "empty table name"));
    // Tables and functions share one set of names. The comparison is exact, so a second table
    // differing only in case passes here and is refused by SQLite's CREATE, after which
    // register_table() removes its entry.
    if (registry_.sources.count(name) || registry_.functions.count(name))
      return unexpected(QueryError::make(QueryError::Kind::InvalidQuery,
                                         fmt::format("table \"{}\" is registered already", name)));
    return {};
  }

  // Our own DDL, run before (or between) the user's statement's guards.
  Result<void, QueryError> create_vtab(const char* schema, const std::string& name, const char* module) {
    // The guard must be down when this is called. The name appears twice with different quoting:
    // %w doubles double quotes for the identifier and %q doubles single quotes for the argument,
    // so `a"b` becomes `"a""b"` in the first place and stays `'a"b'` in the second.
    char* ddl = sqlite3_mprintf("CREATE VIRTUAL TABLE %s.\"%w\" USING %s('%q')", schema, name.c_str(), module,
                                name.c_str());
    char* err = nullptr;
    int rc = sqlite3_exec(db_, ddl, nullptr, nullptr, &err);
    sqlite3_free(ddl);
    if (rc == SQLITE_OK) return {};
    std::string text = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return unexpected(QueryError::internal(fmt::format("failed to run the query: {}", text)));
  }

  // The registered table or function field a result column is taken straight from, if any.
  std::shared_ptr<arrow::Field> origin_type(sqlite3_stmt* stmt, int i) const {
    // SQLite gives null here for a column that is an expression, which leaves it without a
    // declared type.
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* column = sqlite3_column_origin_name(stmt, i);
    if (!table || !column) return nullptr;
    if (auto it = registry_.sources.find(table); it != registry_.sources.end())
      return it->second->schema()->GetFieldByName(column);
    if (auto it = registry_.functions.find(table); it != registry_.functions.end())
      return it->second->schema()->GetFieldByName(column);
    return nullptr;
  }

  // The table a prepare failed to find, from SQLite's "no such table: [schema.]name".
  static std::optional<std::string> missing_table(const char* message) {
    static constexpr std::string_view kPrefix = "no such table: ";
    std::string_view m = message ? message : "";
    if (!m.starts_with(kPrefix)) return std::nullopt;
    m.remove_prefix(kPrefix.size());
    // Both prefixes are five characters long. "no such table: main.orders" gives `orders`, while
    // any other qualifier stays part of the name.
    if (m.starts_with("main.") || m.starts_with("temp.")) m.remove_prefix(5);
    return std::string(m);
  }

  // Registers a table the statement names through the resolver; false when it knows none.
  Result<bool, QueryError> resolve(const std::string& name) {
    // Saying false for a name already registered keeps prepare() from retrying forever on a table
    // that registering did not make visible.
    if (!resolver_ || registry_.sources.count(name) || registry_.functions.count(name)) return false;
    KORVEL_TRY_ASSIGN(auto source, resolver_(name));
    if (!source) return false;
    guard_.armed = false;  // our own DDL, not the user's
    auto r = register_table(name, std::move(source));
    // Raised again without looking at its earlier state, so this may be called only while a user
    // statement is being handled.
    guard_.armed = true;
    if (!r) return unexpected(r.error());
    return true;
  }

  // SQLite allows this many tables in one join; a statement cannot name more.
  static constexpr int kMaxResolved = 64;

  // May be empty, in which case only tables registered beforehand can be named.
  TableResolver resolver_;
  std::optional<uint64_t> memory_limit_;
  sqlite3* db_ = nullptr;
  Guard guard_;
  sqlite::VtabRegistry registry_;
};

}  // namespace

// Opening is a separate step because a constructor cannot return an error. If it fails, the engine
// is destroyed here and its destructor closes whatever handle was opened.
Result<std::unique_ptr<SqlEngine>, QueryError> make_sqlite_sql_engine(const SqlSessionOptions& options) {
  auto e = std::make_unique<SqliteEngine>(options);
  KORVEL_TRY(e->open());
  return std::unique_ptr<SqlEngine>(std::move(e));
}

}  // namespace korvel::supertable::query::sql
