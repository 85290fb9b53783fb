// Superfile entries for manifest-level tests: an appended superfile numbered n, whose
// identity (superfile id) and locator (uri) differ, as they do for appends.
//
// Also the common steps of fixtures that build real superfiles: a builder finished into
// bytes, and an entry with fresh ids whose document count and id bounds come from the
// rows it holds.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"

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

// The finished superfile's bytes; a failure fails the test and gives what was written.
inline std::vector<uint8_t> finish_to_bytes(superfile::builder::SuperfileBuilder&& builder) {
  std::vector<uint8_t> bytes;
  superfile::format::footer::VectorByteWriter dst(bytes);
  auto r = superfile::builder::SuperfileBuilder::finish_to(std::move(builder), dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return bytes;
}

// Rows are anything with an `id`; they must not be empty.
template <class Rows>
void set_id_bounds(supertable::manifest::SuperfileEntry& e, const Rows& rows) {
  e.n_docs = rows.size();
  e.id_min = e.id_max = rows.front().id;
  for (const auto& row : rows) {
    e.id_min = std::min(e.id_min, row.id);
    e.id_max = std::max(e.id_max, row.id);
  }
}

// A new entry (fresh superfile id and uri) for a superfile holding `rows`.
template <class Rows>
std::shared_ptr<supertable::manifest::SuperfileEntry> fresh_entry_over(const Rows& rows) {
  auto e = std::make_shared<supertable::manifest::SuperfileEntry>();
  e->superfile_id.value = supertable::manifest::Uuid::new_v4();
  e->uri.value = supertable::manifest::Uuid::new_v4();
  set_id_bounds(*e, rows);
  return e;
}

}  // namespace korvel::testing
