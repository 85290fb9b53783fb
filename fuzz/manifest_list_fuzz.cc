// Fuzz target: the manifest list parser and validation must refuse any input cleanly.
// Build as manifest_part_fuzz.cc; seed the corpus with documents written by encode().
#include <cstddef>
#include <cstdint>
#include <span>

#include "supertable/manifest/list/list_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::supertable::manifest;
  LegacyNames legacy("_id", {{"title", 1}});
  auto r = list::decode(std::span<const uint8_t>(data, size), legacy);
  if (r) (void)list::encode(*r);
  return 0;
}
