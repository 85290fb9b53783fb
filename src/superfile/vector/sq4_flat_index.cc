// SQ4 flat index "KRVDFL02" (little-endian; c = ceil(dim / 2), P = c·n):
//   0    8    "KRVDFL02"
//   8    8    n, u64
//   16   4    dim, u32, not 0
//   20   1    plane kind: 2 codes only, 3 codes + residual
//   21   4    L, then L bytes of UTF-8 column name
//   25+L 16n  ids, u128 low word first
//   ..   8    rotation seed, u64
//   ..   4dim ruler offsets f32, then 4dim ruler steps f32
//   ..   4n   norm factors f32, positive and finite (absent in "KRVDFL01")
//   ..   P    code plane, then P residual plane (kind 3)
// Trailing bytes are ignored.
#include "superfile/vector/sq4_flat_index.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "utils/le_bytes.h"
#include "utils/utf8.h"
#include "superfile/vector/calibration.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

using namespace utils::le;
using utils::valid_utf8;

// Builds the index from a plane of 16-bit codes: the scorer re-encodes it to 4 bits, then each row
// is decoded back to compute its norm factor. The factors therefore match the values the scan
// scores, not the 16-bit input. The row count is taken from ids, which must be in plane order,
// since position i names the same row in both.
VResult<Sq4FlatIndex> Sq4FlatIndex::from_sq16_plane(std::span<const uint8_t> sq16, std::vector<UInt128> ids,
                                                    std::string_view column, uint64_t dim, bool residual,
                                                    uint64_t seed) {
  const uint64_t n = ids.size();
  if (dim == 0) return unexpected(VectorError::invariant("flat index with dim 0"));
  // Rows are numbered with uint32_t in the heaps and the results, so a row past that range would
  // wrap onto another.
  if (n >= (uint64_t(1) << 32)) return unexpected(VectorError::invariant("flat index rows exceed u32 row numbers"));
  KORVEL_TRY_ASSIGN(auto s, Sq4Scorer::from_sq16_plane(sq16, dim, n, residual, seed, std::nullopt));
  Sq4FlatIndex idx(std::move(s));
  std::vector<float> norms(n);
  // Each row writes only its own norms[i], so the loop needs no lock, and one scratch buffer
  // serves a whole range of rows.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
    std::vector<float> buf(dim);
    for (uint64_t i = r.begin(); i < r.end(); ++i) {
      idx.scorer_.decode_rotated_into(uint32_t(i), buf);
      // Negative zero is the exact additive identity for floats, so the first square is added
      // unchanged.
      float m = -0.0f;
      for (float x : buf) m = m + x * x;
      // Inverse length of the decoded row: (3, 4) gives m = 25 and a factor of 0.2. An all-zero
      // row, or one whose sum overflows or is NaN, gets 1.0, which keeps the factor positive and
      // finite as decode demands.
      norms[i] = (std::isfinite(m) && m > 0) ? 1.0f / std::sqrt(m) : 1.0f;
    }
  });
  idx.norms_ = std::move(norms);
  idx.ids_ = std::move(ids);
  idx.column_ = std::string(column);
  idx.dim_ = dim;
  idx.n_ = n;
  return idx;
}

// The layout stores only n, dim and the plane kind, and decode derives each array's length from
// them. The lengths are checked first because one mismatch would shift everything after it. An
// index decoded from "KRVDFL01" has no norm factors, so it is refused here.
VResult<std::vector<uint8_t>> Sq4FlatIndex::encode() const {
  auto fail = [](const char* m) { return unexpected(VectorError::invariant(m)); };
  // Two 4-bit codes share a byte and an odd dim leaves half a byte spare: dim 5 takes c = 3 bytes
  // a row, so 10 rows make P = 30.
  const uint64_t c = (dim_ + 1) / 2, P = c * n_;
  if (scorer_.offsets().size() != dim_) return fail("ruler offset length vs header dim");
  if (scorer_.steps().size() != dim_) return fail("ruler step length vs header dim");
  if (scorer_.code_plane().size() != P) return fail("code plane length vs header");
  const bool res = scorer_.residual_plane().has_value();
  if (res && scorer_.residual_plane()->size() != P) return fail("residual plane presence/length vs header codec");
  if (!norms_) return fail("encode is a drain-path call and drains always compute norms");
  if (norms_->size() != n_) return fail("norm factors length vs header rows");
  if (ids_.size() != n_) return fail("ids length vs header rows");
  if (column_.size() > 0xFFFFFFFFu || dim_ > 0xFFFFFFFFu) return fail("flat index header field out of range");
  std::vector<uint8_t> o;
  // 33 is the fixed part (8 + 8 + 4 + 1 + 4 + 8 for the seed), 20 a row covers a 16-byte id and a
  // 4-byte norm factor, and 8 a dimension covers offset and step.
  o.reserve(33 + column_.size() + 20 * n_ + 8 * dim_ + (res ? 2 : 1) * P);
  put_bytes(o, "KRVDFL02");
  put_u64(o, n_);
  put_u32(o, uint32_t(dim_));
  put_u8(o, res ? 3 : 2);
  put_u32(o, uint32_t(column_.size()));
  put_bytes(o, column_);
  for (UInt128 id : ids_) put_u128(o, id);
  put_u64(o, scorer_.seed());
  for (float f : scorer_.offsets()) put_f32(o, f);
  for (float f : scorer_.steps()) put_f32(o, f);
  for (float f : *norms_) put_f32(o, f);
  put_bytes(o, scorer_.code_plane().span());
  if (res) put_bytes(o, scorer_.residual_plane()->span());
  return o;
}

// Returns none for malformed input instead of an error. Ids, rulers and norm factors are read into
// vectors of their own, while both planes are taken as slices of buf.
std::optional<Sq4FlatIndex> Sq4FlatIndex::decode(const SharedBytes& buf) {
  const auto b = buf.span();
  if (b.size() < 8) return std::nullopt;
  const bool v2 = std::memcmp(b.data(), "KRVDFL02", 8) == 0;
  if (!v2 && std::memcmp(b.data(), "KRVDFL01", 8) != 0) return std::nullopt;
  // Magic, n, dim and kind take 21 bytes, so the three reads below stay in bounds without checking
  // their results.
  if (b.size() < 21) return std::nullopt;
  Reader r(b, 8);
  uint64_t n = 0;
  uint32_t dim = 0, L = 0;
  uint8_t kind = 0;
  r.u64(n);
  r.u32(dim);
  r.u8(kind);
  if (dim == 0 || (kind != 2 && kind != 3)) return std::nullopt;
  uint64_t name_at = 0;
  if (!r.u32(L) || !r.take(L, name_at) || !valid_utf8(b.subspan(name_at, L))) return std::nullopt;
  // Checked before ids is allocated, so a false n in the header cannot ask for more ids than the
  // remaining bytes could hold.
  if (n >= (uint64_t(1) << 60) || r.remaining() / 16 < n) return std::nullopt;
  std::vector<UInt128> ids(n);
  for (auto& id : ids) r.u128v(id);
  uint64_t seed = 0;
  std::vector<float> offsets, steps;
  if (!r.u64(seed) || !r.f32s(dim, offsets) || !r.f32s(dim, steps)) return std::nullopt;
  std::optional<std::vector<float>> norms;
  if (v2) {
    std::vector<float> nv;
    if (!r.f32s(n, nv)) return std::nullopt;
    // Scores are multiplied by these factors, so a negative one would reverse a row's ranking and
    // a zero would erase its score.
    for (float f : nv)
      if (!(std::isfinite(f) && f > 0)) return std::nullopt;
    norms = std::move(nv);
  }
  const uint64_t c = (uint64_t(dim) + 1) / 2;
  // A wrapped product would pass the length checks below: c = 2^31 with n = 2^33 would give P = 0.
  // Testing n first avoids dividing by zero.
  if (n != 0 && c > UINT64_MAX / n) return std::nullopt;
  const uint64_t P = c * n;
  uint64_t codes_at = 0, res_at = 0;
  if (!r.take(P, codes_at)) return std::nullopt;
  if (kind == 3 && !r.take(P, res_at)) return std::nullopt;
  std::optional<SharedBytes> res;
  if (kind == 3) res = buf.slice(res_at, P);
  auto s = Sq4Scorer::from_parts(buf.slice(codes_at, P), res, std::move(offsets), std::move(steps), seed, dim, n);
  if (!s) return std::nullopt;
  Sq4FlatIndex idx(std::move(*s));
  idx.ids_ = std::move(ids);
  idx.column_.assign(reinterpret_cast<const char*>(b.data() + name_at), L);
  idx.norms_ = std::move(norms);
  idx.dim_ = dim;
  idx.n_ = n;
  return idx;
}

namespace {

// A bounded max-heap of the k best (score, row) pairs.
struct TopK {
  // Must be at least 1, because offer reads the front of the heap once h holds k entries.
  uint64_t k;
  std::vector<DistNode> h;
  // Lower scores are better, so the front is the worst pair held and the one to evict. With k = 2
  // and scores 0.1 and 0.5 held, 0.3 replaces 0.5, while another 0.5 changes nothing.
  void offer(float s, uint32_t row) {
    if (h.size() < k) {
      h.push_back({s, row});
      std::push_heap(h.begin(), h.end());
      return;
    }
    if (std::isnan(s)) return;
    if (total_order_key(h.front().d) > total_order_key(s)) {
      std::pop_heap(h.begin(), h.end());
      h.back() = {s, row};
      std::push_heap(h.begin(), h.end());
    }
  }
  // The held pairs as (row, score), best first.
  std::vector<std::pair<uint32_t, float>> sorted() {
    // Sorting breaks the heap order, so offer must not be called after this.
    std::sort(h.begin(), h.end());
    std::vector<std::pair<uint32_t, float>> out;
    out.reserve(h.size());
    for (const auto& e : h) out.emplace_back(e.id, e.d);
    return out;
  }
};

}  // namespace

// Scores every row on the code plane alone, so p must be a kernel that works without residuals.
// Scores are negated dot products, which makes the smallest the best.
std::vector<std::pair<uint32_t, float>> Sq4FlatIndex::scan_codes(const Sq4Kernel& p, uint64_t k) const {
  const uint64_t rb = scorer_.row_bytes();
  const uint8_t* codes = scorer_.code_plane().data();
  const float* norms = norms_ ? norms_->data() : nullptr;
  // Each thread keeps its own k best. A row among the best k overall is also among the best k of
  // its thread, so merging the heaps loses none.
  tbb::enumerable_thread_specific<TopK> heaps([k] { return TopK{k, {}}; });
  // Up to dim 640 rows are scored eight at a time and the remainder singly: n = 20 gives 2 blocks
  // for rows 0 to 15, leaving 16 to 19 to single_loop. Above 640, blocks is 0 and single_loop
  // takes every row.
  const uint64_t blocks = dim_ <= 640 ? n_ / 8 : 0;
  auto block_loop = [&] {
    if (blocks == 0) return;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, 512), [&](const tbb::blocked_range<uint64_t>& r) {
      auto& h = heaps.local();
      float s[8];
      for (uint64_t bi = r.begin(); bi < r.end(); ++bi) {
        p.distance_negdot_rows(codes, nullptr, rb, 8 * bi, s);
        for (int j = 0; j < 8; ++j) {
          const uint64_t row = 8 * bi + j;
          h.offer(norms ? s[j] * norms[row] : s[j], uint32_t(row));
        }
      }
    });
  };
  auto single_loop = [&] {
    const uint64_t first = 8 * blocks;
    if (first >= n_) return;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(first, n_, 4096), [&](const tbb::blocked_range<uint64_t>& r) {
      auto& h = heaps.local();
      for (uint64_t row = r.begin(); row < r.end(); ++row) {
        const float s = p.distance_negdot(codes + row * rb, nullptr);
        h.offer(norms ? s * norms[row] : s, uint32_t(row));
      }
    });
  };
  tbb::parallel_invoke(block_loop, single_loop);
  TopK all{k, {}};
  for (auto& h : heaps)
    for (const auto& e : h.h) all.offer(e.d, e.id);
  return all.sorted();
}

VResult<std::vector<std::pair<uint32_t, float>>> Sq4FlatIndex::search(std::span<const float> query, uint64_t k) const {
  if (query.size() != dim_) return unexpected(VectorError::invariant("query dimensionality mismatch"));
  if (k == 0 || n_ == 0) return std::vector<std::pair<uint32_t, float>>{};
  if (!scorer_.residual_plane()) return scan_codes(scorer_.prepare(query), k);
  // The residual plane doubles the bytes a row costs: the scan reads the codes alone and
  // only its shortlist is scored with both planes.
  auto shortlist = scan_codes(scorer_.prepare_codes_only(query), residual_shortlist(k));
  // The shortlist is scored afresh with both planes and its coarse scores are dropped, so the
  // order returned comes from the finer scores alone.
  const auto p = scorer_.prepare(query);
  const float* norms = norms_ ? norms_->data() : nullptr;
  TopK best{k, {}};
  for (const auto& [row, coarse] : shortlist) {
    const float s = scorer_.score(p, row);
    best.offer(norms ? s * norms[row] : s, row);
  }
  return best.sorted();
}

HeldOutProbe HeldOutProbe::sample(const Sq16Scorer& reference, uint64_t k, uint64_t n_queries) {
  HeldOutProbe probe;
  probe.k = k;
  const uint64_t n = reference.node_count();
  if (n == 0 || k == 0) return probe;
  const uint64_t m = std::min(n, n_queries);
  probe.rows.resize(m);
  probe.queries.assign(m, std::vector<float>(reference.dim()));
  probe.truths.resize(m);
  tbb::parallel_for(uint64_t(0), m, [&](uint64_t i) {
    // Repeatable picks scattered over the rows: with n = 1000, i = 0, 1, 2, 3 choose rows 0, 761,
    // 522, 283.
    const auto row = uint32_t((i * 2654435761ull) % n);
    probe.rows[i] = row;
    reference.decode_node_into(row, probe.queries[i]);
    // One more than k, so k remain once the row itself is left out.
    auto truth = exhaustive_topk(reference, probe.queries[i], k + 1);
    // The row can be missing from its own list, since a longer vector may have a larger dot
    // product with it. Then k + 1 others remain and the resize drops the last.
    auto self = std::find(truth.begin(), truth.end(), row);
    if (self != truth.end()) truth.erase(self);
    if (truth.size() > k) truth.resize(k);
    probe.truths[i] = std::move(truth);
  });
  return probe;
}

// Share of the true neighbours that search finds, pooled over all queries: 9 and 7 hits out of 10
// each give 16 / 20 = 0.8. A query whose search fails adds to neither count.
double Sq4FlatIndex::held_out_recall(const HeldOutProbe& probe) const {
  if (probe.k == 0 || n_ == 0) return 0.0;
  uint64_t hits = 0, total = 0;
  for (size_t i = 0; i < probe.queries.size(); ++i) {
    // Asks for one extra because the probed row may find itself; it is skipped below and at most k
    // others are kept, as in the truth lists.
    auto found = search(probe.queries[i], probe.k + 1);
    if (!found) continue;
    std::unordered_set<uint32_t> ids;
    for (const auto& [row, score] : *found)
      if (row != probe.rows[i] && ids.size() < probe.k) ids.insert(row);
    for (uint32_t t : probe.truths[i]) hits += ids.count(t);
    total += probe.truths[i].size();
  }
  return total == 0 ? 0.0 : double(hits) / double(total);
}

// Counts the planes, rulers and norm factors, at 4 bytes a float; ids and the column name are not
// included.
uint64_t Sq4FlatIndex::resident_bytes() const {
  uint64_t b = scorer_.code_plane().size() + 4 * (scorer_.offsets().size() + scorer_.steps().size());
  if (scorer_.residual_plane()) b += scorer_.residual_plane()->size();
  if (norms_) b += 4 * norms_->size();
  return b;
}

}  // namespace korvel::superfile::vector
