/*
 * Copies a span out piecewise, resuming at pos_.
 */
#include "superfile/format/footer/byte_io.h"

#include <algorithm>
#include <cstring>

namespace korvel::superfile::format::footer {

Result<size_t, utils::IoError> SpanByteReader::read(uint8_t* out, size_t len) {
  // Cannot wrap, since pos_ never exceeds the size.
  size_t n = std::min(len, bytes_.size() - pos_);
  // An empty span's pointer may be null, which memcpy forbids.
  if (n) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korvel::superfile::format::footer
