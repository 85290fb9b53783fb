// Hidden-index cells: materialized-row spills (with resume after a crash), the cell
// training sample and centroids, cell subsection builds from every source, and the
// multi-cell region writer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "utils/buffered_file.h"
#include "utils/crc32c.h"
#include "superfile/vector/bit_codes.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/cell_sample.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/sq8_simd.h"
#include "superfile/vector/vector_region.h"
#include "test_util.h"
#include "utils/int128.h"

using namespace korvel::superfile::vector;
using korvel::testing::blob_rows;
using korvel::testing::ScratchRootGuard;
using korvel::testing::TempDir;

namespace {

// Follows vector rows through the stages of a cell: generated floats become encoded rows, go
// through spill files or flat rows, are built into IVF subsections, and several subsections are
// joined into one region. Most checks take two routes to the same result and compare bytes, or
// damage a file or a count and expect one exact error. The held-spill limit and the phase timers
// outlive a single test, so the tests that change them set them back. Tests with a
// ScratchRootGuard can also check that builds leave no scratch files behind.
constexpr uint64_t kD = 16;

// The 77 here is the same number materialize gives RandomRotation; keep the two equal, or the
// rows' sign bits and the configuration no longer describe the same rotation.
VectorConfig cell_cfg(RerankCodec c = RerankCodec::Sq8Residual, Metric m = Metric::L2Sq) {
  return VectorConfig{"cell", kD, 77, nullptr, m, c};
}

// Rows encoded as sq8_residual (or sq16) against one shared ruler, as a drain holds them.
std::vector<MaterializedIvfRow> materialize(const std::vector<float>& rows, RerankCodec codec, uint32_t id_base = 0) {
  const uint64_t n = rows.size() / kD;
  // Start values lie outside the generated data, so the first row replaces both bounds. A row
  // value beyond 1e30 in size would break this.
  std::vector<float> mn(kD, 1e30f), mx(kD, -1e30f);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t i = 0; i < kD; ++i) mn[i] = std::min(mn[i], rows[r * kD + i]), mx[i] = std::max(mx[i], rows[r * kD + i]);
  const Ruler ruler = derive_quantizer_from_min_max(mn, mx, 255);
  // Rows point to one shared scale and one shared offset object. The spill writer counts rulers by
  // object, so a fresh copy per row would change the counts the tests expect.
  auto scale = std::make_shared<const std::vector<float>>(ruler.scale);
  auto offset = std::make_shared<const std::vector<float>>(ruler.offset);
  const auto consts = Sq8EncodeConsts::make(ruler.scale, ruler.offset);
  RandomRotation rot(kD, 77);
  std::vector<MaterializedIvfRow> out(n);
  std::vector<float> rv(kD), dec(kD);
  for (uint64_t r = 0; r < n; ++r) {
    auto& m = out[r];
    const std::span<const float> x(rows.data() + r * kD, kD);
    // The high 64 bits are a constant and the low ones the row number: with id_base 40, row 2 gets
    // low half 42 and local_row_id 42.
    m.stable_id = (korvel::UInt128(0xABCDull) << 64) | (id_base + r);
    m.local_row_id = uint32_t(id_base + r);
    m.row.stable_id = m.stable_id;
    m.row.codec = codec;
    EXPECT_TRUE(rot.rotate_into(x, rv));
    // One sign bit per rotated dimension makes 16 bits, hence the 2 bytes passed to the spill
    // writers and counted in each record.
    m.rabitq = pack_sign_bits(rv);
    if (codec == RerankCodec::Sq16) {
      // Sq16 rows have no ruler, but the pointers must still be set because same_row dereferences
      // them; one empty list serves as both scale and offset.
      m.row.scale = std::make_shared<const std::vector<float>>();
      m.row.offset = m.row.scale;
      m.row.codes.resize(2 * kD);
      for (uint64_t i = 0; i < kD; ++i) {
        // Dividing by 10 maps values into [-1, 1], so 5.0 is encoded as 0.5; anything beyond 10 in
        // size is clamped to the end of the range.
        const uint16_t c = sq16_encode_value(std::clamp(x[i] / 10.0f, -1.0f, 1.0f));
        // Low byte first: a code of 0x1234 is stored as 0x34, 0x12.
        m.row.codes[2 * i] = uint8_t(c);
        m.row.codes[2 * i + 1] = uint8_t(c >> 8);
      }
    } else {
      m.row.scale = scale;
      m.row.offset = offset;
      m.row.codes.resize(kD);
      m.row.residuals.resize(kD);
      auto nn = encode_sq8_residual_row(x, consts, ruler.scale, ruler.offset, 16.0f, m.row.codes,
                                        std::span<int8_t>(reinterpret_cast<int8_t*>(m.row.residuals.data()), kD), dec,
                                        true);
      // The first dereference unwraps the call's result, the second the optional norm inside it.
      m.row.norm_sq = **nn;
    }
  }
  return out;
}

// Rulers are compared by value, so rows with separate but equal lists match. aux_row is not
// compared; tests that care about the cluster check it themselves.
bool same_row(const MaterializedIvfRow& a, const MaterializedIvfRow& b) {
  return a.stable_id == b.stable_id && a.local_row_id == b.local_row_id && a.rabitq == b.rabitq &&
         a.row.codes == b.row.codes && a.row.residuals == b.row.residuals && a.row.norm_sq == b.row.norm_sq &&
         *a.row.scale == *b.row.scale && *a.row.offset == *b.row.offset && a.row.codec == b.row.codec;
}

// A row read back from a spill: the same row, its local row id not kept.
bool same_spilled_row(const MaterializedIvfRow& back, MaterializedIvfRow spilled) {
  // The row is taken by value, so clearing its id here leaves the caller's row unchanged.
  spilled.local_row_id = 0;
  return same_row(back, spilled);
}

}  // namespace

// ---------------------------------------------------------------- spills

TEST(VectorSpill, FullPrecisionSourcesChunkAndCheckLengths) {
  TempDir dir;
  auto w = SpillWriter::create(dir.path() / "s.bin");
  ASSERT_TRUE(w);
  const auto rows = blob_rows(10, kD, 1);
  ASSERT_TRUE(w->write_vec(rows));
  auto p = std::move(*w).finish();
  ASSERT_TRUE(p);
  // At most 4 rows per chunk, so 10 rows arrive as 4, 4 and 2.
  auto src = MmapVectorSource::open(*p, kD, 4);
  ASSERT_TRUE(src);
  std::vector<size_t> sizes;
  std::vector<float> back;
  while (auto c = (*src)->next_chunk()) sizes.push_back(c->size() / kD), back.insert(back.end(), c->begin(), c->end());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(back, rows);

  {
    // Ten whole rows and 4 stray bytes.
    std::ofstream bad_file(dir.path() / "bad.bin", std::ios::binary);
    // 10 rows of 16 floats are 640 bytes; the 4 bytes added next make 644, which leaves a
    // remainder of 4 against the 64-byte row.
    bad_file.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
    bad_file.write("\0\0\0\0", 4);
  }
  auto bad = MmapVectorSource::open(dir.path() / "bad.bin", kD, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "io error during build: spill file length 644 is not a multiple of row size 64 (dim=16)");
  // The temporary stream creates the file and closes it at the end of the statement. Length 0 is a
  // whole number of rows, so opening succeeds and the first read reports the end.
  std::ofstream(dir.path() / "empty.bin");
  auto empty = MmapVectorSource::open(dir.path() / "empty.bin", kD, 4);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->n_rows(), 0u);
  EXPECT_FALSE((*empty)->next_chunk());
}

TEST(VectorSpill, MaterializedRowsRoundTripAndShareQuantisers) {
  TempDir dir;
  auto rows = materialize(blob_rows(3, kD, 2), RerankCodec::Sq8Residual);
  auto w = MaterializedRowSpillWriter::create(dir.path(), 5, kD, 2);
  ASSERT_TRUE(w);
  for (const auto& r : rows) ASSERT_TRUE(w->append(r));
  EXPECT_EQ(w->n_quants(), 1u);  // one shared object
  auto copy = rows[0];
  copy.row.scale = std::make_shared<const std::vector<float>>(*rows[0].row.scale);  // equal values, new object
  ASSERT_TRUE(w->append(copy));
  // Rulers are told apart by object and not by content, so the equal copy gets a record of its
  // own.
  EXPECT_EQ(w->n_quants(), 2u);
  // Mixed codecs and wrong shapes are refused.
  auto other = materialize(blob_rows(1, kD, 3), RerankCodec::Sq16)[0];
  EXPECT_EQ(w->append(other).error().to_string(), "vector schema mismatch \"drain spill cannot mix rerank codecs\"");
  auto shortr = rows[1];
  shortr.rabitq.pop_back();
  // A refused row must leave no trace: after both refusals the spill still counts the 3 + 1
  // accepted rows.
  EXPECT_EQ(w->append(shortr).error().io.kind, IoError::Kind::InvalidData);
  auto spill = std::move(*w).finish();
  ASSERT_TRUE(spill);
  EXPECT_EQ(spill->n_rows, 4u);
  // A record is 29 fixed bytes, 2 sign-bit bytes and 32 bytes of codes and residuals, 63 in all. A
  // quantiser record is 16 scales and 16 offsets as floats, 128 bytes.
  EXPECT_EQ(std::filesystem::file_size(spill->rows_path), 4u * (29 + 2 + 32));
  EXPECT_EQ(std::filesystem::file_size(spill->quants_path), 2u * 8 * kD);

  auto r = spill->reader();
  ASSERT_TRUE(r);
  // The argument limits the number of rows returned.
  auto one = r->next_chunk(0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);  // 0 still yields a row
  auto rest = r->next_chunk(1000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 3u);
  // The end of a spill is a successful but empty chunk, so a reading loop must test for emptiness
  // as well as for errors.
  EXPECT_TRUE(r->next_chunk(1000)->empty());
  EXPECT_TRUE(same_spilled_row((*one)[0], rows[0]));
  EXPECT_TRUE(same_spilled_row((*rest)[0], rows[1]));
  EXPECT_EQ((*one)[0].row.scale, (*rest)[0].row.scale);  // rows of one record share its lists
  EXPECT_EQ((*rest)[2].aux_row, 0u);

  auto sq16 = materialize(blob_rows(2, kD, 4), RerankCodec::Sq16);
  auto w16 = MaterializedRowSpillWriter::create(dir.path(), 6, kD, 2);
  for (const auto& x : sq16) ASSERT_TRUE(w16->append(x));
  auto s16 = std::move(*w16).finish();
  auto back = s16->reader()->next_chunk(10);
  ASSERT_TRUE(back);
  // An Sq16 row comes back with its ruler pointer set and the list empty, the same form
  // materialize gives it.
  EXPECT_TRUE((*back)[1].row.scale->empty());
  EXPECT_EQ((*back)[1].row.codes, sq16[1].row.codes);
  EXPECT_TRUE((*back)[1].row.residuals.empty());
}

// Rows held flat spill to the bytes their materialized rows (without norms) spill to,
// quantiser records included, after being kept, picked and re-read through the flat form.
// A spilled record holds the row's cluster (in the subsection it came from) at byte 16,
// whether it came as a materialized row or from flat rows; a row read back carries that
// cluster and local row id 0.
TEST(VectorSpill, RecordsKeepEachRowsClusterAtByte16) {
  TempDir dir;
  // Starting at 40 gives local ids 40, 41 and 42, so the 0 expected after reading cannot be a
  // value that was merely carried over.
  auto rows = materialize(blob_rows(3, kD, 9), RerankCodec::Sq8Residual, 40);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i].aux_row = 7 + i;
  auto flat = FlatIvfRows::from_rows(rows, kD);
  ASSERT_TRUE(flat) << flat.error().to_string();
  auto w = MaterializedRowSpillWriter::create(dir.path(), 2, kD, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(rows[0]));
  ASSERT_TRUE(w->append(*flat, 1));
  // The third route: select copies flat row 2 to position 0, and its cluster 9 must move with it.
  // The two appends before it cover a materialized row and a direct flat row.
  ASSERT_TRUE(w->append(flat->select(std::vector<size_t>{2}), 0));
  auto spill = std::move(*w).finish();
  ASSERT_TRUE(spill);
  std::ifstream in(spill->rows_path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const size_t record = 29 + 2 + 2 * kD;
  ASSERT_EQ(bytes.size(), 3 * record);
  auto reader = spill->reader();
  ASSERT_TRUE(reader);
  auto back = reader->next_chunk(10);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t at16 = 0;
    // Copied out with memcpy because records are 63 bytes long: the field of record 1 starts at
    // byte 79, which is not aligned for a uint32_t.
    std::memcpy(&at16, bytes.data() + i * record + 16, 4);
    EXPECT_EQ(at16, 7 + i) << i;
    EXPECT_EQ((*back)[i].aux_row, 7 + i) << i;
    EXPECT_EQ((*back)[i].local_row_id, 0u) << i;
  }
}

TEST(VectorSpill, FlatRowsSpillAsTheirMaterializedRows) {
  TempDir dir;
  auto file = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Each writer needs its own cell number, since all of them put their files in one directory: 10
  // and 11 for the first codec, 12 and 13 for the second.
  uint32_t cell = 10;
  for (RerankCodec codec : {RerankCodec::Sq8Residual, RerankCodec::Sq16}) {
    SCOPED_TRACE(std::string(rerank_codec_name(codec)));
    auto rows = materialize(blob_rows(4, kD, 7), codec);
    auto copy = rows[2];
    copy.row.scale = std::make_shared<const std::vector<float>>(*rows[2].row.scale);  // a second ruler
    copy.row.offset = std::make_shared<const std::vector<float>>(*rows[2].row.offset);
    // The order is now 0, copy of 2, 1, 2, 3.
    rows.insert(rows.begin() + 1, copy);
    auto flat = FlatIvfRows::from_rows(rows, kD);
    ASSERT_TRUE(flat) << flat.error().to_string();
    // Keep every other row, then pick them back in reverse.
    std::vector<bool> keep(rows.size());
    std::vector<size_t> picks;
    // Of the five positions 0, 2 and 4 stay, which are original rows 0, 1 and 3. The picks then
    // run 2, 1, 0 over what is left, matching the backward walk that fills want.
    for (size_t i = 0; i < rows.size(); ++i) keep[i] = i % 2 == 0;
    flat->keep(keep);
    for (size_t i = flat->size(); i-- > 0;) picks.push_back(i);
    const FlatIvfRows picked = flat->select(picks);
    std::vector<MaterializedIvfRow> want;
    for (size_t i = rows.size(); i-- > 0;)
      if (keep[i]) want.push_back(rows[i]);
    ASSERT_EQ(picked.size(), want.size());
    auto a = MaterializedRowSpillWriter::create(dir.path(), cell, kD, 2);
    auto b = MaterializedRowSpillWriter::create(dir.path(), cell + 1, kD, 2);
    ASSERT_TRUE(a && b);
    MaterializedIvfRow back;
    for (size_t i = 0; i < want.size(); ++i) {
      // Flat rows carry no norm, so it is dropped before the comparison; same_row and the spilled
      // bytes would differ otherwise.
      want[i].row.norm_sq.reset();
      ASSERT_TRUE(a->append(want[i]));
      ASSERT_TRUE(b->append(picked, i));
      picked.materialize_into(i, back);
      EXPECT_TRUE(same_row(back, want[i])) << i;
      EXPECT_EQ(back.row.scale, want[i].row.scale) << "the ruler is shared, not copied";
      // Counted after back took its share of the ruler, so any later change comes from seen alone.
      const long owners = want[i].row.scale.use_count();
      MaterializedIvfRow seen;
      picked.view_into(i, seen);
      EXPECT_TRUE(same_row(seen, want[i])) << i;
      EXPECT_EQ(want[i].row.scale.use_count(), owners) << "a view borrows the ruler";
      picked.materialize_into(i, seen);
      // Only growth is required, not exactly one more: an Sq16 row uses the same list for scale
      // and offset, so its count can rise by two.
      EXPECT_GT(want[i].row.scale.use_count(), owners) << "a materialized row owns its ruler again";
    }
    EXPECT_EQ(a->n_quants(), b->n_quants());
    auto sa = std::move(*a).finish();
    auto sb = std::move(*b).finish();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(file(sa->rows_path), file(sb->rows_path));
    EXPECT_EQ(file(sa->quants_path), file(sb->quants_path));
    cell += 2;
  }
  auto rows = materialize(blob_rows(2, kD, 8), RerankCodec::Sq8Residual);
  // One row with 15 residual bytes instead of 16 is enough for from_rows to refuse the whole set.
  rows[1].row.residuals.pop_back();
  EXPECT_FALSE(FlatIvfRows::from_rows(rows, kD));
}

TEST(VectorSpill, ResumeCutsTornTailsAndRefusesShortFiles) {
  TempDir dir;
  auto rows = materialize(blob_rows(8, kD, 5), RerankCodec::Sq8Residual);
  SpillShape checkpoint;
  {
    // The writer goes out of scope without finish, as in a process that stops. Row 5 is appended
    // after sync, so the checkpoint covers only rows 0 to 4.
    auto w = MaterializedRowSpillWriter::create(dir.path(), 9, kD, 2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->append(rows[i]));
    auto shape = w->sync();  // what a drain records after syncing
    ASSERT_TRUE(shape);
    checkpoint = *shape;
    ASSERT_TRUE(w->append(rows[5]));
    // The process dies here with half of the sixth record on disk.
  }
  const auto rows_path = cell_rows_path(dir.path(), 9);
  const uint64_t rec = 29 + 2 + 32;
  // With 63-byte records this leaves 315 + 31 = 346 bytes: five whole records and part of a sixth.
  std::filesystem::resize_file(rows_path, 5 * rec + rec / 2);

  // Resuming cuts the file back to the checkpoint's 315 bytes before anything is appended;
  // otherwise the next record would start in the middle of the torn one.
  auto r = MaterializedRowSpillWriter::resume(dir.path(), 9, checkpoint);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::filesystem::file_size(rows_path), 5 * rec);
  ASSERT_TRUE(r->append(rows[6]));
  auto spill = std::move(*r).finish();
  ASSERT_TRUE(spill);
  // Five checkpointed rows plus rows[6]. The torn rows[5] is gone, so rows[6] takes index 5.
  EXPECT_EQ(spill->n_rows, 6u);
  EXPECT_EQ(spill->n_quants, 2u);  // the ruler is written again after a resume
  auto all = spill->reader()->next_chunk(100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_spilled_row((*all)[i], rows[i])) << i;
  EXPECT_TRUE(same_spilled_row((*all)[5], rows[6]));

  // A crash-shortened file (less than the checkpoint promises) is an I/O error.
  std::filesystem::resize_file(rows_path, 3 * rec);
  // 189 bytes are on disk where the checkpoint needs 315. Rows it promised are missing, so resume
  // must fail and leave the file as it found it.
  auto shortr = MaterializedRowSpillWriter::resume(dir.path(), 9, checkpoint);
  ASSERT_FALSE(shortr);
  EXPECT_EQ(shortr.error().io.kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(std::filesystem::file_size(rows_path), 3 * rec);  // never padded

  // Checkpoint codec ids the reader cannot read are invalid data.
  for (uint64_t id : {0ull, 2ull, 6ull, 99ull}) {
    // The arguments are cell, dimension, sign-bit bytes, row count, quantiser count and codec id.
    // Only the last one varies, so it alone causes the refusal; id 5 below passes with the same
    // shape.
    auto s = spill_shape_from_checkpoint(9, kD, 2, 5, 1, id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(s.error().message, fmt::format("cell 9: checkpoint has unknown codec id {}", id));
  }
  EXPECT_TRUE(spill_shape_from_checkpoint(9, kD, 2, 5, 1, 5));
}

TEST(VectorSpill, ReaderRefusesABadQuantiserIndex) {
  TempDir dir;
  auto rows = materialize(blob_rows(2, kD, 6), RerankCodec::Sq8Residual);
  auto w = MaterializedRowSpillWriter::create(dir.path(), 1, kD, 2);
  for (const auto& r : rows) ASSERT_TRUE(w->append(r));
  auto spill = std::move(*w).finish();
  {
    std::fstream f(spill->rows_path, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the first 63-byte record and lands on byte 20 of the second, where its quantiser index
    // is stored.
    f.seekp(29 + 2 + 32 + 20);
    const uint32_t bad = 7;
    f.write(reinterpret_cast<const char*>(&bad), 4);
  }
  auto rd = spill->reader();
  // The first record is intact, but one bad index fails the whole chunk, so no partial list of
  // rows is returned.
  auto c = rd->next_chunk(10);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "io error during build: drain spill: quantizer index 7 out of range (1 entries)");
}

// ---------------------------------------------------------------- training sample

TEST(VectorCellSample, StridedPicks) {
  EXPECT_EQ(strided_picks(100, 10, 1), (std::vector<uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
  // Asking for more picks than rows is not clamped: 9 picks from 5 rows still give 0 to 8, so a
  // caller must keep the count within its rows.
  EXPECT_EQ(strided_picks(5, 9, 1), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Each pick comes from its own equal stretch: 2 picks from 160000 give one below 80000 and one
  // from there up. Equal seeds repeat the picks, and seed 5 moves them.
  const auto a = strided_picks(160000, 2, 4), b = strided_picks(160000, 2, 4), c = strided_picks(160000, 2, 5);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_LT(a[0], 80000u);
  EXPECT_GE(a[1], 80000u);
  EXPECT_LT(a[1], 160000u);
  // 256 clusters are asked for, but a cell of 50000 rows gets 64, and one of 10 rows gets 10.
  EXPECT_EQ(cell_initial_clusters(50000, 256), 64u);
  EXPECT_EQ(cell_initial_clusters(100000, 256), 256u);
  EXPECT_EQ(cell_initial_clusters(10, 256), 10u);
}

TEST(VectorCellSample, CentroidsSplitOversizedClustersAndChainOrder) {
  // 400 rows, 300 of them one repeated point: k-means gives that point one cluster of
  // 300 rows (threshold 2 · 100), which is split.
  std::vector<float> sample;
  const auto big = blob_rows(1, kD, 9, 1);
  const auto rest = blob_rows(100, kD, 10, 3);
  for (int i = 0; i < 300; ++i) sample.insert(sample.end(), big.begin(), big.end());
  // The shift by 50 keeps these 100 rows far from the repeated point, so k-means does not mix the
  // two groups.
  for (size_t i = 0; i < rest.size(); ++i) sample.push_back(rest[i] + 50.0f);
  auto cc = materialized_centroids(cell_cfg(), 4, 400, sample);
  ASSERT_TRUE(cc) << cc.error().to_string();
  // Splitting adds clusters, so the count ends above the 4 asked for.
  EXPECT_GT(cc->k, 4u);
  // Cluster 0 is the centroid nearest the mean; each next is nearest its predecessor.
  std::vector<float> mean(kD, 0);
  // This is the plain mean of the centroids; cluster sizes do not weigh in.
  for (uint64_t c = 0; c < cc->k; ++c)
    for (uint64_t i = 0; i < kD; ++i) mean[i] += cc->centroids[c * kD + i] / float(cc->k);
  auto dist = [&](const float* a, const float* b) {
    float s = 0;
    for (uint64_t i = 0; i < kD; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
  };
  // The factor 1.001 absorbs rounding, since the mean is computed again here and may differ in its
  // last bits.
  for (uint64_t c = 1; c < cc->k; ++c)
    EXPECT_LE(dist(&cc->centroids[0], mean.data()), dist(&cc->centroids[c * kD], mean.data()) * 1.001f);
  // Shared centroids come back unchanged.
  auto cfg = cell_cfg();
  cfg.centroids = std::make_shared<const std::vector<float>>(blob_rows(3, kD, 1));
  // Centroids in the configuration take precedence: the 8 clusters asked for are ignored, the
  // empty sample is accepted, and k is 48 / 16 = 3.
  auto shared = materialized_centroids(cfg, 8, 1000, {});
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->k, 3u);
  EXPECT_EQ(shared->centroids, *cfg.centroids);
}

TEST(VectorCellSample, CosineFp32SampleIsNormalised) {
  auto rows = blob_rows(50, kD, 3);
  // Takes 10 of the 50 rows with seed 1; the last argument asks for unit length, which the loop
  // checks as a squared sum of 1.
  auto s = sample_fp32_rows(rows, 10, kD, 1, true);
  for (int r = 0; r < 10; ++r) {
    float ss = 0;
    for (uint64_t i = 0; i < kD; ++i) ss += s[r * kD + i] * s[r * kD + i];
    EXPECT_NEAR(ss, 1.0f, 1e-5f);
  }
}

// ---------------------------------------------------------------- cell builds

TEST(VectorCellBuild, MaterializedRowsKeepCodesAndStableIds) {
  ScratchRootGuard root;
  const auto fp = blob_rows(300, kD, 11);
  auto rows = materialize(fp, RerankCodec::Sq8Residual);
  // With the list reversed, list order and local-id order disagree, so the checks below can tell
  // which of them the build followed.
  std::reverse(rows.begin(), rows.end());  // local ids 299 .. 0
  auto sub = build_subsection_from_materialized(cell_cfg(), 8, rows);
  ASSERT_TRUE(sub) << sub.error().to_string();
  auto v = parse_ivf_subsection(sub->bytes, kD, RerankCodec::Sq8Residual, Metric::L2Sq);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->layout.n, 300u);
  EXPECT_TRUE(v->layout.stable_ids);
  // Between the end of the codec metadata and the first cluster block lie the stable ids, 16 bytes
  // for each of 300 rows, 4800 in all.
  EXPECT_EQ(v->layout.per_cluster_blocks_off - v->layout.meta_off - v->layout.M, 16u * 300);
  std::set<uint32_t> docs;
  for (uint64_t c = 0; c < v->layout.k; ++c) {
    auto cl = v->cluster(c);
    for (size_t j = 0; j < cl.doc_ids.size(); ++j) {
      const uint32_t doc = cl.doc_ids[j];
      docs.insert(doc);
      // Sorted by local id: document r is local row r.
      EXPECT_EQ(v->stable_id(doc), (korvel::UInt128(0xABCDull) << 64) | doc);
      // Undoes the reversal: document 0 is at index 299 and document 299 at index 0.
      const auto& src = rows[299 - doc];
      EXPECT_EQ(std::vector<uint8_t>(cl.codes.begin() + j * 2, cl.codes.begin() + j * 2 + 2), src.rabitq);
    }
  }
  // Document ids lie in 0 to 299, so 300 distinct ones mean no row was lost in clustering.
  EXPECT_EQ(docs.size(), 300u);
  EXPECT_TRUE(root.empty());

  // As a Materialized source the list order is kept.
  auto src = build_cell_subsection_in_memory(cell_cfg(), 8, CellPackSource::from_rows(rows));
  ASSERT_TRUE(src);
  auto v2 = parse_ivf_subsection(src->bytes, kD, RerankCodec::Sq8Residual, Metric::L2Sq);
  ASSERT_TRUE(v2);
  // The reversed list starts with the row whose low half is 299, and here it becomes document 0.
  EXPECT_EQ(v2->stable_id(0), (korvel::UInt128(0xABCDull) << 64) | 299);
  EXPECT_EQ(src->n_docs, 300u);
}

TEST(VectorCellBuild, SpilledAndInMemorySourcesGiveTheSameBytes) {
  ScratchRootGuard root;
  TempDir dir;
  auto rows = materialize(blob_rows(500, kD, 12), RerankCodec::Sq8Residual);
  auto w = MaterializedRowSpillWriter::create(dir.path(), 3, kD, 2);
  for (const auto& r : rows) ASSERT_TRUE(w->append(r));
  auto spill = std::move(*w).finish();
  ASSERT_TRUE(spill);
  auto b = build_cell_subsection_in_memory(cell_cfg(), 16, CellPackSource::from_rows(rows));
  ASSERT_TRUE(b);
  // The spill read once and held, then streamed in chunks of a few rows' bytes.
  const uint64_t held = held_spill_bytes();
  for (uint64_t limit : {held, uint64_t(0)}) {
    SCOPED_TRACE(limit == 0 ? "streamed" : "held");
    // The limit stays in force after this call, so the old value is saved above and put back after
    // the loop. With 0 no spill is held, which forces the streamed path.
    set_held_spill_bytes(limit);
    auto a = build_cell_subsection_in_memory(cell_cfg(), 16, CellPackSource::from_spill(*spill));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->bytes, b->bytes);

    // A spill that runs dry before its count.
    auto lying = *spill;
    // The count promises 501 rows but the files hold 500. Both read paths must report the early
    // end instead of building a smaller cell.
    lying.n_rows = 501;
    auto dry = build_cell_subsection_in_memory(cell_cfg(), 16, CellPackSource::from_spill(lying));
    ASSERT_FALSE(dry);
    EXPECT_EQ(dry.error().io.kind, IoError::Kind::UnexpectedEof);
  }
  set_held_spill_bytes(held);
}

TEST(VectorCellBuild, Fp32SourcesAndRefusals) {
  ScratchRootGuard root;
  auto fp = std::make_shared<const std::vector<float>>(blob_rows(200, kD, 13));
  std::vector<korvel::UInt128> ids(200);
  // Ids start at 1000, so document 17 must carry 1017; a document number returned in place of the
  // stable id would show.
  for (int i = 0; i < 200; ++i) ids[i] = korvel::UInt128(1000 + i);
  for (auto codec : {RerankCodec::Sq8Residual, RerankCodec::Sq8FixedResidual, RerankCodec::Sq16, RerankCodec::Sq16Adaptive}) {
    SCOPED_TRACE(rerank_codec_name(codec));
    auto m = build_cell_subsection_in_memory(cell_cfg(codec, Metric::Cosine), 8, CellPackSource::from_fp32(fp, ids));
    ASSERT_TRUE(m) << m.error().to_string();
    auto v = parse_ivf_subsection(m->bytes, kD, codec, Metric::Cosine);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->stable_id(17), korvel::UInt128(1017));
    EXPECT_EQ(m->codec_meta_len, v->layout.M);
  }
  struct Refusal {
    VectorConfig cfg;
    CellPackSource src;
    std::string message;
  };
  std::vector<Refusal> refusals;
  // Sq16 was built with Cosine just above, so it is the pair of codec and metric that is refused,
  // not the codec.
  refusals.push_back({cell_cfg(RerankCodec::Sq16, Metric::L2Sq), CellPackSource::from_fp32(fp, ids),
                      "cell IVF build does not support codec sq16 with metric L2Sq"});
  refusals.push_back({cell_cfg(RerankCodec::Fp32), CellPackSource::from_fp32(fp, ids),
                      "cell IVF build does not support codec fp32 with metric L2Sq"});
  refusals.push_back({cell_cfg(), CellPackSource::from_rows({}), "cell IVF build requires at least one row"});
  // 3200 floats of dimension 16 make 200 documents, against 3 ids.
  refusals.push_back({cell_cfg(), CellPackSource::from_fp32(fp, std::vector<korvel::UInt128>(3)),
                      "fp32 cell IVF stable_ids len 3 != n_docs 200"});
  refusals.push_back({cell_cfg(RerankCodec::Sq16Adaptive), CellPackSource::from_rows(materialize(blob_rows(3, kD, 1), RerankCodec::Sq8Residual)),
                      "materialized IVF rebuild requires every row to share the table's rerank codec"});
  for (auto& r : refusals) {
    // The source is moved into the build, so each entry can be used once and the loop needs a
    // non-const reference.
    auto m = build_cell_subsection_in_memory(r.cfg, 8, std::move(r.src));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "vector schema mismatch \"" + r.message + "\"");
  }
  EXPECT_TRUE(root.empty());
}

// The phase timers count only while switched on; off, a build leaves them as they were.
TEST(VectorCellBuild, PhaseTimersCountOnlyWhenSwitchedOn) {
  ScratchRootGuard root;
  auto fp = std::make_shared<const std::vector<float>>(blob_rows(4000, kD, 21));
  std::vector<korvel::UInt128> ids(4000);
  for (int i = 0; i < 4000; ++i) ids[i] = korvel::UInt128(i);
  // ASSERT_TRUE returns from the enclosing function on failure, so the lambda must return void,
  // and a failure ends only the lambda.
  auto build = [&] {
    ASSERT_TRUE(build_cell_subsection_in_memory(cell_cfg(), 16, CellPackSource::from_fp32(fp, ids)));
  };
  namespace timers = build_phase_timers;
  timers::set_enabled(false);
  // The counters are running totals that other builds may already have raised, so the test
  // compares with these readings and not with zero.
  const uint64_t train = timers::train_us().load(), assign = timers::assign_us().load();
  build();
  EXPECT_EQ(timers::train_us().load(), train);
  EXPECT_EQ(timers::assign_us().load(), assign);
  timers::set_enabled(true);
  build();
  EXPECT_GT(timers::train_us().load(), train);
  EXPECT_GT(timers::assign_us().load(), assign);
  timers::set_enabled(false);
}

// The in-memory build (what a commit's cells use) writes exactly the bytes of the file
// build, for every codec and both row sources, and leaves nothing in the scratch root.
TEST(VectorCellBuild, MemoryAndFileBuildsGiveTheSameBytes) {
  TempDir dir;  // outside the scratch root
  ScratchRootGuard root;
  auto fp = std::make_shared<const std::vector<float>>(blob_rows(300, kD, 14));
  std::vector<korvel::UInt128> ids(300);
  for (int i = 0; i < 300; ++i) ids[i] = (korvel::UInt128(7) << 64) | korvel::UInt128(i);
  struct Case {
    VectorConfig cfg;
    // A function and not a source, because each case builds twice and every build needs a fresh
    // one.
    std::function<CellPackSource()> src;
  };
  std::vector<Case> cases;
  for (auto codec : {RerankCodec::Sq8Residual, RerankCodec::Sq8FixedResidual, RerankCodec::Sq16, RerankCodec::Sq16Adaptive})
    cases.push_back({cell_cfg(codec, Metric::Cosine), [&] { return CellPackSource::from_fp32(fp, ids); }});
  const auto rows = materialize(*fp, RerankCodec::Sq8Residual);
  cases.push_back({cell_cfg(), [&] { return CellPackSource::from_rows(rows); }});
  for (auto& c : cases) {
    SCOPED_TRACE(rerank_codec_name(c.cfg.codec));
    auto mem = build_cell_subsection_in_memory(c.cfg, 8, c.src());
    ASSERT_TRUE(mem) << mem.error().to_string();
    EXPECT_TRUE(root.empty());
    // Every case writes to the same two paths, so the build must replace what the previous codec
    // left there; leftover bytes would break the comparison.
    auto file = build_cell_subsection_from_source(c.cfg, 8, c.src(), dir.path() / "cell.ivf", dir.path() / "cell.ids",
                                                  dir.path());
    ASSERT_TRUE(file) << file.error().to_string();
    auto bytes = korvel::utils::read_file((dir.path() / "cell.ivf").string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(file->length, mem->bytes.size());
    EXPECT_TRUE(*bytes == mem->bytes);
  }
}

// ---------------------------------------------------------------- multi-cell regions

TEST(VectorMultiCell, InMemoryAndStreamedRegionsAgree) {
  ScratchRootGuard root;
  TempDir dir;
  std::vector<std::pair<uint32_t, MergedIvfSubsection>> cells;
  std::vector<FileSubsectionSource> files;
  for (uint32_t id : {2u, 7u, 40u}) {
    auto m = build_merged_subsection_from_materialized(cell_cfg(), 4, materialize(blob_rows(50 + id, kD, id), RerankCodec::Sq8Residual));
    ASSERT_TRUE(m);
    const auto p = dir.path() / fmt::format("c{}.ivf", id);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a source reads them.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(m->bytes.data()), m->bytes.size());
    files.emplace_back(p, m->bytes.size(), id, m->n_docs, m->codec);
    // Moved last, because the file source above still reads the size, row count and codec from m.
    cells.emplace_back(id, std::move(*m));
  }
  auto mem = finish_multi_cell_blob(cells);
  ASSERT_TRUE(mem);
  std::vector<const MultiCellSubsectionSource*> srcs;
  // Pointers are taken only once files has stopped growing; a later emplace_back could move the
  // elements and leave them dangling.
  for (auto& f : files) srcs.push_back(&f);
  VecSink sink;
  ASSERT_TRUE(finish_multi_cell_blob_to(srcs, sink));
  EXPECT_EQ(sink.bytes, *mem);
  auto v = parse_vector_region(*mem);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->version, 2u);
  EXPECT_EQ(v->n_docs, 52u + 57 + 90);
  ASSERT_EQ(v->cells.size(), 3u);
  // 36 header bytes and 24 directory bytes for each of three cells put the first subsection at
  // byte 108.
  EXPECT_EQ(v->cells[0].offset, 36u + 72);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v->cells[i].codec_id, 1u);
    auto s = parse_ivf_subsection(v->subsection(v->cells[i].offset, v->cells[i].length), kD, RerankCodec::Sq8Residual,
                                  Metric::L2Sq);
    EXPECT_TRUE(s) << s.error().to_string();
  }

  // A source file one byte short fails with that source's error.
  std::filesystem::resize_file(dir.path() / "c7.ivf", files[1].byte_length() - 1);
  VecSink partial;
  auto st = finish_multi_cell_blob_to(srcs, partial);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), fmt::format("vector schema mismatch \"cell 7 subsection spill length {} != expected {}\"",
                                                files[1].byte_length() - 1, files[1].byte_length()));
}

TEST(VectorMultiCell, ChecksComeFirstAndInOrder) {
  // The 60 zero bytes are no real subsection; the cases are decided by cell id, codec and row
  // count alone.
  auto sub = [](RerankCodec c, uint32_t rows) {
    MergedIvfSubsection m;
    m.bytes.assign(60, 0);
    m.codec = c;
    m.n_docs = rows;
    return m;
  };
  using Cells = std::vector<std::pair<uint32_t, MergedIvfSubsection>>;
  // The fourth case breaks two rules, descending ids and mixed codecs, and expects the codec
  // message, which pins that check as the earlier one. The last case adds 1 to 4294967295 rows;
  // the total 4294967296 must be counted in more than 32 bits, or it would wrap to 0 and pass.
  struct Case {
    Cells cells;
    std::string message;
  } cases[] = {
      {{}, "multi-cell vector blob requires at least one cell IVF"},
      {{{3, sub(RerankCodec::Sq8Residual, 1)}, {3, sub(RerankCodec::Sq8Residual, 1)}},
       "multi-cell cells must be sorted by unique ascending cell_id"},
      {{{5, sub(RerankCodec::Sq8Residual, 1)}, {2, sub(RerankCodec::Sq8Residual, 1)}},
       "multi-cell cells must be sorted by unique ascending cell_id"},
      {{{5, sub(RerankCodec::Sq16, 1)}, {2, sub(RerankCodec::Sq8Residual, 1)}}, "multi-cell blob cannot mix rerank codecs"},
      {{{1, sub(RerankCodec::Sq8Residual, UINT32_MAX)}, {2, sub(RerankCodec::Sq8Residual, 1)}},
       "multi-cell blob holds 4294967296 rows; at most 4294967295 fit"},
  };
  for (const auto& c : cases) {
    auto r = finish_multi_cell_blob(c.cells);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "vector schema mismatch \"" + c.message + "\"");
    std::vector<FileSubsectionSource> fs;
    // The path does not exist, so getting the same error as the in-memory call shows that the
    // checks run before any file is opened.
    for (const auto& [id, m] : c.cells) fs.emplace_back("/nonexistent", m.bytes.size(), id, m.n_docs, m.codec);
    std::vector<const MultiCellSubsectionSource*> ps;
    for (auto& f : fs) ps.push_back(&f);
    VecSink sink;
    auto s = finish_multi_cell_blob_to(ps, sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), r.error().to_string());
    // A refused region must leave the sink untouched, without even a header.
    EXPECT_TRUE(sink.bytes.empty());
  }
}

TEST(VectorMultiCell, SourceThatWritesTooMuchIsCaught) {
  // Declares 60 bytes but writes 61. The directory stands ahead of the cells and relies on
  // declared lengths, so one extra byte would shift every later cell away from its recorded
  // offset.
  struct Liar : MultiCellSubsectionSource {
    uint32_t cell_id() const override { return 1; }
    uint64_t byte_length() const override { return 60; }
    uint32_t row_count() const override { return 1; }
    RerankCodec codec() const override { return RerankCodec::Sq16; }
    BResult<void> write_to(ByteSink& s) const override {
      std::vector<uint8_t> b(61, 0);
      KORVEL_BTRY_IO(s.write(b));
      return {};
    }
  } liar;
  const MultiCellSubsectionSource* p = &liar;
  VecSink sink;
  // A single pointer is passed as a span of length one, so p must outlive the call.
  auto st = finish_multi_cell_blob_to(std::span<const MultiCellSubsectionSource* const>(&p, 1), sink);
  ASSERT_FALSE(st);
  // The writer reports the bytes that really passed, 61, next to the declared 60, so it measures
  // each source's output itself.
  EXPECT_EQ(st.error().to_string(), "vector schema mismatch \"cell 1 wrote 61 subsection bytes, declared 60\"");
}
