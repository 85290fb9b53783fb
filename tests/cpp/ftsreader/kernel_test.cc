// The building blocks of the ranked kernels: the block unpacker against its one-at-a-time
// reference, the survivor filter's and the posting scores' vector and scalar forms, and the windowed MaxScore over
// document ranges against the exhaustive scorer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <roaring/roaring.hh>

#include "corpus.h"
#include "superfile/fts/posting.h"
#include "superfile/fts/reader/intersect.h"
#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/reader/search.h"
#include "superfile/vector/simd_dispatch.h"

using namespace ftstest;
namespace posting = korvel::superfile::fts::posting;

namespace {

TEST(FtsKernelUnpack, EveryWidthMatchesReference) {
  std::mt19937 rng(7);
  for (uint32_t w = 0; w <= 32; ++w) {
    uint32_t in[128], packed_len = 16 * w;
    std::vector<uint8_t> packed(packed_len + 16, 0xEE);
    for (auto& x : in) x = w == 0 ? 0 : (w == 32 ? rng() : rng() & ((1u << w) - 1));
    posting::lane_pack(in, w, packed.data());
    uint32_t fast[128], ref[128];
    posting::lane_unpack(packed.data(), w, fast);
    posting::lane_unpack_portable(packed.data(), w, ref);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(fast[i], in[i]) << "width " << w << " index " << i;
      ASSERT_EQ(ref[i], in[i]) << "width " << w << " index " << i;
    }
    // Deltas: running sums from a base, wrapping.
    const uint32_t base = 0xFFFFFF00u;
    uint32_t ids[128], acc = base;
    for (int i = 0; i < 128; ++i) ids[i] = acc += in[i];
    posting::lane_unpack_deltas(base, packed.data(), w, fast);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(fast[i], ids[i]) << "width " << w << " index " << i;
  }
}

TEST(FtsKernelSurvivors, VectorAndScalarKeepTheSameInOrder) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 4.0f);
  const bool avx2 = korvel::superfile::vector::simd_dispatch::cpu_features().avx2;
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 1000u, 4096u}) {
    std::vector<uint32_t> docs(n);
    std::vector<float> sc(n);
    for (size_t i = 0; i < n; ++i) {
      docs[i] = static_cast<uint32_t>(i * 3);
      sc[i] = u(rng);
      if (i % 97 == 5) sc[i] = std::nanf("");
      if (i % 31 == 2) sc[i] = 2.0f;  // ties with the bar
    }
    for (float theta : {-INFINITY, 0.0f, 3.0f, 3.5f, std::nanf("")}) {
      auto d1 = docs, d2 = docs;
      auto s1 = sc, s2 = sc;
      const size_t a = rd::filter_survivors_scalar(d1.data(), s1.data(), n, theta, 1.0f);
      // The rule itself.
      std::vector<uint32_t> want;
      for (size_t i = 0; i < n; ++i)
        if (!(theta >= rd::safe_bound(sc[i] + 1.0f))) want.push_back(docs[i]);
      ASSERT_EQ(a, want.size());
      for (size_t i = 0; i < a; ++i) ASSERT_EQ(d1[i], want[i]);
      if (!avx2) continue;
      const size_t b = rd::filter_survivors_avx2(d2.data(), s2.data(), n, theta, 1.0f);
      ASSERT_EQ(a, b) << "n " << n << " theta " << theta;
      for (size_t i = 0; i < a; ++i) {
        ASSERT_EQ(d1[i], d2[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(s1[i]), std::bit_cast<uint32_t>(s2[i]));
      }
    }
  }
}

TEST(FtsKernelScores, VectorAndScalarGiveTheSameBits) {
  namespace rd = korvel::superfile::fts::reader;
  if (!korvel::superfile::vector::simd_dispatch::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  // Codes for 300 documents only: later documents take code 0, as the scalar lookup does.
  auto codes = std::make_shared<std::vector<uint8_t>>(300);
  for (auto& c : *codes) c = static_cast<uint8_t>(rng() % 10 == 0 ? 7 + rng() % 3 : rng() % 112);
  auto table = std::make_shared<std::array<float, 256>>(rd::build_norm_table(1.2f, 0.75f, 37.5f));
  (*table)[7] = 0.0f;
  (*table)[8] = std::numeric_limits<float>::denorm_min();
  (*table)[9] = -1.0f;  // with tf 1 the sum is zero: an infinity or NaN score
  rd::ColumnNorms norms;
  norms.table.codes = codes;
  norms.table.norms = table;
  const float weights[] = {0.0f, 1.7f, -2.5f, 3e38f, std::numeric_limits<float>::infinity(), std::nanf("")};
  for (size_t n : {0u, 5u, 8u, 13u, 128u}) {
    std::vector<uint32_t> docs(n), tfs(n);
    for (size_t i = 0; i < n; ++i) {
      docs[i] = static_cast<uint32_t>(i * 3 + rng() % 3);  // some past the codes
      tfs[i] = i % 11 == 3 ? 0u : 1u + rng() % 9;
      if (i % 29 == 4) tfs[i] = (1u << 24) + 1;  // not exactly representable
    }
    if (n == 128) tfs[100] = 0x80000001u;  // converts negative as a signed lane: scalar from there on
    if (n == 13) docs[6] = 0x80000005u;     // past the codes only as an unsigned compare
    for (float w : weights) {
      std::vector<float> a(n, -7.0f), b(n, -7.0f);
      rd::score_postings_scalar(w, docs.data(), tfs.data(), n, norms, a.data());
      rd::score_postings_avx2(w, docs.data(), tfs.data(), n, norms, b.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "n " << n << " w " << w << " i " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]),
                  std::bit_cast<uint32_t>(rd::posting_score(w, tfs[i], norms.norm(docs[i]))));
      }
      // Two terms' sums: the second term's frequencies are the first's reversed.
      const std::vector<uint32_t> other(tfs.rbegin(), tfs.rend());
      const float w2 = w == 1.7f ? -0.3f : 2.25f;
      std::vector<float> p(n, -7.0f), q(n, -7.0f);
      rd::score_pairs_scalar(w, w2, docs.data(), tfs.data(), other.data(), n, norms, p.data());
      rd::score_pairs_avx2(w, w2, docs.data(), tfs.data(), other.data(), n, norms, q.data());
      for (size_t i = 0; i < n; ++i) {
        const float K = norms.norm(docs[i]);
        const float want = rd::posting_score(w, tfs[i], K) + rd::posting_score(w2, other[i], K);
        ASSERT_EQ(std::bit_cast<uint32_t>(p[i]), std::bit_cast<uint32_t>(want)) << "pairs n " << n << " i " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(q[i]), std::bit_cast<uint32_t>(want)) << "pairs n " << n << " i " << i;
      }
    }
  }
}

}  // namespace

namespace {

// One term in nearly every document (hundreds of blocks, dense enough for bitset blocks),
// a middling one and a rare one, over documents of varied lengths and frequencies.
struct LongListFixture {
  LongListFixture() {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> tf(1, 4), filler(0, 20), pct(0, 99);
    for (int d = 0; d < 40000; ++d) {
      std::string s;
      if (pct(rng) < 93)
        for (int i = tf(rng); i > 0; --i) s += "alphax ";
      if (pct(rng) < 12)
        for (int i = tf(rng); i > 0; --i) s += "betax ";
      if (pct(rng) < 1) s += "gammax ";
      for (int i = filler(rng); i > 0; --i) s += "fill" + std::to_string(pct(rng) % 7) + "x ";
      docs.push_back(s);
    }
    auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
    reader.emplace(open_bytes(bytes, json));
    analyzed = analyze(docs, *reader->columns[0].tokenizer);
    oracle = make_oracle(*reader, analyzed);
  }
  korvel::testing::TempDir tmp;
  std::vector<std::string> docs;
  std::string json;
  std::optional<rd::FtsReader> reader;
  Analyzed analyzed;
  Oracle oracle;
};

// Id merges of two blocks: every equal pair exactly once, in order, from any start, in
// both forms; and the stop leaves nothing behind that a refilled side could still match.
TEST(FtsKernelMerge, BothFormsFindEveryEqualPairAndResumeCleanly) {
  std::mt19937 rng(5);
  const bool avx2 = korvel::superfile::vector::simd_dispatch::cpu_features().avx2;
  auto sorted_ids = [&](size_t n, uint32_t span, uint32_t base) {
    std::vector<uint32_t> v;
    std::uniform_int_distribution<uint32_t> u(base, base + span);
    while (v.size() < n) {
      v.push_back(u(rng));
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    return v;
  };
  struct Shape {
    size_t na, nb;
    uint32_t span_a, span_b;
  };
  auto check = [&](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t i, size_t j,
                   const std::string& shape) {
    std::vector<std::pair<size_t, size_t>> want;
    for (size_t x = i; x < a.size(); ++x)
      for (size_t y = j; y < b.size(); ++y)
        if (a[x] == b[y]) want.emplace_back(x, y);
    for (bool vec : {false, true}) {
      if (vec && !avx2) continue;
      uint8_t ia[256], jb[256];
      const auto m = vec ? rd::merge_ids_avx2(a.data(), i, a.size(), b.data(), j, b.size(), ia, jb)
                         : rd::merge_ids_scalar(a.data(), i, a.size(), b.data(), j, b.size(), ia, jb);
      const auto what = fmt::format("{} avx2 {}", shape, vec);
      ASSERT_TRUE(m.i == a.size() || m.j == b.size()) << what;
      std::vector<std::pair<size_t, size_t>> got;
      for (size_t k = 0; k < m.n; ++k) got.emplace_back(ia[k], jb[k]);
      EXPECT_EQ(got, want) << what;
      // Nothing consumed lies above the other side's last id, so refilling the side
      // that ran out with higher ids and resuming loses no pair.
      for (size_t x = i; x < m.i; ++x) EXPECT_LE(a[x], b.back()) << what;
      for (size_t y = j; y < m.j; ++y) EXPECT_LE(b[y], a.back()) << what;
    }
  };
  // Equal densities, one side far denser, disjoint ranges, short tails, a few ids sought
  // in a whole block (either side), ids near 2^32.
  const Shape shapes[] = {{128, 128, 300, 300}, {16, 128, 2000, 2000}, {128, 9, 500, 500},
                          {128, 128, 129, 129}, {7, 5, 20, 20},        {0, 40, 10, 100},
                          {64, 64, 200, 200},   {3, 128, 150, 150},    {128, 2, 140, 2000},
                          {1, 128, 0, 127},     {5, 120, 4000, 200}};
  for (const auto& sh : shapes)
    for (uint32_t base : {0u, 0xFFFFF000u})
      for (size_t i0 : {size_t{0}, size_t{3}}) {
        auto a = sorted_ids(sh.na, sh.span_a, base), b = sorted_ids(sh.nb, sh.span_b, base);
        check(a, b, std::min(i0, a.size()), std::min(i0 / 2, b.size()),
              fmt::format("shape {}x{} base {} start {}", sh.na, sh.nb, base, i0));
      }
  // A tail of four ids above every whole group the other side has left, its last id
  // matching that side's own tail (either side first).
  const std::vector<uint32_t> low_high = {0, 10, 20, 30, 40, 50, 60, 70, 900, 905, 910, 930};
  const std::vector<uint32_t> middle = {100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 930};
  check(low_high, middle, 0, 0, "tail past the other's groups");
  check(middle, low_high, 0, 0, "tail past the other's groups, swapped");
}

TEST(FtsKernelLongLists, EveryShapeMatchesExhaustiveScorer) {
  LongListFixture f;
  struct Q {
    std::vector<std::string> must, should;
  };
  const Q queries[] = {
      {{}, {"alphax"}},           {{"alphax"}, {}},          {{}, {"alphax", "betax"}},
      {{}, {"alphax", "gammax"}}, {{}, {"betax", "gammax"}}, {{"alphax", "betax"}, {}},
      {{"gammax", "alphax"}, {}}, {{"betax"}, {"alphax"}},   {{}, {"fill3x", "alphax", "betax", "gammax"}},
      // Membership probes into a follower whose blocks are decoded, not bit-tested.
      {{"gammax", "betax"}, {}},  {{"gammax", "betax", "alphax"}, {}}, {{"gammax", "betax"}, {"fill3x"}},
  };
  std::mt19937 rng(5);
  for (const auto& q : queries)
    for (uint64_t k : {1, 10, 100, 1000})
      for (int variant = 0; variant < 3; ++variant) {
        rd::ClauseInputs in;
        in.column = "body";
        in.k = k;
        in.must_terms = q.must;
        in.should_terms = q.should;
        std::vector<RefAtom> must, should;
        for (auto& t : q.must) must.push_back(RefAtom{{t}, {0}, 1, false});
        for (auto& t : q.should) should.push_back(RefAtom{{t}, {0}, 1, false});
        std::vector<bool> deny(f.docs.size(), false);
        if (variant == 1) {  // deleted rows, among them many of the best
          auto d = std::make_shared<Roaring>();
          for (uint32_t r = 0; r < f.docs.size(); ++r)
            if (rng() % 3 == 0) {
              d->add(r);
              deny[r] = true;
            }
          in.deny = d;
        }
        if (variant == 2) {  // a threshold equal to the score at rank k / 2
          auto all = f.oracle.top_k(must, should, {}, k, -INFINITY);
          if (!all.empty()) in.threshold = all[all.size() / 2].second;
        }
        auto want = f.oracle.top_k(must, should, {}, k, rd::next_down(in.threshold), variant == 1 ? &deny : nullptr);
        auto prep = rd::prepare_clauses(*f.reader, in);
        ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
        auto got = rd::run_prepared_in_blob_ids(*f.reader, std::move(*prep));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        expect_same_hits(*got, want,
                    fmt::format("must {} should {} k {} variant {}", fmt::join(q.must, ","), fmt::join(q.should, ","), k,
                                variant));
      }
}

// A single term's walk takes blocks by falling bound and decodes the next one ahead. A
// damaged block that is decoded ahead but never scored (the bar rose past its bound)
// fails nothing; once the top k reach it, its fault is the query's error.
TEST(FtsKernelSingleTerm, ABlockDecodedAheadButNeverScoredFailsNothing) {
  // 16 blocks of 128 documents, every document of 10 tokens: one document per block
  // holds the term more often than the rest, so the blocks' bounds differ. Block 5 has
  // the highest, block 9 (the damaged one) the next.
  constexpr uint32_t kDocs = 16 * 128;
  auto peak_of = [](uint32_t block) -> uint32_t { return block == 5 ? 9 : block == 9 ? 7 : 2 + block % 4; };
  std::vector<std::string> docs;
  for (uint32_t d = 0; d < kDocs; ++d) {
    const uint32_t tf = d % 128 == 17 ? peak_of(d / 128) : 1;
    std::string s;
    for (uint32_t i = 0; i < 10; ++i) s += i < tf ? "peakx " : "fillx ";
    docs.push_back(s);
  }
  korvel::testing::TempDir tmp;
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  // The hits, and whether the cursor was left holding a fault.
  auto search = [&](const std::vector<uint8_t>& region, uint64_t k) {
    const rd::FtsReader reader = open_bytes(region, json, false);
    auto cs = rd::build_term_cursors(reader, 0, {"peakx"}, rd::CursorBuildInputs{}).value();
    EXPECT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].n_blocks(), 16u);
    auto hits = rd::run_single_term(cs[0], *reader.columns[0].norms().value(), k,
                                    -std::numeric_limits<float>::infinity(), nullptr, {});
    return std::make_pair(std::move(hits), cs[0].fault_error().has_value());
  };
  // The damaged copy: block 9's first bytes (its header) flipped.
  auto damaged = bytes;
  {
    const rd::FtsReader reader = open_bytes(bytes, json);
    auto c = std::move(rd::build_term_cursors(reader, 0, {"peakx"}, rd::CursorBuildInputs{}).value()[0]);
    const auto body = c.body().span();
    const auto at = std::search(bytes.begin(), bytes.end(), body.begin(), body.end());
    ASSERT_NE(at, bytes.end());
    const size_t off = static_cast<size_t>(at - bytes.begin()) + c.block_ref(9).start;
    for (size_t i = 0; i < 4; ++i) damaged[off + i] ^= 0xA5;
  }
  {
    const rd::FtsReader reader = open_bytes(damaged, json, false);
    auto c = std::move(rd::build_term_cursors(reader, 0, {"peakx"}, rd::CursorBuildInputs{}).value()[0]);
    uint32_t d[128], t[128];
    ASSERT_EQ(c.decode_block_into(9, false, d, t), 0u);
    ASSERT_GT(c.decode_block_into(5, false, d, t), 0u);
  }
  const auto [whole, whole_fault] = search(bytes, 1);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().first, 5u * 128 + 17);
  const auto [top1, top1_fault] = search(damaged, 1);
  ASSERT_TRUE(top1.has_value()) << top1.error().to_string();
  EXPECT_EQ(*top1, *whole);
  EXPECT_FALSE(top1_fault);
  const auto [top2, top2_fault] = search(damaged, 2);
  ASSERT_FALSE(top2.has_value());
  EXPECT_TRUE(top2_fault);
  EXPECT_NE(top2.error().to_string().find("postings block 9"), std::string::npos) << top2.error().to_string();
}

// A two-term AND decodes the blocks it steps into: the frequent term's first block,
// which ends before the rare term's first document, is passed over unread. Damaged, it
// fails nothing there, and is the error of a query whose rare term starts inside it.
TEST(FtsKernelAnd, AFollowersFirstBlockPassedOverIsNeverDecoded) {
  // "densex" in every seventh document (4 packed blocks, the first ending at 889);
  // "latex" in 60 of them from 1400 on, "earlyx" in 60 from 0 on: densex holds fewer
  // than 32 times their postings, so the AND leapfrogs.
  std::vector<std::string> docs;
  for (uint32_t d = 0; d < 7 * 128 * 4; ++d) {
    std::string s = "fillx ";
    if (d % 7 == 0) s += "densex ";
    if (d % 7 == 0 && d >= 1400 && d < 1400 + 7 * 60) s += "latex ";
    if (d % 7 == 0 && d < 7 * 60) s += "earlyx ";
    docs.push_back(s);
  }
  korvel::testing::TempDir tmp;
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  auto search = [&](const std::vector<uint8_t>& region, const std::string& rare) {
    const rd::FtsReader reader = open_bytes(region, json, false);
    rd::ClauseInputs in;
    in.column = "body";
    in.k = 10;
    in.must_terms = {rare, "densex"};
    auto prep = rd::prepare_clauses(reader, in);
    EXPECT_TRUE(prep.has_value());
    EXPECT_FALSE(rd::and_prefer_membership(prep->cursors));
    return rd::run_prepared_in_blob_ids(reader, std::move(*prep));
  };
  auto damaged = bytes;
  {
    const rd::FtsReader reader = open_bytes(bytes, json);
    auto c = std::move(rd::build_term_cursors(reader, 0, {"densex"}, rd::CursorBuildInputs{}).value()[0]);
    ASSERT_EQ(c.n_blocks(), 4u);
    ASSERT_LT(c.block_ref(0).last_doc, 1400u);
    ASSERT_FALSE(c.is_bitset_dense());
    const auto body = c.body().span();
    const auto at = std::search(bytes.begin(), bytes.end(), body.begin(), body.end());
    ASSERT_NE(at, bytes.end());
    // Its count and id width flipped, its kind kept (a bitset kind would send the AND to
    // membership probes).
    const size_t off = static_cast<size_t>(at - bytes.begin()) + c.block_ref(0).start;
    for (size_t i = 0; i < 2; ++i) damaged[off + i] ^= 0xA5;
  }
  const auto whole = search(bytes, "latex");
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  ASSERT_EQ(whole->size(), 10u);
  const auto late = search(damaged, "latex");
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  EXPECT_EQ(*late, *whole);
  const auto early = search(damaged, "earlyx");
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().to_string().find("postings block 0"), std::string::npos) << early.error().to_string();
}

// Conjunctions of more terms than the kernels hold in place: up to 13 must terms (more
// than eight followers, more than eight scored slots), some with one posting list between
// them (equal frequencies, so the followers' order rests on the ties), with optional
// terms, through both conjunctive kernels, at small and large k and over deleted rows.
TEST(FtsKernelAnd, ConjunctionsOfManyTermsMatchExhaustiveScorer) {
  std::mt19937 rng(41);
  std::uniform_int_distribution<int> pct(0, 99), tf(1, 3);
  auto term = [](int t) { return fmt::format("many{}x", static_cast<char>('a' + t)); };
  std::vector<std::string> docs;
  for (int d = 0; d < 12000; ++d) {
    std::string s;
    auto add = [&](int t) {
      for (int i = tf(rng); i > 0; --i) s += term(t) + " ";
    };
    // 0-3 in nearly every document (bitset blocks), 4-7 always together, 8-11 in most
    // documents, 12 rare.
    for (int t = 0; t < 4; ++t)
      if (pct(rng) < 96) add(t);
    if (pct(rng) < 70)
      for (int t = 4; t < 8; ++t) add(t);
    for (int t = 8; t < 12; ++t)
      if (pct(rng) < 80) add(t);
    if (pct(rng) < 4) add(12);
    for (int i = pct(rng) % 6; i > 0; --i) s += "fill" + std::to_string(pct(rng) % 5) + "x ";
    docs.push_back(s);
  }
  korvel::testing::TempDir tmp;
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  const rd::FtsReader reader = open_bytes(bytes, json);
  const Analyzed analyzed = analyze(docs, *reader.columns[0].tokenizer);
  const Oracle oracle = make_oracle(reader, analyzed);
  ASSERT_EQ(analyzed.df.at(term(4)), analyzed.df.at(term(7)));
  auto terms = [&](std::initializer_list<int> ts) {
    std::vector<std::string> out;
    for (int t : ts) out.push_back(term(t));
    return out;
  };
  struct Q {
    std::vector<std::string> must, should;
  };
  const Q queries[] = {
      {terms({0, 1, 2, 3, 4, 5, 6, 7}), {}},
      {terms({0, 1, 2, 3, 4, 5, 6, 7, 8}), {}},
      {terms({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {}},
      {terms({4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11}), {}},
      {terms({12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), {}},
      {terms({7, 6, 5, 4, 12, 3, 2, 1, 0}), {}},
      {terms({0, 1, 2, 3, 4, 5, 6, 7, 8}), terms({9, 10, 11})},
      {terms({4, 5, 6}), terms({0, 1, 2, 3, 7, 8, 9, 10, 11})},
      {terms({12, 4}), terms({0, 1, 2, 3, 5, 6, 7, 8, 9, 10})},
  };
  auto deny = std::make_shared<Roaring>();
  std::vector<bool> denied(docs.size(), false);
  for (uint32_t r = 0; r < docs.size(); ++r)
    if (rng() % 3 == 0) {
      deny->add(r);
      denied[r] = true;
    }
  const auto norms = reader.columns[0].norms().value();
  for (const auto& q : queries) {
    std::vector<RefAtom> must, should;
    for (auto& t : q.must) must.push_back(RefAtom{{t}, {0}, 1, false});
    for (auto& t : q.should) should.push_back(RefAtom{{t}, {0}, 1, false});
    for (uint64_t k : {1, 10, 1000})
      for (const bool with_deny : {false, true}) {
        rd::ClauseInputs in;
        in.column = "body";
        in.k = k;
        in.must_terms = q.must;
        in.should_terms = q.should;
        if (with_deny) in.deny = deny;
        const auto want = oracle.top_k(must, should, {}, k, rd::next_down(in.threshold), with_deny ? &denied : nullptr);
        ASSERT_FALSE(want.empty());
        const auto what = fmt::format("must {} should {} k {} deny {}", fmt::join(q.must, ","),
                                      fmt::join(q.should, ","), k, with_deny);
        auto prep = rd::prepare_clauses(reader, in);
        ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
        auto got = rd::run_prepared_in_blob_ids(reader, std::move(*prep));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        expect_same_hits(*got, want, what);
        // Each kernel, whichever one the query would choose.
        for (const bool membership : {false, true}) {
          auto p = rd::prepare_clauses(reader, in).value();
          ASSERT_EQ(p.cursors.size(), q.must.size()) << what;
          auto ex = p.exclude ? &*p.exclude : nullptr;
          auto hits = membership ? rd::run_and_membership(p.cursors, p.should, *norms, k, p.floor, ex, rd::HeapHint{})
                                 : rd::run_and(p.cursors, p.should, *norms, k, p.floor, ex, rd::HeapHint{});
          ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
          expect_same_hits(*hits, want, what + (membership ? " membership" : " leapfrog"));
        }
      }
  }
}

TEST(FtsKernelLongLists, RangedMaxScoreMatchesScorerPerRange) {
  LongListFixture f;
  auto set = rd::build_or_cursor_set(*f.reader, "body", {"alphax", "betax", "gammax"}, nullptr, nullptr).value();
  std::vector<RefAtom> should;
  for (auto t : {"alphax", "betax", "gammax"}) should.push_back(RefAtom{{t}, {0}, 1, false});
  for (auto [lo, hi] : {std::pair<uint32_t, uint32_t>{0, 40000}, {1, 4097}, {4095, 12289}, {30000, 30001}, {39990, 40000}})
    for (uint64_t k : {1, 10, 300}) {
      auto got = rd::search_or_range_prebuilt(*f.reader, *set, k, lo, hi, -INFINITY).value();
      auto want = f.oracle.top_k({}, should, {}, k, -INFINITY, nullptr, lo, hi);
      expect_same_hits(got, want, fmt::format("range [{}, {}) k {}", lo, hi, k));
    }
}

// A conjunction cut into document ranges: each range's top k is the scorer's over that
// range, through the two-term block merge (two dense terms, with and without an optional
// one), membership probes (a bitset follower, or a rare lead), the leapfrog of three terms and must terms with optional ones, with
// range ends inside blocks and on their edges (128 postings a block); the hits of ranges
// that cover every document, cut to k, are the whole query's top k. A single required
// term takes no range.
TEST(FtsKernelLongLists, RangedConjunctionsMatchScorerPerRange) {
  LongListFixture f;
  struct Q {
    std::vector<std::string> must, should;
    bool repeated = false;  // scores once with its query frequency, which the scorer sums apart
  };
  const Q queries[] = {{{"alphax", "fill3x"}, {}},        {{"fill3x", "fill5x"}, {"betax"}},
                       {{"alphax", "betax"}, {}},         {{"gammax", "alphax"}, {}},
                       {{"gammax", "betax"}, {}},         {{"alphax", "betax", "gammax"}, {}},
                       {{"alphax", "betax"}, {"gammax"}}, {{"betax", "alphax", "alphax"}, {"fill3x"}, true}};
  const uint32_t n = static_cast<uint32_t>(f.docs.size());
  using Range = std::pair<uint32_t, uint32_t>;
  const std::vector<Range> partition = {{0, 1}, {1, 4097}, {4097, 12289}, {12289, 27001}, {27001, n}};
  const std::vector<Range> others = {{0, n}, {4095, 12289}, {30000, 30001}, {39990, n}, {7, 7}};
  for (const auto& q : queries) {
    std::vector<RefAtom> must, should;
    for (auto& t : q.must) must.push_back(RefAtom{{t}, {0}, 1, false});
    for (auto& t : q.should) should.push_back(RefAtom{{t}, {0}, 1, false});
    for (uint64_t k : {1, 10, 300}) {
      const auto what = fmt::format("must {} should {} k {}", fmt::join(q.must, ","), fmt::join(q.should, ","), k);
      rd::ClauseInputs in;
      in.column = "body";
      in.k = k;
      in.must_terms = q.must;
      in.should_terms = q.should;
      auto run = [&](Range r) {
        rd::ClauseInputs ranged = in;
        std::tie(ranged.lo, ranged.hi) = r;
        auto prep = rd::prepare_clauses(*f.reader, ranged);
        EXPECT_TRUE(prep.has_value()) << what << ": " << prep.error().to_string();
        auto got = prep ? rd::run_prepared_in_blob_ids(*f.reader, std::move(*prep)) : rd::Hits{};
        EXPECT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
        return got ? *got : rd::Hits{};
      };
      rd::Hits cut;
      for (const auto& r : partition) {
        auto got = run(r);
        if (!q.repeated)
          expect_same_hits(got, f.oracle.top_k(must, should, {}, k, -INFINITY, nullptr, r.first, r.second),
                           fmt::format("{} range [{}, {})", what, r.first, r.second));
        cut.insert(cut.end(), got.begin(), got.end());
      }
      for (const auto& r : others)
        if (!q.repeated)
          expect_same_hits(run(r), f.oracle.top_k(must, should, {}, k, -INFINITY, nullptr, r.first, r.second),
                           fmt::format("{} range [{}, {})", what, r.first, r.second));
      rd::sort_hits(cut);
      if (cut.size() > k) cut.resize(k);
      auto whole = rd::run_prepared_in_blob_ids(*f.reader, rd::prepare_clauses(*f.reader, in).value()).value();
      expect_same_hits(cut, whole, what + ": the partition's hits cut to k");
    }
  }
  rd::ClauseInputs one;
  one.column = "body";
  one.must_terms = {"alphax", "alphax"};
  one.lo = 10;
  EXPECT_FALSE(rd::prepare_clauses(*f.reader, one).has_value());
}

// Ranges of one query trading their k-th score through one shared value, in either order
// and over deleted rows: the ranges' hits cut to k are the whole query's top k (a range
// after a higher bar still gives back its ties with it), and the shared value never
// exceeds the live k-th score. A value preset to the k-th score itself keeps its ties.
TEST(FtsKernelLongLists, RangesSharingTheirBarGiveTheQueryTopK) {
  LongListFixture f;
  const std::vector<std::string> terms = {"alphax", "betax", "gammax"};
  auto set = rd::build_or_cursor_set(*f.reader, "body", terms, nullptr, nullptr).value();
  std::vector<RefAtom> should;
  for (const auto& t : terms) should.push_back(RefAtom{{t}, {0}, 1, false});
  const uint32_t n = static_cast<uint32_t>(f.docs.size());
  std::mt19937 rng(11);
  for (bool deleted : {false, true}) {
    auto deny = std::make_shared<Roaring>();
    std::vector<bool> deny_rows(n, false);
    if (deleted)
      for (uint32_t r = 0; r < n; ++r)
        if (rng() % 4 == 0) deny->add(r), deny_rows[r] = true;
    for (uint64_t k : {1, 10, 300}) {
      const auto want = f.oracle.top_k({}, should, {}, k, -INFINITY, &deny_rows);
      ASSERT_EQ(want.size(), k);
      const uint32_t kth = std::bit_cast<uint32_t>(want.back().second);
      const std::vector<std::pair<uint32_t, uint32_t>> forward = {{0, 13000}, {13000, 27001}, {27001, n}};
      for (bool reversed : {false, true}) {
        auto ranges = forward;
        if (reversed) std::reverse(ranges.begin(), ranges.end());
        std::atomic<uint32_t> shared{std::bit_cast<uint32_t>(-INFINITY)};
        rd::Hits all;
        for (auto [lo, hi] : ranges) {
          auto got = rd::search_or_range_prebuilt(*f.reader, *set, k, lo, hi, -INFINITY, deny, &shared).value();
          all.insert(all.end(), got.begin(), got.end());
        }
        rd::sort_hits(all);
        if (all.size() > k) all.resize(k);
        const auto what = fmt::format("k {} deleted {} reversed {}", k, deleted, reversed);
        expect_same_hits(all, want, what);
        EXPECT_LE(rd::score_key(shared.load()), rd::score_key(kth)) << what;
      }
      std::atomic<uint32_t> preset{kth};
      auto got = rd::search_or_range_prebuilt(*f.reader, *set, k, 0, n, -INFINITY, deny, &preset).value();
      expect_same_hits(got, want, fmt::format("k {} deleted {} preset", k, deleted));
    }
  }
}

}  // namespace

namespace {

// The membership choice from stored statistics: against a df-10 term, probing is chosen
// once every other term holds 32 times its postings (two terms) or 64 times (three).
// Best score first, then the lower document, with the exact scores given back: the
// keyed sort and the comparator (taken for NaN, ranked last, and -0.0, equal to 0.0)
// order every list alike.
TEST(FtsKernelSortHits, BestFirstLowerDocumentOnTiesExactScores) {
  namespace fr = korvel::superfile::fts::reader;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    fr::Hits in, want;
  };
  const Case cases[] = {
      {{{7, 1.5f}, {3, 2.25f}, {5, 1.5f}, {1, 0.125f}}, {{3, 2.25f}, {5, 1.5f}, {7, 1.5f}, {1, 0.125f}}},
      {{{2, inf}, {9, -1.0f}, {4, 3.0f}, {0, -inf}, {8, 0.0f}}, {{2, inf}, {4, 3.0f}, {8, 0.0f}, {9, -1.0f}, {0, -inf}}},
      {{{6, 0.0f}, {1, -0.0f}, {3, 0.5f}}, {{3, 0.5f}, {1, -0.0f}, {6, 0.0f}}},
      {{{4, nan}, {2, 1.0f}, {1, -inf}, {0, nan}}, {{2, 1.0f}, {0, nan}, {1, -inf}, {4, nan}}},
      {{{0xffffffffu, 1e-30f}, {0u, 1e-30f}, {17u, 3.4e38f}}, {{17u, 3.4e38f}, {0u, 1e-30f}, {0xffffffffu, 1e-30f}}},
  };
  for (const auto& c : cases) {
    fr::Hits got = c.in;
    fr::sort_hits(got);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << "at " << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(c.want[i].second)) << "at " << i;
    }
  }
}

// Over built regions: a rare term (10 postings in documents 0..63) with a common term in
// the first documents, stored as bitsets once it fills blocks, and a third term ending at
// document 5000. Two terms of like frequencies leapfrog and a bitset-stored common term is
// probed; from three terms on, a rare term far sparser than the range is probed.
TEST(FtsKernelMembership, ChoiceFollowsDocumentFrequencies) {
  struct Case {
    uint32_t common, third;  // postings of the other terms (third 0: a two-term AND)
    bool want;
  };
  for (const Case& c : {Case{100, 0, false}, Case{319, 0, true}, Case{5000, 639, true}}) {
    std::vector<std::string> docs(5001);
    for (uint32_t d = 0; d < 10; ++d) docs[d * 7] += "rarex ";
    for (uint32_t d = 0; d < c.common; ++d) docs[d] += "commonx ";
    for (uint32_t d = 0; d < c.third; ++d) docs[5000 - d] += "thirdx ";
    korvel::testing::TempDir tmp;
    std::string json;
    auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
    auto r = open_bytes(bytes, json);
    rd::CursorBuildInputs in;
    std::vector<std::string> terms = {"rarex", "commonx"};
    if (c.third) terms.push_back("thirdx");
    auto cs = rd::build_term_cursors(r, 0, terms, in).value();
    ASSERT_EQ(cs.size(), terms.size());
    EXPECT_EQ(rd::and_prefer_membership(cs), c.want) << c.common << " " << c.third;
    std::vector<rd::TermCursor> one(1, cs[0]);
    EXPECT_FALSE(rd::and_prefer_membership(one));
  }
}

}  // namespace
