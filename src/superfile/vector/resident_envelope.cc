// Resident-index envelope "KRVVGB01" (little-endian):
//   0     8  magic "KRVVGB01"
//   8     8  population key (FNV-1a 64 of the covered population)
//   16    8  highest covered stable id, low 64 bits
//   24    8  highest covered stable id, high 64 bits
//   32    8  L, then L graph bytes (written empty; kept, not interpreted)
//   40+L  1  kind: 0 none, 1 HNSW graph section, 2 SQ4 flat index
//   41+L  8  P (kind not 0), then P payload bytes
// Trailing bytes are ignored.
#include "superfile/vector/resident_envelope.h"

#include <cstring>
#include <string>

#include "utils/le_bytes.h"
#include "utils/log.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

using namespace utils::le;

// Frames an encoded vector index with the key and highest id of the rows it covers, and turns such
// bytes back into a searchable index. The encoder and decoder must agree on field order, since no
// field carries a tag. Hydration runs the frame decoder first, then picks the index decoder by
// kind and checks the result against the column's dimension. A bad frame yields no result, while a
// bad payload yields a result without an index. The population key is computed separately and is
// only carried here, not compared.
std::vector<uint8_t> encode_resident_envelope(uint64_t population_key, uint64_t max_id_low, uint64_t max_id_high,
                                              std::span<const uint8_t> graph,
                                              std::optional<std::pair<uint8_t, std::span<const uint8_t>>> payload) {
  std::vector<uint8_t> o;
  // Upper bound on the final size: an empty graph without payload takes 41 bytes (five 8-byte
  // fields and the kind), and 48 are reserved.
  o.reserve(graph.size() + 48 + (payload ? 8 + payload->second.size() : 0));
  put_bytes(o, "KRVVGB01");
  put_u64(o, population_key);
  put_u64(o, max_id_low);
  put_u64(o, max_id_high);
  put_u64(o, graph.size());
  put_bytes(o, graph);
  if (payload) {
    put_u8(o, payload->first);
    put_u64(o, payload->second.size());
    put_bytes(o, payload->second);
  } else {
    put_u8(o, 0);
  }
  return o;
}

std::optional<ResidentIndexEnvelope> decode_resident_envelope(const SharedBytes& bytes, bool share) {
  const auto b = bytes.span();
  // The length test must come before memcmp, which reads 8 bytes. Requiring 40 bytes covers the
  // four u64 reads below, so their results go unchecked.
  if (b.size() < 8 || std::memcmp(b.data(), "KRVVGB01", 8) != 0 || b.size() < 40) return std::nullopt;
  Reader r(b, 8);
  ResidentIndexEnvelope e;
  uint64_t lo = 0, hi = 0, L = 0, graph_at = 0;
  r.u64(e.population_key);
  r.u64(lo);
  r.u64(hi);
  // The high half is widened before the shift, as shifting a 64-bit value by 64 is undefined.
  e.max_id = UInt128(lo) | UInt128(hi) << 64;
  r.u64(L);
  if (!r.take(L, graph_at)) return std::nullopt;
  e.graph.assign(b.begin() + graph_at, b.begin() + graph_at + L);
  uint8_t kind = 0;
  if (!r.u8(kind)) return std::nullopt;
  // Kind 0 has no length field after it, so reading on would reject a valid envelope that ends
  // here.
  if (kind == 0) return e;
  uint64_t P = 0, at = 0;
  if (!r.u64(P) || !r.take(P, at)) return std::nullopt;
  // Checked after the payload bounds, so an unknown kind with a truncated payload is still
  // malformed. Otherwise e.kind stays 0 and callers see no index.
  if (kind != 1 && kind != 2) return e;
  e.kind = kind;
  e.payload = share ? bytes.slice(at, P) : SharedBytes(std::vector<uint8_t>(b.begin() + at, b.begin() + at + P));
  return e;
}

std::optional<HydratedResidentIndex> hydrate_resident_index(const SharedBytes& bytes, uint64_t column_dim,
                                                            uint8_t walk_preference) {
  auto env = decode_resident_envelope(bytes, true);
  if (!env) return std::nullopt;
  HydratedResidentIndex h;
  h.max_id = env->max_id;
  h.population_key = env->population_key;
  // Only logs: h.index keeps its monostate, while max_id and population_key stay set. A stored_dim
  // of 0 marks a payload that did not decode.
  auto drop = [&](const char* why, uint64_t stored_dim) {
    log::warn("korvel::superfile::vector", why,
              {{"column_dim", std::to_string(column_dim)}, {"stored_dim", std::to_string(stored_dim)}});
  };
  if (env->kind == 1) {
    auto idx = decode_hnsw(env->payload, walk_preference);
    if (!idx) drop("resident graph section does not decode; serving the column without it", 0);
    else if (idx->dim != column_dim) drop("resident graph dimension differs from the column's; index dropped", idx->dim);
    else h.index = std::move(*idx);
  } else if (env->kind == 2) {
    auto idx = Sq4FlatIndex::decode(env->payload);
    if (!idx) drop("resident flat index does not decode; serving the column without it", 0);
    else if (idx->dim() != column_dim) drop("resident flat index dimension differs from the column's; index dropped", idx->dim());
    else h.index = std::move(*idx);
  }
  return h;
}

uint64_t resident_index_population_key(uint64_t total_rows, UInt128 lowest_start, UInt128 highest_end,
                                       std::optional<std::span<const uint8_t>> extra) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](std::span<const uint8_t> s) {
    for (uint8_t c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  std::vector<uint8_t> buf;
  put_u64(buf, total_rows);
  put_u128(buf, lowest_start);
  put_u128(buf, highest_end);
  feed(buf);
  // Fed without a length or presence marker, so an absent extra and an empty one give the same
  // key.
  if (extra) feed(*extra);
  return h;
}

}  // namespace korvel::superfile::vector
