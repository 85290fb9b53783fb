#include "superfile/fts/short.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>

#include "superfile/vector/simd_dispatch.h"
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

// Per control byte, the shuffle that spreads its group's four values (1..4 bytes each)
// into 32-bit lanes, and the group's data length.
struct GroupShuffles {
  alignas(16) uint8_t mask[256][16];
  uint8_t len[256];
};

const GroupShuffles& group_shuffles() {
  static const GroupShuffles t = [] {
    GroupShuffles g{};
    for (uint32_t c = 0; c < 256; ++c) {
      uint8_t at = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t len = ((c >> (2 * k)) & 3) + 1;
        for (uint32_t b = 0; b < 4; ++b) g.mask[c][4 * k + b] = b < len ? static_cast<uint8_t>(at + b) : 0x80;
        at = static_cast<uint8_t>(at + len);
      }
      g.len[c] = at;
    }
    return g;
  }();
  return t;
}

// The gaps of groups [from, to) (whole groups of four) from pos on, summed onto `prev`
// into docs; the bytes read stay within `size` (16 bytes after each control byte).
// Returns the group reached, pos left at its control byte.
__attribute__((target("avx2"))) uint32_t whole_groups_avx2(const uint8_t* b, size_t size, size_t& pos, uint32_t g,
                                                           uint32_t n, uint32_t& prev, uint32_t* docs) {
  const GroupShuffles& t = group_shuffles();
  __m128i run = _mm_set1_epi32(static_cast<int>(prev));
  for (; g + 4 <= n && pos < size && size - pos - 1 >= 16; g += 4) {
    const uint8_t control = b[pos++];
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + pos));
    __m128i x = _mm_shuffle_epi8(data, _mm_load_si128(reinterpret_cast<const __m128i*>(t.mask[control])));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, run);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + g), x);
    run = _mm_shuffle_epi32(x, 0xFF);
    pos += t.len[control];
  }
  prev = static_cast<uint32_t>(_mm_cvtsi128_si32(run));
  return g;
}

// Whether docs[0..n) strictly ascend. Gaps are summed in 32 bits: a zero gap repeats an
// id and a sum past 32 bits wraps below the id before it (each gap is below 2^32), so
// this one test refuses both.
__attribute__((target("avx2"))) bool ascending_avx2(const uint32_t* docs, uint32_t n) {
  __m256i bad = _mm256_setzero_si256();
  uint32_t i = 1;
  for (; i + 8 <= n; i += 8) {
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(docs + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(docs + i - 1));
    // cur <= before exactly where max(cur, before) == before.
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_max_epu32(cur, before), before));
  }
  bool ok = _mm256_testz_si256(bad, bad);
  for (; i < n; ++i) ok &= docs[i] > docs[i - 1];
  return ok;
}

bool ascending(const uint32_t* docs, uint32_t n) {
  bool ok = true;
  for (uint32_t i = 1; i < n; ++i) ok &= docs[i] > docs[i - 1];
  return ok;
}
}  // namespace

std::optional<ShortPostings> decode_short(std::span<const uint8_t> body, bool positional,
                                          std::span<uint32_t> docs, std::span<uint32_t> tfs) {
  static const bool avx2 = vector::simd_dispatch::avx2_enabled();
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
  uint32_t prev = 0;
  uint32_t g = avx2 ? whole_groups_avx2(b, size, pos, 0, n, prev, docs.data()) : 0;
  for (; g < n; g += 4) {
    if (pos >= size) return std::nullopt;
    const uint8_t control = b[pos++];
    const uint32_t m = std::min<uint32_t>(4, n - g);
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t len = ((control >> (2 * k)) & 3) + 1;
      if (len > size - pos) return std::nullopt;
      prev += gap_at(b + pos, len);
      pos += len;
      docs[g + k] = prev;
    }
  }
  if (!(avx2 ? ascending_avx2(docs.data(), n) : ascending(docs.data(), n))) return std::nullopt;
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
