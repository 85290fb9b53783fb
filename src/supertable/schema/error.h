// SchemaError: the error of declaring, storing, patching and conforming a table schema.
// KorvelError::Schema carries one of these unchanged.
#pragma once
#include <string>
#include <utility>

namespace korvel::supertable::schema {

class SchemaError {
 public:
  enum class Kind {
    Invalid,         // a reason text, shown as is
    SchemaConflict,  // the schema document moved under a compare-and-set
    TableExists,     // a table of that name already exists
  };

  static SchemaError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }
  static SchemaError schema_conflict(std::string detail) { return {Kind::SchemaConflict, std::move(detail)}; }
  static SchemaError table_exists(std::string name) { return {Kind::TableExists, std::move(name)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text.
  std::string to_string() const;

  bool operator==(const SchemaError&) const = default;

 private:
  SchemaError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace korvel::supertable::schema
