// Fuzz target: the manifest part decoder must refuse any input cleanly (no crash, no
// read out of bounds, no unbounded allocation).
#include <cstddef>
#include <cstdint>
#include <span>

#include "supertable/manifest/part/manifest_part.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::supertable::manifest;
  BlobBudget budget{1 << 20};
  auto r = part::decode_with_blob_budget(std::span<const uint8_t>(data, size), budget, nullptr);
  if (r) {
    // Whatever decodes must encode again.
    (void)part::encode_with_mode(*r, part::PartForm::Full);
  }
  return 0;
}
