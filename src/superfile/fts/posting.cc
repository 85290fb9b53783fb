#include "superfile/fts/posting.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <bit>
#include <cstring>
#include <optional>

#include "superfile/vector/simd_dispatch.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::posting {

namespace {


uint32_t low_mask(uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : ((1u << w) - 1); }

uint32_t width_of(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<uint32_t>(std::countl_zero(v)); }

void put_exceptions(std::vector<uint8_t>& out, const std::vector<bits::Exception>& ex) {
  for (const auto& [pos, high] : ex) {
    out.push_back(static_cast<uint8_t>(pos));
    utils::varint::write_u64_varint(out, high);
  }
}

// Reads `n` exceptions from `pos`, OR-ing high parts (shifted by `width`) into `out`.
Result<void, std::string> apply_exceptions(std::span<const uint8_t> bytes, size_t& pos,
                                           uint32_t n, uint32_t width, std::span<uint32_t> out) {
  const uint32_t shift = width >= 32 ? 0 : width;
  const uint32_t keep = width >= 32 ? 0 : ~0u;
  uint32_t e = 0;
  // Most exceptions take two bytes (a high part below 0x80): while the bytes hold two
  // per exception left, those need no bounds check of their own. A longer one goes to
  // the loop below, which reads every form.
  if (bytes.size() - std::min(pos, bytes.size()) >= 2 * size_t{n}) {
    const uint8_t* p = bytes.data() + pos;
    for (; e < n && p[1] < 0x80; ++e, p += 2) {
      if (p[0] >= out.size()) return unexpected(std::string("patched block exception position out of range"));
      out[p[0]] |= (uint32_t{p[1]} << shift) & keep;
    }
    pos = static_cast<size_t>(p - bytes.data());
  }
  for (; e < n; ++e) {
    if (pos >= bytes.size()) return unexpected(std::string("patched block exception within block"));
    uint32_t at = bytes[pos++];
    if (pos >= bytes.size()) return unexpected(std::string("patched block exception within block"));
    uint64_t high;
    if (bytes[pos] < 0x80) {
      high = bytes[pos++];
    } else {
      auto v = utils::varint::read_u64_varint(bytes, pos);
      if (!v || *v > UINT32_MAX)
        return unexpected(std::string("patched block exception within block"));
      high = *v;
    }
    if (at >= out.size()) return unexpected(std::string("patched block exception position out of range"));
    out[at] |= width >= 32 ? 0 : static_cast<uint32_t>(high << width);
  }
  return {};
}

// Checked on every block decode: the test stays inline, the message is built apart.
[[gnu::cold, gnu::noinline]] std::unexpected<std::string> bad_widths() {
  return unexpected(std::string("block header: bit width > 32"));
}
bool widths_fit(const BlockHeader& h) { return h.doc_bits <= 32 && h.tf_bits <= 32; }

}  // namespace

void lane_pack(const uint32_t* values, uint32_t width, uint8_t* out) {
  if (width == 0) return;
  const uint32_t mask = low_mask(width);
  for (uint32_t j = 0; j < 4; ++j) {
    uint64_t acc = 0;
    uint32_t bits = 0, k = 0;
    for (uint32_t i = 0; i < 32; ++i) {
      acc |= static_cast<uint64_t>(values[4 * i + j] & mask) << bits;
      bits += width;
      if (bits >= 32) {
        utils::le::store_u32(out + 16 * k + 4 * j, static_cast<uint32_t>(acc));
        ++k;
        acc >>= 32;
        bits -= 32;
      }
    }
  }
}

namespace {

// Unpacks 128 values of width W: the four lanes sit side by side in each 16-byte word, so
// one SSE register carries all four lanes' bit streams and each step yields four values.
template <uint32_t W>
void unpack_w(const uint8_t* payload, uint32_t* out) {
  const __m128i* in = reinterpret_cast<const __m128i*>(payload);
  const __m128i mask = _mm_set1_epi32(W >= 32 ? -1 : static_cast<int>((1u << W) - 1));
  __m128i cur = _mm_loadu_si128(in++);
  uint32_t used = 0;  // bits of `cur` already consumed
#pragma GCC unroll 32
  for (uint32_t i = 0; i < 32; ++i) {
    __m128i v = used ? _mm_srli_epi32(cur, static_cast<int>(used)) : cur;
    if (used + W > 32) {
      cur = _mm_loadu_si128(in++);
      v = _mm_or_si128(v, _mm_slli_epi32(cur, static_cast<int>(32 - used)));
      used = used + W - 32;
    } else {
      used += W;
      if (used == 32 && i + 1 < 32) {
        cur = _mm_loadu_si128(in++);
        used = 0;
      }
    }
    if constexpr (W < 32) v = _mm_and_si128(v, mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), v);
  }
}

using UnpackFn = void (*)(const uint8_t*, uint32_t*);

template <uint32_t... W>
constexpr std::array<UnpackFn, sizeof...(W)> unpack_table(std::integer_sequence<uint32_t, W...>) {
  return {&unpack_w<W + 1>...};
}
constexpr auto kUnpack = unpack_table(std::make_integer_sequence<uint32_t, 32>{});

}  // namespace

void lane_unpack(const uint8_t* payload, uint32_t width, uint32_t* out) {
  if (width == 0) {
    std::fill(out, out + BLOCK_LEN, 0u);
    return;
  }
  if (width <= 32) {
    kUnpack[width - 1](payload, out);
    return;
  }
  lane_unpack_portable(payload, width, out);
}

void lane_unpack_portable(const uint8_t* payload, uint32_t width, uint32_t* out) {
  if (width == 0) {
    std::fill(out, out + BLOCK_LEN, 0u);
    return;
  }
  const uint32_t mask = low_mask(width);
  for (uint32_t j = 0; j < 4; ++j) {
    uint64_t acc = 0;
    uint32_t bits = 0, k = 0;
    for (uint32_t i = 0; i < 32; ++i) {
      if (bits < width) {
        acc |= static_cast<uint64_t>(utils::le::load_u32(payload + 16 * k + 4 * j)) << bits;
        ++k;
        bits += 32;
      }
      out[4 * i + j] = static_cast<uint32_t>(acc) & mask;
      acc >>= width;
      bits -= width;
    }
  }
}

void lane_pack_deltas(uint32_t initial, const uint32_t* values, uint32_t width, uint8_t* out) {
  uint32_t d[BLOCK_LEN];
  uint32_t prev = initial;
  for (uint32_t i = 0; i < BLOCK_LEN; ++i) {
    d[i] = values[i] - prev;
    prev = values[i];
  }
  lane_pack(d, width, out);
}

void lane_unpack_deltas(uint32_t initial, const uint8_t* payload, uint32_t width, uint32_t* out) {
  lane_unpack(payload, width, out);
  running_sums(initial, out);
}

void running_sums(uint32_t initial, uint32_t* out) {
  // Four at a time (wrapping u32 adds, as one at a time would).
  __m128i carry = _mm_set1_epi32(static_cast<int>(initial));
  for (uint32_t i = 0; i < BLOCK_LEN; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
  }
}

namespace {
// Per byte value, the offsets of its set bits in ascending order (the rest zero).
constexpr auto kByteBits = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (uint32_t b = 0; b < 256; ++b)
    for (uint32_t j = 0, n = 0; j < 8; ++j)
      if ((b >> j) & 1) t[b][n++] = static_cast<uint8_t>(j);
  return t;
}();
}  // namespace

// A byte at a time: its offsets from the table widened to eight lanes and stored whole,
// the write position moving on by the byte's bit count (a byte's unused lanes land where
// the next byte's ids go). Bytes too near the end of `out` for a whole store go one bit
// at a time. A branch per byte of fixed count instead of one per set bit and word.
__attribute__((target("avx2"))) std::optional<uint32_t> bitset_ids_avx2(const uint8_t* bits, size_t n_bytes,
                                                                        uint32_t base, uint32_t* out, size_t cap) {
  uint32_t n = 0;
  for (size_t k = 0; k < n_bytes; ++k) {
    const uint8_t b = bits[k];
    const uint32_t c = static_cast<uint32_t>(std::popcount(b));
    if (n + c > cap) return std::nullopt;
    const uint32_t at = base + static_cast<uint32_t>(8 * k);
    if (n + 8 <= cap) {
      const __m128i offs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kByteBits[b].data()));
      const __m256i ids = _mm256_add_epi32(_mm256_cvtepu8_epi32(offs), _mm256_set1_epi32(static_cast<int>(at)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), ids);
    } else {
      for (uint32_t j = 0; j < c; ++j) out[n + j] = at + kByteBits[b][j];
    }
    n += c;
  }
  return n;
}

std::optional<uint32_t> bitset_ids_scalar(const uint8_t* bits, size_t n_bytes, uint32_t base, uint32_t* out,
                                          size_t cap) {
  uint32_t n = 0;
  for (size_t k = 0; k + 8 <= n_bytes; k += 8) {
    uint64_t word;
    std::memcpy(&word, bits + k, 8);
    for (; word != 0; word &= word - 1) {
      if (n >= cap) return std::nullopt;
      out[n++] = base + static_cast<uint32_t>(8 * k) + static_cast<uint32_t>(std::countr_zero(word));
    }
  }
  for (size_t k = n_bytes / 8 * 8; k < n_bytes; ++k)
    for (uint32_t b = bits[k]; b != 0; b &= b - 1) {
      if (n >= cap) return std::nullopt;
      out[n++] = base + static_cast<uint32_t>(8 * k) + static_cast<uint32_t>(std::countr_zero(b));
    }
  return n;
}

std::optional<uint32_t> bitset_ids(const uint8_t* bits, size_t n_bytes, uint32_t base, uint32_t* out, size_t cap) {
  static const bool avx2 = vector::simd_dispatch::avx2_enabled();
  return avx2 ? bitset_ids_avx2(bits, n_bytes, base, out, cap) : bitset_ids_scalar(bits, n_bytes, base, out, cap);
}

// Eight at a time. The carry takes each group's total computed beside it, so the chain
// from one group to the next is one add. The order check reads the gaps before they are
// summed: the ids rise strictly when no gap after the first is zero and the sums cannot
// wrap, which the largest gap bounds. Gaps go through one unsigned min and max each,
// where comparing each id with the one before it took two lane-crossing permutes on the
// shuffle port the sums already keep busy. When the bound allows a wrap (gaps near 2^32,
// ids near the top), the sums are compared pairwise instead.
__attribute__((target("avx2"))) bool running_sums_rising_avx2(uint32_t initial, uint32_t* out, uint32_t n) {
  const __m256i seventh = _mm256_set1_epi32(7);
  __m256i carry = _mm256_set1_epi32(static_cast<int>(initial));
  const __m256i first = _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0);  // the first gap: no predecessor to rise from
  __m256i low = _mm256_set1_epi32(-1);
  __m256i high = _mm256_setzero_si256();
  const uint32_t checked = n / 8 * 8;  // groups wholly inside n; the rest one at a time
  for (uint32_t i = 0; i < BLOCK_LEN; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i));
    if (i < checked) {
      low = _mm256_min_epu32(low, i == 0 ? _mm256_or_si256(v, first) : v);
      high = _mm256_max_epu32(high, i == 0 ? _mm256_andnot_si256(first, v) : v);
    }
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    const __m256i total = _mm256_permutevar8x32_epi32(v, seventh);
    v = _mm256_add_epi32(v, carry);
    carry = _mm256_add_epi32(carry, total);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  bool ok = true;
  uint32_t pairwise_from = std::max(checked, 1u);  // the ids the gaps did not vouch for
  if (checked > 0) {
    ok = _mm256_movemask_epi8(_mm256_cmpeq_epi32(low, _mm256_setzero_si256())) == 0;
    __m128i h = _mm_max_epu32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
    h = _mm_max_epu32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_max_epu32(h, _mm_shuffle_epi32(h, 0xB1));
    const uint64_t widest = static_cast<uint32_t>(_mm_cvtsi128_si32(h));
    if (uint64_t{out[0]} + widest * (checked - 1) > UINT32_MAX) {
      ok = true;
      pairwise_from = 1;
    }
  }
  for (uint32_t i = pairwise_from; i < n; ++i) ok &= out[i] > out[i - 1];
  return ok;
}

bool running_sums_rising(uint32_t initial, uint32_t* out, uint32_t n) {
  static const bool avx2 = vector::simd_dispatch::avx2_enabled();
  return avx2 ? running_sums_rising_avx2(initial, out, n) : running_sums_rising_sse2(initial, out, n);
}

bool running_sums_rising_sse2(uint32_t initial, uint32_t* out, uint32_t n) {
  // Comparing each group with its predecessors (unsigned order as signed compares of
  // sign-flipped values) while it is in a register costs less than a second pass.
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  __m128i carry = _mm_set1_epi32(static_cast<int>(initial));
  __m128i last = _mm_setzero_si128();  // the previous group, flipped
  __m128i good = _mm_set1_epi32(-1);
  const uint32_t checked = n / 4 * 4;  // groups wholly inside n; the rest one at a time
  for (uint32_t i = 0; i < BLOCK_LEN; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
    if (i < checked) {
      const __m128i f = _mm_xor_si128(v, flip);
      __m128i gt = _mm_cmpgt_epi32(f, _mm_or_si128(_mm_slli_si128(f, 4), _mm_srli_si128(last, 12)));
      if (i == 0) gt = _mm_or_si128(gt, _mm_cvtsi32_si128(-1));  // out[0] has no predecessor here
      good = _mm_and_si128(good, gt);
      last = f;
    }
  }
  bool ok = _mm_movemask_epi8(good) == 0xFFFF;
  for (uint32_t i = std::max(checked, 1u); i < n; ++i) ok &= out[i] > out[i - 1];
  return ok;
}

uint32_t lane_width(const uint32_t* values) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < BLOCK_LEN; ++i) m |= values[i];
  return width_of(m);
}

uint32_t lane_width_deltas(uint32_t initial, const uint32_t* values) {
  uint32_t m = 0, prev = initial;
  for (uint32_t i = 0; i < BLOCK_LEN; ++i) {
    m |= values[i] - prev;
    prev = values[i];
  }
  return width_of(m);
}

Result<EncodedBlock, std::string> encode_block(std::span<const uint32_t> doc_ids,
                                               std::span<const uint32_t> tfs,
                                               std::optional<uint32_t> prev, bool allow_patched,
                                               PackScratch& scratch) {
  const size_t n = doc_ids.size();
  if (n == 0) return unexpected(std::string("encode_block: empty block"));
  if (tfs.size() != n) return unexpected(std::string("encode_block: doc_ids/tfs length mismatch"));
  if (n > BLOCK_LEN)
    return unexpected(fmt::format("encode_block: doc_count {} > BLOCK_LEN {}", n, BLOCK_LEN));

  uint32_t ids[BLOCK_LEN], tf[BLOCK_LEN];
  const uint32_t first = doc_ids[0], last = doc_ids[n - 1];
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    ids[i] = i < n ? doc_ids[i] : last;
    tf[i] = i < n ? tfs[i] : 0;
  }
  const uint32_t base = prev.value_or(0);
  const uint32_t doc_bits = lane_width_deltas(base, ids);
  const uint32_t tf_bits = lane_width(tf);
  const uint32_t inner_bits = lane_width_deltas(first == 0 ? 0 : first - 1, ids);
  const uint32_t bitset_base = first & ~63u;
  const uint64_t bitset_len = 8ull * ((last - bitset_base) / 64 + 1);

  EncodedBlock out;
  out.last_doc = last;
  out.max_tf = *std::max_element(tfs.begin(), tfs.end());
  const uint32_t count_field = static_cast<uint32_t>(n - 1);

  if (16ull * inner_bits >= bitset_len) {
    out.bytes.assign(8 + bitset_len + 16 * tf_bits, 0);
    uint32_t hdr = count_field | (tf_bits << 13) | (uint32_t{kBitset} << 24);
    utils::le::store_u32(out.bytes.data(), hdr);
    utils::le::store_u32(out.bytes.data() + 4, bitset_base);
    for (size_t i = 0; i < n; ++i) {
      uint64_t bit = doc_ids[i] - bitset_base;
      out.bytes[8 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    lane_pack(tf, tf_bits, out.bytes.data() + 8 + bitset_len);
    return out;
  }

  if (allow_patched) {
    uint32_t gaps[BLOCK_LEN] = {};
    gaps[0] = first - base;
    for (size_t i = 1; i < n; ++i) gaps[i] = doc_ids[i] - doc_ids[i - 1];
    bits::plan_exceptions(std::span<const uint32_t>(gaps, BLOCK_LEN), bits::PlanModel::PostingsBlock,
                          scratch.doc_plan, scratch.work);
    bits::plan_exceptions(std::span<const uint32_t>(tf, BLOCK_LEN), bits::PlanModel::PostingsBlock,
                          scratch.tf_plan, scratch.work);
    const auto& dp = scratch.doc_plan;
    const auto& tp = scratch.tf_plan;
    if (4 + dp.cost + tp.cost < 4 + 16ull * doc_bits + 16ull * tf_bits) {
      out.bytes.reserve(4 + dp.cost + tp.cost);
      out.bytes.resize(4 + 16 * dp.bits);
      uint32_t hdr = count_field | (uint32_t{dp.bits} << 7) | (uint32_t{tp.bits} << 13) |
                     (static_cast<uint32_t>(dp.exceptions.size()) << 19) |
                     (uint32_t{kPatched} << 24) |
                     (static_cast<uint32_t>(tp.exceptions.size()) << 26);
      utils::le::store_u32(out.bytes.data(), hdr);
      lane_pack(gaps, dp.bits, out.bytes.data() + 4);
      put_exceptions(out.bytes, dp.exceptions);
      put_exceptions(out.bytes, tp.exceptions);
      size_t at = out.bytes.size();
      out.bytes.resize(at + 16 * tp.bits);
      lane_pack(tf, tp.bits, out.bytes.data() + at);
      return out;
    }
  }

  out.bytes.assign(4 + 16 * doc_bits + 16 * tf_bits, 0);
  uint32_t hdr = count_field | (doc_bits << 7) | (tf_bits << 13) | (uint32_t{kPlain} << 24);
  utils::le::store_u32(out.bytes.data(), hdr);
  lane_pack_deltas(base, ids, doc_bits, out.bytes.data() + 4);
  lane_pack(tf, tf_bits, out.bytes.data() + 4 + 16 * doc_bits);
  return out;
}

Result<BlockHeader, std::string> BlockHeader::parse(std::span<const uint8_t> bytes,
                                                    std::optional<uint32_t> prev) {
  auto h = peek(bytes, prev.value_or(0));
  if (!h) return unexpected(std::string("block header: bytes shorter than the header"));
  return *h;
}

Result<size_t, std::string> decode_patched_doc_ids(std::span<const uint8_t> bytes,
                                                   const BlockHeader& h, std::span<uint32_t> docs, bool* rising) {
  if (!widths_fit(h)) [[unlikely]]
    return bad_widths();
  if (docs.size() < BLOCK_LEN)
    return unexpected(fmt::format("decode_block_doc_ids: dest_doc_ids must have at least {} slots", BLOCK_LEN));
  size_t need = h.header_len + 16ull * h.doc_bits;
  if (bytes.size() < need)
    return unexpected(fmt::format("decode_block_doc_ids: bytes ({}) shorter than header+deltas ({})",
                                  bytes.size(), need));
  lane_unpack(bytes.data() + h.header_len, h.doc_bits, docs.data());
  size_t pos = need;
  KORVEL_TRY(apply_exceptions(bytes, pos, h.doc_exceptions, h.doc_bits, docs.first(BLOCK_LEN)));
  if (rising) *rising = running_sums_rising(h.base, docs.data(), h.count);
  else running_sums(h.base, docs.data());
  return pos;
}

Result<uint32_t, std::string> decode_block_doc_ids(std::span<const uint8_t> bytes,
                                                   const BlockHeader& h, std::span<uint32_t> docs, bool* rising) {
  if (!widths_fit(h)) [[unlikely]]
    return bad_widths();
  if (docs.size() < BLOCK_LEN)
    return unexpected(fmt::format("decode_block_doc_ids: dest_doc_ids must have at least {} slots", BLOCK_LEN));
  if (h.kind == kBitset) {
    size_t tf_len = 16ull * h.tf_bits;
    if (bytes.size() < h.header_len + tf_len)
      return unexpected(std::string("decode_block_doc_ids: bytes shorter than header+tfs"));
    size_t set_len = (bytes.size() - h.header_len - tf_len) / 8 * 8;
    // The encoder's bitset ends at most at the 64-bit word holding document 2^32 - 1, so
    // its ids never wrap and rise strictly by construction.
    if (uint64_t{h.base} + 8 * set_len > (uint64_t{1} << 32))
      return unexpected(std::string("bitset block runs past the last document id"));
    auto got = bitset_ids(bytes.data() + h.header_len, set_len, h.base, docs.data(), docs.size());
    if (!got) return unexpected(std::string("bitset block holds more documents than its output"));
    const uint32_t n = *got;
    if (rising) *rising = true;
    return n;
  }
  if (h.kind == kPatched) {
    KORVEL_TRY(decode_patched_doc_ids(bytes, h, docs, rising));
    return uint32_t{h.count};
  }
  size_t need = h.header_len + 16ull * h.doc_bits;
  if (bytes.size() < need)
    return unexpected(fmt::format("decode_block_doc_ids: bytes ({}) shorter than header+deltas ({})",
                                  bytes.size(), need));
  if (rising) {
    lane_unpack(bytes.data() + h.header_len, h.doc_bits, docs.data());
    *rising = running_sums_rising(h.base, docs.data(), h.count);
  } else {
    lane_unpack_deltas(h.base, bytes.data() + h.header_len, h.doc_bits, docs.data());
  }
  return uint32_t{h.count};
}

Result<void, std::string> unpack_tfs(std::span<const uint8_t> bytes, const BlockHeader& h,
                                     std::span<uint32_t> tfs) {
  if (!widths_fit(h)) [[unlikely]]
    return bad_widths();
  if (tfs.size() < BLOCK_LEN)
    return unexpected(fmt::format("decode_block_tfs: dest_tfs must have at least {} slots", BLOCK_LEN));
  size_t tf_len = 16ull * h.tf_bits;
  if (bytes.size() < h.header_len + tf_len)
    return unexpected(std::string("decode_block_tfs: bytes shorter than header+tfs"));
  lane_unpack(bytes.data() + bytes.size() - tf_len, h.tf_bits, tfs.data());
  return {};
}

namespace {
// Applies the tf exceptions of a patched block, starting at `pos` (after the doc ones).
Result<void, std::string> apply_tf_exceptions(std::span<const uint8_t> bytes, size_t pos,
                                              const BlockHeader& h, std::span<uint32_t> tfs) {
  size_t tf_start = bytes.size() - 16ull * h.tf_bits;
  return apply_exceptions(bytes.first(tf_start), pos, h.tf_exceptions, h.tf_bits,
                          tfs.first(BLOCK_LEN));
}
}  // namespace

Result<void, std::string> decode_patched_tfs(std::span<const uint8_t> bytes, const BlockHeader& h, size_t pos,
                                             std::span<uint32_t> tfs) {
  KORVEL_TRY(unpack_tfs(bytes, h, tfs));
  if (pos > bytes.size() - 16ull * h.tf_bits) return unexpected(std::string("patched block exception within block"));
  return apply_tf_exceptions(bytes, pos, h, tfs);
}

Result<void, std::string> decode_block_tfs(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           std::span<uint32_t> tfs) {
  KORVEL_TRY(unpack_tfs(bytes, h, tfs));
  if (h.kind != kPatched) return {};
  size_t pos = h.header_len + 16ull * h.doc_bits;
  if (pos > bytes.size() - 16ull * h.tf_bits)
    return unexpected(std::string("patched block exception within block"));
  // Skip the doc exceptions.
  uint32_t scratch[BLOCK_LEN] = {};
  KORVEL_TRY(apply_exceptions(bytes.first(bytes.size() - 16ull * h.tf_bits), pos, h.doc_exceptions,
                              h.doc_bits, std::span<uint32_t>(scratch, BLOCK_LEN)));
  return apply_tf_exceptions(bytes, pos, h, tfs);
}

Result<uint32_t, std::string> decode_block(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           std::span<uint32_t> docs, std::span<uint32_t> tfs, bool* rising) {
  if (h.kind == kPatched) {
    KORVEL_TRY_ASSIGN(size_t pos, decode_patched_doc_ids(bytes, h, docs, rising));
    KORVEL_TRY(decode_patched_tfs(bytes, h, pos, tfs));
    return uint32_t{h.count};
  }
  KORVEL_TRY_ASSIGN(uint32_t n, decode_block_doc_ids(bytes, h, docs, rising));
  KORVEL_TRY(unpack_tfs(bytes, h, tfs));
  return n;
}

Result<uint32_t, std::string> bitset_tf_at(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           uint32_t index) {
  if (!widths_fit(h)) [[unlikely]]
    return bad_widths();
  if (h.tf_bits == 0) return uint32_t{0};
  size_t tf_len = 16ull * h.tf_bits;
  if (bytes.size() < h.header_len + tf_len)
    return unexpected(std::string("bitset_tf_at: bytes shorter than header+tfs"));
  if (index >= BLOCK_LEN) return unexpected(std::string("bitset_tf_at: index out of range"));
  const uint8_t* payload = bytes.data() + bytes.size() - tf_len;
  uint32_t lane = index % 4;
  uint32_t o = (index / 4) * h.tf_bits;
  uint64_t v = utils::le::load_u32(payload + 16 * (o / 32) + 4 * lane) >> (o % 32);
  if (o % 32 + h.tf_bits > 32)
    v |= static_cast<uint64_t>(utils::le::load_u32(payload + 16 * (o / 32 + 1) + 4 * lane)) << (32 - o % 32);
  return static_cast<uint32_t>(v) & low_mask(h.tf_bits);
}

Result<uint32_t, std::string> tf_at(std::span<const uint8_t> bytes, const BlockHeader& h, uint32_t index) {
  KORVEL_TRY_ASSIGN(uint32_t v, bitset_tf_at(bytes, h, index));
  if (h.kind != kPatched) return v;
  const size_t tf_len = 16ull * h.tf_bits;
  const auto area = bytes.first(bytes.size() - tf_len);  // bitset_tf_at checked the length
  size_t pos = h.header_len + 16ull * h.doc_bits;
  // Each exception is its index byte and its high part as a varint: the doc ones are
  // passed over, the tf ones searched for `index`.
  for (uint32_t e = 0; e < uint32_t{h.doc_exceptions} + h.tf_exceptions; ++e) {
    if (pos >= area.size()) return unexpected(std::string("patched block exception within block"));
    const uint32_t at = area[pos++];
    auto high = utils::varint::read_u64_varint(area, pos);
    if (!high || *high > UINT32_MAX) return unexpected(std::string("patched block exception within block"));
    if (e >= h.doc_exceptions && at == index) {
      if (h.tf_bits < 32) v |= static_cast<uint32_t>(*high << h.tf_bits);
      return v;
    }
  }
  return v;
}

}  // namespace korvel::superfile::fts::posting
