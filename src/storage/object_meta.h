// ObjectMeta: what a store knows of one object. It carries no key: listings pair each
// key with its ObjectMeta, reads return it beside the bytes. Etags are opaque text,
// compared byte for byte and only handed back to the provider that produced them.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::storage {

struct ObjectMeta {
  uint64_t size = 0;                                    // object size in bytes
  std::chrono::system_clock::time_point last_modified;  // the store's last-modified time
  std::optional<std::string> etag;                      // absent when the store reports none
  bool operator==(const ObjectMeta&) const = default;
};

}  // namespace korvel::storage
