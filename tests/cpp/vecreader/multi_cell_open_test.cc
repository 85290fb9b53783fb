// Opening a multi-cell region: each damage to the cell directory or a cell's header is
// refused with its own text, and cells without clusters take no cluster numbers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "mc_support.h"
#include "utils/crc32c.h"
#include "utils/le_bytes.h"

namespace korvel::testing::vr {
namespace mc_open {
namespace {

namespace le = korvel::utils::le;
namespace ck = korvel::utils::checksum;

// Builds a sound two-cell region in memory, then changes its bytes and checks how the reader
// answers. The first test reads the first cell's offsets out of the built bytes, applies one edit
// per case to a fresh copy and compares the whole error text. The second test takes the region
// apart, packs a cell without rows between the two cells, and writes the directory and checksums
// anew. It then checks that cluster numbers still resolve to the right cells. Offsets are counted
// in bytes from the region's start, or from a cell's start once its base is added.
constexpr uint64_t kEntry = 24;

TEST(VectorMultiCellOpen, EachDamageIsRefusedWithItsText) {
  // Two cells of 300 and 400 rows, dim 16: stride 2 + 32 + 4 = 38, inline stable ids.
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  // The directory follows a 32-byte header and ends in a 4-byte CRC, so with two entries the first
  // cell starts at 32 + 48 + 4 = 84.
  const uint64_t cell = 32 + 2 * kEntry + 4;  // the first cell's subsection
  const uint8_t* h = mc.bytes.data() + cell;
  const uint64_t len = le::load_u64(mc.bytes.data() + 32 + 12);
  const uint32_t meta = le::load_u32(h + 12);
  const uint64_t centroids = le::load_u64(h + 32), index = le::load_u64(h + 40), blocks = le::load_u64(h + 48);
  // A centroid is 16 floats, 64 bytes, and the index holds 8 bytes per cluster. `preceding` is
  // where the codec metadata ends, so what lies between it and `blocks` is the stable ids, 16
  // bytes a row.
  const uint64_t k = (index - centroids) / 64, preceding = index + 8 * k + meta;
  ASSERT_EQ(blocks - preceding, 16u * 300) << "the cells carry inline stable ids";
  ASSERT_EQ(meta, 8u * 16 * k + 4 * 300);

  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // The directory CRC is recomputed after the edit; otherwise the checksum error would hide the
  // check that the case is about.
  auto dir_u32 = [](uint64_t at, uint32_t v) -> Edit {
    return [=](auto& b) { le::store_u32(b.data() + at, v); fix_dir_crc(b, kEntry); };
  };
  // The inner lambda copies its values because the edit runs in the loop below, long after this
  // helper has returned.
  auto cell_u32 = [&](uint64_t at, uint32_t v) -> Edit { return [=](auto& b) { le::store_u32(b.data() + cell + at, v); }; };
  auto cell_u64 = [&](uint64_t at, uint64_t v) -> Edit { return [=](auto& b) { le::store_u64(b.data() + cell + at, v); }; };
  const std::string mal = "read error: malformed superfile: ";
  struct Case {
    const char* name;
    Edit edit;
    std::string expect;
    // Cell edits leave the cell's CRC stale, so they must open unverified for the structural
    // checks to be what refuses them.
    bool verify = false;
  };
  // The cell cases lean on the order of the checks. Metadata grown by 4 leaves a stable-id gap of
  // 4796, neither 0 nor 4800. Grown by the full 4800 it leaves a gap of 0, which is accepted, so
  // the metadata size itself is refused. Blocks moved one byte late fail on the stride before the
  // gap, now 4801, is looked at.
  const Case cases[] = {
      {"sound", [](auto&) {}, "opened", true},
      {"cell directory byte", [](auto& b) { b[32 + 1] ^= 1; }, "read error: CRC32C mismatch in section vector/cell_directory"},
      {"fp32 cell", dir_u32(32 + 20, 0), mal + "multi-cell directory has unknown rerank codec id 0"},
      {"codec id 6", dir_u32(32 + 20, 6), mal + "multi-cell directory has unknown rerank codec id 6"},
      {"mixed codecs", dir_u32(32 + kEntry + 20, 5), mal + "multi-cell directory mixes rerank codecs"},
      {"sq16 under l2sq",
       [&](auto& b) {
         // Both entries must change, since one alone would be refused as mixed codecs.
         dir_u32(32 + 20, 4)(b);
         dir_u32(32 + kEntry + 20, 4)(b);
       },
       mal + "multi-cell codec sq16 supports cosine metric only"},
      {"sq16_adaptive under l2sq",  // same geometry as sq8_residual, and not cosine-only
       [&](auto& b) {
         dir_u32(32 + 20, 5)(b);
         dir_u32(32 + kEntry + 20, 5)(b);
       },
       "opened"},
      {"repeated cell id", dir_u32(32 + kEntry, le::load_u32(mc.bytes.data() + 32)),
       mal + "multi-cell directory cell_ids must be strictly ascending"},
      {"offset wraps",
       [](auto& b) {
         // Adding the cell's length to this offset passes the largest 64-bit value.
         le::store_u64(b.data() + 32 + 4, UINT64_MAX - 8);
         fix_dir_crc(b, kEntry);
       },
       mal + "cell subsection offset + length overflows"},
      {"layout 3", cell_u32(8, 3), "read error: unsupported format version cell subsection layout 3; this build reads 2"},
      {"cluster index before centroids", cell_u64(32, index + 4),
       mal + "cell subsection offsets inverted: cluster_idx_off precedes centroids_off"},
      {"centroids off by one float", cell_u64(32, centroids + 4),
       mal + "cell subsection centroids region not divisible by dim*4"},
      {"metadata over the blocks", cell_u32(12, uint32_t(meta + 16 * 300 + 4)),
       mal + "cell subsection regions overrun per_cluster_blocks_off"},
      {"blocks past the crc", cell_u64(48, len - 3),
       mal + "cell subsection offsets inverted: per_cluster_blocks_off past the subsection CRC"},
      {"blocks one byte late", cell_u64(48, blocks + 1),
       mal + fmt::format("cell subsection blocks region {} not divisible by stride 38", len - 4 - blocks - 1)},
      {"stable ids short", cell_u32(12, meta + 4),
       mal + fmt::format("cell subsection stable-id gap {}, expected 0 or {}", 16 * 300 - 4, 16 * 300)},
      {"metadata takes the ids' room", cell_u32(12, uint32_t(meta + 16 * 300)),
       mal + fmt::format("cell subsection codec_meta_size={}, expected {}", meta + 16 * 300, meta)},
      {"header counts a row more", [](auto& b) { le::store_u64(b.data() + 16, 701); },
       mal + "multi-cell outer header n_docs=701 != summed cell docs 700"},
      {"region crc, verified", [](auto& b) { b.back() ^= 1; }, "read error: CRC32C mismatch in section vector/multi_cell_outeremb",
       true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = mc.bytes;
    c.edit(b);
    EXPECT_EQ(open_error(b, mc.json, c.verify), c.expect) << c.name;
  }
  std::string upper = mc.json;
  // The six characters replaced include the quotes. Metric names are matched by case.
  upper.replace(upper.find("\"l2sq\""), 6, "\"L2SQ\"");
  EXPECT_EQ(open_error(mc.bytes, upper, false), mal + "unknown metric L2SQ");
}

// A cell of no rows: its header, its dim-sized mean, no centroids, no blocks, its CRC.
std::vector<uint8_t> empty_cell(uint64_t dim) {
  // For dim 16 the centroids offset is 56 + 64 = 120, and the cell is 124 bytes with its CRC.
  const uint64_t mean = 56, centroids = mean + 4 * dim;
  // Fields not written below stay zero, among them the metadata size at 12, which fits a cell with
  // no clusters and no rows.
  std::vector<uint8_t> c(centroids + 4, 0);
  std::memcpy(c.data(), "KRVVECC1", 8);
  le::store_u32(c.data() + 8, 2);
  le::store_u64(c.data() + 16, mean);
  le::store_u64(c.data() + 32, centroids);
  le::store_u64(c.data() + 40, centroids);  // no clusters
  le::store_u64(c.data() + 48, centroids);  // no blocks
  le::store_u32(c.data() + centroids, ck::crc32c(std::span<const uint8_t>(c).first(centroids)));
  return c;
}

// The region of `mc` with an empty cell (id 12) packed between its two cells.
std::vector<uint8_t> with_empty_middle_cell(const MultiCell& mc, uint64_t dim) {
  const uint8_t* b = mc.bytes.data();
  struct Cell {
    uint32_t id, codec;
    std::vector<uint8_t> bytes;
  };
  std::vector<Cell> cells;
  for (uint64_t i = 0; i < 2; ++i) {
    const uint8_t* e = b + 32 + kEntry * i;
    const uint64_t off = le::load_u64(e + 4), len = le::load_u64(e + 12);
    cells.push_back({le::load_u32(e), le::load_u32(e + 20), {b + off, b + off + len}});
  }
  // Id 12 keeps the ids strictly ascending, and the neighbour's codec avoids the mixed-codec
  // refusal.
  cells.insert(cells.begin() + 1, Cell{12, cells[0].codec, empty_cell(dim)});
  std::vector<uint8_t> out(32 + kEntry * 3 + 4, 0);
  // The copied row total stays right because the new cell adds no rows; only the cell count at 12
  // changes.
  std::memcpy(out.data(), b, 32);
  le::store_u32(out.data() + 12, 3);
  for (uint64_t i = 0; i < 3; ++i) {
    uint8_t* e = out.data() + 32 + kEntry * i;
    le::store_u32(e, cells[i].id);
    // The current size is where this cell's bytes are about to be appended, 108 for the first one.
    le::store_u64(e + 4, out.size());
    le::store_u64(e + 12, cells[i].bytes.size());
    le::store_u32(e + 20, cells[i].codec);
    out.insert(out.end(), cells[i].bytes.begin(), cells[i].bytes.end());  // after the entry: `e` moves
  }
  // The directory CRC comes first because the region CRC written next covers it.
  fix_dir_crc(out, kEntry);
  out.resize(out.size() + 4);
  le::store_u32(out.data() + out.size() - 4, ck::crc32c(std::span<const uint8_t>(out).first(out.size() - 4)));
  return out;
}

// Cells of 8, 0 and 8 clusters: the empty cell owns no cluster number, and a number
// resolves to the cell whose run holds it; numbers past the last run are dropped.
TEST(VectorMultiCellOpen, ACellWithoutClustersTakesNoClusterNumbers) {
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  const std::vector<uint8_t> region = with_empty_middle_cell(mc, 16);
  auto r = open_eager(region, mc.json, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->columns().size(), 3u);
  EXPECT_EQ(r->columns()[1]->n_clusters, 0u);
  EXPECT_EQ(r->columns()[1]->n_docs, 0u);
  const auto& firsts = r->cell_first_cluster();
  // One entry per cell plus a last one holding the total, so cell i owns the numbers from
  // firsts[i] up to firsts[i + 1].
  ASSERT_EQ(firsts.size(), 4u);
  const uint32_t a = firsts[1], t = firsts[3];
  EXPECT_EQ(firsts[2], a);
  // With more than one cluster on each side, a - 1 differs from 0 and a + 1 stays below t, which
  // the inputs below need.
  ASSERT_GT(a, 1u);
  ASSERT_GT(t - a, 1u);

  // With a = 8 and t = 16 this asks for 8, 0, 15, 7, 16, 8 and 25. The first cell gets 0 and 7,
  // the third gets 0, 7 and 0, and 16 and 25 are dropped.
  auto cells = r->resolve_cells_for_clusters(std::vector<uint32_t>{a, 0, t - 1, a - 1, t, a, t + 9});
  std::sort(cells.begin(), cells.end(), [](const auto& x, const auto& y) { return x.cell < y.cell; });
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].cell, 0u);
  EXPECT_EQ(cells[0].doc_base, 0u);
  EXPECT_EQ(cells[0].clusters, (std::vector<uint64_t>{0, a - 1}));
  EXPECT_EQ(cells[1].cell, 2u);
  EXPECT_EQ(cells[1].doc_base, 300u);  // the empty cell adds no rows before it
  EXPECT_EQ(cells[1].clusters, (std::vector<uint64_t>{0, t - a - 1, 0}));  // input order, repeats kept

  // Each cell's numbers widen to the full run between its lowest and highest. With a = 8 and t =
  // 16, 15 and 9 become 9 to 15, while 1 stays alone and 19 is dropped.
  auto spans = r->coalesce_flats_to_cell_spans(std::vector<uint32_t>{t - 1, 1, a + 1, t + 3});
  std::sort(spans.begin(), spans.end());
  std::vector<uint32_t> want{1};
  for (uint32_t g = a + 1; g < t; ++g) want.push_back(g);
  EXPECT_EQ(spans, want);
}

}  // namespace
}  // namespace mc_open
}  // namespace korvel::testing::vr
