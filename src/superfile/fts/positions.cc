/*
 * Encodes and reads back groups of term positions, one run of values per document, where a run
 * holds its first position and then the gaps to the following ones. A group starts with a tag
 * byte: 0 for plain varints, 1 for two bit-packed streams, stream A with each run's first value
 * and stream B with the gaps. Reading starts with locate or locate_first, which parse what is
 * needed to find values, and then run_positions or first_position decodes one document at a time.
 * The index keeps a pointer to the caller's run lengths rather than a copy, so that array and the
 * same bytes must stay available while it is in use.
 */
#include "superfile/fts/positions.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <utility>

#include "utils/varint.h"

namespace korvel::superfile::fts::positions {

using utils::varint::read_u64_varint;
using utils::varint::varint_len;
using utils::varint::write_u64_varint;

// Layout: width byte, varint exception count, packed low bits, then (index, high bits) varint
// pairs. Values are packed from the lowest bit up, which is the order read_bits expects.
void write_stream(std::vector<uint8_t>& out, std::span<const uint32_t> values,
                  const bits::ExceptionPlan& plan) {
  const uint32_t w = plan.bits;
  out.push_back(static_cast<uint8_t>(w));
  write_u64_varint(out, plan.exceptions.size());
  const size_t start = out.size();
  // The packed bytes start at zero because the loop below ORs each value into bytes it may share
  // with its neighbour. With w = 3, value 2 covers bits 6 to 8 and so touches bytes 0 and 1.
  out.resize(start + (uint64_t{values.size()} * w + 7) / 8, 0);
  if (w > 0) {
    const uint64_t mask = w >= 32 ? 0xFFFFFFFFull : ((1ull << w) - 1);
    for (size_t k = 0; k < values.size(); ++k) {
      uint64_t bit = uint64_t{k} * w;
      uint64_t v = (values[k] & mask) << (bit % 8);
      // Stopping once v is zero keeps the last value from touching a byte past the area just
      // sized.
      for (size_t b = bit / 8; v != 0; ++b, v >>= 8) out[start + b] |= static_cast<uint8_t>(v);
    }
  }
  for (const auto& [idx, high] : plan.exceptions) {
    write_u64_varint(out, idx);
    write_u64_varint(out, high);
  }
}

// Splits each run into its first value (stream A) and the rest (stream B). Runs 3,1,2 over values
// 10,3,5,7,2,4 give A = 10,7,2 and B = 3,5,4. A run of length zero or one reaching past the values
// fails before anything is appended to `out`.
Result<void, std::string> encode_group(std::vector<uint8_t>& out,
                                       std::span<const uint32_t> run_lengths,
                                       std::span<const uint32_t> values, bool allow_raw,
                                       posting::PackScratch& scratch) {
  auto& a = scratch.list_a;
  auto& b = scratch.list_b;
  a.clear();
  b.clear();
  size_t at = 0;
  for (uint32_t t : run_lengths) {
    if (t == 0 || t > values.size() - at)
      return unexpected(std::string("encode_group: run lengths do not match the values"));
    a.push_back(values[at]);
    b.insert(b.end(), values.begin() + static_cast<ptrdiff_t>(at + 1),
             values.begin() + static_cast<ptrdiff_t>(at + t));
    at += t;
  }
  // The two plans borrow the scratch slots doc_plan and tf_plan for streams A and B; both must
  // stay intact until write_stream has used them.
  bits::plan_exceptions(a, bits::PlanModel::PositionsGroup, scratch.doc_plan, scratch.work);
  bits::plan_exceptions(b, bits::PlanModel::PositionsGroup, scratch.tf_plan, scratch.work);
  if (allow_raw) {
    uint64_t raw_cost = 0;
    for (size_t i = 0; i < at; ++i) raw_cost += varint_len(values[i]);
    // A tie goes to the raw form, and so does a group without values, which is then the tag byte
    // alone. Without allow_raw the group is packed whatever it costs.
    if (at == 0 || scratch.doc_plan.cost + scratch.tf_plan.cost >= raw_cost) {
      out.push_back(0);
      for (size_t i = 0; i < at; ++i) write_u64_varint(out, values[i]);
      return {};
    }
  }
  out.push_back(1);
  write_stream(out, a, scratch.doc_plan);
  write_stream(out, b, scratch.tf_plan);
  return {};
}

// Reads the stream's header and exceptions and only records where the packed area lies. On success
// `pos` is just past the exceptions; on failure it may have moved and the fields may be partly
// set, so the caller must give up on the group.
bool StreamIndex::parse_into(std::span<const uint8_t> bytes, size_t& pos, uint32_t count) {
  if (pos >= bytes.size()) return false;
  width = bytes[pos++];
  if (width > 32) return false;
  auto e = read_u64_varint(bytes, pos);
  // Bounds the number of exceptions a stream may claim before the loop below collects them.
  if (!e || *e > std::max<uint64_t>(64, count)) return false;
  uint64_t packed = (uint64_t{count} * width + 7) / 8;
  if (packed > bytes.size() - pos) return false;
  packed_start = pos;
  packed_end = pos + packed;
  pos = packed_end;
  exceptions.clear();
  for (uint64_t i = 0; i < *e; ++i) {
    auto idx = read_u64_varint(bytes, pos);
    auto high = read_u64_varint(bytes, pos);
    // An index below `count` is what lets read_lanes patch its output without a check of its own,
    // and strictly ascending indexes are what the binary searches in lane and read_lanes need.
    if (!idx || !high || *idx > UINT32_MAX || *high > UINT32_MAX || *idx >= count) return false;
    if (!exceptions.empty() && *idx <= exceptions.back().first) return false;
    exceptions.emplace_back(static_cast<uint32_t>(*idx), static_cast<uint32_t>(*high));
  }
  return true;
}

namespace {
// `w` bits at bit offset `bit` of the packed area [start, end). Inline: a verified
// document's position is mostly one value read this way.
[[gnu::always_inline]] inline std::optional<uint32_t> read_bits(std::span<const uint8_t> bytes, size_t start,
                                                                size_t end, uint64_t bit, uint32_t w) {
  if (w == 0) return 0u;
  uint64_t last_byte = (bit + w - 1) / 8;
  // A value must end inside the packed area, even where `bytes` goes on after it.
  if (start + last_byte >= end) return std::nullopt;
  uint64_t first = start + bit / 8;
  uint64_t v = 0;
  // Past the packed area the bytes are the stream's exceptions or the next group's, whose
  // bits the mask drops: only the end of `bytes` bounds the eight-byte load.
  if (first + 8 <= bytes.size()) {
    std::memcpy(&v, bytes.data() + first, 8);
  } else {
    // Reached only with fewer than eight bytes left in `bytes`, so the shift stays below 64.
    for (uint64_t i = first; i < end; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * (i - first));
  }
  v >>= bit % 8;
  // One load is enough: at most 7 leading bits plus 32 value bits are needed, 39 of the 64.
  return static_cast<uint32_t>(v & (w >= 32 ? 0xFFFFFFFFull : ((1ull << w) - 1)));
}
}  // namespace

// Random access to one value. The index is checked against the packed area only, not the stream's
// count, and a stream of width 0 accepts any index, so callers check the range first.
std::optional<uint32_t> StreamIndex::lane(std::span<const uint8_t> bytes, uint32_t index) const {
  auto v = read_bits(bytes, packed_start, packed_end, uint64_t{index} * width, width);
  if (!v) return std::nullopt;
  auto it = std::lower_bound(exceptions.begin(), exceptions.end(), index,
                             [](const bits::Exception& e, uint32_t i) { return e.first < i; });
  // An exception supplies the bits above the width: at width 4, the value 37 is stored as low bits
  // 5 and high part 2, and 5 | 2 << 4 gives 37. At width 32 nothing is left above, and a shift by
  // 32 would be undefined.
  if (it != exceptions.end() && it->first == index && width <= 31) *v |= it->second << width;
  return v;
}

// Appends `count` consecutive values to `out`, keeping what is already there. The exceptions are
// searched once for the whole range instead of once per value. After a false return `out` may hold
// some of the values.
bool StreamIndex::read_lanes(std::span<const uint8_t> bytes, uint32_t first, uint32_t count,
                             std::vector<uint32_t>& out) const {
  // Bytes needed up to the end of the last value: width 5, first 2, count 3 gives 25 bits, so 4
  // bytes.
  uint64_t need = (uint64_t{width} * (uint64_t{first} + count) + 7) / 8;
  if (need > packed_end - packed_start) return false;
  size_t base = out.size();
  const uint64_t last_bit = count == 0 ? 0 : uint64_t{width} * (uint64_t{first} + count - 1);
  if (packed_start + last_bit / 8 + 8 <= bytes.size()) {
    // Every lane's eight-byte load stays inside `bytes` (past the packed area, the bits
    // beyond the lane are masked off): no check per value.
    const uint8_t* area = bytes.data() + packed_start;
    const uint64_t mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
    out.resize(base + count);
    uint32_t* o = out.data() + base;
    uint64_t bit = uint64_t{first} * width;
    for (uint32_t i = 0; i < count; ++i, bit += width) {
      uint64_t v;
      std::memcpy(&v, area + bit / 8, 8);
      o[i] = static_cast<uint32_t>((v >> (bit % 8)) & mask);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      auto v = read_bits(bytes, packed_start, packed_end, uint64_t{first + i} * width, width);
      if (!v) return false;
      out.push_back(*v);
    }
  }
  auto it = std::lower_bound(exceptions.begin(), exceptions.end(), first,
                             [](const bits::Exception& e, uint32_t i) { return e.first < i; });
  for (; it != exceptions.end() && it->first < uint64_t{first} + count; ++it)
    if (width <= 31) out[base + (it->first - first)] |= it->second << width;
  return true;
}

namespace {
// The sum of v[0..n) in 64 bits; `any_zero` is set when one of them is 0. Four lanes at a
// time: the runs of a block are summed on every group located.
uint64_t sum_runs(const uint32_t* v, size_t n, bool& any_zero) {
  const __m128i z = _mm_setzero_si128();
  __m128i lo = z, hi = z, zeros = z;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    zeros = _mm_or_si128(zeros, _mm_cmpeq_epi32(x, z));
    // Interleaving with zero widens the four 32-bit lengths to 64-bit lanes, so the additions
    // cannot carry into a neighbour.
    lo = _mm_add_epi64(lo, _mm_unpacklo_epi32(x, z));
    hi = _mm_add_epi64(hi, _mm_unpackhi_epi32(x, z));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(lo, hi));
  uint64_t total = lanes[0] + lanes[1];
  bool zero = _mm_movemask_epi8(zeros) != 0;
  for (; i < n; ++i) {
    total += v[i];
    zero |= v[i] == 0;
  }
  // The flag is only ever raised here, so the caller has to start it at false.
  any_zero |= zero;
  return total;
}
}  // namespace

// Parses the whole group and leaves `pos` at its end, which a caller needs to go on to whatever
// follows.
bool GroupIndex::locate(std::span<const uint8_t> bytes, size_t& pos,
                        std::span<const uint32_t> run_lengths) {
  if (!locate_first(bytes, pos, run_lengths)) return false;
  return form_ != Form::Packed || parse_second(bytes, pos);
}

// For a packed group this stops after stream A, with `pos` at the start of stream B and not at the
// group's end; stream B is parsed when a run first needs it. A raw group is decoded completely,
// and `pos` is then at its end.
bool GroupIndex::locate_first(std::span<const uint8_t> bytes, size_t& pos,
                              std::span<const uint32_t> run_lengths) {
  // A run's offset among all values is summed when a document is asked for (a phrase
  // reads one or two documents a group); a packed group needs the total only for its
  // second stream.
  const size_t n = run_lengths.size();
  runs_ = run_lengths.data();
  offsets_at_ = 0;
  offsets_sum_ = 0;
  calls_ = 0;
  b_parsed_ = false;
  if (n > UINT32_MAX) return false;
  n_docs_ = static_cast<uint32_t>(n);
  if (pos >= bytes.size()) return false;
  const uint8_t tag = bytes[pos++];
  if (tag == 1) {
    if (!a_.parse_into(bytes, pos, n_docs_)) return false;
    b_at_ = pos;
    form_ = Form::Packed;
    return true;
  }
  if (tag != 0) return false;
  bool empty_run = false;
  const uint64_t total = sum_runs(runs_, n, empty_run);
  if (total > UINT32_MAX) return false;
  // This check comes before the resize, so a large total from the run lengths cannot ask for more
  // values than the remaining bytes could hold.
  if (total > bytes.size() - pos) return false;  // at least one byte per value
  raw_.resize(total);
  const uint8_t* data = bytes.data();
  for (uint64_t i = 0; i < total; ++i) {
    // Most values fit one byte.
    if (pos < bytes.size() && data[pos] < 0x80) {
      raw_[i] = data[pos++];
      continue;
    }
    auto v = read_u64_varint(bytes, pos);
    if (!v || *v > UINT32_MAX) return false;
    raw_[i] = static_cast<uint32_t>(*v);
  }
  form_ = Form::Raw;
  return true;
}

// Stream B's length is not stored but derived: all values less one per run. Runs 3,1,2 give 6 - 3
// = 3. A zero-length run is refused because stream A has a value for every run, which would make
// that count wrong.
bool GroupIndex::parse_second(std::span<const uint8_t> bytes, size_t& pos) {
  bool empty_run = false;
  const uint64_t total = sum_runs(runs_, n_docs_, empty_run);
  if (empty_run || total > UINT32_MAX || total < n_docs_) return false;
  b_count_ = static_cast<uint32_t>(total - n_docs_);
  pos = b_at_;
  if (!b_.parse_into(bytes, pos, b_count_)) return false;
  b_parsed_ = true;
  return true;
}

// Where run i starts, in the raw values or in stream B. For runs 3,1,2 and i = 2 the sum is 4,
// which is the raw offset; in stream B it is 4 - 2 = 2. Going back to an earlier document restarts
// the sum from zero.
uint64_t GroupIndex::run_offset(uint32_t i) {
  // Documents are mostly asked for in ascending order: the sum goes on from the last one.
  if (i < offsets_at_) {
    offsets_at_ = 0;
    offsets_sum_ = 0;
  }
  bool unused = false;
  offsets_sum_ += sum_runs(runs_ + offsets_at_, i - offsets_at_, unused);
  offsets_at_ = i;
  // A packed group keeps each run's first position apart (stream A).
  return form_ == Form::Raw ? offsets_sum_ : offsets_sum_ - i;
}

// Gives the first position without touching stream B or the running offset. A raw group yields no
// value even for a valid document, so the caller then has to use run_positions.
std::optional<uint32_t> GroupIndex::first_position(std::span<const uint8_t> bytes, uint32_t i) const {
  if (i >= n_docs_) return std::nullopt;
  if (form_ == Form::Decoded) return dec_a_[i];
  if (form_ != Form::Packed) return std::nullopt;
  return a_.lane(bytes, i);
}

// Appends the absolute positions of document i, where `t` is the length of its run. It changes the
// index: it may parse stream B, move the running offset or switch the group to decoded form. After
// a false return `out` may hold partial values.
bool GroupIndex::run_positions(std::span<const uint8_t> bytes, uint32_t i, uint32_t t,
                               std::vector<uint32_t>& out) {
  if (i >= n_docs_ || t == 0) return false;
  const uint32_t calls_before = calls_++;
  // Dense access is assumed from the third call on, if i is below four times the number of earlier
  // calls. With two calls made, document 5 (below 8) triggers the full decode and document 80 does
  // not.
  const bool dense = form_ == Form::Packed && calls_before > 1 && uint64_t{i} < 4ull * calls_before;
  // The dense path needs stream B even for a run of one position, since it decodes both streams
  // for later calls.
  if (form_ == Form::Packed && (t > 1 || dense) && !b_parsed_) {
    size_t end = 0;
    if (!parse_second(bytes, end)) return false;
  }
  // A packed run of one position is the first stream's value alone.
  if (form_ == Form::Packed && t == 1 && !dense) {
    auto first = a_.lane(bytes, i);
    if (!first) return false;
    out.push_back(*first);
    return true;
  }
  // Repeated access to nearby documents: the caller walks the group densely, so decode
  // both streams once.
  if (dense) {
    dec_a_.clear();
    dec_b_.clear();
    if (!a_.read_lanes(bytes, 0, n_docs_, dec_a_)) return false;
    if (!b_.read_lanes(bytes, 0, b_count_, dec_b_)) return false;
    // The decoded form stays until the group is located again, so later calls skip both the dense
    // test and the bit unpacking.
    form_ = Form::Decoded;
  }
  const uint64_t off = run_offset(i);
  // The run's first position and its differences go straight to `out`, summed in place.
  const size_t base = out.size();
  switch (form_) {
    case Form::Decoded:
      if (off + (t - 1) > dec_b_.size()) return false;
      out.push_back(dec_a_[i]);
      out.insert(out.end(), dec_b_.begin() + static_cast<ptrdiff_t>(off),
                 dec_b_.begin() + static_cast<ptrdiff_t>(off + t - 1));
      break;
    case Form::Packed: {
      if (off + (t - 1) > b_count_) return false;
      auto first = a_.lane(bytes, i);
      if (!first) return false;
      out.push_back(*first);
      // Up to four gaps are read one by one, each with its own exception search; longer runs use
      // the bulk read.
      if (t < 5) {
        for (uint32_t k = 0; k + 1 < t; ++k) {
          auto v = b_.lane(bytes, static_cast<uint32_t>(off + k));
          if (!v) return false;
          out.push_back(*v);
        }
      } else if (!b_.read_lanes(bytes, static_cast<uint32_t>(off), t - 1, out)) {
        return false;
      }
      break;
    }
    case Form::Raw:
      if (off + t > raw_.size()) return false;
      out.insert(out.end(), raw_.begin() + static_cast<ptrdiff_t>(off),
                 raw_.begin() + static_cast<ptrdiff_t>(off + t));
      break;
  }
  // Turns gaps into positions: 10,3,5 becomes 10,13,18. The sum is kept in 64 bits so that one
  // exceeding 32 bits is rejected instead of wrapping around.
  uint64_t acc = out[base];
  for (size_t k = base + 1; k < out.size(); ++k) {
    acc += out[k];
    if (acc > UINT32_MAX) return false;
    out[k] = static_cast<uint32_t>(acc);
  }
  return true;
}

// Exchanges all state without copying the buffers. The run-length pointer moves along with its
// group, and so does the duty to keep that array alive. A field added to the index has to be added
// here too, or the two groups would end up mixed.
void GroupIndex::swap(GroupIndex& o) noexcept {
  const auto swap_stream = [](StreamIndex& x, StreamIndex& y) {
    x.exceptions.swap(y.exceptions);
    std::swap(x.packed_start, y.packed_start);
    std::swap(x.packed_end, y.packed_end);
    std::swap(x.width, y.width);
  };
  std::swap(form_, o.form_);
  raw_.swap(o.raw_);
  swap_stream(a_, o.a_);
  swap_stream(b_, o.b_);
  std::swap(n_docs_, o.n_docs_);
  std::swap(b_count_, o.b_count_);
  std::swap(b_at_, o.b_at_);
  std::swap(b_parsed_, o.b_parsed_);
  std::swap(runs_, o.runs_);
  std::swap(offsets_at_, o.offsets_at_);
  std::swap(offsets_sum_, o.offsets_sum_);
  std::swap(calls_, o.calls_);
  dec_a_.swap(o.dec_a_);
  dec_b_.swap(o.dec_b_);
}

}  // namespace korvel::superfile::fts::positions
