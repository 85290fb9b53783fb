/*
 * Packs 128-bit ids into blocks of bit-packed deltas and reads them back straight from the
 * region's bytes. The encoder reserves a directory of block offsets and fills in each entry as it
 * appends that block. On the read side view_block locates and bounds-checks one block, read_bits
 * extracts a delta, and assemble joins the two halves once the block minimum is added back.
 * Opening checks the header and the directory's size but no block, so a lookup checks the blocks
 * it touches. Requests that are small next to the block count run in prefetching waves, others
 * block by block, and both cut the output back to its entry length on failure.
 */
#include "superfile/ids/packed_ids.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::ids {

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kBlockHeader = 24;


// Rounds up to whole bytes: 1024 values of width 10 take 1280 bytes, 3 values of width 3 take 2.
// Width 0 gives an empty stream.
uint64_t stream_bytes(uint64_t count, uint32_t width) { return (count * width + 7) / 8; }

// Value i of width w from a stream. Reads 8 bytes at once when they lie inside the
// stream, else byte by byte (a value may span 9 bytes).
uint64_t read_bits(const uint8_t* stream, size_t stream_len, uint64_t i, uint32_t w) {
  // At width 0 every delta is 0 and the stream has no bytes, so nothing may be loaded.
  if (w == 0) return 0;
  // For i = 7 and w = 10 the value starts at bit 70, which is byte 8 with shift 6, and it ends
  // with byte 9.
  const uint64_t bit = i * w;
  const size_t byte = static_cast<size_t>(bit / 8);
  const uint32_t shift = static_cast<uint32_t>(bit % 8);
  // Width 64 has its own case because shifting a 64-bit value by 64 is undefined.
  const uint64_t mask = w == 64 ? ~uint64_t{0} : ((uint64_t{1} << w) - 1);
  if (shift + w <= 64 && byte + 8 <= stream_len) return (utils::le::load_u64(stream + byte) >> shift) & mask;
  // The widest case is w = 63 with shift 7: 70 bits over 9 bytes, which is why the accumulator has
  // 128 bits. Only the bytes the value occupies are read, so the last value stays inside the
  // stream.
  const size_t span = (shift + w + 7) / 8;
  UInt128 acc = 0;
  for (size_t k = 0; k < span; ++k) acc |= static_cast<UInt128>(stream[byte + k]) << (8 * k);
  return static_cast<uint64_t>(acc >> shift) & mask;
}

// ORs the value into place, so the stream must start zeroed and each slot be written once. `v`
// must fit in `w` bits, or it would spill into the next value.
void write_bits(uint8_t* stream, uint64_t i, uint32_t w, uint64_t v) {
  if (w == 0) return;
  const uint64_t bit = i * w;
  const size_t byte = static_cast<size_t>(bit / 8);
  const uint32_t shift = static_cast<uint32_t>(bit % 8);
  UInt128 acc = static_cast<UInt128>(v) << shift;
  const size_t span = (shift + w + 7) / 8;
  for (size_t k = 0; k < span; ++k) stream[byte + k] |= static_cast<uint8_t>(acc >> (8 * k));
}

// One block's decoded header, with pointers into the region for its two delta streams. It owns
// nothing and is valid only while the region's bytes are.
struct BlockView {
  uint64_t min_hi = 0, min_lo = 0;
  uint32_t w_hi = 0, w_lo = 0;
  uint32_t count = 0;
  const uint8_t* hi = nullptr;
  const uint8_t* lo = nullptr;
  size_t hi_len = 0, lo_len = 0;
};

// The bounds checks shared by parse and lookups. `check_count` adds the count rule.
enum class BlockFault { None, DirTruncated, HeaderTruncated, Malformed, RunsPast };

// Fills `v` for block `b`; on a fault `v` may be partly filled and must not be used. `blocks` and
// `n` matter only when `check_count` is set. Without it the stored count is taken as it is, so
// callers must compare their slot with `v.count` before reading.
BlockFault view_block(std::span<const uint8_t> region, uint64_t b, uint64_t blocks, uint64_t n, bool check_count,
                      BlockView& v) {
  const uint64_t dir_at = kHeader + 8 * b;
  if (dir_at + 8 > region.size()) return BlockFault::DirTruncated;
  const uint64_t o = utils::le::load_u64(region.data() + dir_at);
  // The offset comes from the region and can be any 64-bit number, so the first test keeps the
  // addition in the second from wrapping.
  if (o > UINT64_MAX - kBlockHeader || o + kBlockHeader > region.size()) return BlockFault::HeaderTruncated;
  const uint8_t* h = region.data() + o;
  v.min_hi = utils::le::load_u64(h);
  v.min_lo = utils::le::load_u64(h + 8);
  v.w_hi = h[16];
  v.w_lo = h[17];
  v.count = utils::le::load_u16(h + 18);
  // read_bits relies on this limit: a larger width would shift its 64-bit mask too far.
  if (v.w_hi > 64 || v.w_lo > 64) return BlockFault::Malformed;
  if (check_count) {
    // Every block but the last is full: with n = 2500 there are 3 blocks, and the last must hold
    // 2500 - 2048 = 452 ids.
    const uint64_t expect = b + 1 < blocks ? kBlockSize : n - kBlockSize * (blocks - 1);
    if (v.count != expect) return BlockFault::Malformed;
  }
  const uint64_t hb = stream_bytes(v.count, v.w_hi);
  const uint64_t lb = stream_bytes(v.count, v.w_lo);
  const uint64_t body = o + kBlockHeader;
  // The header check above proved `body` is within the region, so the subtraction cannot wrap.
  if (hb + lb > region.size() - body) return BlockFault::RunsPast;
  v.hi = region.data() + body;
  v.hi_len = static_cast<size_t>(hb);
  v.lo = v.hi + hb;
  v.lo_len = static_cast<size_t>(lb);
  return BlockFault::None;
}

// Joins the halves as unsigned and casts last, so an id whose top bit is set comes out as the
// negative value with the same bits.
StableId assemble(uint64_t hi, uint64_t lo) {
  UInt128 u = (static_cast<UInt128>(hi) << 64) | lo;
  return static_cast<StableId>(u);
}

}  // namespace

std::vector<uint8_t> encode_packed(std::span<const uint8_t> ids) {
  const uint64_t n = ids.size() / 16;
  std::vector<uint8_t> out;
  if (n == 0) return out;
  const uint64_t blocks = (n + kBlockSize - 1) / kBlockSize;
  utils::le::put_u32(out, static_cast<uint32_t>(n));
  utils::le::put_u32(out, kBlockSize);
  utils::le::put_u32(out, static_cast<uint32_t>(blocks));
  utils::le::put_u32(out, 0);
  // The directory is reserved before any block, since an offset is known only when its block is
  // reached.
  out.resize(out.size() + 8 * blocks, 0);
  std::vector<uint64_t> hi, lo;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t first = b * kBlockSize;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, n - first));
    hi.resize(count);
    lo.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = ids.data() + 16 * (first + i);
      lo[i] = utils::le::load_u64(p);
      hi[i] = utils::le::load_u64(p + 8);
    }
    const uint64_t min_hi = *std::min_element(hi.begin(), hi.end());
    const uint64_t min_lo = *std::min_element(lo.begin(), lo.end());
    uint64_t max_dhi = 0, max_dlo = 0;
    for (uint32_t i = 0; i < count; ++i) {
      max_dhi = std::max(max_dhi, hi[i] - min_hi);
      max_dlo = std::max(max_dlo, lo[i] - min_lo);
    }
    // The width is the bit length of the largest delta: 1000 has 54 leading zeros and needs 10
    // bits. If all halves are equal the delta is 0, the width is 0 and the stream is empty.
    const uint32_t w_hi = 64 - static_cast<uint32_t>(std::countl_zero(max_dhi));
    const uint32_t w_lo = 64 - static_cast<uint32_t>(std::countl_zero(max_dlo));
    // Must run before the block's header is appended, while out.size() is still that header's
    // offset.
    utils::le::store_u64(out.data() + kHeader + 8 * b, out.size());
    utils::le::put_u64(out, min_hi);
    utils::le::put_u64(out, min_lo);
    out.push_back(static_cast<uint8_t>(w_hi));
    out.push_back(static_cast<uint8_t>(w_lo));
    out.push_back(static_cast<uint8_t>(count & 0xff));
    out.push_back(static_cast<uint8_t>(count >> 8));
    utils::le::put_u32(out, 0);
    // Kept as an index, not a pointer, because the resize may move the buffer. The resize also
    // supplies the zero bytes write_bits needs.
    size_t at = out.size();
    out.resize(at + stream_bytes(count, w_hi), 0);
    for (uint32_t i = 0; i < count; ++i) write_bits(out.data() + at, i, w_hi, hi[i] - min_hi);
    at = out.size();
    out.resize(at + stream_bytes(count, w_lo), 0);
    for (uint32_t i = 0; i < count; ++i) write_bits(out.data() + at, i, w_lo, lo[i] - min_lo);
  }
  return out;
}

Result<PackedIds, std::string> PackedIds::open(std::span<const uint8_t> region, uint64_t doc_count) {
  // Each length test precedes the load it guards. The empty region that encode_packed returns for
  // no ids is refused here too.
  if (region.size() < 4) return unexpected(std::string("packed id sidecar shorter than its header"));
  const uint32_t n = utils::le::load_u32(region.data());
  if (n != doc_count) return unexpected(fmt::format("packed id sidecar declares {} docs, superfile has {}", n, doc_count));
  if (region.size() < 8 || utils::le::load_u32(region.data() + 4) != kBlockSize)
    return unexpected(std::string("packed id sidecar block size is not the reader's"));
  if (region.size() < 12) return unexpected(std::string("packed id sidecar truncated"));
  const uint64_t blocks = utils::le::load_u32(region.data() + 8);
  // doc_count equals a u32 by now, so the rounding sum cannot overflow.
  if (blocks != (doc_count + kBlockSize - 1) / kBlockSize)
    return unexpected(std::string("packed id sidecar block count does not match n_docs"));
  if (region.size() < kHeader + 8 * blocks) return unexpected(std::string("packed id sidecar directory truncated"));
  PackedIds p;
  p.region_ = region;
  p.doc_count_ = doc_count;
  p.blocks_ = blocks;
  return p;
}

// Unlike the lookups, this also requires each block's exact count, and it names the faulty block
// where it can.
Result<PackedIds, std::string> PackedIds::parse(std::span<const uint8_t> region, uint64_t doc_count) {
  KORVEL_TRY_ASSIGN(PackedIds p, open(region, doc_count));
  for (uint64_t b = 0; b < p.blocks_; ++b) {
    BlockView v;
    switch (view_block(region, b, p.blocks_, doc_count, true, v)) {
      case BlockFault::None: break;
      case BlockFault::DirTruncated: return unexpected(std::string("packed id sidecar directory truncated"));
      case BlockFault::HeaderTruncated: return unexpected(std::string("packed id sidecar block header truncated"));
      case BlockFault::Malformed: return unexpected(fmt::format("packed id sidecar block {} header is malformed", b));
      case BlockFault::RunsPast: return unexpected(fmt::format("packed id sidecar block {} runs past the sidecar", b));
    }
  }
  return p;
}

namespace {
// Ids of one wave of a sparse request, appended to `out`. Passes over the wave
// (directory entries, block headers, the two streams), each reading what the one before
// prefetched, so the misses of different ids overlap. False on a damaged block; `out`
// may then hold part of the wave.
template <size_t kWave>
bool get_wave(std::span<const uint8_t> region, uint64_t doc_count, std::span<const uint32_t> wave,
              std::vector<StableId>& out) {
  const uint8_t* base = region.data();
  // Local 5000 lies in block 4, slot 904, and its directory entry is at byte 16 + 8 * 4 = 48.
  // Prefetches only warm the cache; the checks that decide the result follow in view_block.
  for (uint32_t l : wave) {
    if (l >= doc_count) return false;
    const uint64_t dir_at = kHeader + 8 * uint64_t{l / kBlockSize};
    if (dir_at + 8 <= region.size()) __builtin_prefetch(base + dir_at);
  }
  for (uint32_t l : wave) {
    const uint64_t dir_at = kHeader + 8 * uint64_t{l / kBlockSize};
    if (dir_at + 8 > region.size()) continue;  // view_block reports it below
    const uint64_t o = utils::le::load_u64(base + dir_at);
    if (o < region.size() && region.size() - o >= kBlockHeader) {
      __builtin_prefetch(base + o);
      // A 24-byte header can straddle two cache lines, so both its ends are prefetched.
      __builtin_prefetch(base + o + kBlockHeader - 1);
    }
  }
  // Carries the checked headers over to the last pass. A wave must not be longer than `kWave`.
  BlockView views[kWave];
  for (size_t j = 0; j < wave.size(); ++j) {
    const uint32_t slot = wave[j] % kBlockSize;
    BlockView& v = views[j];
    // The count is not checked against the document count here, so the slot test is what keeps the
    // reads inside the streams.
    if (view_block(region, wave[j] / kBlockSize, 0, doc_count, false, v) != BlockFault::None || slot >= v.count)
      return false;
    __builtin_prefetch(v.hi + uint64_t{slot} * v.w_hi / 8);
    __builtin_prefetch(v.lo + uint64_t{slot} * v.w_lo / 8);
  }
  for (size_t j = 0; j < wave.size(); ++j) {
    const uint32_t slot = wave[j] % kBlockSize;
    const BlockView& v = views[j];
    out.push_back(assemble(v.min_hi + read_bits(v.hi, v.hi_len, slot, v.w_hi),
                           v.min_lo + read_bits(v.lo, v.lo_len, slot, v.w_lo)));
  }
  return true;
}
}  // namespace

bool PackedIds::get_sparse(std::span<const uint32_t> locals, std::vector<StableId>& out) const {
  // Enough reads in flight to overlap their misses, few enough for the stack.
  constexpr size_t kWave = 32;
  // Earlier waves may already have appended ids when a later one fails; cutting back to this
  // length removes them all.
  const size_t entry_len = out.size();
  out.reserve(entry_len + locals.size());
  for (size_t at = 0; at < locals.size(); at += kWave) {
    if (!get_wave<kWave>(region_, doc_count_, locals.subspan(at, std::min(kWave, locals.size() - at)), out)) {
      out.resize(entry_len);
      return false;
    }
  }
  return true;
}

bool PackedIds::get_many(std::span<const uint32_t> locals, std::vector<StableId>& out) const {
  const size_t entry_len = out.size();
  if (locals.empty()) return true;
  // With 400 blocks, up to 100 locals take the sparse route; beyond that, grouping by block saves
  // repeated header checks.
  if (4 * uint64_t{locals.size()} <= blocks_) return get_sparse(locals, out);
  const bool sorted = std::is_sorted(locals.begin(), locals.end());
  // (local, position in the request); only built for unsorted requests.
  std::vector<std::pair<uint32_t, size_t>> order;
  // Sorting brings locals of one block together, and the stored position leads each id, duplicates
  // included, back to its place in the request.
  if (!sorted) {
    order.reserve(locals.size());
    for (size_t i = 0; i < locals.size(); ++i) order.emplace_back(locals[i], i);
    std::sort(order.begin(), order.end());
    // Ids arrive in block order, not request order, so all places must exist before `emit` assigns
    // to them.
    out.resize(entry_len + locals.size(), 0);
  }
  auto local_at = [&](size_t k) { return sorted ? locals[k] : order[k].first; };
  auto emit = [&](size_t k, StableId id) {
    if (sorted) out.push_back(id);
    else out[entry_len + order[k].second] = id;
  };
  std::vector<uint64_t> hi_all, lo_all;
  size_t k = 0;
  while (k < locals.size()) {
    const uint64_t block = local_at(k) / kBlockSize;
    size_t end = k;
    while (end < locals.size() && local_at(end) / kBlockSize == block) ++end;
    // Locals are in ascending order here, so the run's last one is its largest and one test covers
    // the run.
    if (local_at(end - 1) >= doc_count_ || block >= blocks_) {
      out.resize(entry_len);
      return false;
    }
    BlockView v;
    if (view_block(region_, block, blocks_, doc_count_, false, v) != BlockFault::None) {
      out.resize(entry_len);
      return false;
    }
    const size_t run = end - k;
    // In a full block, fewer than 256 locals are read one by one; from 256 on the whole block is
    // decoded once and indexed.
    const bool sparse = 4 * run < v.count;
    if (!sparse) {
      hi_all.resize(v.count);
      lo_all.resize(v.count);
      for (uint32_t i = 0; i < v.count; ++i) {
        hi_all[i] = read_bits(v.hi, v.hi_len, i, v.w_hi);
        lo_all[i] = read_bits(v.lo, v.lo_len, i, v.w_lo);
      }
    }
    for (size_t j = k; j < end; ++j) {
      const uint32_t slot = local_at(j) % kBlockSize;
      if (slot >= v.count) {
        out.resize(entry_len);
        return false;
      }
      uint64_t dh, dl;
      if (sparse) {
        dh = read_bits(v.hi, v.hi_len, slot, v.w_hi);
        dl = read_bits(v.lo, v.lo_len, slot, v.w_lo);
      } else {
        dh = hi_all[slot];
        dl = lo_all[slot];
      }
      emit(j, assemble(v.min_hi + dh, v.min_lo + dl));
    }
    k = end;
  }
  return true;
}

// Equal neighbours count as not ascending, and a region with no blocks is ascending. `last`
// carries the final id of one block into the next, so block borders are checked too.
bool PackedIds::ascending() const {
  bool first = true;
  StableId last = 0;
  for (uint64_t b = 0; b < blocks_; ++b) {
    BlockView v;
    if (view_block(region_, b, blocks_, doc_count_, true, v) != BlockFault::None) return false;
    // Comparing the unsigned low deltas is enough here, even for negative ids, because the shared
    // high half fixes the sign.
    if (v.w_hi == 0 && v.count > 0) {
      // One high half for the whole block: the ids rise as the low deltas do.
      uint64_t prev = read_bits(v.lo, v.lo_len, 0, v.w_lo);
      if (!first && assemble(v.min_hi, v.min_lo + prev) <= last) return false;
      for (uint32_t i = 1; i < v.count; ++i) {
        const uint64_t cur = read_bits(v.lo, v.lo_len, i, v.w_lo);
        if (cur <= prev) return false;
        prev = cur;
      }
      first = false;
      last = assemble(v.min_hi, v.min_lo + prev);
      continue;
    }
    // With differing high halves the low deltas may fall while the ids rise, as from (1, 9) to (2,
    // 0), so whole ids are compared.
    for (uint32_t i = 0; i < v.count; ++i) {
      const StableId id = assemble(v.min_hi + read_bits(v.hi, v.hi_len, i, v.w_hi),
                                   v.min_lo + read_bits(v.lo, v.lo_len, i, v.w_lo));
      if (!first && id <= last) return false;
      first = false;
      last = id;
    }
  }
  return true;
}

}  // namespace korvel::superfile::ids
