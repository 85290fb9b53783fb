// Resolution of the column keys of stored statistics and summaries to field ids.
// Current data keys columns by field id in decimal; older name-keyed data resolves
// through the table's legacy names. This is the manifest codec's minimal stand-in for
// the schema layer's resolver (the id column is field 0, the reserved birth-version
// column field 4294967295, other names through the table schema); the schema layer's
// own type replaces it once it lands.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::supertable::manifest {

// Field id of the reserved birth-version column.
inline constexpr uint32_t kBirthVersionFieldId = 0xFFFFFFFFu;

class LegacyNames {
 public:
  LegacyNames() = default;
  // `id_column` resolves to field 0; `fields` maps the table schema's names to ids.
  LegacyNames(std::string id_column, std::map<std::string, uint32_t, std::less<>> fields)
      : id_column_(std::move(id_column)), fields_(std::move(fields)) {}

  // The field id of a column name, none when the name is unknown.
  std::optional<uint32_t> resolve(std::string_view name) const;

 private:
  std::string id_column_;
  std::map<std::string, uint32_t, std::less<>> fields_;
};

// The reserved name of the birth-version column in name-keyed data.
inline constexpr std::string_view kBirthVersionColumn = "_birth_version";

// Resolves a stored column key: through `legacy` when given, else a decimal unsigned
// 32-bit number (one leading "+" accepted; no other sign, no blanks, no overflow).
std::optional<uint32_t> parse_wire_key(std::string_view key, const LegacyNames* legacy);

}  // namespace korvel::supertable::manifest
