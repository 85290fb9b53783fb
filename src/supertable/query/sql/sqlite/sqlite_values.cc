/*
 * Moves values between SQLite and Arrow in both directions and turns SQLite constraints into
 * filters for a scan. On the way out, declared_type picks a column's SQL type and set_result
 * writes its cells, and the two must agree on the class a value takes. On the way back,
 * build_column turns a result column's cells into an array, first trying the table's own type and
 * then the type the cells suggest. For constraints, op_code names the operator with a letter, and
 * hint combines that letter, the column and a value converted by literal_for into a filter.
 * Nothing is kept between calls.
 */
#include "supertable/query/sql/sqlite/sqlite_values.h"

#include "supertable/query/sql/sqlite/sqlite_like.h"

#include <arrow/api.h>
#include <arrow/compute/api_scalar.h>
#include <arrow/compute/cast.h>
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace korvel::supertable::query::sql::sqlite {

namespace {

// These groups decide both the SQL type in declared_type and the cell class as_target accepts on
// the way back. Booleans, dates and timestamps count as integers because set_result hands over
// their raw stored number. A type added here also needs a case in set_result, or its values go out
// as text.
bool is_int(arrow::Type::type t) {
  switch (t) {
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::BOOL: case arrow::Type::TIMESTAMP: case arrow::Type::DATE32: case arrow::Type::DATE64:
      return true;
    default: return false;
  }
}
bool is_float(arrow::Type::type t) {
  return t == arrow::Type::FLOAT || t == arrow::Type::DOUBLE || t == arrow::Type::HALF_FLOAT;
}
// DECIMAL128 belongs with text because set_result writes it as decimal digits.
bool is_text(arrow::Type::type t) {
  return t == arrow::Type::STRING || t == arrow::Type::LARGE_STRING || t == arrow::Type::STRING_VIEW ||
         t == arrow::Type::DECIMAL128;
}
bool is_blob(arrow::Type::type t) {
  return t == arrow::Type::BINARY || t == arrow::Type::LARGE_BINARY || t == arrow::Type::BINARY_VIEW ||
         t == arrow::Type::FIXED_SIZE_BINARY;
}

// A must be the array's real class, since the cast is unchecked; set_result picks it from
// type_id(). GetView points into the array's buffer, so SQLITE_TRANSIENT has SQLite take its own
// copy, which then outlives the batch.
template <class A>
void set_text(sqlite3_context* ctx, const arrow::Array& a, int64_t row) {
  auto v = static_cast<const A&>(a).GetView(row);
  sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
template <class A>
void set_blob(sqlite3_context* ctx, const arrow::Array& a, int64_t row) {
  auto v = static_cast<const A&>(a).GetView(row);
  sqlite3_result_blob64(ctx, v.data(), v.size(), SQLITE_TRANSIENT);
}

}  // namespace

// The type gives the column its affinity. With TEXT on a decimal column, SQLite turns the integer
// in `id = 5` into '5' before comparing, so it meets the digits set_result wrote. Types outside
// the three groups become BLOB, an affinity that converts nothing.
const char* declared_type(const arrow::DataType& type) {
  auto t = type.id();
  if (is_int(t)) return "INTEGER";
  if (is_float(t)) return "REAL";
  if (is_text(t)) return "TEXT";
  return "BLOB";
}

void set_result(sqlite3_context* ctx, const arrow::Array& a, int64_t row) {
  // Nulls leave first: the slot behind a null entry holds no meaningful value, so none of the
  // reads below may see one.
  if (a.IsNull(row)) return sqlite3_result_null(ctx);
  switch (a.type_id()) {
    case arrow::Type::BOOL: return sqlite3_result_int(ctx, static_cast<const arrow::BooleanArray&>(a).Value(row));
    case arrow::Type::INT8: return sqlite3_result_int64(ctx, static_cast<const arrow::Int8Array&>(a).Value(row));
    case arrow::Type::INT16: return sqlite3_result_int64(ctx, static_cast<const arrow::Int16Array&>(a).Value(row));
    case arrow::Type::INT32: return sqlite3_result_int64(ctx, static_cast<const arrow::Int32Array&>(a).Value(row));
    case arrow::Type::INT64: return sqlite3_result_int64(ctx, static_cast<const arrow::Int64Array&>(a).Value(row));
    case arrow::Type::UINT8: return sqlite3_result_int64(ctx, static_cast<const arrow::UInt8Array&>(a).Value(row));
    case arrow::Type::UINT16: return sqlite3_result_int64(ctx, static_cast<const arrow::UInt16Array&>(a).Value(row));
    case arrow::Type::UINT32: return sqlite3_result_int64(ctx, static_cast<const arrow::UInt32Array&>(a).Value(row));
    case arrow::Type::UINT64:
      return sqlite3_result_int64(ctx, static_cast<int64_t>(static_cast<const arrow::UInt64Array&>(a).Value(row)));
    case arrow::Type::DATE32: return sqlite3_result_int64(ctx, static_cast<const arrow::Date32Array&>(a).Value(row));
    case arrow::Type::DATE64: return sqlite3_result_int64(ctx, static_cast<const arrow::Date64Array&>(a).Value(row));
    // The count goes out in the column's own unit, with no unit attached; as_target restores the
    // unit from the target type.
    case arrow::Type::TIMESTAMP:
      return sqlite3_result_int64(ctx, static_cast<const arrow::TimestampArray&>(a).Value(row));
    case arrow::Type::FLOAT: return sqlite3_result_double(ctx, static_cast<const arrow::FloatArray&>(a).Value(row));
    case arrow::Type::DOUBLE: return sqlite3_result_double(ctx, static_cast<const arrow::DoubleArray&>(a).Value(row));
    case arrow::Type::STRING: return set_text<arrow::StringArray>(ctx, a, row);
    case arrow::Type::LARGE_STRING: return set_text<arrow::LargeStringArray>(ctx, a, row);
    case arrow::Type::STRING_VIEW: return set_text<arrow::StringViewArray>(ctx, a, row);
    case arrow::Type::BINARY: return set_blob<arrow::BinaryArray>(ctx, a, row);
    case arrow::Type::LARGE_BINARY: return set_blob<arrow::LargeBinaryArray>(ctx, a, row);
    case arrow::Type::FIXED_SIZE_BINARY: return set_blob<arrow::FixedSizeBinaryArray>(ctx, a, row);
    case arrow::Type::DECIMAL128: {
      // Ids are 128-bit: as decimal text they keep every digit, which no SQLite number can.
      auto s = static_cast<const arrow::Decimal128Array&>(a).FormatValue(row);
      // The digits sit in a local string that dies on return, so SQLite has to copy them.
      return sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {
      // Nested values (lists, vectors) have no SQLite form; they read as their text.
      auto sc = a.GetScalar(row);
      std::string s = sc.ok() ? (*sc)->ToString() : std::string();
      return sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// Turns a SQLite value into a scalar comparable with the column, or nullptr when its class does
// not fit, which makes hint give up the filter. A null value fits no column. Types without a
// branch, such as BOOL, TIMESTAMP and UINT64, also give nullptr.
std::shared_ptr<arrow::Scalar> literal_for(const arrow::DataType& column, sqlite3_value* v) {
  int vt = sqlite3_value_type(v);
  auto t = column.id();
  if (t == arrow::Type::INT64 || t == arrow::Type::INT32 || t == arrow::Type::INT16 || t == arrow::Type::INT8 ||
      t == arrow::Type::UINT8 || t == arrow::Type::UINT16 || t == arrow::Type::UINT32) {
    // A real literal is refused rather than rounded: `n < 2.5` gets no filter here. An accepted
    // one stays 64 bits wide whatever the column's width, so 300 against an INT8 column keeps its
    // value.
    if (vt != SQLITE_INTEGER) return nullptr;
    auto s = arrow::MakeScalar(arrow::int64(), sqlite3_value_int64(v));
    return s.ok() ? *s : nullptr;
  }
  if (is_float(t)) {
    if (vt != SQLITE_INTEGER && vt != SQLITE_FLOAT) return nullptr;
    double d = sqlite3_value_double(v);
    // Only NaN differs from itself, and no literal is made for it.
    if (d != d) return nullptr;
    return std::make_shared<arrow::DoubleScalar>(d);
  }
  if (t == arrow::Type::DECIMAL128) {
    // Ids travel as decimal text; a literal that reads as the same integer names them.
    if (vt != SQLITE_TEXT && vt != SQLITE_INTEGER) return nullptr;
    // The text call must come before the bytes call: it converts an integer value to text in
    // place, and the length then belongs to that text.
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    auto d = arrow::Decimal128::FromString(std::string(p, static_cast<size_t>(sqlite3_value_bytes(v))));
    if (!d.ok()) return nullptr;
    const auto& dt = static_cast<const arrow::Decimal128Type&>(column);
    return std::make_shared<arrow::Decimal128Scalar>(*d, arrow::decimal128(dt.precision(), dt.scale()));
  }
  if (t == arrow::Type::STRING || t == arrow::Type::LARGE_STRING || t == arrow::Type::STRING_VIEW) {
    if (vt != SQLITE_TEXT) return nullptr;
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::make_shared<arrow::StringScalar>(std::string(p, static_cast<size_t>(sqlite3_value_bytes(v))));
  }
  return nullptr;
}

namespace {

std::string render_double(double d) {
  char buf[32];
  // Seventeen significant digits are enough to read the same double back, so 0.1 becomes
  // 0.10000000000000001. The longest output, with sign, point and exponent, is 24 characters and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

Result<std::shared_ptr<arrow::Array>, std::string> finish(arrow::ArrayBuilder& b) {
  std::shared_ptr<arrow::Array> out;
  auto st = b.Finish(&out);
  if (!st.ok()) return unexpected(st.ToString());
  return out;
}

// The column with the type its values suggest: integers, reals (integers mixed in),
// text or blobs; any other mix is rendered as text.
Result<std::shared_ptr<arrow::Array>, std::string> inferred(const std::vector<Cell>& cells) {
  // One pass notes which classes occur, and the branches below rely on their order, each one
  // ruling out a case for the next. Nulls set no flag, so they never influence the type.
  bool any_int = false, any_float = false, any_text = false, any_blob = false;
  for (const auto& c : cells) {
    any_int |= c.type == SQLITE_INTEGER;
    any_float |= c.type == SQLITE_FLOAT;
    any_text |= c.type == SQLITE_TEXT;
    any_blob |= c.type == SQLITE_BLOB;
  }
  // No cells at all, or only nulls: the array has Arrow's null type, which as_target later
  // replaces with the declared one.
  if (!any_int && !any_float && !any_text && !any_blob) {
    arrow::NullBuilder b;
    (void)b.AppendNulls(static_cast<int64_t>(cells.size()));
    return finish(b);
  }
  if (!any_text && !any_blob && !any_float) {
    arrow::Int64Builder b;
    for (const auto& c : cells) (void)(c.type == SQLITE_NULL ? b.AppendNull() : b.Append(c.i));
    return finish(b);
  }
  // At least one real is present here, so integers widen to match: 1, null, 2.5 becomes 1.0, null,
  // 2.5.
  if (!any_text && !any_blob) {
    arrow::DoubleBuilder b;
    for (const auto& c : cells)
      (void)(c.type == SQLITE_NULL ? b.AppendNull() : b.Append(c.type == SQLITE_INTEGER ? double(c.i) : c.d));
    return finish(b);
  }
  if (any_blob && !any_text && !any_int && !any_float) {
    arrow::BinaryBuilder b;
    for (const auto& c : cells) (void)(c.type == SQLITE_NULL ? b.AppendNull() : b.Append(c.s));
    return finish(b);
  }
  // What remains is text alone or a mix: the integer 1 beside the text 'a' gives "1" and "a".
  arrow::StringBuilder b;
  for (const auto& c : cells) {
    if (c.type == SQLITE_NULL) (void)b.AppendNull();
    else if (c.type == SQLITE_INTEGER) (void)b.Append(std::to_string(c.i));
    else if (c.type == SQLITE_FLOAT) (void)b.Append(render_double(c.d));
    else (void)b.Append(c.s);
  }
  return finish(b);
}

}  // namespace

namespace {

// The values of a table column, which SQLite hands back in the class the column was
// declared with; none when a value of another class turns up (then the type is inferred).
std::optional<std::shared_ptr<arrow::Array>> as_target(const std::vector<Cell>& cells,
                                                       const std::shared_ptr<arrow::DataType>& target) {
  // Decimals are parsed straight from their text, because inferred would only make a string column
  // of them. One cell that is not text, or does not parse, abandons the target for the whole
  // column.
  auto t = target->id();
  std::shared_ptr<arrow::Array> plain;
  if (t == arrow::Type::DECIMAL128) {
    arrow::Decimal128Builder b(target);
    for (const auto& c : cells) {
      if (c.type == SQLITE_NULL) { (void)b.AppendNull(); continue; }
      if (c.type != SQLITE_TEXT) return std::nullopt;
      auto d = arrow::Decimal128::FromString(c.s);
      if (!d.ok()) return std::nullopt;
      (void)b.Append(*d);
    }
    auto r = finish(b);
    if (!r) return std::nullopt;
    return *r;
  }
  // Each group expects the class set_result wrote it in. Integers are also let through for a real
  // column, since the cast at the end widens them. Nested types have no class and are left to
  // inferred.
  int want = is_int(t) ? SQLITE_INTEGER : is_float(t) ? SQLITE_FLOAT : is_text(t) ? SQLITE_TEXT
           : is_blob(t) ? SQLITE_BLOB : -1;
  if (want < 0) return std::nullopt;
  for (const auto& c : cells)
    if (c.type != SQLITE_NULL && c.type != want && !(want == SQLITE_FLOAT && c.type == SQLITE_INTEGER))
      return std::nullopt;
  // The cells now hold nulls and the accepted classes only, so inferred yields a plain array that
  // needs at most a cast to reach the target.
  auto built = inferred(cells);
  if (!built) return std::nullopt;
  plain = *built;
  // View-typed columns leave SQL as their plain types.
  auto out = t == arrow::Type::STRING_VIEW ? arrow::utf8() : t == arrow::Type::BINARY_VIEW ? arrow::binary() : target;
  if (plain->type()->Equals(*out)) return plain;
  // A column of nulls, or of no rows, still comes out with its declared type instead of Arrow's
  // null type.
  if (plain->type_id() == arrow::Type::NA) {
    auto nulls = arrow::MakeArrayOfNull(out, plain->length());
    if (!nulls.ok()) return std::nullopt;
    return *nulls;
  }
  // Arrow casts int32 to date32 but not int64, so the day counts are narrowed first; a count
  // outside 32 bits fails the cast.
  if (t == arrow::Type::DATE32) {
    auto narrowed = arrow::compute::Cast(plain, arrow::int32());
    if (!narrowed.ok()) return std::nullopt;
    plain = narrowed->make_array();
  }
  // A safe cast fails on a value that does not fit instead of wrapping it: 300 for an INT8 target
  // gives none, and build_column then returns the column as int64.
  arrow::compute::CastOptions opts = arrow::compute::CastOptions::Safe(out);
  auto cast = arrow::compute::Cast(plain, opts);
  if (!cast.ok()) return std::nullopt;
  return cast->make_array();
}

}  // namespace

Result<std::shared_ptr<arrow::Array>, std::string> build_column(const std::vector<Cell>& cells,
                                                                const std::shared_ptr<arrow::DataType>& target) {
  // The target is a preference, not a promise: callers must read the type from the returned array.
  // A failed attempt is not reported, and the cells are simply typed again from scratch.
  if (target)
    if (auto a = as_target(cells, target)) return *a;
  return inferred(cells);
}

// The operators a scan can use as hints; one letter each in the plan string.
char op_code(unsigned char op) {
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return '=';
    case SQLITE_INDEX_CONSTRAINT_GT: return '>';
    case SQLITE_INDEX_CONSTRAINT_GE: return 'g';
    case SQLITE_INDEX_CONSTRAINT_LT: return '<';
    case SQLITE_INDEX_CONSTRAINT_LE: return 'l';
    case SQLITE_INDEX_CONSTRAINT_NE: return '!';
    case SQLITE_INDEX_CONSTRAINT_LIKE: return '~';
    case SQLITE_INDEX_CONSTRAINT_REGEXP: return 'i';  // ILIKE (see sqlite_like.h)
    case SQLITE_INDEX_CONSTRAINT_ISNULL: return 'n';
    case SQLITE_INDEX_CONSTRAINT_ISNOTNULL: return 'N';
    // LIMIT and OFFSET do not test a column, and hint has no case for them: its last choice would
    // read them as NotEq. Callers must drop both letters first, as best_index does.
    case SQLITE_INDEX_CONSTRAINT_LIMIT: return 'L';
    case SQLITE_INDEX_CONSTRAINT_OFFSET: return 'O';
    default: return 0;
  }
}

// Returns nullptr whenever the constraint has no filter of the same meaning. A missing hint only
// means more rows for SQLite to check, while one stricter than the statement would lose rows for
// good.
filter::ExprPtr hint(char code, const std::string& column, const arrow::DataType& type, sqlite3_value* v) {
  auto col = filter::col(column);
  // SQLite orders decimal-text ids as text, not as numbers: only equality agrees.
  if (type.id() == arrow::Type::DECIMAL128 && code != '=' && code != 'I' && code != 'n' && code != 'N') return nullptr;
  // This has to come before anything reads v, because best_index passes a null pointer for these
  // two codes.
  if (code == 'n' || code == 'N') return filter::is_null(col, code == 'N');
  // op_code never returns 'I', so a caller passes it on its own for an IN list. The
  // sqlite3_vtab_in calls work only inside xFilter, on a value whose constraint was claimed with
  // sqlite3_vtab_in during planning.
  if (code == 'I') {
    std::vector<filter::ExprPtr> list;
    sqlite3_value* item = nullptr;
    for (int rc = sqlite3_vtab_in_first(v, &item); rc == SQLITE_OK && item; rc = sqlite3_vtab_in_next(v, &item)) {
      auto lit = literal_for(type, item);
      if (!lit) return nullptr;  // one value outside the column's class: no hint at all
      list.push_back(filter::lit(lit));
    }
    return list.empty() ? nullptr : filter::in_list(col, std::move(list));
  }
  if (code == '~' || code == 'i') {
    // The statement's LIKE and ILIKE match as the filter's do (sqlite_like.h).
    if (sqlite3_value_type(v) != SQLITE_TEXT) return nullptr;
    // A pattern over a number or blob matches its text form, which no filter here models.
    if (type.id() != arrow::Type::STRING && type.id() != arrow::Type::LARGE_STRING &&
        type.id() != arrow::Type::STRING_VIEW)
      return nullptr;
    // like_match returns an optional, and the test below asks only whether it holds an answer, not
    // whether the pattern matched: `a%` goes on to become a filter, while a pattern ending in a
    // lone backslash does not.
    std::string pattern(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                        static_cast<size_t>(sqlite3_value_bytes(v)));
    // A pattern the statement refuses must reach the engine's own test to be refused.
    if (!like_match("", pattern, '\\', false)) return nullptr;
    return filter::like(col, filter::lit_str(std::move(pattern)), code == 'i');
  }
  // Comparing with NULL stops here, since literal_for has no scalar for it.
  auto lit = literal_for(type, v);
  if (!lit) return nullptr;
  filter::BinaryOp op = code == '=' ? filter::BinaryOp::Eq : code == '>' ? filter::BinaryOp::Gt : code == 'g' ? filter::BinaryOp::GtEq
                 : code == '<' ? filter::BinaryOp::Lt : code == 'l' ? filter::BinaryOp::LtEq : filter::BinaryOp::NotEq;
  return filter::binary(col, op, filter::lit(lit));
}

// Quoting lets a name hold spaces, keywords or quotes: a"b becomes "a""b".
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// SQLite passes module arguments as they were written, quotes included, so connect needs this to
// look up a function's name. 'it''s' becomes it's, and text without quotes at both ends comes back
// unchanged.
std::string unquoted_literal(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '\'' || arg.back() != '\'') return std::string(arg);
  std::string out;
  // The bound stops before the closing quote, which also keeps arg[i + 1] in range; the extra step
  // skips the second half of a doubled quote.
  for (size_t i = 1; i + 1 < arg.size(); ++i) {
    out += arg[i];
    if (arg[i] == '\'' && arg[i + 1] == '\'') ++i;
  }
  return out;
}

}  // namespace korvel::supertable::query::sql::sqlite
