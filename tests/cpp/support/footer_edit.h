// Superfiles with an edited footer for malformed-input tests: the bytes before the
// footer stay as they are, the key/value list is changed and the footer written again.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/splice.h"

namespace korvel::testing {


// The file with its footer's key/value list changed by `edit` (everything before the
// footer unchanged).
inline std::vector<uint8_t> with_kv(const std::vector<uint8_t>& file, const std::function<void(superfile::format::footer::KeyValueList&)>& edit) {
  auto md = superfile::format::footer::read_file_metadata(file);
  EXPECT_TRUE(md.has_value());
  const size_t n = file.size();
  const uint32_t m = static_cast<uint32_t>(file[n - 8]) | (static_cast<uint32_t>(file[n - 7]) << 8) |
                     (static_cast<uint32_t>(file[n - 6]) << 16) | (static_cast<uint32_t>(file[n - 5]) << 24);
  superfile::format::footer::KeyValueList kv = md->key_values().value_or(superfile::format::footer::KeyValueList{});
  edit(kv);
  auto footer = superfile::format::footer::rewrite_footer(*md, kv);
  EXPECT_TRUE(footer.has_value());
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n - 8 - m));
  out.insert(out.end(), footer->begin(), footer->end());
  return out;
}

// Sets (or adds) one entry; erases it when `value` is null.
inline void set_kv(superfile::format::footer::KeyValueList& kv, const std::string& key, const char* value) {
  for (auto it = kv.begin(); it != kv.end(); ++it)
    if (it->key == key) {
      if (value) it->value = value;
      else kv.erase(it);
      return;
    }
  if (value) kv.push_back({key, std::string(value)});
}

}  // namespace korvel::testing
