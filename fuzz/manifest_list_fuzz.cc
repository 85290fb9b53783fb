// Fuzz target: the manifest list parser and validation must refuse any input cleanly.
// Name-keyed (legacy) documents resolve through a schema with one field "title" (id 1).
#include <arrow/type.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "supertable/manifest/list/list_codec.h"

namespace {
const korvel::supertable::schema::LegacyNames& legacy_names() {
  static const korvel::supertable::schema::LegacyNames names = [] {
    auto schema = std::make_shared<korvel::supertable::schema::TableSchema>();
    korvel::supertable::schema::FieldDef title;
    title.id = korvel::supertable::schema::FieldId{1};
    title.name = "title";
    title.data_type = arrow::utf8();
    schema->fields.push_back(std::move(title));
    return korvel::supertable::schema::LegacyNames{"_id", std::move(schema)};
  }();
  return names;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::supertable::manifest;
  auto r = list::decode(std::span<const uint8_t>(data, size), legacy_names());
  if (r) (void)list::encode(*r);
  return 0;
}
