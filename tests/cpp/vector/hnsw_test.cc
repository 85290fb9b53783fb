/*
 * Checks nibble and 16-bit quantised scoring, then the HNSW graph built over such scorers, then
 * the graph's byte form. Scorers supply distances; the graph is built and searched through them,
 * so the tests pass the same rows and dimension to both. Results are judged against slow
 * references: decoded inner products, a full sort of distances, or hand-written bytes.
 * check_invariants holds the structural rules that built, extended and pruned graphs share, and
 * the corrupt-input test breaks some of the same rules byte by byte. Vectors come from fixed
 * seeds, so the inputs repeat between runs.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/simd_dispatch.h"
#include "superfile/vector/sq4_kernel.h"
#include "support/random_vectors.h"

using namespace korvel::superfile::vector;
using korvel::testing::normal_floats;

namespace {
// Verifies the shape of a graph: a node of level L has L + 1 lists, and no list links a node to
// itself or names a neighbour twice. A failed ASSERT leaves only this helper, so the calling test
// carries on.
void check_invariants(const Hnsw& g) {
  for (uint64_t i = 0; i < g.node_count; ++i) {
    ASSERT_EQ(g.neighbours[i].size(), g.levels[i] + 1);
    for (size_t l = 0; l < g.neighbours[i].size(); ++l) {
      const auto& list = g.neighbours[i][l];
      // The base layer has its own degree cap, m0; the layers above it share m.
      EXPECT_LE(list.size(), l == 0 ? g.m0 : g.m);
      std::set<uint32_t> seen;
      for (uint32_t x : list) {
        EXPECT_NE(x, i);
        EXPECT_TRUE(seen.insert(x).second);
        // A neighbour must itself exist on layer l, otherwise a walk on that layer would reach a
        // node with no list there.
        EXPECT_GE(g.levels[x], l);
      }
    }
  }
}
// Exact answer for recall checks: scores each node, sorts by distance and returns the nearest ids.
// Gives fewer than k when the scorer holds fewer nodes.
std::vector<uint32_t> brute_topk(const Fp32Scorer& s, std::span<const float> q, size_t k) {
  std::vector<DistNode> all;
  auto p = s.prepare(q);
  for (uint32_t i = 0; i < s.node_count(); ++i) all.push_back({s.score(p, i), i});
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].id);
  return ids;
}
}  // namespace

// Random planes are scored by the kernel and by a double-precision decode. Odd dimensions (3, 33)
// exercise a half-used last byte, and 768 a long run.
TEST(VectorSq4Kernel, FormsAgree) {
  for (uint64_t d : {3u, 16u, 33u, 100u, 768u}) {
    auto q = normal_floats(d, d), off = normal_floats(d, d + 1), st = normal_floats(d, d + 2);
    // Steps are made strictly positive; normal draws could be negative or close to zero.
    for (auto& s : st) s = std::fabs(s) + 0.01f;
    // Two codes share a byte, rounded up: dimension 33 takes 17 bytes a row.
    const uint64_t rb = (d + 1) / 2;
    // Nine rows, because the eight-row call below starts at row 1 and so also tests a non-zero
    // first row.
    std::vector<uint8_t> plane(9 * rb), res(9 * rb);
    std::mt19937 g(d);
    for (auto& b : plane) b = uint8_t(g());
    for (auto& b : res) b = uint8_t(g());
    std::vector<float> w(d);
    // Folding the step into the query leaves a plain dot product of w with the raw nibbles.
    for (size_t i = 0; i < d; ++i) w[i] = st[i] * q[i];
    // Reference: the decoded inner product.
    auto kernel = Sq4Kernel::make_with(q, off, st, true, false);
    for (uint64_t r = 0; r < 9; ++r) {
      double ref = 0;
      for (uint64_t k = 0; k < d; ++k) {
        // Even dimensions sit in the low nibble, odd ones in the high nibble.
        int c = k % 2 ? plane[r * rb + k / 2] >> 4 : plane[r * rb + k / 2] & 15;
        int e = k % 2 ? res[r * rb + k / 2] >> 4 : res[r * rb + k / 2] & 15;
        // The residual nibble refines the code within one step: 0 shifts it by -0.5 step, 15 by
        // +0.5 step.
        ref += double(q[k]) * (off[k] + st[k] * c + st[k] * (e - 7.5) / 15);
      }
      EXPECT_NEAR(kernel.distance_negdot(plane.data() + r * rb, res.data() + r * rb), -ref, 1e-3 * (1 + std::fabs(ref)));
    }
    float p = sq4_dot_portable(w.data(), plane.data(), d);
    // The vector forms may add in another order than the portable one, so they are held to a
    // relative tolerance, not to equal bits.
    if (simd_dispatch::cpu_features().avx2) EXPECT_NEAR(sq4_dot_avx2(w.data(), plane.data(), d), p, 1e-4 * (1 + std::fabs(p)));
    if (simd_dispatch::cpu_features().avx512) EXPECT_NEAR(sq4_dot_avx512(w.data(), plane.data(), d), p, 1e-4 * (1 + std::fabs(p)));
    float rows[8];
    kernel.distance_negdot_rows(plane.data(), res.data(), rb, 1, rows);
    // Scoring eight rows at once must give exactly the one-row result, so a caller can mix the two
    // without changing a ranking.
    for (int j = 0; j < 8; ++j) EXPECT_EQ(rows[j], kernel.distance_negdot(plane.data() + (1 + j) * rb, res.data() + (1 + j) * rb));
    // The integer kernel is compared with its own one-row form, not with the float reference, so
    // this checks consistency and not accuracy.
    if (simd_dispatch::cpu_features().vnni) {
      auto ik = Sq4Kernel::make_with(q, off, st, true, true);
      ik.distance_negdot_rows(plane.data(), res.data(), rb, 1, rows);
      for (int j = 0; j < 8; ++j) EXPECT_EQ(rows[j], ik.distance_negdot(plane.data() + (1 + j) * rb, res.data() + (1 + j) * rb));
    }
  }
  // Dimension 3: the high nibble of the last byte is never counted.
  std::vector<float> q = {1, 2, 3}, off = {0, 0, 0}, st = {1, 1, 1};
  auto k = Sq4Kernel::make_with(q, off, st, false, false);
  // Low nibble first, the codes are 1, 2, 3 and an unused 0xF. With unit steps and query 1, 2, 3
  // the sum is 1 + 4 + 9 = 14; counting the 0xF would change it.
  uint8_t row[2] = {0x21, 0xF3};
  EXPECT_EQ(k.distance_negdot(row, nullptr), -(1.0f + 4.0f + 9.0f));
  // Blocked byte query: even dimensions first, never -128.
  auto b = Sq4IntQuery::blocked_i8(3, std::vector<float>{1.0f, -2.0f, 300.0f}, 1.0f);
  // Three dimensions still fill a whole 64-byte block. Dimensions 0 and 2 land in bytes 0 and 1,
  // dimension 1 in byte 32, and 300 saturates to 127.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 127);
  EXPECT_EQ(b[32], -2);
}

TEST(VectorNodeScorer, Sq16FitAndDecode) {
  // Three rows of two dimensions. Column 0 is constant at 0.25, so its range is zero and the fit
  // must fall back to scale 1; column 1 runs from -1 to 1.
  std::vector<float> rows = {0.25f, 1.0f, 0.25f, -1.0f, 0.25f, 0.5f};
  auto s = Sq16Scorer::from_fp32_metric(rows, 2, 3, Metric::L2Sq);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ruler()->offset[0], 0.25f);
  EXPECT_EQ(s->ruler()->scale[0], 1.0f);
  std::vector<float> out(2);
  s->decode_node_into(1, out);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_NEAR(out[1], -1.0f, 1e-6);
  // Squared row norms are kept for L2Sq, one a row, but not for NegDot.
  ASSERT_EQ(s->ruler()->norms.size(), 3u);
  EXPECT_NEAR(s->ruler()->norms[1], 0.0625f + 1.0f, 1e-5);
  EXPECT_TRUE(Sq16Scorer::from_fp32_metric(rows, 2, 3, Metric::NegDot)->ruler()->norms.empty());
  // Fixed range: 0 → -1, 65535 → 1, 32767/32768 → ∓2^-16.
  std::vector<uint8_t> plane = {0, 0, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80};
  // Four little-endian codes for one node of dimension 4. An even spread over -1 to 1 puts the
  // middle codes at ∓1/65535, about 2.3e-10 from ∓2^-16 and so inside the tolerance.
  auto f = Sq16Scorer::fixed(SharedBytes(plane), 4, 1);
  ASSERT_TRUE(f);
  std::vector<float> d(4);
  f->decode_node_into(0, d);
  EXPECT_EQ(d[0], -1.0f);
  EXPECT_EQ(d[1], 1.0f);
  EXPECT_NEAR(d[2], -std::ldexp(1.0f, -16), 1e-9);
  EXPECT_NEAR(d[3], std::ldexp(1.0f, -16), 1e-9);
}

TEST(VectorNodeScorer, Sq4FromPartsValidation) {
  // Five dimensions need 3 bytes a row, so two nodes make a plane of exactly 6 bytes.
  const uint64_t dim = 5, n = 2, w = n * 3;
  // Planes are zero-filled, so acceptance depends only on the lengths and on the offsets and
  // steps.
  auto ok = [&](std::vector<float> off, std::vector<float> st, size_t codes, std::optional<size_t> res) {
    std::optional<SharedBytes> r;
    if (res) r = SharedBytes(std::vector<uint8_t>(*res));
    return Sq4Scorer::from_parts(SharedBytes(std::vector<uint8_t>(codes)), r, off, st, 1, dim, n).has_value();
  };
  std::vector<float> good(5, 1.0f);
  EXPECT_TRUE(ok(good, good, w, std::nullopt));
  EXPECT_TRUE(ok(good, good, w, w));
  // A subnormal step is still positive and finite, so it is accepted.
  EXPECT_TRUE(ok(good, {1, 1, 1, 1, 1e-40f}, w, std::nullopt));
  for (float bad : {0.0f, -0.0f, -1.0f, INFINITY, NAN}) EXPECT_FALSE(ok(good, {1, 1, bad, 1, 1}, w, std::nullopt));
  EXPECT_FALSE(ok({1, 1, INFINITY, 1, 1}, good, w, std::nullopt));
  EXPECT_FALSE(ok({1, 1, 1, 1}, good, w, std::nullopt));
  EXPECT_FALSE(ok(good, good, w - 1, std::nullopt));
  EXPECT_FALSE(ok(good, good, w + 1, std::nullopt));
  EXPECT_FALSE(ok(good, good, w, w + 1));
}

TEST(VectorNodeScorer, Sq4FromSq16OddDimAndRanking) {
  const uint64_t dim = 7, n = 50;
  std::vector<uint8_t> sq16(n * 2 * dim);
  std::mt19937 g(3);
  for (auto& b : sq16) b = uint8_t(g());
  auto s = Sq4Scorer::from_sq16_plane(sq16, dim, n, true, 42, std::nullopt);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->code_plane().size(), n * 4);
  for (uint64_t r = 0; r < n; ++r) {
    // Dimension 7 leaves the high nibble of each row's fourth byte unused; it must be zero in both
    // planes even though the source bytes are random.
    EXPECT_EQ(s->code_plane().data()[r * 4 + 3] >> 4, 0);
    EXPECT_EQ(s->residual_plane()->data()[r * 4 + 3] >> 4, 0);
  }
  // With no rows there is nothing to fit, so offsets become 0 and steps 1, a step that from_parts
  // would also accept.
  auto empty = Sq4Scorer::from_sq16_plane({}, dim, 0, false, 1, std::nullopt);
  ASSERT_TRUE(empty);
  for (float o : empty->offsets()) EXPECT_EQ(o, 0.0f);
  for (float st : empty->steps()) EXPECT_EQ(st, 1.0f);
}

TEST(VectorHnsw, EmptySingleAndDeterministic) {
  Fp32Scorer none(std::vector<float>{}, 4, Metric::L2Sq);
  auto g0 = Hnsw::build_impl(none, {}, false);
  ASSERT_TRUE(g0);
  EXPECT_EQ(g0->node_count, 0u);
  // Searching an empty graph succeeds with no results; it is not an error.
  EXPECT_TRUE(g0->search(none, std::vector<float>(4), 5, 10)->empty());
  HnswParams bad;
  // A zero base degree is refused even when there are no rows to link.
  bad.m0 = 0;
  EXPECT_FALSE(Hnsw::build_impl(none, bad, false));

  Fp32Scorer one(std::vector<float>{1, 2, 3, 4}, 4, Metric::L2Sq);
  auto g1 = Hnsw::build_impl(one, {}, false);
  auto r1 = g1->search(one, std::vector<float>{0, 0, 0, 0}, 3, 10);
  ASSERT_EQ(r1->size(), 1u);
  EXPECT_EQ((*r1)[0].first, 0u);

  const uint64_t dim = 16, n = 500;
  Fp32Scorer s(normal_floats(n * dim, 1), dim, Metric::L2Sq);
  HnswParams p{8, 16, 64, 99};
  auto a = Hnsw::build_impl(s, p, false), b = Hnsw::build_impl(s, p, false);
  ASSERT_TRUE(a && b);
  // Two sequential builds with equal parameters must match in full, links included.
  EXPECT_EQ(*a, *b);
  check_invariants(*a);
  uint32_t top = 0;
  for (auto l : a->levels) top = std::max(top, l);
  // The walk descends from the entry point, so that node has to reach the highest layer.
  EXPECT_EQ(a->levels[a->entry_point], top);
  auto q = normal_floats(dim, 5);
  EXPECT_TRUE(a->search(s, q, 0, 10)->empty());
  EXPECT_EQ(a->search(s, q, 20, 5)->size(), 20u);  // beam max(ef, k)
  EXPECT_FALSE(a->search(s, normal_floats(dim + 1, 1), 3, 10));
}

TEST(VectorHnsw, ParallelBuildRecallExtendPrune) {
  const uint64_t dim = 24, n = 2000;
  auto rows = normal_floats(n * dim, 7);
  Fp32Scorer s(rows, dim, Metric::L2Sq);
  auto g = Hnsw::build_impl(s, {12, 24, 100, 3}, true);
  ASSERT_TRUE(g);
  check_invariants(*g);
  size_t hits = 0, total = 0;
  for (int t = 0; t < 50; ++t) {
    auto q = normal_floats(dim, 1000 + t);
    auto truth = brute_topk(s, q, 10);
    auto got = g->search(s, q, 10, 64);
    std::set<uint32_t> ids;
    for (auto& [id, d] : *got) ids.insert(id);
    for (auto t2 : truth) hits += ids.count(t2);
    total += truth.size();
  }
  // 50 queries with 10 true neighbours each give 500 chances; more than 450 must be found.
  EXPECT_GT(double(hits) / total, 0.9);

  Fp32Scorer half(std::vector<float>(rows.begin(), rows.begin() + 1000 * dim), dim, Metric::L2Sq);
  auto g_half = Hnsw::build_impl(half, {12, 24, 100, 3}, false);
  // Extending with no new rows must return the graph unchanged.
  auto same = Hnsw::extend(*g_half, half, {12, 24, 100, 3});
  EXPECT_EQ(*same, *g_half);
  auto ext = Hnsw::extend(*g_half, s, {12, 24, 100, 3});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->node_count, n);
  check_invariants(*ext);
  // New nodes get the levels the full build gave them, though one build was parallel and the other
  // grew in two stages: a level does not depend on build order.
  for (uint64_t i = 1000; i < n; ++i) EXPECT_EQ(ext->levels[i], g->levels[i]);

  auto wide = g->pruned_base_layer(s, 64);
  // A cap of 64 is above the existing 24, so no list is cut and only the recorded m0 changes.
  Hnsw expect = *g;
  expect.m0 = 64;
  EXPECT_EQ(wide, expect);
  auto narrow = g->pruned_base_layer(s, 8);
  check_invariants(narrow);
}

TEST(VectorHnsw, LevelRule) {
  // Degrees 0 and 1 act as 2. The usual HNSW rule scales levels by 1/ln(m), which has no finite
  // value at m = 1.
  for (uint64_t m : {0u, 1u, 2u})
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(node_level(i, 5, m), node_level(i, 5, 2));
  EXPECT_EQ(node_level(17, 3, 16), node_level(17, 3, 16));
  // 63 is also the highest level the byte form admits; the corrupt-input test shows 64 being
  // refused.
  for (uint64_t i = 0; i < 10000; ++i) EXPECT_LE(node_level(i, 1, 2), 63u);
}

TEST(VectorHnswBlob, GoldenAndRoundTrip) {
  // One node of level 0 with m0 32: 32 + 4 + 128 + 8 = 172 bytes, its row all padding.
  Hnsw one;
  one.neighbours = {{{}}};
  one.levels = {0};
  one.m = 16;
  one.m0 = 32;
  one.ef_construction = 100;
  one.node_count = 1;
  auto b1 = one.to_bytes();
  ASSERT_EQ(b1.size(), 172u);
  EXPECT_EQ(std::string(b1.begin(), b1.begin() + 8), "KRVHNSW1");
  // Bytes 36 to 163 are the 32 empty slots of the only row, after the 32-byte header and one
  // 4-byte level.
  for (size_t i = 36; i < 164; ++i) EXPECT_EQ(b1[i], 0xff);
  EXPECT_EQ(Hnsw::from_bytes(b1), one);

  // Hand-built graph: exact bytes.
  Hnsw g;
  g.neighbours = {{{1}, {}}, {{0}}};
  g.levels = {1, 0};
  g.m = 2;
  g.m0 = 2;
  g.ef_construction = 7;
  g.node_count = 2;
  g.entry_point = 0;
  // Integers are little-endian. Base rows have a fixed width of m0 slots, filled up with
  // 0xffffffff; upper layers follow as variable records of node, layer, neighbour count and ids.
  std::vector<uint8_t> want = {'K', 'R', 'V', 'H', 'N', 'S', 'W', '1', 2, 0, 0, 0, 0, 0, 0, 0,
                               2, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                               1, 0, 0, 0, 0, 0, 0, 0,                              // levels
                               1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,                  // row 0
                               0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,                  // row 1
                               1, 0, 0, 0, 0, 0, 0, 0,                              // U
                               0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};                 // node 0 layer 1, empty
  EXPECT_EQ(g.to_bytes(), want);
  EXPECT_EQ(Hnsw::from_bytes(want), g);

  // A real graph round-trips; every truncation is refused; trailing bytes are fine.
  Fp32Scorer s(normal_floats(300 * 8, 2), 8, Metric::Cosine);
  auto built = Hnsw::build_impl(s, {4, 8, 32, 1}, false);
  auto bytes = built->to_bytes();
  EXPECT_EQ(Hnsw::from_bytes(bytes), *built);
  // Steps of 97 keep the loop short while cutting at varied offsets; the next check covers the
  // loss of just the last byte.
  for (size_t cut = 0; cut < bytes.size(); cut += 97) EXPECT_FALSE(Hnsw::from_bytes(std::span(bytes).first(cut))) << cut;
  EXPECT_FALSE(Hnsw::from_bytes(std::span(bytes).first(bytes.size() - 1)));
  auto longer = bytes;
  longer.push_back(9);
  EXPECT_TRUE(Hnsw::from_bytes(longer));
}

TEST(VectorHnswBlob, CorruptInputs) {
  Hnsw empty;
  empty.m0 = 4;
  auto e = empty.to_bytes();
  // A graph with no nodes serialises to the header plus the 8-byte record count, yet reading it
  // back is refused.
  EXPECT_EQ(e.size(), 40u);
  EXPECT_FALSE(Hnsw::from_bytes(e));
  // Base blob for the cases below: two nodes with empty lists. Each case copies it and alters a
  // few bytes, so one rule is tested at a time.
  Hnsw g;
  g.neighbours = {{{}, {}}, {{}}};
  g.levels = {1, 0};
  g.m = 2;
  g.m0 = 3;
  g.node_count = 2;
  auto b = g.to_bytes();
  // Row (5, pad, 7) style: padding anywhere is skipped.
  auto row = b;
  // Rows start after the 32-byte header and two 4-byte levels; each is 12 bytes, three slots.
  const size_t row0 = 32 + 8;
  row[row0] = 1; row[row0 + 1] = row[row0 + 2] = row[row0 + 3] = 0;
  for (int i = 4; i < 8; ++i) row[row0 + i] = 0xff;
  row[row0 + 8] = 1; row[row0 + 9] = row[row0 + 10] = row[row0 + 11] = 0;
  auto parsed = Hnsw::from_bytes(row);
  ASSERT_TRUE(parsed);
  // The ids on both sides of the gap are kept, and the repeated id is not dropped.
  EXPECT_EQ(parsed->neighbours[0][0], (std::vector<uint32_t>{1, 1}));
  auto lv = b;
  lv[32] = 64;  // level 64
  EXPECT_FALSE(Hnsw::from_bytes(lv));
  auto ep = b;
  ep[28] = 2;  // entry point out of range
  EXPECT_FALSE(Hnsw::from_bytes(ep));
  auto m0 = b;
  m0[20] = 0;
  EXPECT_FALSE(Hnsw::from_bytes(m0));
  // The record of node 0 layer 1 naming node 1, whose level is 0.
  auto rec = b;
  // Two 12-byte rows and the record count put the first record at byte 72, with its node at +0,
  // layer at +4 and neighbour count at +8.
  const size_t recpos = 32 + 8 + 24 + 8;
  rec[recpos + 8] = 1;
  // The raised count needs one more id at the end, so the blob is refused for the neighbour's
  // level and not for being short.
  rec.insert(rec.end(), {1, 0, 0, 0});
  EXPECT_FALSE(Hnsw::from_bytes(rec));
  auto above = b;
  above[recpos + 4] = 2;  // layer above the node's level
  EXPECT_FALSE(Hnsw::from_bytes(above));
  auto huge = b;
  // Sets the top byte of the node count, making it 2^62 + 2. Four bytes a level would then wrap in
  // 64 bits to 8, the right size for two nodes, so a size check after the multiplication could
  // pass.
  huge[8 + 7] = 0x40;  // n ≥ 2^62
  EXPECT_FALSE(Hnsw::from_bytes(huge));
}

// Rows repeated more times than the base degree: each copy's list keeps room for links
// out of its copies, so the walk reaches the other rows from their own vectors and a
// copied vector's top 10 are ten of its copies.
TEST(VectorHnsw, CopiesOfAVectorDoNotTrapTheWalk) {
  const uint64_t dim = 16, groups = 8, copies = 200, n = groups * copies + 300;
  auto rows = normal_floats(n * dim, 3);
  // Row i repeats row i mod 8 (row 13 holds row 5's vector), so the first 1600 rows are 200 copies
  // of each of 8 vectors and the last 300 stay distinct.
  for (uint64_t i = 0; i < groups * copies; ++i)
    std::copy_n(rows.begin() + (i % groups) * dim, dim, rows.begin() + i * dim);
  Fp32Scorer s(rows, dim, Metric::L2Sq);
  for (bool parallel : {false, true}) {
    auto g = Hnsw::build_impl(s, {16, 32, 200, 1}, parallel);
    ASSERT_TRUE(g);
    check_invariants(*g);
    for (uint64_t grp = 0; grp < groups; ++grp) {
      auto got = g->search(s, std::span<const float>(rows.data() + grp * dim, dim), 10, 100);
      ASSERT_TRUE(got && got->size() == 10);
      // A distance of exactly 0 shows that each result is a copy; which copies come back does not
      // matter.
      for (auto& [id, d] : *got) EXPECT_EQ(d, 0.0f) << "group " << grp << " parallel " << parallel;
    }
    uint64_t found = 0;
    for (uint32_t i = groups * copies; i < n; ++i) {
      auto got = g->search(s, std::span<const float>(rows.data() + i * dim, dim), 1, 100);
      // Counts a row only when its own id comes first; an empty or failed search counts as a miss.
      found += got && !got->empty() && (*got)[0].first == i;
    }
    // The parallel build's links depend on the threads' interleaving (296-300 of 300 seen);
    // a trapped walk finds fewer than half.
    EXPECT_GE(found, 285u) << "parallel " << parallel;
  }
}
