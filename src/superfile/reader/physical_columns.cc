#include "superfile/reader/physical_columns.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::reader {

namespace {

// The vector columns the footer declares, one per column whatever the layout (a
// multi-cell region opens one reader column per cell; a cell-posting file opens none).
std::vector<supertable::schema::ReaderColumns::Vector> declared_vectors(const SuperfileReader& reader) {
  std::vector<supertable::schema::ReaderColumns::Vector> out;
  const auto& md = reader.metadata();
  const auto kv = md ? md->key_value_metadata() : nullptr;
  const int at = kv ? kv->FindKey("krv.vec.columns") : -1;
  if (at < 0) return out;
  // The open already accepted this list whenever a vector region was opened from it.
  auto cols = vector::reader::parse_vector_columns_json(kv->value(at));
  if (!cols) return out;
  for (const auto& c : *cols) out.push_back({c.column, c.field_id, static_cast<int32_t>(c.dim)});
  return out;
}

}  // namespace

supertable::schema::ReaderColumns reader_columns(const SuperfileReader& reader) {
  supertable::schema::ReaderColumns out;
  out.body = reader.schema();
  if (const auto& fts = reader.fts())
    for (const auto& c : fts->columns) out.fts.push_back({c.name, c.field_id, c.stored});
  out.vectors = declared_vectors(reader);
  return out;
}

supertable::schema::PhysicalSchema physical_schema_of(const SuperfileReader& reader,
                                                      const supertable::schema::LegacyNames& legacy) {
  return supertable::schema::PhysicalSchema::of_reader(reader_columns(reader), legacy);
}

}  // namespace korvel::superfile::reader
