// Conversions between Arrow values and SQLite values for the virtual tables, and the
// Arrow result columns built from the values a statement returns. Only this folder
// sees sqlite3.h.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/filter/filter_expr.h"
#include "utils/result.h"

struct sqlite3_context;
struct sqlite3_value;

namespace korvel::supertable::query::sql::sqlite {

// The SQLite column type a table column is declared with.
const char* declared_type(const arrow::DataType& type);
// Sets the result of `ctx` to row `row` of `array`.
void set_result(sqlite3_context* ctx, const arrow::Array& array, int64_t row);
// A literal of the column's type from a SQLite value, or null when the value's class
// does not match the column (such a filter is then not used for pruning). Decimal ids
// are compared by SQLite as text, so only their equality may become a hint.
std::shared_ptr<arrow::Scalar> literal_for(const arrow::DataType& column, sqlite3_value* value);

// The letter a constraint operator is written as in a plan string, or 0 for an operator
// that gives no hint ('L' and 'O' are LIMIT and OFFSET, which name no column).
char op_code(unsigned char op);
// The filter a constraint stands for, as wide as SQLite's own test of it (never leaving
// out a row SQLite would keep), or null when no such filter can be built. 'I' is a whole
// IN list (`v` the list handed to xFilter).
filter::ExprPtr hint(char code, const std::string& column, const arrow::DataType& type, sqlite3_value* v);

// `name` as an SQL identifier in double quotes (inner quotes doubled).
std::string sql_identifier(std::string_view name);
// A module argument as SQLite hands it over ('text' with doubled quotes), unquoted.
std::string unquoted_literal(std::string_view arg);

// One result value as the statement returned it.
struct Cell {
  int type = 5;  // SQLITE_NULL
  int64_t i = 0;
  double d = 0;
  std::string s;  // text or blob bytes
};

// The column of `cells` as `target` (a table column's own type), or with a type
// inferred from the values when `target` is null or the values do not fit it.
Result<std::shared_ptr<arrow::Array>, std::string> build_column(const std::vector<Cell>& cells,
                                                                const std::shared_ptr<arrow::DataType>& target);

}  // namespace korvel::supertable::query::sql::sqlite
