// The open ranges of packed-cell superfiles (vector region version 2): what a lazy
// open needs of every cell is listed and copied into the entry, and a region whose
// cells cannot be read safely lists no vector range at all.
#include <gtest/gtest.h>

#include <string>

#include "commit_support.h"
#include "support/footer_edit.h"
#include "supertable/writer/open_ranges.h"
#include "utils/le_bytes.h"

namespace korvel::committest {
namespace {

namespace mf = supertable::manifest;
namespace wr = supertable::writer;
using utils::le::load_u32;
using utils::le::load_u64;
using utils::le::store_u32;
using utils::le::store_u64;

// Must equal the dimension vector_options_on gives its column: the cluster counts below divide by
// 4 * kDim, 64 bytes for a row of float32 centroids.
constexpr uint64_t kDim = 16;

// One range must hold the whole span. Ranges 0..32 and 32..64 do not cover offset 16 with length
// 32, even though they touch, so a list of split ranges fails the checks.
bool covered(const std::vector<mf::ByteRange>& ranges, uint64_t offset, uint64_t length) {
  for (const auto& r : ranges)
    if (r.offset <= offset && offset + length <= r.offset + r.length) return true;
  return false;
}

// Takes the file by value and reads its size first, because the move into ShardOutput empties the
// vector.
std::optional<mf::SubsectionOffsets> offsets_of(std::vector<uint8_t> file) {
  const uint64_t n = file.size();
  return wr::build_subsection_offsets(wr::ShardOutput{Bytes::from_vector(std::move(file)), {}, 0, 0, n});
}

TEST(WriterCommitPack, PackedCellOffsetsListEveryCell) {
  testing::TempDir d;
  auto disk = local(d.path() / "t");
  auto t = Supertable::create(vector_options_on(disk));
  ASSERT_TRUE(t) << t.error().to_string();
  std::vector<int64_t> ns;
  for (int64_t i = 0; i < 300; ++i) ns.push_back(i);
  ASSERT_TRUE(wr::append(*t, vector_rows_of(ns)));
  auto all = t->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all && !all->empty());

  std::vector<uint8_t> first;
  for (const auto& e : *all) {
    ASSERT_EQ(e->vector_layout, mf::VectorLayout::MultiCellIvf);
    auto obj = disk->get(e->storage_path());
    ASSERT_TRUE(obj);
    const std::vector<uint8_t> file(obj->bytes.data(), obj->bytes.data() + obj->bytes.size());
    // Kept as the sound base that the damaged copies below are made from.
    if (first.empty()) first = file;
    auto o = offsets_of(file);
    ASSERT_TRUE(o && o->vec);
    ASSERT_TRUE(e->subsection_offsets);
    EXPECT_EQ(*o, *e->subsection_offsets) << "the entry carries what the bytes give";

    const uint8_t* region = file.data() + o->vec->offset;
    // Offsets inside the region count from its start: version at byte 8, cell count at 12,
    // directory offset at 24.
    ASSERT_EQ(load_u32(region + 8), 2u);
    const uint32_t cells = load_u32(region + 12);
    const uint64_t dir = load_u64(region + 24);
    ASSERT_GT(cells, 0u);
    EXPECT_TRUE(covered(o->vec_open_ranges, o->vec->offset, 32));
    // The directory takes 24 bytes a cell plus 4 after the last entry, so two cells need 52 bytes.
    EXPECT_TRUE(covered(o->vec_open_ranges, o->vec->offset + dir, 24ull * cells + 4));
    for (uint32_t i = 0; i < cells; ++i) {
      // Four bytes into each entry stands the cell's own offset, counted from the region start;
      // the offsets in the cell's header count from the cell instead.
      const uint64_t sub = load_u64(region + dir + 24ull * i + 4);
      const uint8_t* header = region + sub;
      const uint64_t centroids = load_u64(header + 32), index = load_u64(header + 40);
      // The cluster count comes from the gap between centroids and index: 256 bytes make 256 / 64
      // = 4 clusters, whose index is 4 * 8 = 32 bytes.
      const uint64_t clusters = (index - centroids) / (4 * kDim);
      EXPECT_TRUE(covered(o->vec_open_ranges, o->vec->offset + sub, 56)) << "cell " << i;
      EXPECT_TRUE(covered(o->vec_open_ranges, o->vec->offset + sub + index, 8 * clusters)) << "cell " << i;
    }
    // Copied pieces carry offsets into the whole file, not into the region.
    for (const auto& piece : o->open_blob)
      EXPECT_TRUE(std::equal(piece.bytes.begin(), piece.bytes.end(), file.data() + piece.offset));
  }

  // Regions a lazy open cannot trust give no vector range; the region's place and the
  // footer tail stay.
  auto base = offsets_of(first);
  ASSERT_TRUE(base && base->vec);
  const uint64_t r = base->vec->offset;
  const uint64_t sub0 = load_u64(first.data() + r + load_u64(first.data() + r + 24) + 4);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  // Each case edits a fresh copy of the first file, so no damage carries over to the next.
  const std::vector<Case> cases = {
      {"two columns listed",
       [&] {
         return testing::with_kv(first, [](auto& kv) {
           for (auto& e : kv)
             if (e.key == "krv.vec.columns" && e.value) {
               // Strips the outer brackets so that the single entry can be listed twice: [x]
               // becomes [x,x].
               const std::string one = e.value->substr(1, e.value->size() - 2);
               e.value = "[" + one + "," + one + "]";
             }
         });
       }},
      {"centroids not whole rows",
       [&] {
         auto f = first;
         // Four more bytes leave the gap between centroids and index no multiple of 64.
         store_u64(f.data() + r + sub0 + 40, load_u64(f.data() + r + sub0 + 40) + 4);
         return f;
       }},
      {"unknown region version",
       [&] {
         auto f = first;
         store_u32(f.data() + r + 8, 3);
         return f;
       }},
      {"cell past the region",
       [&] {
         auto f = first;
         // An offset equal to the region's length points just past its last byte, so not even the
         // 56-byte cell header fits.
         store_u64(f.data() + r + load_u64(f.data() + r + 24) + 4, base->vec->length);
         return f;
       }},
  };
  for (const auto& c : cases) {
    auto o = offsets_of(c.make());
    ASSERT_TRUE(o) << c.name;
    ASSERT_TRUE(o->vec) << c.name;
    EXPECT_EQ(o->vec->offset, r) << c.name;
    EXPECT_TRUE(o->vec_open_ranges.empty()) << c.name;
    ASSERT_EQ(o->open_blob.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace korvel::committest
