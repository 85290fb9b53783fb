/*
 * Wraps the shared base64 codec for manifest values, asking for canonical input on decode and
 * turning the codec's error kinds into readable texts.
 */
#include "supertable/manifest/base64.h"

#include <fmt/format.h>

#include "utils/base64.h"

namespace korvel::supertable::manifest::base64 {

std::string encode(std::span<const uint8_t> b) { return utils::base64_encode(b); }

Result<std::vector<uint8_t>, std::string> decode(std::string_view t) {
  auto r = utils::base64_decode(t, /*canonical=*/true);
  if (!r) {
    const auto& e = r.error();
    switch (e.kind) {
      case utils::Base64Error::Kind::Length:
        return unexpected(fmt::format("invalid length {}: not a multiple of 4", t.size()));
      case utils::Base64Error::Kind::Symbol:
        return unexpected(fmt::format("invalid symbol {:?} at offset {}", e.symbol, e.offset));
      // Leaves the switch for the return below it, so that every failure ends in an error before
      // the result is read.
      case utils::Base64Error::Kind::TrailingBits: break;
    }
    return unexpected(fmt::format("non-zero trailing bits at offset {}", e.offset));
  }
  return std::vector<uint8_t>(r->begin(), r->end());
}

}  // namespace korvel::supertable::manifest::base64
