// Resident graph section (all integers little-endian; h = 25 for versions 05/06, 24
// for 02–04; c = ceil(dim / 2)):
//   0        8      "KRVDDG0" + version digit ("2".."6"; written: "5", or "6" when the
//                   SQ16 plane has an adaptive ruler)
//   8        8      n, u64 rows = nodes
//   16       4      dim, u32, not 0
//   20       4      ef, u32 calibrated beam
//   24       1      walk kind 0..3 (05/06 only; 02 reads as 0, 03/04 as 1)
//   h        4      Lc, then Lc bytes of UTF-8 column name
//   p1       16n    stable ids, u128 low word first
//   p2       2n·dim SQ16 plane
//   p3       W      walk section: 0 none; 1 SQ8 plane n·dim; 2 seed u64, dim offsets
//                   f32, dim steps f32, n·c 4-bit codes; 3 as 2 plus n·c residual
//   p4       8      Lg, then Lg bytes of HNSW adjacency blob
//   p5       2      P (04–06), then P pairs (k u32, ef u32); 02/03 read as (0xFFFFFFFF, ef)
//   p6       1      metric (06 only: 1 L2Sq, 2 NegDot), dim scale f32, dim offset f32,
//                   then n norms f32 for L2Sq
// Trailing bytes are ignored.
#include "superfile/vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "superfile/vector/lanes.h"
#include "utils/le_bytes.h"
#include "utils/log.h"
#include "utils/utf8.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

using namespace detail;
using namespace utils::le;
using utils::valid_utf8;

// ---- SQ8 walk ----

Sq8WalkScorer::Prepared Sq8WalkScorer::prepare(std::span<const float> q) const {
  // The query is scaled so that its largest magnitude lands on 127. NaN entries are left out of
  // the maximum, so one of them cannot decide the scale. For {0.5, -1.0}, a is 1 and s is 127, and
  // the codes become 64 (63.5 rounds away from zero) and -127.
  float a = 0;
  for (float x : q)
    if (!std::isnan(x) && std::fabs(x) > a) a = std::fabs(x);
  // The 1e-12 floor keeps an all-zero query from dividing by zero. Its codes all come out 0, so it
  // scores every node alike.
  const float s = a > 1e-12f ? 127.0f / a : 127.0f / 1e-12f;
  Prepared p;
  p.q8.resize(q.size());
  int32_t sum = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    p.q8[i] = int8_t(clamp_to_i32(round_half_away(q[i] * s), -127, 127));
    sum += p.q8[i];
  }
  // Plane bytes are unsigned with 128 standing for zero, so the raw dot equals Σ(byte − 128)·q8
  // plus 128·Σq8. The second term depends on the query alone and is taken off in score(). For the
  // codes {64, -127} the sum is -63 and the bias -8064.
  p.bias = 128 * sum;
  p.dot = sq8_walk_dot_fn();
  return p;
}

// Makes a query out of a stored row, so that nodes can be scored against each other. The bytes are
// centred on 128 first, because prepare() expects signed values; it then stretches them to ±127
// like any other query.
Sq8WalkScorer::Prepared Sq8WalkScorer::prepare_node(uint32_t i) const {
  std::vector<float> v(dim_);
  for (uint64_t d = 0; d < dim_; ++d) v[d] = float(plane_[uint64_t(i) * dim_ + d]) - 128.0f;
  return prepare(v);
}

// The dot is negated because the walk and the rerank order results ascending: a larger dot must
// give a smaller score. These values carry the query's own scale and cannot be compared with SQ16
// scores.
float Sq8WalkScorer::score(const Prepared& p, uint32_t i) const {
  // The shorter of the two lengths bounds the dot, so a short prepared query does not make the
  // kernel read past q8.
  const int32_t d = p.dot(plane_ + uint64_t(i) * dim_, p.q8.data(), std::min<uint64_t>(dim_, p.q8.size()));
  return -float(d - p.bias);
}

// Taking the high byte truncates rather than rounds: the code 0x12FF, stored as FF 12, becomes
// 0x12. An odd trailing input byte is dropped by the division.
std::vector<uint8_t> derive_sq8_plane(std::span<const uint8_t> sq16) {
  std::vector<uint8_t> out(sq16.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = sq16[2 * i + 1];
  return out;
}

// ---- walk-then-refine ----

uint64_t walk_candidates(uint64_t k, uint64_t ef, uint64_t refine_k) {
  // The beam limits how many candidates a walk can yield, and refine_k limits how many are worth
  // reranking; k is a floor under both. With k 10 and ef 64, refine_k 40 gives 40, refine_k 200
  // gives 64 and refine_k 5 gives 10.
  return std::min(std::max(ef, k), std::max(k, refine_k));
}

namespace {

// Shared body of both searches. W supplies the coarse scores that steer the walk; the results
// carry only SQ16 scores from idx.rerank.
template <class W>
VResult<std::vector<std::pair<uint32_t, float>>> walk_refine(const HnswIndex& idx, const W& walk,
                                                             std::span<const float> query, uint64_t k, uint64_t ef,
                                                             uint64_t refine_k, SearchScratch* scratch) {
  if (query.size() != idx.dim) return unexpected(VectorError::invariant("query dimensionality mismatch"));
  const uint64_t kw = walk_candidates(k, ef, refine_k);
  if (query.size() != walk.query_len()) return unexpected(VectorError::invariant("query dimensionality mismatch"));
  // The walk asks the scorer for any node id the graph holds, so a smaller plane would be read
  // past its end.
  if (walk.node_count() < idx.graph.node_count)
    return unexpected(VectorError::invariant("scorer holds fewer nodes than the graph"));
  // The beam is at least kw, since a narrower one could not hold the candidates asked for. Without
  // a caller's scratch the thread's own is used, which keeps concurrent searches apart.
  auto cands = idx.graph.search_scratch(walk, query, kw, std::max(ef, kw), scratch ? *scratch : thread_search_scratch());
  const auto p = idx.rerank.prepare(query);
  for (auto& c : cands) c.second = idx.rerank.score(p, c.first);
  // Sorting on total_order_key rather than on the floats keeps the comparison a valid ordering
  // even if a score is NaN. Being stable, the sort leaves equal scores in walk order.
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  });
  if (cands.size() > k) cands.resize(k);
  return cands;
}

}  // namespace

VResult<std::vector<std::pair<uint32_t, float>>> HnswIndex::search_sq8_refine(std::span<const float> query,
                                                                              uint64_t k, uint64_t ef,
                                                                              uint64_t refine_k,
                                                                              SearchScratch* scratch) const {
  // decode_hnsw leaves the plane empty when the caller prefers no walk plane or when the 4-bit
  // codes were kept instead. That is refused here unless the graph has no nodes, where an empty
  // plane is the right size.
  if (sq8_plane.size() != graph.node_count * dim)
    return unexpected(VectorError::invariant("sq8 walk on an index without its sq8 plane"));
  Sq8WalkScorer walk(sq8_plane.data(), dim, graph.node_count);
  return walk_refine(*this, walk, query, k, ef, refine_k, scratch);
}

VResult<std::vector<std::pair<uint32_t, float>>> HnswIndex::search_walk_refine(const Sq4Scorer& walk,
                                                                               std::span<const float> query,
                                                                               uint64_t k, uint64_t ef,
                                                                               uint64_t refine_k,
                                                                               SearchScratch* scratch) const {
  if (walk.node_count() != graph.node_count)
    return unexpected(VectorError::invariant("4-bit walk scorer over other nodes than the graph"));
  return walk_refine(*this, walk, query, k, ef, refine_k, scratch);
}

// ---- encoding ----

VResult<std::vector<uint8_t>> encode_hnsw(const HnswSectionInput& in) {
  // All checks run before the first byte is written. The decoder works out plane lengths from n,
  // dim and the walk kind, so a part of another size would shift everything stored after it.
  auto fail = [](const char* m) { return unexpected(VectorError::invariant(m)); };
  const uint64_t n = in.ids.size(), dim = in.dim;
  if (!in.graph) return fail("graph section without a graph");
  if (dim == 0 || dim > 0xFFFFFFFFu) return fail("graph section dim out of range");
  if (in.graph->node_count != n) return fail("graph node count vs ids");
  if (in.graph->m0 == 0) return fail("graph with m0 = 0 cannot be stored");
  if (in.sq16.size() != 2 * n * dim) return fail("sq16 plane length vs header");
  if (in.column.size() > 0xFFFFFFFFu) return fail("column name too long");
  if (in.ef_by_k.size() > 0xFFFF) return fail("ef_by_k holds more than 65535 pairs");
  if (in.walk_kind > 3) return fail("walk kind above 3");
  // Two dimensions share a byte and an odd last one takes a byte of its own: dim 5 needs 3 bytes
  // per row.
  const uint64_t c = (dim + 1) / 2;
  if (in.walk_kind >= 2) {
    if (!in.sq4) return fail("checked above: a 4-bit codec supplies its plane");
    if (in.sq4->offsets().size() != dim) return fail("4-bit ruler offset length vs header dim");
    if (in.sq4->steps().size() != dim) return fail("4-bit ruler step length vs header dim");
    if (in.sq4->code_plane().size() != n * c) return fail("4-bit code plane length vs header");
    // The residual plane must be present exactly when the kind is 3, because the kind byte is all
    // that tells the decoder to expect it.
    const bool want_res = in.walk_kind == 3;
    if (in.sq4->residual_plane().has_value() != want_res ||
        (want_res && in.sq4->residual_plane()->size() != n * c))
      return fail("4-bit residual plane presence/length vs header codec");
  }
  if (in.adaptive) {
    if (in.metric != 1 && in.metric != 2) return fail("version 06 metric must be l2sq (1) or negdot (2)");
    if (in.adaptive->first.size() != dim || in.adaptive->second.size() != dim)
      return fail("adaptive ruler length vs header dim");
    // Norms are stored for L2Sq only, so for NegDot the caller must pass none.
    if (in.norms.size() != (in.metric == 1 ? n : 0)) return fail("norms length vs header rows and metric");
  }
  const auto graph_bytes = in.graph->to_bytes();
  const uint64_t W = in.walk_kind == 0 ? 0
                     : in.walk_kind == 1 ? n * dim
                     : in.walk_kind == 2 ? 8 + 8 * dim + n * c
                                         : 8 + 8 * dim + 2 * n * c;
  std::vector<uint8_t> o;
  // 39 is the fixed part: 25 header bytes, 4 for the name length, 8 for the graph length and 2 for
  // the pair count.
  o.reserve(39 + in.column.size() + 16 * n + in.sq16.size() + W + graph_bytes.size() + 8 * in.ef_by_k.size() +
            (in.adaptive ? 1 + 8 * dim + 4 * in.norms.size() : 0));
  put_bytes(o, in.adaptive ? "KRVDDG06" : "KRVDDG05");
  put_u64(o, n);
  put_u32(o, uint32_t(dim));
  put_u32(o, in.ef);
  put_u8(o, in.walk_kind);
  put_u32(o, uint32_t(in.column.size()));
  put_bytes(o, in.column);
  for (UInt128 id : in.ids) put_u128(o, id);
  put_bytes(o, in.sq16);
  // The SQ8 plane is derived here rather than taken from the caller, so it always agrees with the
  // SQ16 plane just written.
  if (in.walk_kind == 1) {
    const auto sq8 = derive_sq8_plane(in.sq16);
    put_bytes(o, sq8);
  } else if (in.walk_kind >= 2) {
    put_u64(o, in.sq4->seed());
    for (float f : in.sq4->offsets()) put_f32(o, f);
    for (float f : in.sq4->steps()) put_f32(o, f);
    put_bytes(o, in.sq4->code_plane().span());
    if (in.walk_kind == 3) put_bytes(o, in.sq4->residual_plane()->span());
  }
  put_u64(o, graph_bytes.size());
  put_bytes(o, graph_bytes);
  put_u16(o, uint16_t(in.ef_by_k.size()));
  for (auto [k, e] : in.ef_by_k) {
    put_u32(o, k);
    put_u32(o, e);
  }
  if (in.adaptive) {
    put_u8(o, in.metric);
    for (float f : in.adaptive->first) put_f32(o, f);
    for (float f : in.adaptive->second) put_f32(o, f);
    for (float f : in.norms) put_f32(o, f);
  }
  return o;
}

// ---- decoding ----

std::optional<HnswIndex> decode_hnsw(const SharedBytes& buf, uint8_t preference) {
  const auto b = buf.span();
  if (b.size() < 8 || std::memcmp(b.data(), "KRVDDG0", 7) != 0 || b[7] < '2' || b[7] > '6') return std::nullopt;
  const int version = b[7] - '0';
  const bool has_kind_byte = version >= 5, has_pairs = version >= 4, has_trailer = version == 6;
  // These 24 bytes cover the two magic words' worth of prefix plus n, dim and ef, which is why the
  // next three reads go unchecked.
  if (b.size() < 24) return std::nullopt;
  Reader r(b, 8);
  uint64_t n = 0;
  uint32_t dim = 0, ef = 0;
  r.u64(n);
  r.u32(dim);
  r.u32(ef);
  if (dim == 0) return std::nullopt;
  uint8_t kind = version == 2 ? 0 : 1;
  if (has_kind_byte) {
    if (!r.u8(kind) || kind > 3) return std::nullopt;
  }
  // From here on, kind says what is stored and so how many bytes to step over, while e says what
  // the caller wants kept. Both are needed: a plane nobody wants must still be skipped to reach
  // the graph.
  const uint8_t e = preference == 4 ? kind : preference;
  uint32_t lc = 0;
  uint64_t name_at = 0;
  if (!r.u32(lc) || !r.take(lc, name_at)) return std::nullopt;
  if (!valid_utf8(b.subspan(name_at, lc))) return std::nullopt;
  HnswIndex idx;
  idx.column.assign(reinterpret_cast<const char*>(b.data() + name_at), lc);
  // Bounding n by the bytes left stops a corrupt count from causing a huge allocation, and lets
  // the ids be read unchecked.
  if (n >= (uint64_t(1) << 60) || r.remaining() / 16 < n) return std::nullopt;
  idx.ids.resize(n);
  for (auto& id : idx.ids) r.u128v(id);
  // Keeps n · dim below 2^63, so that doubling it for the SQ16 length cannot wrap.
  if (n != 0 && dim > ((uint64_t(1) << 63) - 1) / n) return std::nullopt;
  const uint64_t nd = n * dim;
  if (nd > r.remaining() / 2) return std::nullopt;
  uint64_t sq16_at = 0;
  r.take(2 * nd, sq16_at);
  const SharedBytes sq16 = buf.slice(sq16_at, 2 * nd);
  auto derived = [&] { return SharedBytes(derive_sq8_plane(sq16.span())); };
  const uint64_t c = (uint64_t(dim) + 1) / 2;
  if (kind == 0) {
    // With no stored plane, one is derived on request, except in version 06, where sq8_plane stays
    // empty.
    if (e != 0 && version != 6) idx.sq8_plane = derived();
  } else if (kind == 1) {
    uint64_t at = 0;
    if (!r.take(nd, at)) return std::nullopt;
    if (e != 0) idx.sq8_plane = buf.slice(at, nd);
  } else {
    uint64_t seed = 0;
    std::vector<float> offsets, steps;
    if (!r.u64(seed) || !r.f32s(dim, offsets) || !r.f32s(dim, steps)) return std::nullopt;
    if (n != 0 && c > UINT64_MAX / n) return std::nullopt;
    uint64_t codes_at = 0, res_at = 0;
    if (!r.take(n * c, codes_at)) return std::nullopt;
    if (kind == 3 && !r.take(n * c, res_at)) return std::nullopt;
    // Either 4-bit preference takes the codes as stored: a preference of 2 on a kind 3 section
    // still gets the residual plane.
    if (e == 2 || e == 3) {
      std::optional<SharedBytes> res;
      if (kind == 3) res = buf.slice(res_at, n * c);
      auto s = Sq4Scorer::from_parts(buf.slice(codes_at, n * c), res, std::move(offsets), std::move(steps), seed,
                                     dim, n);
      if (s) {
        idx.sq4 = std::move(*s);
      } else {
        log::warn("korvel::superfile::vector",
                  "hnsw: stored 4-bit walk section rejected (shape or ruler); walking the derived SQ8 plane "
                  "instead. The next full rebuild rewrites the section.",
                  {{"column", idx.column}, {"n", std::to_string(n)}, {"dim", std::to_string(dim)}});
        // A bad ruler costs only the 4-bit walk, not the index: the SQ16 plane is intact, and the
        // reader already stands past the rejected section.
        idx.sq8_plane = derived();
      }
    } else if (e != 0) {
      idx.sq8_plane = derived();
    }
  }
  uint64_t lg = 0, graph_at = 0;
  if (!r.u64(lg) || !r.take(lg, graph_at)) return std::nullopt;
  auto graph = Hnsw::from_bytes(b.subspan(graph_at, lg));
  if (!graph || graph->node_count != n) return std::nullopt;
  idx.graph = std::move(*graph);
  if (has_pairs) {
    uint16_t P = 0;
    if (!r.u16(P) || r.remaining() / 8 < P) return std::nullopt;
    for (uint16_t i = 0; i < P; ++i) {
      uint32_t k = 0, v = 0;
      r.u32(k);
      r.u32(v);
      idx.ef_by_k.emplace_back(k, v);
    }
  } else {
    // Older sections have a single beam, recorded as one pair whose k is the largest u32, so it
    // covers any k.
    idx.ef_by_k = {{0xFFFFFFFFu, ef}};
  }
  if (has_trailer) {
    uint8_t metric = 0;
    if (!r.u8(metric) || (metric != 1 && metric != 2)) return std::nullopt;
    std::vector<float> scale, offset, norms;
    if (!r.f32s(dim, scale) || !r.f32s(dim, offset)) return std::nullopt;
    if (metric == 1 && !r.f32s(n, norms)) return std::nullopt;
    auto rr = Sq16Scorer::from_adaptive_plane(sq16, dim, n, metric == 1 ? Metric::L2Sq : Metric::NegDot,
                                              std::move(scale), std::move(offset), std::move(norms));
    if (!rr) return std::nullopt;
    idx.rerank = std::move(*rr);
  } else {
    auto rr = Sq16Scorer::fixed(sq16, dim, n);
    if (!rr) return std::nullopt;
    idx.rerank = std::move(*rr);
  }
  idx.dim = dim;
  idx.ef = ef;
  // This is the stored kind, not the plane that was kept; look at sq4 and sq8_plane to learn which
  // walk is possible.
  idx.walk_kind = kind;
  return idx;
}

}  // namespace korvel::superfile::vector
