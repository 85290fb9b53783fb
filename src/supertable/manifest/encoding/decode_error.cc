/*
 * Renders codec errors as text and supplies the bounded reads that decoders build on. The integer
 * readers go through read_n, so the length check and the cursor advance happen in one place, and a
 * short input comes back as a Truncated error naming the field.
 */
#include "supertable/manifest/encoding/decode_error.h"

#include <fmt/format.h>

namespace korvel::supertable::manifest::encoding {

std::string DecodeError::to_string() const {
  switch (kind_) {
    case Kind::Truncated:
      return fmt::format("truncated input: needed {} bytes for {}, had {}", needed_, what_, had_);
    case Kind::InvalidBloomLayout:
      return fmt::format("invalid bloom layout: {} bytes", needed_);
    case Kind::InvalidVectorSummary:
      return fmt::format("invalid vector summary: {}", text_);
    case Kind::InvalidTermRange:
      return "invalid term range: min_term > max_term (inverted range)";
    case Kind::FtsSummaryTooOld:
      return "manifest FTS summary has no length totals, so korvel < 0.8.3 wrote it; reindex the "
             "table with korvel 0.10.0 before upgrading";
    case Kind::ArrowIpc:
      return fmt::format("arrow ipc parse failed: {}", text_);
    case Kind::UnexpectedBatchCount:
      return fmt::format("expected exactly one arrow ipc batch, got {}", needed_);
  }
  // The switch has no default and covers every enumerator, so this is reached only by a value
  // outside the enum.
  return "invariant: unknown decode error";
}

std::string EncodeError::to_string() const {
  switch (kind_) {
    case Kind::WrongRowCount:
      return fmt::format("expected exactly one value, got {}", rows_);
    case Kind::ArrowIpc:
      return fmt::format("arrow ipc: {}", text_);
  }
  return "invariant: unknown encode error";
}

Result<std::span<const uint8_t>, DecodeError> read_n(ByteCursor& c, uint64_t n, const char* what) {
  uint64_t left = c.remaining();
  // Comparing n with the bytes left, not pos + n with the size, means a huge length cannot wrap
  // around. At position 4 of 10 bytes, a request for 8 fails with needed 8 and had 6.
  if (n > left) return unexpected(DecodeError::truncated(what, n, left));
  auto out = c.data.subspan(c.pos, static_cast<size_t>(n));
  c.pos += static_cast<size_t>(n);
  return out;
}

Result<uint32_t, DecodeError> read_u32_le(ByteCursor& c, const char* what) {
  KORVEL_TRY_ASSIGN(auto b, read_n(c, 4, what));
  return utils::le::load_u32(b.data());
}

Result<uint64_t, DecodeError> read_u64_le(ByteCursor& c, const char* what) {
  KORVEL_TRY_ASSIGN(auto b, read_n(c, 8, what));
  return utils::le::load_u64(b.data());
}

}  // namespace korvel::supertable::manifest::encoding
