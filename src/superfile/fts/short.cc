#include "superfile/fts/short.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/le_bytes.h"
#include "utils/varint.h"

namespace korvel::superfile::fts::short_form {

namespace {
uint32_t byte_len(uint32_t v) { return v < (1u << 8) ? 1 : v < (1u << 16) ? 2 : v < (1u << 24) ? 3 : 4; }
}  // namespace

Result<void, std::string> encode_short(std::vector<uint8_t>& out, std::span<const uint32_t> docs,
                                       std::span<const uint32_t> tfs,
                                       std::span<const uint8_t> positions_tail) {
  const size_t n = docs.size();
  if (n < 1 || n > kMaxShortPostings || tfs.size() != n)
    return unexpected(fmt::format("short form takes 1..={} postings, got {}", kMaxShortPostings, n));
  utils::varint::write_u64_varint(out, n);
  size_t bm = out.size();
  out.resize(bm + (n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i)
    if (tfs[i] == 1) out[bm + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  uint32_t gaps[kMaxShortPostings];
  gaps[0] = docs[0];
  for (size_t i = 1; i < n; ++i) gaps[i] = docs[i] - docs[i - 1];
  for (size_t g = 0; g < n; g += 4) {
    size_t m = std::min<size_t>(4, n - g);
    uint8_t control = 0;
    for (size_t k = 0; k < m; ++k) control |= static_cast<uint8_t>((byte_len(gaps[g + k]) - 1) << (2 * k));
    out.push_back(control);
    for (size_t k = 0; k < m; ++k) {
      uint32_t v = gaps[g + k];
      for (uint32_t b = 0; b < byte_len(v); ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (tfs[i] != 1) utils::varint::write_u64_varint(out, tfs[i]);
  out.insert(out.end(), positions_tail.begin(), positions_tail.end());
  return {};
}

namespace {
// Reads one group-varint value of `len` (1..4) bytes at p.
inline uint32_t gap_at(const uint8_t* p, uint32_t len) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < len; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return v;
}
// The same from one 4-byte load, for a group with at least 16 bytes after its control.
inline uint32_t gap_at_wide(const uint8_t* p, uint32_t len) {
  const uint32_t w = utils::le::load_u32(p);
  return len == 4 ? w : w & ((1u << (8 * len)) - 1);
}
}  // namespace

std::optional<ShortPostings> decode_short(std::span<const uint8_t> body, bool positional,
                                          std::span<uint32_t> docs, std::span<uint32_t> tfs) {
  size_t pos = 0;
  auto count = utils::varint::read_u64_varint(body, pos);
  if (!count || *count < 1 || *count > kMaxShortPostings) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(*count);
  if (docs.size() < n || tfs.size() < n) return std::nullopt;
  const size_t bm = pos, bm_len = (n + 7) / 8;
  if (bm_len >= body.size() - pos) return std::nullopt;  // bitmap must fit, then one more byte
  pos += bm_len;
  const uint8_t* const b = body.data();
  const size_t size = body.size();
  uint64_t prev = 0;
  // Every gap after the first is at least 1; a zero one is caught once the ids are read.
  uint32_t zero_gap = 0;
  for (uint32_t g = 0; g < n; g += 4) {
    if (pos >= size) return std::nullopt;
    const uint8_t control = b[pos++];
    const uint32_t m = std::min<uint32_t>(4, n - g);
    const bool wide = m == 4 && size - pos >= 16;
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t len = ((control >> (2 * k)) & 3) + 1;
      if (!wide && len > size - pos) return std::nullopt;
      const uint32_t v = wide ? gap_at_wide(b + pos, len) : gap_at(b + pos, len);
      pos += len;
      zero_gap |= g + k > 0 && v == 0;
      prev += v;
      docs[g + k] = static_cast<uint32_t>(prev);
    }
    // Ids only rise, so the group's last one bounds them all.
    if (prev > UINT32_MAX) return std::nullopt;
  }
  if (zero_gap) return std::nullopt;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t bits = b[bm + i / 8];
    if (i % 8 == 0 && bits == 0xFF && i + 8 <= n) {
      std::fill_n(tfs.data() + i, 8, 1u);
      i += 7;
      continue;
    }
    if (bits & (1u << (i % 8))) {
      tfs[i] = 1;
      continue;
    }
    if (pos < size && b[pos] < 0x80) {  // most frequencies take one byte
      if (b[pos] < 2) return std::nullopt;
      tfs[i] = b[pos++];
      continue;
    }
    auto tf = utils::varint::read_u64_varint(body, pos);
    if (!tf || *tf < 2 || *tf > UINT32_MAX) return std::nullopt;
    tfs[i] = static_cast<uint32_t>(*tf);
  }
  ShortPostings out{n, std::nullopt};
  if (positional) {
    if (pos >= size) return std::nullopt;
    out.positions_offset = pos;
  } else if (pos != size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvel::superfile::fts::short_form
