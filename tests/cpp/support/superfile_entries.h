// Superfile entries for manifest-level tests: an appended superfile numbered n, whose
// identity (superfile id) and locator (uri) differ, as they do for appends.
#pragma once
#include <cstdint>
#include <memory>

#include "supertable/manifest/superfile_entry.h"

namespace korvel::testing {

inline std::shared_ptr<supertable::manifest::SuperfileEntry> appended_entry(uint32_t n) {
  auto e = std::make_shared<supertable::manifest::SuperfileEntry>();
  e->superfile_id.value.bytes = {0xAA, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, static_cast<uint8_t>(n >> 24),
                                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  e->uri.value = e->superfile_id.value;
  e->uri.value.bytes[0] = 0xBB;
  e->n_docs = 10;
  e->id_min = n * 100;
  e->id_max = n * 100 + 9;
  return e;
}

}  // namespace korvel::testing
