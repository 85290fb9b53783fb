/*
 * Writes and reads cluster centroid sets, the vector summaries that hold them per cell, and maps
 * of such summaries by field id. The three levels nest: an outer encoder writes a length before
 * the inner bytes, and the outer decoder passes exactly that slice inward, so an inner decoder can
 * ignore trailing bytes without upsetting the outer cursor. Each encoded set carries a tag, so
 * full and routing blocks may be mixed in one summary. Encoders return an error text when a set
 * lacks the data its form needs.
 */
#include "supertable/manifest/encoding/vector_summary_codec.h"

#include <fmt/format.h>

#include <cstring>

#include "supertable/manifest/encoding/fts_summary_codec.h"
#include "utils/utf8.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::encoding {

namespace {

constexpr uint32_t kTagFull = 0x32334643;     // "CF32"
constexpr uint32_t kTagRouting = 0x30524643;  // "CFR0"


// Goes through a 32-bit integer and memcpy, so the input needs no float alignment and the bit
// pattern is kept. The callers pass whole multiples of 4 bytes; a remainder would be dropped.
std::vector<float> decode_f32_le_vec(std::span<const uint8_t> b) {
  std::vector<float> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v = utils::le::load_u32(b.data() + 4 * i);
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

// Both forms share this prefix and differ only in the tag and what follows the counts, so
// decode_cluster_centroids can read the counts before it branches. The caller must first check
// that counts() has n_cent() values, since no separate length is written for them.
void put_header(std::string& out, const ClusterCentroids& c, uint32_t tag) {
  utils::le::put_u32(out, c.n_cent());
  utils::le::put_u32(out, c.dim());
  utils::le::put_u32(out, tag);
  for (uint32_t v : c.counts()) utils::le::put_u32(out, v);
}

}  // namespace

Result<std::string, std::string> encode_cluster_centroids(const ClusterCentroids& c) {
  // The product is taken in 64 bits: 65536 clusters of dimension 65536 would give 0 in 32 bits and
  // let a set without floats pass.
  uint64_t want = uint64_t{c.n_cent()} * c.dim();
  if (c.centroids().size() != want)
    return unexpected(fmt::format(
        "invariant: encode_cluster_centroids on a stripped summary ({} of {} fp32 values); writer handles must "
        "not enable summary_centroids_from_superfiles",
        c.centroids().size(), want));
  if (c.counts().size() != c.n_cent())
    return unexpected(
        fmt::format("invariant: cluster centroids hold {} counts for {} clusters", c.counts().size(), c.n_cent()));
  std::string out;
  // Exact final size: 2 clusters of dimension 3 take 12 + 8 + 24 = 44 bytes.
  out.reserve(12 + 4 * c.counts().size() + 4 * c.centroids().size());
  put_header(out, c, kTagFull);
  for (float f : c.centroids()) utils::le::put_f32(out, f);
  return out;
}

Result<std::string, std::string> encode_cluster_centroids_routing(const ClusterCentroids& c) {
  auto admit = c.admit_codes();
  if (!admit) return unexpected(std::string("invariant: routing form needs built admission codes"));
  const auto& a = *admit;
  // The stream gives no array lengths beyond the cluster count and words_per_code, so a mismatch
  // here would shift the later fields on decode. For 2 clusters with 2 words each, codes must hold
  // 4 values and norms 2.
  if (c.counts().size() != c.n_cent() || a.codes.size() != uint64_t{c.n_cent()} * a.words_per_code ||
      a.norms.size() != c.n_cent())
    return unexpected(std::string("invariant: admission codes do not match the cluster count"));
  std::string out;
  put_header(out, c, kTagRouting);
  utils::le::put_u64(out, a.rot_seed);
  utils::le::put_u32(out, a.words_per_code);
  for (uint64_t w : a.codes) utils::le::put_u64(out, w);
  for (float f : a.norms) utils::le::put_f32(out, f);
  return out;
}

Result<ClusterCentroids, DecodeError> decode_cluster_centroids(std::span<const uint8_t> bytes) {
  ByteCursor c(bytes);
  KORVEL_TRY_ASSIGN(uint32_t n, read_u32_le(c, "cluster_n_cent"));
  KORVEL_TRY_ASSIGN(uint32_t d, read_u32_le(c, "cluster_dim"));
  // An empty set ends here, before the tag is read, so its dimension is not kept.
  if (n == 0) return ClusterCentroids{};
  KORVEL_TRY_ASSIGN(uint32_t tag, read_u32_le(c, "cluster_wire_tag"));
  if (tag != kTagFull && tag != kTagRouting)
    return unexpected(DecodeError::invalid_vector_summary(
        fmt::format("cluster centroids wire tag {:#010x}, want {:#010x} or {:#010x}", tag, kTagFull, kTagRouting)));
  KORVEL_TRY_ASSIGN(auto cb, read_n(c, uint64_t{4} * n, "cluster_counts"));
  std::vector<uint32_t> counts(n);
  for (uint32_t i = 0; i < n; ++i) counts[i] = utils::le::load_u32(cb.data() + 4 * i);
  if (tag == kTagFull) {
    UInt128 nd = static_cast<UInt128>(n) * d;
    // The bound keeps the multiplication by 4 below within 64 bits: (2^62 - 1) * 4 is 2^64 - 4.
    if (nd > ((uint64_t{1} << 62) - 1))
      return unexpected(DecodeError::invalid_vector_summary(
          fmt::format("cluster centroids byte size overflow: n_cent={} dim={}", n, d)));
    KORVEL_TRY_ASSIGN(auto fb, read_n(c, static_cast<uint64_t>(nd) * 4, "cluster_centroids"));
    auto out = ClusterCentroids::make(decode_f32_le_vec(fb), std::move(counts), d);
    if (!out) return unexpected(DecodeError::invalid_vector_summary(out.error().to_string()));
    return std::move(*out);
  }
  KORVEL_TRY_ASSIGN(uint64_t seed, read_u64_le(c, "admit_rot_seed"));
  KORVEL_TRY_ASSIGN(uint32_t w, read_u32_le(c, "admit_words_per_code"));
  // The dimension divided by 64, rounded up: 100 gives 163 / 64 = 2. The sum is done in 64 bits so
  // that a dimension near 2^32 does not wrap.
  uint32_t want = static_cast<uint32_t>((uint64_t{d} + 63) / 64);
  if (w != want)
    return unexpected(DecodeError::invalid_vector_summary(
        fmt::format("admit slab words_per_code {}, want {} for dim {}", w, want, d)));
  uint64_t nw = uint64_t{n} * w;
  if (nw > ((uint64_t{1} << 61) - 1))
    return unexpected(DecodeError::invalid_vector_summary(
        fmt::format("admit slab byte size overflow: n_cent={} words_per_code={}", n, w)));
  KORVEL_TRY_ASSIGN(auto codes_b, read_n(c, nw * 8, "admit_codes"));
  KORVEL_TRY_ASSIGN(auto norms_b, read_n(c, uint64_t{4} * n, "admit_norms"));
  AdmitCodes a;
  a.rot_seed = seed;
  a.words_per_code = w;
  a.codes.resize(nw);
  for (uint64_t i = 0; i < nw; ++i) a.codes[i] = utils::le::load_u64(codes_b.data() + 8 * i);
  a.norms = decode_f32_le_vec(norms_b);
  auto out = ClusterCentroids::from_decoded_routing(n, d, std::move(counts), std::move(a));
  if (!out) return unexpected(DecodeError::invalid_vector_summary(out.error().to_string()));
  return std::move(*out);
}

Result<std::string, std::string> encode_vector_summary(const VectorSummary& s, bool routing) {
  std::string out;
  utils::le::put_u32(out, static_cast<uint32_t>(s.centroid.size()));
  for (float f : s.centroid) utils::le::put_f32(out, f);
  utils::le::put_u32(out, static_cast<uint32_t>(s.cells.size()));
  for (const auto& cell : s.cells) {
    // 0xFFFFFFFF stands for a cell without an id and is turned back into an empty id on decode.
    utils::le::put_u32(out, cell.cell_id.value_or(0xFFFFFFFFu));
    // Even with routing set, a cell without built codes takes the full form and therefore fails if
    // its floats were stripped.
    auto block = routing && cell.clusters.has_admit_codes() ? encode_cluster_centroids_routing(cell.clusters)
                                                            : encode_cluster_centroids(cell.clusters);
    if (!block) return unexpected(std::move(block.error()));
    utils::le::put_u32(out, static_cast<uint32_t>(block->size()));
    out += *block;
  }
  return out;
}

Result<VectorSummary, DecodeError> decode_vector_summary(std::span<const uint8_t> bytes) {
  ByteCursor c(bytes);
  VectorSummary s;
  KORVEL_TRY_ASSIGN(uint32_t k, read_u32_le(c, "dim"));
  KORVEL_TRY_ASSIGN(auto cb, read_n(c, uint64_t{4} * k, "centroid"));
  s.centroid = decode_f32_le_vec(cb);
  KORVEL_TRY_ASSIGN(uint32_t ncells, read_u32_le(c, "vector_summary_n_cells"));
  // The cell list grows as cells are decoded; ncells is not used to reserve memory, so an inflated
  // count alone causes no huge allocation.
  for (uint32_t i = 0; i < ncells; ++i) {
    KORVEL_TRY_ASSIGN(uint32_t id, read_u32_le(c, "vector_summary_cell_id"));
    KORVEL_TRY_ASSIGN(uint32_t len, read_u32_le(c, "vector_summary_cluster_block_len"));
    KORVEL_TRY_ASSIGN(auto block, read_n(c, len, "vector_summary_cluster_block"));
    KORVEL_TRY_ASSIGN(auto clusters, decode_cluster_centroids(block));
    CellVectorSummary cell;
    if (id != 0xFFFFFFFFu) cell.cell_id = id;
    cell.clusters = std::move(clusters);
    s.cells.push_back(std::move(cell));
  }
  return s;
}

Result<std::string, std::string> encode_vector_summary_map(const VectorSummaryMap& m, bool routing) {
  std::string out;
  utils::le::put_u32(out, static_cast<uint32_t>(m.size()));
  for (const auto& [id, s] : m) {
    std::string key = std::to_string(id);
    KORVEL_TRY_ASSIGN(auto val, encode_vector_summary(s, routing));
    utils::le::put_u32(out, static_cast<uint32_t>(key.size()));
    out += key;
    utils::le::put_u32(out, static_cast<uint32_t>(val.size()));
    out += val;
  }
  return out;
}

Result<VectorSummaryMap, DecodeError> decode_vector_summary_map(std::span<const uint8_t> bytes,
                                                                const LegacyNames* legacy) {
  ByteCursor c(bytes);
  VectorSummaryMap out;
  KORVEL_TRY_ASSIGN(uint32_t n, read_u32_le(c, "vec_map_n"));
  for (uint32_t i = 0; i < n; ++i) {
    KORVEL_TRY_ASSIGN(uint32_t klen, read_u32_le(c, "vec_key_len"));
    KORVEL_TRY_ASSIGN(auto key, read_n(c, klen, "vec_key"));
    if (auto bad = utils::utf8_problem(key))
      return unexpected(DecodeError::arrow_ipc(fmt::format("vec key utf-8: {}", bad->to_string())));
    KORVEL_TRY_ASSIGN(uint32_t vlen, read_u32_le(c, "vec_value_len"));
    KORVEL_TRY_ASSIGN(auto val, read_n(c, vlen, "vec_value"));
    auto id = schema::parse_wire_key({reinterpret_cast<const char*>(key.data()), key.size()}, legacy);
    // The value has already been read past, so the next entry starts at the right place. A skipped
    // value is not decoded, so errors inside it do not fail the map, whereas a key with malformed
    // UTF-8 does.
    if (!id) continue;
    KORVEL_TRY_ASSIGN(auto s, decode_vector_summary(val));
    out.insert_or_assign(id->value, std::move(s));
  }
  return out;
}

}  // namespace korvel::supertable::manifest::encoding
