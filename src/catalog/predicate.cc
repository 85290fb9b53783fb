#include "catalog/predicate.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include "supertable/query/sql/id_scan.h"
#include "supertable/query/sql/predicate_expression.h"
#include "supertable/query/sql/sql_session.h"
#include "supertable/query/sql/supertable_provider.h"
#include "utils/quoted.h"

namespace korvel::catalog::table {
namespace {

namespace sql = supertable::query::sql;

// A table of the right shape and no rows: the engine resolves names against it.
class ShapeOnly final : public sql::SqlTableSource {
 public:
  explicit ShapeOnly(std::shared_ptr<arrow::Schema> schema) : schema_(std::move(schema)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  uint64_t row_estimate() const override { return 0; }
  Result<std::vector<sql::ScanBatch>, sql::QueryError> scan(const sql::ScanRequest&) const override { return {}; }

 private:
  std::shared_ptr<arrow::Schema> schema_;
};

// The columns a predicate may name: those a delete's own scan sees for a local table;
// the user's columns and the row id for a hosted one.
std::shared_ptr<arrow::Schema> predicate_schema(const SharedTable& table) {
  if (auto handle = table.local_handle()) {
    // The latest committed state, which the mutation itself reads too, so a column
    // another process just added is known here whenever the policy last checked.
    auto reader = handle->reader_strong();
    return sql::build_sql_schemas(reader ? *reader->snapshot() : *handle->current())->view;
  }
  auto schema = table.schema();
  const std::string id = supertable::options::SupertableOptions{}.id_column;
  if (schema->GetFieldIndex(id) >= 0) return schema;
  auto with_id = schema->AddField(0, arrow::field(id, arrow::decimal128(38, 0), false));
  return with_id.ok() ? *with_id : schema;
}

KorvelError invalid(std::string_view predicate, const std::string& why) {
  return KorvelError::query(fmt::format("invalid predicate {}: {}", utils::quoted(predicate), why));
}

}  // namespace

Result<void, KorvelError> check_predicate(const SharedTable& table, std::string_view predicate) {
  KORVEL_TRY(ensure_predicate_within_connective_cap(predicate));
  if (auto spliced = sql::check_spliced_predicate(predicate); !spliced)
    return unexpected(invalid(predicate, spliced.error().to_string()));
  auto bound = sql::bind_predicate(predicate, 0);
  if (!bound) return unexpected(invalid(predicate, bound.error().to_string()));
  auto engine = sql::make_sql_engine({});
  if (!engine) return unexpected(supertable::error::to_korvel(engine.error()));
  auto shape = predicate_schema(table);
  if (auto names = sql::check_column_names(*shape, "", false); !names)
    return unexpected(supertable::error::to_korvel(names.error()));
  auto source = std::make_shared<const ShapeOnly>(std::move(shape));
  if (auto r = (*engine)->register_table(sql::kReaderTableName, source); !r)
    return unexpected(supertable::error::to_korvel(r.error()));
  auto parsed = (*engine)->query(fmt::format("SELECT 1 FROM {} WHERE ({}) LIMIT 0", sql::kReaderTableName, bound->text));
  if (!parsed) return unexpected(invalid(predicate, parsed.error().to_string()));
  return {};
}

}  // namespace korvel::catalog::table
