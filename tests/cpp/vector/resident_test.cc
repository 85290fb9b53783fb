/*
 * Exercises the resident search structures end to end: seeded unit vectors are quantised to 16-bit
 * codes, built into an HNSW graph or a 4-bit flat index, written to bytes, read back and searched.
 * The fixture helpers at the top feed the index tests, and a shared section builder lets a test
 * change one field of an otherwise valid input. Byte layouts are pinned by sizes, golden bytes and
 * fixed offsets, so a format change shows up here as arithmetic that no longer adds up. The
 * corruption tests damage a valid buffer in one place and expect decoding to return an error or to
 * fall back. The last group wraps index bytes in an envelope and turns them back into an index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "superfile/vector/calibration.h"
#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/resident_envelope.h"
#include "superfile/vector/sq4_flat_index.h"
#include "utils/le_bytes.h"
#include "utils/log.h"
#include "utils/int128.h"

using namespace korvel::superfile::vector;
namespace le = korvel::utils::le;

namespace {

// The three arrays run in row order and must stay in step: n * dim floats, two code bytes per
// float, and one id per row.
struct Fixture {
  uint64_t n, dim;
  std::vector<float> rows;     // unit vectors
  std::vector<uint8_t> sq16;   // fixed-range codes
  std::vector<korvel::UInt128> ids;
};

Fixture make(uint64_t n, uint64_t dim, uint32_t seed) {
  Fixture f{n, dim, {}, {}, {}};
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0, 1);
  f.rows.resize(n * dim);
  for (uint64_t r = 0; r < n; ++r) {
    float s = 0;
    for (uint64_t j = 0; j < dim; ++j) s += (f.rows[r * dim + j] = d(g)) * f.rows[r * dim + j];
    for (uint64_t j = 0; j < dim; ++j) f.rows[r * dim + j] /= std::sqrt(s);
  }
  // Shifts [-1, 1] to start at 0, so -1 becomes code 0, and clamps before the cast because
  // converting an out-of-range float to uint16_t is undefined. The low byte goes first, which is
  // why the high byte of each pair can later serve as the SQ8 plane.
  for (float x : f.rows) {
    uint16_t c = uint16_t(std::clamp(std::round((x + 1.0f) / kSq16Step), 0.0f, 65535.0f));
    f.sq16.push_back(uint8_t(c));
    f.sq16.push_back(uint8_t(c >> 8));
  }
  // Row number in the high half, 1000 + row in the low half: row 7 has 7 and 1007. An encoder that
  // dropped or swapped the halves would fail the id comparison.
  for (uint64_t i = 0; i < n; ++i) f.ids.push_back((korvel::UInt128(i) << 64) | (1000 + i));
  return f;
}

Sq16Scorer fixed_scorer(const Fixture& f) { return *Sq16Scorer::fixed(SharedBytes(f.sq16), f.dim, f.n); }

// The input borrows rather than owns: the code plane is a view into the fixture, and the graph and
// 4-bit scorer are raw pointers. All of them must outlive the encode call.
HnswSectionInput section(const Fixture& f, const Hnsw& g, uint8_t kind, const Sq4Scorer* sq4) {
  HnswSectionInput in;
  in.sq16 = f.sq16;
  in.ids = f.ids;
  in.graph = &g;
  in.dim = f.dim;
  in.ef = 64;
  in.ef_by_k = {{1, 16}, {10, 32}, {50, 64}, {100, 128}};
  in.column = "emb";
  in.walk_kind = kind;
  in.sq4 = sq4;
  return in;
}

std::string fmt_hex(uint8_t x) {
  const char* d = "0123456789abcdef";
  return {d[x >> 4], d[x & 15]};
}

// The log hook is a plain function with no state of its own, so captured lines land in this
// global, which a test must clear before it starts capturing.
std::vector<std::string> g_logs;
void capture(korvel::log::Level, std::string_view, std::string_view line) { g_logs.emplace_back(line); }

}  // namespace

// The four results fit max(k, min(ef, cap)). With k 300, ef 512 and cap 256, the beam is first cut
// to 256 and then raised to 300, so the cap never costs the caller results.
TEST(VectorHnswIndex, WalkCandidatesNeverBelowK) {
  EXPECT_EQ(walk_candidates(10, 128, 256), 128u);
  EXPECT_EQ(walk_candidates(300, 512, 256), 300u);
  EXPECT_EQ(walk_candidates(300, 128, 256), 300u);
  EXPECT_EQ(walk_candidates(10, 0, 256), 10u);
  // Each 16-bit code contributes its high byte: (1,2) gives 2 and (3,4) gives 4. The unpaired
  // fifth byte is ignored.
  EXPECT_EQ(derive_sq8_plane(std::vector<uint8_t>{1, 2, 3, 4, 5}), (std::vector<uint8_t>{2, 4}));
}

TEST(VectorHnswIndex, SectionRoundTripAndWalkPlanes) {
  auto f = make(300, 20, 1);
  auto sq16 = fixed_scorer(f);
  auto g = *Hnsw::build_impl(sq16, {8, 16, 64, 5}, false);
  // The two scorers differ only in the residual plane: walk kind 2 must be given one without it
  // and kind 3 one with it, as the refusals at the end check.
  auto sq4 = *Sq4Scorer::from_sq16_plane(f.sq16, f.dim, f.n, false, 77, std::nullopt);
  auto sq4r = *Sq4Scorer::from_sq16_plane(f.sq16, f.dim, f.n, true, 77, std::nullopt);

  auto b0 = *encode_hnsw(section(f, g, 0, nullptr));
  // Golden header: magic, n, dim, ef, kind, name.
  std::vector<uint8_t> head = {'K', 'R', 'V', 'D', 'D', 'G', '0', '5', 44, 1, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                               64, 0, 0, 0, 0, 3, 0, 0, 0, 'e', 'm', 'b'};
  EXPECT_EQ(std::vector<uint8_t>(b0.begin(), b0.begin() + head.size()), head);
  // The 39 fixed bytes are the 29 before the name, 8 for the graph length and 2 more, which fits a
  // 16-bit pair count. Each id takes 16 bytes and each of the four (k, ef) pairs takes 8.
  EXPECT_EQ(b0.size(), 39 + 3 + 16 * 300 + f.sq16.size() + g.to_bytes().size() + 8 * 4);

  auto d0 = decode_hnsw(SharedBytes(b0), 0);
  ASSERT_TRUE(d0);
  EXPECT_EQ(d0->graph, g);
  EXPECT_EQ(d0->ids, f.ids);
  EXPECT_EQ(d0->column, "emb");
  EXPECT_EQ(d0->ef_by_k, section(f, g, 0, nullptr).ef_by_k);
  EXPECT_TRUE(d0->sq8_plane.empty());
  // The second argument is the wanted walk plane. This section stores none, so asking for 1 makes
  // the decoder derive the SQ8 plane from the 16-bit codes, while 0 above leaves it empty.
  auto d0p1 = decode_hnsw(SharedBytes(b0), 1);
  EXPECT_EQ(std::vector<uint8_t>(d0p1->sq8_plane.span().begin(), d0p1->sq8_plane.span().end()), derive_sq8_plane(f.sq16));

  auto b1 = *encode_hnsw(section(f, g, 1, nullptr));
  SharedBytes sb1(b1);
  // Preference 4 takes whatever the section stores. The planes must point into the input buffer,
  // so decoding a stored plane costs no second copy.
  auto d1 = decode_hnsw(sb1, 4);
  ASSERT_TRUE(d1 && !d1->sq8_plane.empty());
  EXPECT_TRUE(d1->sq8_plane.shares_with(sb1));
  EXPECT_TRUE(d1->rerank.codes().shares_with(sb1));

  auto b2 = *encode_hnsw(section(f, g, 2, &sq4));
  // A stored 4-bit plane can be passed over: preference 1 yields SQ8 only. Preference 3 on the
  // same bytes yields the 4-bit scorer without a residual plane, since none was stored.
  auto d2p1 = decode_hnsw(SharedBytes(b2), 1);
  EXPECT_FALSE(d2p1->sq4);
  EXPECT_FALSE(d2p1->sq8_plane.empty());
  auto d2p3 = decode_hnsw(SharedBytes(b2), 3);
  ASSERT_TRUE(d2p3->sq4);
  EXPECT_FALSE(d2p3->sq4->residual_plane());
  EXPECT_EQ(d2p3->sq4->offsets(), sq4.offsets());

  auto b3 = *encode_hnsw(section(f, g, 3, &sq4r));
  auto d3 = decode_hnsw(SharedBytes(b3), 4);
  ASSERT_TRUE(d3->sq4 && d3->sq4->residual_plane());

  // Searches: k results, sorted by SQ16 score, the walk planes agree with exact search.
  auto q = std::vector<float>(f.rows.begin() + 7 * f.dim, f.rows.begin() + 8 * f.dim);
  // The query is row 7 itself, so row 7 must come first, and lower scores are better. The two
  // indexes cover both walks: d1 has only the SQ8 plane, d3 the 4-bit codes with residuals.
  for (const HnswIndex* idx : {&*d1, &*d3}) {
    auto res = idx->sq4 ? idx->search_walk_refine(*idx->sq4, q, 10, 64, 256) : idx->search_sq8_refine(q, 10, 64, 256);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->size(), 10u);
    EXPECT_EQ((*res)[0].first, 7u);
    for (size_t i = 1; i < res->size(); ++i) EXPECT_LE((*res)[i - 1].second, (*res)[i].second);
  }
  // More results than ef: never fewer than k.
  EXPECT_EQ(d1->search_sq8_refine(q, 200, 16, 256)->size(), 200u);
  EXPECT_FALSE(d1->search_sq8_refine(std::vector<float>(3), 10, 64, 256));
  EXPECT_FALSE(d0->search_sq8_refine(q, 10, 64, 256));  // no SQ8 plane: an error, not a crash

  // Encoder checks run before anything is written.
  EXPECT_FALSE(encode_hnsw(section(f, g, 2, nullptr)));
  EXPECT_FALSE(encode_hnsw(section(f, g, 3, &sq4)));
  EXPECT_FALSE(encode_hnsw(section(f, g, 2, &sq4r)));
  // One code short: 11998 bytes where 300 rows of dimension 20 need 12000.
  auto short_plane = section(f, g, 0, nullptr);
  short_plane.sq16 = std::span(f.sq16).first(f.sq16.size() - 2);
  EXPECT_FALSE(encode_hnsw(short_plane));
  // 70000 pairs exceed what 16 bits can count (65535), so the encoder must refuse instead of
  // writing a truncated count.
  auto many = section(f, g, 0, nullptr);
  many.ef_by_k.resize(70000);
  EXPECT_FALSE(encode_hnsw(many));
}

TEST(VectorHnswIndex, VersionSixAndCorruptSections) {
  auto f = make(60, 8, 2);
  auto l2 = *Sq16Scorer::from_fp32_metric(f.rows, f.dim, f.n, Metric::L2Sq);
  auto g = *Hnsw::build_impl(l2, {8, 16, 32, 1}, false);
  // Starts from the fixed-range input and swaps in the L2 scorer's codes, metric, per-dimension
  // scale and offset, and per-row norms. These belong together: the codes can only be read back
  // with the ruler that made them.
  auto in = section(f, g, 0, nullptr);
  in.sq16 = l2.codes().span();
  in.metric = 1;
  in.adaptive = std::make_pair(l2.ruler()->scale, l2.ruler()->offset);
  in.norms = l2.ruler()->norms;
  auto b = *encode_hnsw(in);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "KRVDDG06");
  auto d = decode_hnsw(SharedBytes(b), 1);
  ASSERT_TRUE(d);
  // Preference 1 derives an SQ8 plane from a fixed-range section, but with an adaptive ruler the
  // plane stays empty.
  EXPECT_TRUE(d->sq8_plane.empty());
  EXPECT_EQ(d->rerank.metric(), Metric::L2Sq);
  EXPECT_EQ(d->rerank.ruler()->norms, l2.ruler()->norms);
  auto bad_norms = in;
  bad_norms.norms.pop_back();
  EXPECT_FALSE(encode_hnsw(bad_norms));
  // The metric byte follows the pairs: 0 and 3 are refused.
  const size_t metric_at = b.size() - 1 - 8 * f.dim - 4 * f.n;
  // With dim 8 and n 60, the tail is 1 metric byte, 64 bytes of scale and offset and 240 bytes of
  // norms, so the metric byte sits 305 bytes before the end.
  for (uint8_t m : {0, 3}) {
    auto c = b;
    c[metric_at] = m;
    EXPECT_FALSE(decode_hnsw(SharedBytes(c), 0));
  }
  // No proper prefix may decode. Steps of 7 drift across field boundaries, so cuts fall inside
  // fields as well as between them. Extra bytes after a complete section are accepted, as the next
  // check shows.
  for (size_t cut = 0; cut < b.size(); cut += 7) EXPECT_FALSE(decode_hnsw(SharedBytes(std::vector<uint8_t>(b.begin(), b.begin() + cut)), 0)) << cut;
  auto longer = b;
  longer.push_back(1);
  EXPECT_TRUE(decode_hnsw(SharedBytes(longer), 0));
  // Byte 24 is the walk kind, whose largest accepted value is 3. Below, byte 16 is the low byte of
  // the dimension (8 becomes 0, the other three bytes being 0 already), and byte 29 is the first
  // letter of the name, where 0xff can't occur in UTF-8.
  auto kind4 = b;
  kind4[24] = 4;
  EXPECT_FALSE(decode_hnsw(SharedBytes(kind4), 0));
  auto dim0 = b;
  dim0[16] = 0;
  EXPECT_FALSE(decode_hnsw(SharedBytes(dim0), 0));
  auto utf = b;
  utf[29] = 0xff;
  EXPECT_FALSE(decode_hnsw(SharedBytes(utf), 0));
}

TEST(VectorHnswIndex, RejectedFourBitSectionFallsBackWithWarning) {
  auto f = make(40, 6, 3);
  auto sq16 = fixed_scorer(f);
  auto g = *Hnsw::build_impl(sq16, {8, 16, 32, 1}, false);
  auto sq4 = *Sq4Scorer::from_sq16_plane(f.sq16, f.dim, f.n, false, 9, std::nullopt);
  auto b = *encode_hnsw(section(f, g, 2, &sq4));
  // For n 40 and dim 6: 32 bytes of header and name, 640 of ids, 480 of codes, an 8-byte field and
  // 24 bytes of per-dimension floats put the first step at 1184. A change to the layout before the
  // steps must be mirrored here.
  const size_t steps_at = 25 + 4 + 3 + 16 * f.n + f.sq16.size() + 8 + 4 * f.dim;
  std::memset(b.data() + steps_at, 0, 4);  // a step of 0
  g_logs.clear();
  korvel::log::set_capture(capture);
  auto d = decode_hnsw(SharedBytes(b), 2);
  // The hook is removed before the first ASSERT, because a failing ASSERT returns at once and
  // would leave capture running for later tests.
  korvel::log::set_capture(nullptr);
  ASSERT_TRUE(d);
  // A bad 4-bit section doesn't fail the decode. The 16-bit codes are still intact, so the walk
  // falls back to an SQ8 plane of 40 * 6 bytes and logs exactly one warning.
  EXPECT_FALSE(d->sq4);
  EXPECT_EQ(d->sq8_plane.size(), f.n * f.dim);
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_NE(g_logs[0].find("stored 4-bit walk section rejected"), std::string::npos);
}

TEST(VectorHnswIndex, VersionTwoReadsWithSinglePair) {
  auto f = make(30, 4, 4);
  auto sq16 = fixed_scorer(f);
  auto g = *Hnsw::build_impl(sq16, {4, 8, 16, 1}, false);
  auto gb = g.to_bytes();
  // Written by hand because the encoder emits later versions. There is no walk kind byte and no
  // list of (k, ef) pairs, only the single ef of 50.
  std::vector<uint8_t> b = {'K', 'R', 'V', 'D', 'D', 'G', '0', '2'};
  le::put_u64(b, f.n);
  le::put_u32(b, uint32_t(f.dim));
  le::put_u32(b, 50);
  le::put_u32(b, 0);
  for (auto id : f.ids) le::put_u128(b, id);
  le::put_bytes(b, f.sq16);
  le::put_u64(b, gb.size());
  le::put_bytes(b, gb);
  for (uint8_t pref : {1, 2, 3}) {
    auto d = decode_hnsw(SharedBytes(b), pref);
    ASSERT_TRUE(d);
    // The lone ef is filed under the largest 32-bit k, so a lookup for any k finds it.
    EXPECT_EQ(d->ef_by_k, (std::vector<std::pair<uint32_t, uint32_t>>{{0xFFFFFFFFu, 50}}));
    EXPECT_EQ(d->sq8_plane.size(), f.n * f.dim);
  }
  // With no stored walk plane, 0 and 4 leave the plane empty, while 1, 2 and 3 above all end at
  // the derived SQ8 plane.
  for (uint8_t pref : {0, 4}) EXPECT_TRUE(decode_hnsw(SharedBytes(b), pref)->sq8_plane.empty());
}

TEST(VectorCalibration, FallbacksAndChoice) {
  auto f = make(400, 16, 5);
  auto sq16 = fixed_scorer(f);
  // With no beams to try, nothing is built: the choice takes the smallest degree listed (16) and a
  // default ef of 128. With no degrees, next, it takes a default degree of 32 and the smallest
  // beam listed (32). Recall stays 0 and both flags stay false.
  auto r = calibrate_graph(sq16, sq16, {24, 16}, {}, 0.9, 0.5, 64, 50, 10, 1, true);
  EXPECT_EQ(r.choice, (CalibChoice{16, 128, 0.0, false, false}));
  EXPECT_FALSE(r.graph);
  r = calibrate_graph(sq16, sq16, {}, {64, 32}, 0.9, 0.5, 64, 50, 10, 1, true);
  EXPECT_EQ(r.choice, (CalibChoice{32, 32, 0.0, false, false}));

  auto q1 = sample_calibration_queries(sq16, 20, 3), q2 = sample_calibration_queries(sq16, 20, 3);
  EXPECT_EQ(q1, q2);
  // The lists are unsorted and one repeats a degree, so calibration can't rely on the caller's
  // order.
  auto c = calibrate_graph(sq16, sq16, {16, 8, 16}, {128, 16, 64}, 0.95, 0.5, 64, 50, 10, 1, true);
  ASSERT_TRUE(c.graph);
  EXPECT_TRUE(c.choice.above_floor);
  // The per-k beams are filled in only when the target is reached, so these checks are
  // conditional. A larger k may never get a smaller beam than a smaller k.
  if (c.choice.reached_target) {
    ASSERT_EQ(c.ef_by_k.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_LE(c.ef_by_k[i - 1].second, c.ef_by_k[i].second);
    EXPECT_EQ(c.graph->m0, c.choice.m0);
  }
  EXPECT_GE(measure_recall(*c.graph, sq16, sq16, c.choice.ef, 10, 50, 1), 0.5);
  // Recall can't exceed 1, so a target of 1.01 is missed whatever the graph.
  auto unreachable = calibrate_graph(sq16, sq16, {8}, {16}, 1.01, 0.0, 64, 50, 10, 1, true);
  EXPECT_FALSE(unreachable.choice.reached_target);
  EXPECT_TRUE(unreachable.ef_by_k.empty());
  Hnsw empty;
  EXPECT_EQ(measure_recall(empty, sq16, sq16, 10, 10, 10, 1), 0.0);
}

// The probe answers whether the floor is reachable from the smallest degree's graph alone
// when it can, and tells the full build to start from the largest degree when the
// smallest misses the target at its first beams; the full build so started keeps the
// choice rules.
TEST(VectorCalibration, ProbeVerdictAndFirstDegree) {
  auto f = make(1500, 16, 8);
  auto sq16 = fixed_scorer(f);
  const std::vector<uint64_t> m0s{8, 32}, efs{8, 16, 64, 256};
  struct Case {
    const char* name;
    std::vector<uint64_t> m0s, efs;
    double target, floor_;
    bool above_floor;
    FirstDegree first;
  };
  // A target of 1.01 can never be met, which isolates the floor: 0.5 is within reach of degree 8,
  // while 0.999 is not within reach of degrees 2 and 4 with a beam of 8.
  for (const Case& c : {Case{"easy target", m0s, efs, 0.5, 0.3, true, FirstDegree::Smallest},
                        Case{"target out of reach, floor in reach", m0s, efs, 1.01, 0.5, true, FirstDegree::Largest},
                        Case{"floor out of reach", {2, 4}, {8}, 1.01, 0.999, false, FirstDegree::Largest}}) {
    const auto v = probe_graph(sq16, sq16, c.m0s, c.efs, c.target, c.floor_, 32, 50, 10, 1);
    EXPECT_EQ(v.choice.above_floor, c.above_floor) << c.name << " " << v.choice.recall;
    EXPECT_EQ(v.first_degree, c.first) << c.name;
    if (c.above_floor) EXPECT_EQ(v.choice.m0, 8u) << c.name << ": the floor was met without the largest degree";
  }
  // Starting from the largest degree may change the order of building, but the returned graph must
  // still be the one the choice names.
  const auto largest = calibrate_graph(sq16, sq16, m0s, efs, 0.9, 0.5, 32, 50, 10, 1, true, FirstDegree::Largest);
  const auto smallest = calibrate_graph(sq16, sq16, m0s, efs, 0.5, 0.3, 32, 50, 10, 1, true);
  for (const auto* r : {&largest, &smallest}) {
    ASSERT_TRUE(r->graph);
    EXPECT_TRUE(r->choice.reached_target);
    EXPECT_EQ(r->graph->m0, r->choice.m0);
    EXPECT_EQ(r->ef_by_k.size(), 4u);
  }
  // Degree 8 already meets the easy target of 0.5, so the build must not settle on 32.
  EXPECT_EQ(smallest.choice.m0, 8u);
}

TEST(VectorFlatIndex, BuildSearchAndRecall) {
  auto f = make(2000, 64, 6);
  auto flat = Sq4FlatIndex::from_sq16_plane(f.sq16, f.ids, "emb", f.dim, true, 11);
  ASSERT_TRUE(flat);
  auto plain = *Sq4FlatIndex::from_sq16_plane(f.sq16, f.ids, "emb", f.dim, false, 11);
  auto ref = fixed_scorer(f);
  // The probe's queries are rows, each left out of its own neighbours.
  const auto probe = HeldOutProbe::sample(ref, 10, 50);
  ASSERT_EQ(probe.queries.size(), 50u);
  for (size_t i = 0; i < probe.rows.size(); ++i) {
    EXPECT_EQ(probe.truths[i].size(), 10u);
    EXPECT_EQ(std::count(probe.truths[i].begin(), probe.truths[i].end(), probe.rows[i]), 0) << i;
  }
  // The residual plane's rescored shortlist ranks closer to exact than the codes alone.
  const double coarse = plain.held_out_recall(probe), refined = flat->held_out_recall(probe);
  EXPECT_GT(coarse, 0.7);
  EXPECT_GT(refined, coarse);
  // With k 0 there are no true neighbours to count, and recall is defined as 0 instead of 0/0.
  EXPECT_EQ(flat->held_out_recall(HeldOutProbe::sample(ref, 0, 50)), 0.0);
  auto q = std::vector<float>(f.rows.begin(), f.rows.begin() + f.dim);
  EXPECT_TRUE(flat->search(q, 0)->empty());
  EXPECT_FALSE(flat->search(std::vector<float>(3), 5));
  auto res = *flat->search(q, 5);
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0].first, 0u);
  // At dim 64 a row takes 32 bytes of 4-bit codes and 32 of residuals, 128000 in all. Two floats
  // per dimension add 512 and one norm factor per row adds 8000, giving 136512. The ids are not
  // counted.
  EXPECT_EQ(flat->resident_bytes(), 2 * 32 * 2000 + 8 * 64 + 4 * 2000);

  // 13 rows at dim 64: a block of 8 plus 5 singles; scores equal the single-row form.
  auto small = make(13, 64, 7);
  auto sf = *Sq4FlatIndex::from_sq16_plane(small.sq16, small.ids, "c", 64, false, 3);
  auto sq = std::vector<float>(small.rows.begin() + 64, small.rows.begin() + 128);
  auto all = *sf.search(sq, 13);
  ASSERT_EQ(all.size(), 13u);
  auto p = sf.scorer().prepare(sq);
  // Compared with exact equality, so the block path must do the same float arithmetic in the same
  // order as the single-row path, then multiply by the row's norm factor.
  for (auto [row, score] : all) EXPECT_EQ(score, sf.scorer().score(p, row) * (*sf.norms())[row]);
}

TEST(VectorFlatIndex, BytesRoundTripAndCorruption) {
  auto f = make(50, 9, 8);
  auto flat = *Sq4FlatIndex::from_sq16_plane(f.sq16, f.ids, "col", f.dim, true, 5);
  auto b = *flat.encode();
  // Nine 4-bit codes need 4.5 bytes, rounded up to 5 per row, so a plane is 250 bytes.
  const size_t P = 5 * 50;
  // 33 fixed bytes, the name, 16 id bytes and 4 norm bytes per row, two floats per dimension, then
  // the code and residual planes: 1608 bytes.
  EXPECT_EQ(b.size(), 33 + 3 + 20 * 50 + 8 * 9 + 2 * P);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "KRVDFL02");
  EXPECT_EQ(b[20], 3);
  SharedBytes sb(b);
  auto d = Sq4FlatIndex::decode(sb);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->scorer().code_plane().shares_with(sb));
  EXPECT_EQ(*d->encode(), b);
  // Version 01: no norm factors; plain scores; re-encoding is refused.
  std::vector<uint8_t> v1(b.begin(), b.begin() + 33 + 3 + 16 * 50 + 8 * 9);
  // The first 908 bytes end with the per-dimension floats. Skipping the 200 bytes of norm factors
  // and appending the last 500 gives the older layout, and the version digit then tells the
  // decoder not to look for the factors.
  v1.insert(v1.end(), b.end() - 2 * P, b.end());
  v1[7] = '1';
  auto d1 = Sq4FlatIndex::decode(SharedBytes(v1));
  ASSERT_TRUE(d1);
  EXPECT_FALSE(d1->norms());
  EXPECT_FALSE(d1->encode());
  auto q = std::vector<float>(f.rows.begin(), f.rows.begin() + 9);
  auto p = d1->scorer().prepare(q);
  auto r1 = *d1->search(q, 1);
  EXPECT_EQ(r1[0].second, d1->scorer().score(p, r1[0].first));

  // Changes one byte in a fresh copy and reports whether decoding still succeeds, so damage never
  // adds up between checks.
  auto mutate = [&](size_t at, uint8_t v) {
    auto c = b;
    c[at] = v;
    return Sq4FlatIndex::decode(SharedBytes(c)).has_value();
  };
  EXPECT_FALSE(mutate(16, 0));  // dim 0 (9 → 0)
  for (uint8_t k : {0, 1, 4}) EXPECT_FALSE(mutate(20, k));
  EXPECT_FALSE(mutate(25, 0xff));  // name not UTF-8
  const size_t norms_at = 36 + 16 * 50 + 8 + 8 * 9;
  // Factors multiply scores, and a single zero or infinite one is enough to reject the whole
  // index.
  auto zero_norm = b;
  std::memset(zero_norm.data() + norms_at, 0, 4);
  EXPECT_FALSE(Sq4FlatIndex::decode(SharedBytes(zero_norm)));
  auto inf_norm = b;
  float inf = INFINITY;
  std::memcpy(inf_norm.data() + norms_at, &inf, 4);
  EXPECT_FALSE(Sq4FlatIndex::decode(SharedBytes(inf_norm)));
  for (size_t cut = 0; cut < b.size(); cut += 11)
    EXPECT_FALSE(Sq4FlatIndex::decode(SharedBytes(std::vector<uint8_t>(b.begin(), b.begin() + cut)))) << cut;
}

TEST(VectorResidentEnvelope, FramesAndHydration) {
  auto none = encode_resident_envelope(7, 1, 2, {}, std::nullopt);
  // 8 bytes of magic, 8 of key, 16 of max id, 8 of graph length and 1 of kind. The max id is
  // passed low half first, so 1, 2 reads back as 2 * 2^64 + 1.
  ASSERT_EQ(none.size(), 41u);
  std::vector<uint8_t> golden = {'K', 'R', 'V', 'V', 'G', 'B', '0', '1', 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(none, golden);
  auto e = decode_resident_envelope(SharedBytes(none), true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, 0);
  EXPECT_EQ(e->max_id, (korvel::UInt128(2) << 64) | 1);
  EXPECT_FALSE(decode_resident_envelope(SharedBytes(std::vector<uint8_t>(none.begin(), none.begin() + 40)), true));
  auto trailing = none;
  trailing.insert(trailing.end(), {9, 9, 9});
  EXPECT_EQ(decode_resident_envelope(SharedBytes(trailing), true)->kind, 0);

  std::vector<uint8_t> payload = {1, 2, 3, 4};
  // An unknown payload kind decodes as kind 0 instead of failing, but its length is still checked:
  // raising it from 4 to 9 below makes the envelope invalid.
  auto k3 = encode_resident_envelope(1, 0, 0, {}, std::make_pair(uint8_t(3), std::span<const uint8_t>(payload)));
  EXPECT_EQ(decode_resident_envelope(SharedBytes(k3), true)->kind, 0);
  auto k3bad = k3;
  k3bad[41] = 9;  // payload length past the end
  EXPECT_FALSE(decode_resident_envelope(SharedBytes(k3bad), true));
  auto k1empty = encode_resident_envelope(1, 0, 0, {}, std::make_pair(uint8_t(1), std::span<const uint8_t>()));
  auto ke = decode_resident_envelope(SharedBytes(k1empty), false);
  EXPECT_EQ(ke->kind, 1);
  EXPECT_TRUE(ke->payload.empty());
  // Bytes 32 to 39 hold the graph length. A bounds check that added it to the offset would wrap,
  // 40 + (2^64 - 1) giving 39, so the length must be compared with the bytes that remain.
  auto huge = none;
  for (int i = 32; i < 40; ++i) huge[i] = 0xff;  // L = 2^64 - 1
  EXPECT_FALSE(decode_resident_envelope(SharedBytes(huge), true));
  auto k2 = encode_resident_envelope(1, 0, 0, std::vector<uint8_t>{5, 6}, std::make_pair(uint8_t(2), std::span<const uint8_t>(payload)));
  SharedBytes sk2(k2);
  // The flag decides whether the payload is a view into the input or a copy with its own storage.
  // The contents must match either way.
  auto shared = decode_resident_envelope(sk2, true), copied = decode_resident_envelope(sk2, false);
  EXPECT_TRUE(shared->payload.shares_with(sk2));
  EXPECT_FALSE(copied->payload.shares_with(sk2));
  EXPECT_TRUE(std::equal(shared->payload.span().begin(), shared->payload.span().end(), copied->payload.span().begin()));
  EXPECT_EQ(shared->graph, (std::vector<uint8_t>{5, 6}));

  // A flat index of another dimension than the column's is dropped, not used.
  auto f = make(20, 8, 9);
  auto flat = *Sq4FlatIndex::from_sq16_plane(f.sq16, f.ids, "c", 8, false, 1);
  auto fb = *flat.encode();
  auto env = encode_resident_envelope(1, 0, 0, {}, std::make_pair(uint8_t(2), std::span<const uint8_t>(fb)));
  auto ok = hydrate_resident_index(SharedBytes(env), 8, 4);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::holds_alternative<Sq4FlatIndex>(ok->index));
  // A dimension mismatch is not an error: hydration succeeds with the empty alternative, so
  // callers must check which alternative they hold.
  auto wrong = hydrate_resident_index(SharedBytes(env), 16, 4);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(wrong->index));

  // Population key: FNV-1a over the documented fields.
  EXPECT_NE(resident_index_population_key(1, 0, 1, std::nullopt), resident_index_population_key(2, 0, 1, std::nullopt));
  // An absent optional field and an empty one must give the same key.
  EXPECT_EQ(resident_index_population_key(0, 0, 0, std::nullopt),
            resident_index_population_key(0, 0, 0, std::span<const uint8_t>()));
}

TEST(VectorFlatIndex, GoldenBytes) {
  // Two rows of dimension 4: the bytes freeze the rotation, the rulers, the 4-bit codes
  // and the norm factors together (every stored flat index depends on them).
  std::vector<uint8_t> sq16;
  // The codes cover both ends of the range and its middle. The second row is 65535 minus the
  // first, except that its last code is 1 where the mirror would be 0.
  for (uint16_t c : {0, 16384, 32768, 65535, 65535, 49151, 32767, 1}) {
    sq16.push_back(uint8_t(c));
    sq16.push_back(uint8_t(c >> 8));
  }
  auto flat = *Sq4FlatIndex::from_sq16_plane(sq16, {1, 2}, "g", 4, true, 3);
  auto b = *flat.encode();
  std::string hex;
  for (uint8_t x : b) hex += fmt_hex(x);
  // A mismatch means stored indexes would be read differently, so a new layout needs a new version
  // and not new bytes here.
  EXPECT_EQ(hex,
            "4b525644464c303202000000000000000400000003010000006701000000000000000000000000000000020000000000"
            "000000000000000000000300000000000000c0ff3fbfa0ff9fbf800080be800280be11cdcc3d00aa2a3e0088083d228a"
            "083ddd002b3fdb542a3f0ff0f00f88888888");
  EXPECT_EQ(*Sq4FlatIndex::decode(SharedBytes(b))->encode(), b);
}
