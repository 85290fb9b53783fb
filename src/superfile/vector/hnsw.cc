// HNSW adjacency blob "KRVHNSW1" (all integers little-endian; n nodes, R = m0):
//   0   8      magic "KRVHNSW1"
//   8   8      n, u64
//   16  4×4    m, m0, ef_construction, entry_point (u32 each; m values truncated)
//   32  4n     levels, u32 per node
//   ..  4nR    layer-0 rows: R u32 per node, list order, padded with 0xFFFFFFFF
//   ..  8      U, u64: number of upper-layer records (= sum of levels)
//   ..         U records: node u32, layer u32, count c u32, c ids u32; ascending
//              node, then layers 1..level (empty lists included)
// No checksum: the embedding container records the length. The reader refuses
// anything malformed (no graph, no message) and ignores trailing bytes.
#include "superfile/vector/hnsw.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

uint32_t node_level(uint64_t i, uint64_t seed, uint64_t m) {
  const uint64_t x = (i * 0x9E3779B97F4A7C15ULL) ^ seed;
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  const double u = double(z >> 11) * (1.0 / 9007199254740992.0);
  if (u == 0.0) return 0;
  const double b = double(std::max<uint64_t>(m, 2));
  const double r = 1.0 / std::log(b);
  const double lvl = std::floor(-std::log(u) * r);
  return uint32_t(std::clamp(lvl, 0.0, 63.0));
}

void Hnsw::finalize_layout() {
  size_t widest = 0;
  for (const auto& lists : neighbours)
    if (!lists.empty()) widest = std::max(widest, lists[0].size());
  base_stride = neighbours.empty() ? 0 : widest + 1;
  base_flat.assign(neighbours.size() * base_stride, 0);
  for (size_t i = 0; i < neighbours.size(); ++i) {
    uint32_t* row = base_flat.data() + i * base_stride;
    if (neighbours[i].empty()) continue;
    const auto& l0 = neighbours[i][0];
    row[0] = uint32_t(l0.size());
    std::copy(l0.begin(), l0.end(), row + 1);
  }
}

SearchScratch& thread_search_scratch() {
  thread_local SearchScratch s;
  return s;
}

namespace {
constexpr char kMagic[8] = {'K', 'R', 'V', 'H', 'N', 'S', 'W', '1'};
}  // namespace

std::vector<uint8_t> Hnsw::to_bytes() const {
  const uint64_t n = node_count;
  const uint64_t R = std::max<uint64_t>(m0, 1);
  std::vector<uint8_t> o;
  o.reserve(48 + n * (4 + 4 * R));
  utils::le::put_bytes(o, std::string_view(kMagic, 8));
  utils::le::put_u64(o, n);
  utils::le::put_u32(o, uint32_t(m));
  utils::le::put_u32(o, uint32_t(m0));
  utils::le::put_u32(o, uint32_t(ef_construction));
  utils::le::put_u32(o, entry_point);
  for (uint64_t i = 0; i < n; ++i) utils::le::put_u32(o, levels[i]);
  for (uint64_t i = 0; i < n; ++i) {
    const auto& l0 = neighbours[i][0];
    for (uint64_t j = 0; j < R; ++j) utils::le::put_u32(o, j < l0.size() ? l0[j] : 0xFFFFFFFFu);
  }
  std::vector<uint8_t> upper;
  uint64_t count = 0;
  for (uint64_t i = 0; i < n; ++i)
    for (uint32_t layer = 1; layer <= levels[i]; ++layer) {
      const auto& l = neighbours[i][layer];
      utils::le::put_u32(upper, uint32_t(i));
      utils::le::put_u32(upper, layer);
      utils::le::put_u32(upper, uint32_t(l.size()));
      for (uint32_t x : l) utils::le::put_u32(upper, x);
      ++count;
    }
  utils::le::put_u64(o, count);
  o.insert(o.end(), upper.begin(), upper.end());
  return o;
}

std::optional<Hnsw> Hnsw::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), kMagic, 8) != 0) return std::nullopt;
  if (b.size() < 32) return std::nullopt;
  const uint64_t n = utils::le::load_u64(b.data() + 8);
  const uint32_t m = utils::le::load_u32(b.data() + 16), m0 = utils::le::load_u32(b.data() + 20), efc = utils::le::load_u32(b.data() + 24),
                 ep = utils::le::load_u32(b.data() + 28);
  if (!(ep < n) || m0 == 0) return std::nullopt;
  if (n >= (uint64_t(1) << 62)) return std::nullopt;
  if (m0 > ((uint64_t(1) << 62) - 1) / n) return std::nullopt;
  const uint64_t nm0 = n * m0;
  // (n + n·m0) × 4 bytes of levels and rows after offset 32.
  if (nm0 > (uint64_t(1) << 62) - n) return std::nullopt;
  const uint64_t area = (n + nm0) * 4;
  if (area > b.size() - 32) return std::nullopt;
  Hnsw g;
  g.levels.resize(n);
  g.neighbours.resize(n);
  const uint8_t* p = b.data() + 32;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t lv = utils::le::load_u32(p + 4 * i);
    if (lv > 63) return std::nullopt;
    g.levels[i] = lv;
    g.neighbours[i].resize(lv + 1);
  }
  p += 4 * n;
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < m0; ++j) {
      const uint32_t x = utils::le::load_u32(p + 4 * (i * m0 + j));
      if (x == 0xFFFFFFFFu) continue;
      if (x >= n) return std::nullopt;
      g.neighbours[i][0].push_back(x);
    }
  uint64_t pos = 32 + area;
  if (b.size() - pos < 8) return std::nullopt;
  const uint64_t U = utils::le::load_u64(b.data() + pos);
  pos += 8;
  for (uint64_t r = 0; r < U; ++r) {
    if (b.size() - pos < 12) return std::nullopt;
    const uint32_t node = utils::le::load_u32(b.data() + pos), layer = utils::le::load_u32(b.data() + pos + 4),
                   c = utils::le::load_u32(b.data() + pos + 8);
    pos += 12;
    if (node >= n || layer > g.levels[node]) return std::nullopt;
    if ((b.size() - pos) / 4 < c) return std::nullopt;
    std::vector<uint32_t> ids(c);
    for (uint32_t j = 0; j < c; ++j) {
      const uint32_t x = utils::le::load_u32(b.data() + pos + 4 * j);
      if (x >= n || g.levels[x] < layer) return std::nullopt;
      ids[j] = x;
    }
    pos += 4 * uint64_t(c);
    g.neighbours[node][layer] = std::move(ids);
  }
  g.m = m;
  g.m0 = m0;
  g.ef_construction = efc;
  g.node_count = n;
  g.entry_point = ep;
  g.finalize_layout();
  return g;
}

}  // namespace korvel::superfile::vector
