// The manifest codec resolves the column keys of stored statistics and summaries with
// the schema layer's resolver (schema::parse_wire_key): current data keys columns by
// field id in decimal; older name-keyed data resolves through the table's legacy names.
#pragma once
#include <cstdint>

#include "supertable/schema/table_schema.h"

namespace korvel::supertable::manifest {

using schema::LegacyNames;

// Field id of the reserved birth-version column.
inline constexpr uint32_t kBirthVersionFieldId = schema::FieldId::kBirthVersion;

}  // namespace korvel::supertable::manifest
