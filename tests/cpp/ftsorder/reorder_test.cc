#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/region.h"
#include "superfile/fts/reorder.h"
#include "support/temp_dir.h"

namespace ro = korvel::superfile::fts::reorder;
namespace bd = korvel::superfile::fts::builder;
namespace rg = korvel::superfile::fts::region;
namespace an = korvel::superfile::fts::analysis;

using U32s = std::vector<uint32_t>;
using Docs = std::vector<U32s>;

namespace {

U32s identity(size_t n) {
  U32s v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

bool is_permutation_of_n(const U32s& order, size_t n) {
  if (order.size() != n) return false;
  U32s s = order;
  std::sort(s.begin(), s.end());
  return s == identity(n);
}

// Documents drawn from `topics` disjoint vocabularies of 40 terms, 6-12 terms each, in
// shuffled topic order.
Docs clustered_docs(size_t n, uint32_t topics, uint32_t seed) {
  std::mt19937 rng(seed);
  Docs docs(n);
  for (auto& d : docs) {
    uint32_t topic = rng() % topics;
    size_t len = 6 + rng() % 7;
    for (size_t i = 0; i < len; ++i) d.push_back(topic * 40 + rng() % 40);
  }
  return docs;
}

// Estimated bits of the gaps of every term's posting list under `order`.
double gap_bits(const Docs& docs, const U32s& order) {
  std::vector<std::vector<uint32_t>> postings;
  for (uint32_t pos = 0; pos < order.size(); ++pos)
    for (uint32_t t : docs[order[pos]]) {
      if (t >= postings.size()) postings.resize(t + 1);
      if (postings[t].empty() || postings[t].back() != pos) postings[t].push_back(pos);
    }
  double bits = 0;
  for (const auto& p : postings)
    for (size_t i = 0; i < p.size(); ++i) bits += std::log2(1.0 + (i ? p[i] - p[i - 1] : p[i] + 1));
  return bits;
}

// The refinement written out directly: counts and gains in tables over the whole term
// universe, every pass sorting both halves in full (largest gain first, then position).
void reference_refine(const ro::ForwardIndex& fwd, std::span<uint32_t> range, size_t h, U32s& left, U32s& right) {
  const size_t n = range.size(), nr = n - h;
  const float sl = static_cast<float>(h), sr = static_cast<float>(nr);
  auto cost = [](uint32_t d, float s) {
    if (d == 0) return 0.0f;
    const float ratio = s / static_cast<float>(static_cast<uint64_t>(d) + 1);
    return static_cast<float>(d) * std::log2(std::max(ratio, 1.0f));
  };
  for (size_t i = 0; i < n; ++i)
    for (uint32_t t : fwd.doc(range[i])) ++(i < h ? left : right)[t];
  for (int pass = 0; pass < ro::kMaxIterations; ++pass) {
    auto gain_of = [&](uint32_t doc, bool from_left) {
      float g = 0.0f;
      for (uint32_t t : fwd.doc(doc)) {
        const uint32_t a = left[t], b = right[t];
        if (from_left) g += a > 0 ? cost(a, sl) - cost(a - 1, sl) + cost(b, sr) - cost(b + 1, sr) : 0.0f;
        else g += b > 0 ? cost(b, sr) - cost(b - 1, sr) + cost(a, sl) - cost(a + 1, sl) : 0.0f;
      }
      return g;
    };
    std::vector<std::pair<float, uint32_t>> gl, gr;
    for (size_t i = 0; i < n; ++i)
      (i < h ? gl : gr).emplace_back(gain_of(range[i], i < h), static_cast<uint32_t>(i < h ? i : i - h));
    auto before = [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; };
    std::sort(gl.begin(), gl.end(), before);
    std::sort(gr.begin(), gr.end(), before);
    size_t k = 0;
    while (k < std::min(h, nr) && gl[k].first + gr[k].first > 0.0f) ++k;
    for (size_t i = 0; i < k; ++i) {
      uint32_t& l = range[gl[i].second];
      uint32_t& r = range[h + gr[i].second];
      for (uint32_t t : fwd.doc(l)) --left[t], ++right[t];
      for (uint32_t t : fwd.doc(r)) --right[t], ++left[t];
      std::swap(l, r);
    }
    if (k == 0) break;
  }
  for (uint32_t d : range)
    for (uint32_t t : fwd.doc(d)) left[t] = right[t] = 0;
}

void reference_split(const ro::ForwardIndex& fwd, std::span<uint32_t> range, uint32_t depth, U32s& left, U32s& right) {
  if (range.size() <= ro::kLeafDocs || depth > ro::kMaxDepth) return;
  const size_t h = range.size() / 2;
  reference_refine(fwd, range, h, left, right);
  reference_split(fwd, range.first(h), depth + 1, left, right);
  reference_split(fwd, range.subspan(h), depth + 1, left, right);
}

}  // namespace

TEST(FtsReorder, OrderEqualsTheDirectRefinement) {
  // Sparse ids from a large universe (as hashed term slots are), skewed frequencies,
  // repeated terms within a document, empty and duplicate documents (equal gains).
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const size_t n = seed == 3 ? 17000 : 3000 + seed * 1700;  // the last one refines on the pool
    Docs docs(n);
    for (size_t d = 0; d < n; ++d) {
      if (d % 97 == 5) {
        docs[d] = docs[d - 1];
        continue;
      }
      const size_t len = rng() % 17;
      for (size_t j = 0; j < len; ++j) docs[d].push_back(static_cast<uint32_t>(std::pow(u(rng), 3.0) * (1u << 22)));
      if (len > 3) docs[d].push_back(docs[d][1]);
    }
    auto fwd = ro::ForwardIndex::from_docs(docs);
    U32s expected = identity(n), left(fwd.n_terms()), right(fwd.n_terms());
    reference_split(fwd, expected, 0, left, right);
    EXPECT_EQ(ro::bisect_order(fwd), expected) << seed;
  }
}

// The merge build names its terms densely before ordering: any one-to-one renaming of
// the term ids must give the same order (here: sparse ids from a large universe against
// dense ids in order of first use, on the pool and off it).
TEST(FtsReorder, RenamedTermsGiveTheSameOrder) {
  for (size_t n : {3000u, 20000u}) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    Docs sparse(n), dense(n);
    std::map<uint32_t, uint32_t> name;
    for (size_t d = 0; d < n; ++d) {
      const size_t len = rng() % 18;
      for (size_t j = 0; j < len; ++j) {
        const uint32_t t = (rng() % 5000) * 769 + 11;  // repeats within a document too
        sparse[d].push_back(t);
        dense[d].push_back(name.emplace(t, static_cast<uint32_t>(name.size())).first->second);
      }
    }
    EXPECT_EQ(ro::bisect_order(ro::ForwardIndex::from_docs(dense)), ro::bisect_order(ro::ForwardIndex::from_docs(sparse)))
        << n;
  }
}

TEST(FtsReorder, ForwardIndexLayout) {
  auto f = ro::ForwardIndex::from_docs({{3, 1}, {}, {7, 7, 0}});
  EXPECT_EQ(f.n_docs(), 3u);
  EXPECT_EQ(f.n_terms(), 8u);
  EXPECT_EQ(f.terms(), (U32s{3, 1, 7, 7, 0}));
  EXPECT_EQ(f.offsets(), (U32s{0, 2, 2, 5}));
  EXPECT_TRUE(f.doc(1).empty());

  auto none = ro::ForwardIndex::from_docs({{}, {}});
  EXPECT_EQ(none.n_terms(), 0u);
  EXPECT_EQ(none.offsets(), (U32s{0, 0, 0}));
  EXPECT_EQ(ro::ForwardIndex::from_docs({}).n_docs(), 0u);
}

TEST(FtsReorder, SmallInputsKeepTheirOrder) {
  for (size_t n : {0, 1, 2, 31, 32}) {
    auto docs = clustered_docs(n, 3, 7);
    EXPECT_EQ(ro::bisect_order(ro::ForwardIndex::from_docs(docs)), identity(n)) << n;
  }
}

TEST(FtsReorder, ThirtyThreeDocumentsRefineOnce) {
  auto docs = clustered_docs(33, 2, 11);
  auto fwd = ro::ForwardIndex::from_docs(docs);
  ro::BisectState s(fwd.n_terms());
  U32s order = identity(33);
  s.split(fwd, order, 0);
  EXPECT_EQ(s.refinements(), 1u);  // halves of 16 and 17 are leaves
  EXPECT_TRUE(is_permutation_of_n(order, 33));
  EXPECT_EQ(ro::bisect_order(fwd), order);
}

TEST(FtsReorder, DepthLimitStopsSplitting) {
  auto docs = clustered_docs(100, 4, 5);
  auto fwd = ro::ForwardIndex::from_docs(docs);
  ro::BisectState s(fwd.n_terms());
  U32s order = identity(100);
  s.split(fwd, order, ro::kMaxDepth + 1);
  EXPECT_EQ(s.refinements(), 0u);
  EXPECT_EQ(order, identity(100));
  s.split(fwd, order, ro::kMaxDepth);  // one refinement, its halves are too deep
  EXPECT_EQ(s.refinements(), 1u);
}

// Halves of 2 and 6 documents: every cost of the left half is 0, so the gains are exact
// and can be followed by hand. cost(1) of the right half is log2(3).
TEST(FtsReorder, RefinementSwapsPositivePairsOnly) {
  // Left [E, E], right [Q, E, E, E, E, E] with Q = {1}. Q's right-to-left gain is
  // cost(1) - cost(0) > 0; empty documents gain exactly 0. The first pair (the left
  // document at the lower position, Q) swaps; the second pair sums to exactly 0: the walk
  // stops. The second pass sees no positive pair and ends the refinement.
  auto fwd = ro::ForwardIndex::from_docs({{}, {}, {1}, {}, {}, {}, {}, {}});
  ro::BisectState s(fwd.n_terms());
  U32s order = identity(8);
  s.refine(fwd, order, 2, false);
  EXPECT_EQ(order, (U32s{2, 1, 0, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s.last_passes(), 2);

  // Nothing to gain anywhere: one pass, nothing moves.
  auto empty = ro::ForwardIndex::from_docs(Docs(8));
  ro::BisectState e(empty.n_terms());
  U32s same = identity(8);
  e.refine(empty, same, 2, false);
  EXPECT_EQ(same, identity(8));
  EXPECT_EQ(e.last_passes(), 1);

  // Left [P, E] with P = {0}: P gains cost(0) - cost(1) < 0 from moving right. The empty
  // left document pairs with Q; P then pairs with an empty document (sum < 0) and stays.
  auto mixed = ro::ForwardIndex::from_docs({{0}, {}, {1}, {}, {}, {}, {}, {}});
  ro::BisectState m(mixed.n_terms());
  U32s o = identity(8);
  m.refine(mixed, o, 2, false);
  EXPECT_EQ(o, (U32s{0, 2, 1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m.last_passes(), 2);
}

TEST(FtsReorder, StateIsCleanAfterEachRange) {
  // One state serving two ranges gives what two fresh states give.
  auto docs = clustered_docs(200, 5, 3);
  auto fwd = ro::ForwardIndex::from_docs(docs);
  ro::BisectState shared(fwd.n_terms());
  U32s a = identity(200);
  shared.refine(fwd, std::span<uint32_t>(a).first(100), 50, false);
  shared.refine(fwd, std::span<uint32_t>(a).subspan(100), 50, false);
  U32s b = identity(200);
  ro::BisectState f1(fwd.n_terms()), f2(fwd.n_terms());
  f1.refine(fwd, std::span<uint32_t>(b).first(100), 50, false);
  f2.refine(fwd, std::span<uint32_t>(b).subspan(100), 50, false);
  EXPECT_EQ(a, b);
}

TEST(FtsReorder, ParallelMatchesOneThread) {
  // 16,384 documents refine on the pool; 16,383 run entirely on one thread. Either way
  // the order equals the single-threaded recursion's, on any number of threads.
  for (size_t n : {size_t{16383}, size_t{16384}, size_t{40000}}) {
    auto docs = clustered_docs(n, 50, static_cast<uint32_t>(n));
    auto fwd = ro::ForwardIndex::from_docs(docs);
    ro::BisectState s(fwd.n_terms());
    U32s serial = identity(n);
    s.split(fwd, serial, 0);
    ASSERT_TRUE(is_permutation_of_n(serial, n));

    U32s on_two;
    tbb::task_arena(2).execute([&] { on_two = ro::bisect_order(fwd); });
    EXPECT_EQ(on_two, serial) << n;
    U32s on_one;
    tbb::task_arena(1).execute([&] { on_one = ro::bisect_order(fwd); });
    EXPECT_EQ(on_one, serial) << n;
  }
}

TEST(FtsReorder, PoolReusesStates) {
  auto docs = clustered_docs(40000, 50, 9);
  auto fwd = ro::ForwardIndex::from_docs(docs);
  ro::StatePool pool(fwd.n_terms());
  U32s order = identity(docs.size());
  tbb::task_arena(1).execute([&] { ro::split_parallel(fwd, order, 0, pool); });
  EXPECT_EQ(pool.made(), 1u);  // one thread: the one state goes round
  EXPECT_TRUE(is_permutation_of_n(order, docs.size()));
}

TEST(FtsReorder, OrderGroupsDocumentsSharingTerms) {
  auto docs = clustered_docs(4000, 20, 21);
  auto order = ro::bisect_order(ro::ForwardIndex::from_docs(docs));
  ASSERT_TRUE(is_permutation_of_n(order, docs.size()));
  double before = gap_bits(docs, identity(docs.size()));
  double after = gap_bits(docs, order);
  EXPECT_LT(after, 0.8 * before) << before << " -> " << after;
}

TEST(FtsReorder, BuilderStoresTheOrderAsDocMap) {
  korvel::testing::TempDir tmp;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i)
    texts.push_back(i % 2 ? "alpha beta gamma " + std::to_string(i) : "delta epsilon " + std::to_string(i));
  // Term ids of each text: a dense id per distinct word.
  std::map<std::string, uint32_t> ids;
  Docs fwd_docs;
  for (const auto& t : texts) {
    U32s d;
    for (auto& w : an::chain_tokenizer(false, false)->tokenize(t)) d.push_back(ids.emplace(w, ids.size()).first->second);
    fwd_docs.push_back(d);
  }
  U32s order = ro::bisect_order(ro::ForwardIndex::from_docs(fwd_docs));
  ASSERT_TRUE(is_permutation_of_n(order, texts.size()));

  auto build = [&](U32s doc_order) {
    auto b = bd::FtsBuilder::create(tmp.path().string()).value();
    EXPECT_TRUE(b.register_column_with_tokenizer("body", false, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
    // Full-text document k is the row order[k].
    for (uint32_t k = 0; k < texts.size(); ++k) EXPECT_TRUE(b.add_doc(0, k, texts[order[k]]).has_value());
    b.set_doc_order(std::move(doc_order));
    rg::VectorByteSink out;
    auto r = std::move(b).finish_to(out);
    return std::make_pair(r.has_value() ? std::string() : r.error().to_string(), out.bytes);
  };
  auto [err, bytes] = build(order);
  ASSERT_EQ(err, "");
  auto v = rg::RegionView::parse(bytes, true);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->header.version, 8u);
  EXPECT_EQ(*v->doc_map, order);

  // An order that repeats a row or names a row past the end is refused.
  U32s repeated = order;
  repeated[1] = repeated[0];
  EXPECT_NE(build(repeated).first.find("invariant: "), std::string::npos);
  U32s past = order;
  past[0] = 64;
  EXPECT_NE(build(past).first.find("invariant: "), std::string::npos);
}
