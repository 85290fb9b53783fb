#include "utils/terms/term_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "utils/le_bytes.h"
#include "utils/varint.h"

namespace korvel::utils::terms {

template class TermBlockWriter<VectorSink>;

namespace {


IoError misaligned() { return IoError::invalid_data("term-block index is misaligned"); }

IoError corrupt_block(uint32_t block) {
  return IoError::invalid_data(fmt::format("term-block dictionary block {} holds an entry that does not decode", block));
}

IoError bad_index(uint32_t block) {
  return IoError::invalid_data(fmt::format("term-block dictionary index record of block {} is out of range", block));
}

// One varint at `pos`, as varint::read_u64_varint reads it; most of a dictionary's
// numbers (shared lengths, suffix lengths, offset deltas) fit one byte, read inline.
[[gnu::always_inline]] inline bool read_number(std::span<const uint8_t> block, size_t& pos, uint64_t& v) {
  if (pos < block.size() && block[pos] < 0x80) [[likely]] {
    v = block[pos++];
    return true;
  }
  // Read through a copy: `pos` itself never has its address taken, so a scan over a
  // block keeps it in a register rather than storing it back after every byte.
  size_t at = pos;
  auto r = varint::read_u64_varint(block, at);
  pos = at;
  if (!r) return false;
  v = *r;
  return true;
}

// One entry as stored, checked as a DictEntry is built from it, not yet built: a lookup
// passes over most entries of its block and builds only the one it finds.
struct RawEntry {
  uint8_t tag = 0;
  uint64_t a = 0, b = 0;  // Inline: doc, payload; Postings: offset delta, len
};

// Decodes the entry at `pos` (the previous key `key_len` long), advancing both.
[[gnu::always_inline]] inline BlockCursor::Step next_raw(std::span<const uint8_t> block, size_t& pos,
                                                         size_t& key_len, BlockCursor::KeyPart& part,
                                                         RawEntry& raw) {
  using Step = BlockCursor::Step;
  // Most entries are five one-byte numbers around the suffix: read so, they take two
  // bounds tests rather than one per number, and what they can hold needs no range
  // test. Any other entry, or one that fails a test, is read the general way below,
  // which reports what is wrong with it.
  const uint8_t* d = block.data();
  const size_t size = block.size();
  if (const size_t at = pos + 2; at <= size) {
    const size_t short_suffix = d[pos + 1];
    if (((d[pos] | d[pos + 1]) & 0x80) == 0 && d[pos] <= key_len && short_suffix + 3 <= size - at &&
        ((d[at + short_suffix + 1] | d[at + short_suffix + 2]) & 0x80) == 0 && d[at + short_suffix] <= 2) {
      part.shared = d[pos];
      part.suffix = std::string_view(reinterpret_cast<const char*>(d + at), short_suffix);
      key_len = part.shared + short_suffix;
      raw.tag = d[at + short_suffix];
      raw.a = d[at + short_suffix + 1];
      raw.b = d[at + short_suffix + 2];
      pos = at + short_suffix + 3;
      return Step::Entry;
    }
  }
  if (pos >= block.size()) return Step::End;
  uint64_t shared = 0, suffix = 0;
  if (!read_number(block, pos, shared) || !read_number(block, pos, suffix) || shared > UINT32_MAX ||
      suffix > UINT32_MAX)
    return Step::Corrupt;
  if (suffix > block.size() - pos || shared > key_len) return Step::Corrupt;
  part.shared = static_cast<size_t>(shared);
  part.suffix = std::string_view(reinterpret_cast<const char*>(block.data() + pos), suffix);
  key_len = part.shared + part.suffix.size();
  pos += suffix;
  if (pos >= block.size()) return Step::Corrupt;
  raw.tag = block[pos++];
  if (raw.tag > 2 || !read_number(block, pos, raw.a) || !read_number(block, pos, raw.b) || raw.b > UINT32_MAX ||
      (raw.tag == 0 && raw.a > UINT32_MAX))
    return Step::Corrupt;
  return Step::Entry;
}

// The entry a raw one stands for; `offset` is the block's running Postings offset.
DictEntry entry_of(const RawEntry& raw, uint64_t offset) {
  if (raw.tag == 0) return InlineEntry{static_cast<uint32_t>(raw.a), static_cast<uint32_t>(raw.b)};
  return PostingsEntry{offset, static_cast<uint32_t>(raw.b), raw.tag == 1};
}

}  // namespace

std::string make_key(std::string_view prefix, std::string_view term) {
  std::string k;
  k.reserve(prefix.size() + 1 + term.size());
  k.append(prefix);
  k.push_back(static_cast<char>(kKeySeparator));
  k.append(term);
  return k;
}

std::vector<uint8_t> TermDictBuilder::finish() && {
  TermBlockWriter<VectorSink> w{VectorSink{}};
  for (const auto& [k, v] : map_) (void)w.insert_sorted(k, v);  // the vector sink cannot fail
  auto sink = std::move(w).finish();
  return std::move(sink->bytes);
}

BlockCursor::Step BlockCursor::next_entry(DictEntry& out, KeyPart& part) {
  RawEntry raw;
  const Step step = next_raw(block_, pos_, key_len_, part, raw);
  if (step != Step::Entry) return step;
  if (raw.tag != 0) offset_ += raw.a;
  out = entry_of(raw, offset_);
  return Step::Entry;
}

BlockCursor::Step BlockCursor::next(DictEntry& out) {
  KeyPart part;
  const Step step = next_entry(out, part);
  if (step != Step::Corrupt && step != Step::End) {
    key_.resize(part.shared);
    key_.append(part.suffix);
  }
  return step;
}

Result<TermBlocks, IoError> TermBlocks::open(std::span<const uint8_t> bytes) {
  const size_t len = bytes.size();
  if (len < kFooterLen) return unexpected(IoError::invalid_data("term-block dictionary shorter than its footer"));
  const uint8_t* f = bytes.data() + len - kFooterLen;
  uint32_t n_keys = le::load_u32(f), n_blocks = le::load_u32(f + 4), block_size = le::load_u32(f + 8);
  uint64_t blocks_end = le::load_u64(f + 12);
  if (uint64_t{12} * n_blocks > len - kFooterLen)
    return unexpected(IoError::invalid_data("term-block index does not fit before the footer"));
  uint64_t index_start = len - kFooterLen - uint64_t{12} * n_blocks;
  if (n_keys < n_blocks || blocks_end > index_start || block_size != kBlockSize)
    return unexpected(IoError::invalid_data("term-block dictionary footer is malformed"));
  TermBlocks t;
  t.bytes_ = bytes;
  t.n_blocks_ = n_blocks;
  t.n_keys_ = n_keys;
  t.blocks_end_ = blocks_end;
  t.index_start_ = index_start;
  if (n_blocks == 0) {
    if (blocks_end != index_start) return unexpected(misaligned());
    return t;
  }
  const uint8_t* idx = bytes.data() + index_start;
  if (le::load_u64(idx) != 0 || le::load_u32(idx + 8) != 0) return unexpected(misaligned());
  uint64_t block0_end = blocks_end;
  if (n_blocks >= 2) {
    block0_end = le::load_u64(idx + 12);
    if (block0_end > blocks_end) return unexpected(misaligned());
  }
  auto fk = t.first_key(0);
  if (!fk) return unexpected(misaligned());
  BlockCursor cur(bytes.subspan(0, block0_end));
  DictEntry e;
  if (cur.next(e) != BlockCursor::Step::Entry || cur.key() != *fk) return unexpected(misaligned());
  return t;
}

std::optional<std::string_view> TermBlocks::first_key(uint32_t i) const {
  if (i >= n_blocks_) return std::nullopt;
  const uint8_t* idx = bytes_.data() + index_start_;
  uint64_t start = le::load_u32(idx + 12 * uint64_t{i} + 8);
  uint64_t end = (i + 1 < n_blocks_) ? le::load_u32(idx + 12 * uint64_t{i + 1} + 8)
                                     : index_start_ - blocks_end_;
  if (start > end || blocks_end_ + end > index_start_) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes_.data() + blocks_end_ + start),
                          end - start);
}

std::optional<uint32_t> TermBlocks::block_for(std::string_view key) const {
  return block_for(key, std::span<const uint64_t>{});
}

namespace {
uint64_t prefix_of(std::string_view key) {
  // One load and a byte swap rather than a loop over bytes: a query's term asks this of
  // every segment's dictionary.
  uint8_t b[8] = {};
  if (!key.empty()) std::memcpy(b, key.data(), std::min<size_t>(8, key.size()));
  uint64_t v;
  std::memcpy(&v, b, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
}  // namespace

std::vector<uint64_t> TermBlocks::block_prefixes() const {
  // Only for first keys that all read and ascend: there the narrowed search finds the
  // block the plain one finds. Any other index keeps the plain search.
  std::vector<uint64_t> out(n_blocks_);
  std::string_view prev;
  for (uint32_t i = 0; i < n_blocks_; ++i) {
    auto fk = first_key(i);
    if (!fk || (i > 0 && !(prev < *fk))) return {};
    out[i] = prefix_of(*fk);
    prev = *fk;
  }
  return out;
}

namespace {
// std::lower_bound over ascending values without branches, each step asking ahead for
// the two places the next one may read: a lookup in a cold table (a query's term in each
// segment's dictionary) then waits for its steps' loads side by side, not one by one.
size_t lower_bound_ahead(std::span<const uint64_t> v, uint64_t x) {
  const uint64_t* base = v.data();
  size_t n = v.size();
  if (n == 0) return 0;
  while (n > 1) {
    const size_t half = n / 2;
    __builtin_prefetch(base + half / 2);
    __builtin_prefetch(base + half + half / 2);
    base = base[half] < x ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - v.data()) + (*base < x ? 1 : 0);
}

// The end of the run of values equal to x that starts at `from`: runs are short (blocks
// whose first keys share their first 8 bytes), so a few steps find it before a search.
size_t equal_run_end(std::span<const uint64_t> v, size_t from, uint64_t x) {
  size_t at = from;
  for (size_t steps = 0; at < v.size() && v[at] == x; ++at)
    if (++steps == 8) return static_cast<size_t>(std::upper_bound(v.begin() + at, v.end(), x) - v.begin());
  return at;
}
}  // namespace

uint64_t key_prefix(std::string_view key) { return prefix_of(key); }

namespace {
template <class X>
void lower_bounds_in_rounds(std::span<const std::span<const uint64_t>> arrays, X x_of, std::span<size_t> out) {
  constexpr size_t kGroup = 32;
  for (size_t g = 0; g < arrays.size(); g += kGroup) {
    const size_t m = std::min(kGroup, arrays.size() - g);
    const uint64_t* base[kGroup];
    size_t n[kGroup];
    bool more = false;
    for (size_t i = 0; i < m; ++i) {
      base[i] = arrays[g + i].data();
      n[i] = arrays[g + i].size();
      more |= n[i] > 1;
    }
    // One step of every search per round: the rounds' loads do not wait on each other.
    while (more) {
      more = false;
      for (size_t i = 0; i < m; ++i) {
        if (n[i] <= 1) continue;
        const size_t half = n[i] / 2;
        __builtin_prefetch(base[i] + half / 2);
        __builtin_prefetch(base[i] + half + half / 2);
        base[i] = base[i][half] < x_of(g + i) ? base[i] + half : base[i];
        n[i] -= half;
        more |= n[i] > 1;
      }
    }
    for (size_t i = 0; i < m; ++i)
      out[g + i] =
          n[i] == 0 ? 0 : static_cast<size_t>(base[i] - arrays[g + i].data()) + (*base[i] < x_of(g + i) ? 1 : 0);
  }
}
}  // namespace

void lower_bounds_together(std::span<const std::span<const uint64_t>> arrays, uint64_t x, std::span<size_t> out) {
  lower_bounds_in_rounds(arrays, [x](size_t) { return x; }, out);
}

void lower_bounds_together(std::span<const std::span<const uint64_t>> arrays, std::span<const uint64_t> xs,
                           std::span<size_t> out) {
  lower_bounds_in_rounds(arrays, [xs](size_t i) { return xs[i]; }, out);
}

std::optional<uint32_t> TermBlocks::block_for(std::string_view key, std::span<const uint64_t> prefixes) const {
  if (prefixes.size() == n_blocks_) return block_from(key, prefixes, lower_bound_ahead(prefixes, prefix_of(key)));
  return block_from(key, {}, 0);
}

std::optional<uint32_t> TermBlocks::block_from(std::string_view key, std::span<const uint64_t> prefixes,
                                               size_t below) const {
  uint32_t lo = 0, hi = n_blocks_;
  if (prefixes.size() == n_blocks_) {
    // A block whose prefix sorts below the key's starts below the key, one whose prefix
    // sorts above starts above it; only those of an equal prefix need their whole first key.
    lo = static_cast<uint32_t>(std::min<size_t>(below, n_blocks_));
    hi = static_cast<uint32_t>(equal_run_end(prefixes, lo, prefix_of(key)));
  }
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    auto fk = first_key(mid);
    if (fk && *fk <= key) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return std::nullopt;
  return lo - 1;
}

Result<std::span<const uint8_t>, IoError> TermBlocks::block_bytes(uint32_t i) const {
  const uint8_t* idx = bytes_.data() + index_start_;
  uint64_t start = le::load_u64(idx + 12 * uint64_t{i});
  uint64_t end = (i + 1 < n_blocks_) ? le::load_u64(idx + 12 * uint64_t{i + 1}) : blocks_end_;
  if (end < start || end > blocks_end_) return unexpected(bad_index(i));
  return bytes_.subspan(start, end - start);
}

Result<std::optional<DictEntry>, IoError> TermBlocks::lookup(std::string_view key,
                                                             std::span<const uint64_t> prefixes) const {
  auto b = block_for(key, prefixes);
  if (!b) return std::optional<DictEntry>{};
  return lookup_in(key, *b);
}

std::optional<uint32_t> TermBlocks::prefetch_block(std::string_view key, std::span<const uint64_t> prefixes) const {
  return prefetch_block_from(key, prefixes,
                             prefixes.size() == n_blocks_ ? lower_bound_ahead(prefixes, prefix_of(key)) : 0);
}

std::optional<uint32_t> TermBlocks::prefetch_block_from(std::string_view key, std::span<const uint64_t> prefixes,
                                                        size_t below) const {
  auto b = block_with_record(key, prefixes, below);
  if (b) prefetch_block_bytes(*b);
  return b;
}

std::optional<uint32_t> TermBlocks::block_with_record(std::string_view key, std::span<const uint64_t> prefixes,
                                                      size_t below) const {
  auto b = block_from(key, prefixes, below);
  if (!b) return b;
  // Its record and the next one (the block's end), which may start on the next line.
  const uint8_t* rec = bytes_.data() + index_start_ + 12 * uint64_t{*b};
  __builtin_prefetch(rec);
  __builtin_prefetch(rec + 23);
  return b;
}

void TermBlocks::prefetch_block_bytes(uint32_t b) const {
  if (b >= n_blocks_) return;
  const uint64_t start = le::load_u64(bytes_.data() + index_start_ + 12 * uint64_t{b});
  // The first lines hold the block's first entries; the scan's own reads find the rest.
  for (uint64_t at = start; at < blocks_end_ && at < start + 256; at += 64) __builtin_prefetch(bytes_.data() + at);
}

Result<std::optional<DictEntry>, IoError> TermBlocks::lookup_in(std::string_view key, uint32_t b) const {
  KORVEL_TRY_ASSIGN(auto block, block_bytes(b));
  // Entries are compared without rebuilding their keys: `matched` is the length of the
  // common prefix of `key` and the previous entry's key, which sorts below `key`. An entry
  // sharing more than that with its predecessor agrees with it past the point where the
  // predecessor fell below `key`, so it sorts below too; otherwise its suffix decides.
  BlockCursor::KeyPart part;
  RawEntry raw;
  size_t pos = 0, key_len = 0, matched = 0;
  uint64_t offset = 0;
  for (;;) {
    const auto step = next_raw(block, pos, key_len, part, raw);
    if (step == BlockCursor::Step::End) return std::optional<DictEntry>{};
    if (step == BlockCursor::Step::Corrupt) return unexpected(corrupt_block(b));
    if (raw.tag != 0) offset += raw.a;
    if (part.shared > matched) continue;
    const std::string_view rest = key.substr(part.shared);
    const size_t n = std::min(rest.size(), part.suffix.size());
    size_t same = 0;
    while (same < n && rest[same] == part.suffix[same]) ++same;
    if (same == n && rest.size() == part.suffix.size()) return std::optional<DictEntry>{entry_of(raw, offset)};
    // Past the common bytes the entry is greater when `key` ends first or its byte is higher.
    const bool greater = same == rest.size() ||
                         (same < part.suffix.size() && static_cast<uint8_t>(part.suffix[same]) >
                                                            static_cast<uint8_t>(rest[same]));
    if (greater) return std::optional<DictEntry>{};
    matched = part.shared + same;
  }
}

Result<void, IoError> TermBlocks::for_each_from(std::string_view prefix,
                                                        std::string_view start,
                                                        Visitor visitor) const {
  uint32_t b = block_for(start).value_or(0);
  DictEntry e;
  for (; b < n_blocks_; ++b) {
    KORVEL_TRY_ASSIGN(auto block, block_bytes(b));
    BlockCursor cur(block);
    for (;;) {
      auto step = cur.next(e);
      if (step == BlockCursor::Step::End) break;
      if (step == BlockCursor::Step::Corrupt) return unexpected(corrupt_block(b));
      std::string_view k = cur.key();
      if (k < start) continue;
      if (!k.starts_with(prefix)) return {};
      if (visitor(k, e) == Visit::Stop) return {};
    }
  }
  return {};
}

Result<std::vector<std::pair<std::string, DictEntry>>, IoError> TermBlocks::iter_prefix(
    std::string_view prefix) const {
  std::vector<std::pair<std::string, DictEntry>> out;
  KORVEL_TRY(for_each_prefix(prefix, [&](std::string_view k, const DictEntry& v) {
    out.emplace_back(std::string(k), v);
    return Visit::Continue;
  }));
  return out;
}

}  // namespace korvel::utils::terms
