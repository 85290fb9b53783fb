// The columns one open superfile physically holds, as the schema layer's PhysicalSchema
// derivation reads them: the Parquet body schema, the full-text region's columns (with
// whether each keeps its text in the body) and the vector columns the footer declares.
// Reads only what the open reader already holds; never fails.
#pragma once
#include "supertable/schema/physical.h"

namespace korvel::superfile::reader {

class SuperfileReader;

supertable::schema::ReaderColumns reader_columns(const SuperfileReader& reader);

// PhysicalSchema::of_reader over `reader`.
supertable::schema::PhysicalSchema physical_schema_of(const SuperfileReader& reader,
                                                      const supertable::schema::LegacyNames& legacy);

}  // namespace korvel::superfile::reader
