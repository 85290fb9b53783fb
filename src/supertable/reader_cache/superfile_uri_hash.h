// Hash of a superfile locator, for the per-superfile maps of the caches.
#pragma once
#include <cstddef>
#include <cstring>

#include "supertable/manifest/uuid.h"

namespace korvel::supertable::reader_cache {

struct SuperfileUriHash {
  size_t operator()(const manifest::SuperfileUri& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.value.bytes.data(), 8);
    std::memcpy(&b, u.value.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
  }
};

}  // namespace korvel::supertable::reader_cache
