// Term cursors over bitset blocks: skips that stand on a posting by a bit search alone
// (lazy positioning) give the same documents and frequencies as decoding, whatever mix
// of skips, steps and block reads follows; and the policy that limits the searches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "corpus.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/term_cursor.h"
#include "superfile/fts/short.h"

using namespace ftstest;

namespace {

// A term in two documents of every three (twice in every fifth): bitset blocks.
struct DenseTerm {
  korvel::testing::TempDir tmp;
  std::optional<rd::FtsReader> reader;
  std::vector<std::pair<uint32_t, uint32_t>> postings;  // (doc, tf)

  explicit DenseTerm(uint32_t n_docs) {
    std::vector<std::string> docs(n_docs, "fillerx");
    for (uint32_t d = 0; d < n_docs; ++d) {
      if (d % 3 == 0) continue;
      const uint32_t tf = d % 5 == 0 ? 2 : 1;
      for (uint32_t i = 0; i < tf; ++i) docs[d] += " densex";
      postings.emplace_back(d, tf);
    }
    std::string json;
    auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
    reader.emplace(open_bytes(bytes, json));
  }
  rd::TermCursor cursor() const {
    rd::CursorBuildInputs in;
    in.mode = rd::CursorMode::Unscored;
    auto cs = rd::build_term_cursors(*reader, 0, {"densex"}, in).value();
    EXPECT_EQ(cs.size(), 1u);
    return std::move(cs[0]);
  }
  // The first posting at or after d.
  std::pair<uint32_t, uint32_t> at_least(uint32_t d) const {
    auto it = std::lower_bound(postings.begin(), postings.end(), std::pair<uint32_t, uint32_t>{d, 0});
    return it == postings.end() ? std::pair<uint32_t, uint32_t>{rd::kNoDoc, 0} : *it;
  }
};

TEST(FtsTermCursorLazy, SkipsStepsAndBlockReadsAgreeWithThePostings) {
  DenseTerm t(30000);
  ASSERT_TRUE(t.cursor().is_bitset_dense());
  struct Walk {
    uint32_t stride;
    int steps_after;   // one-posting advances after each skip
    bool read_block;   // read the block (docs()) after each skip
  };
  const Walk walks[] = {{1, 0, false}, {7, 0, false}, {150, 0, false}, {150, 2, false}, {150, 0, true},
                        {400, 3, true}, {5000, 1, false}, {33, 1, false}};
  bool saw_lazy = false;
  for (const Walk& w : walks) {
    auto c = t.cursor();
    for (uint32_t d = 0; d < 30010; d += w.stride) {
      const auto what = fmt::format("stride {} steps {} read {} target {}", w.stride, w.steps_after, w.read_block, d);
      if (d < c.doc() && c.doc() != rd::kNoDoc) continue;  // cursors only move forward
      c.skip_to(d);
      saw_lazy |= c.lazily_positioned();
      auto want = t.at_least(d);
      ASSERT_EQ(c.doc(), want.first) << what;
      if (c.exhausted()) break;
      ASSERT_EQ(c.tf(), want.second) << what;
      if (w.read_block) {
        ASSERT_EQ(c.docs()[c.pos()], want.first) << what;
        ASSERT_FALSE(c.lazily_positioned()) << what;
        ASSERT_EQ(c.tf(), want.second) << what;
      }
      for (int s = 0; s < w.steps_after && !c.exhausted(); ++s) {
        c.next();
        want = t.at_least(want.first + 1);
        ASSERT_EQ(c.doc(), want.first) << what << " step " << s;
        if (!c.exhausted()) ASSERT_EQ(c.tf(), want.second) << what << " step " << s;
      }
    }
    EXPECT_EQ(c.fault(), std::nullopt);
  }
  EXPECT_TRUE(saw_lazy);
}

// At most two bit searches per block visit (the third skip decodes and counts a miss);
// two misses switch searching off for steps into the next block until the eighth such
// step; a skip over a whole block switches it back on.
TEST(FtsTermCursorLazy, SearchPolicyCountsMissesAndRests) {
  DenseTerm t(60000);
  auto c = t.cursor();
  ASSERT_GT(c.n_blocks(), 20u);
  auto first_of = [&](size_t b) { return t.at_least(c.block_ref(b - 1).last_doc + 1).first; };
  // Three skips inside block b: lazy, lazy, then decoded.
  auto three_in = [&](size_t b, const char* what) {
    const uint32_t f = first_of(b);
    c.skip_to(f);
    EXPECT_TRUE(c.lazily_positioned()) << what << " block " << b;
    c.skip_to(f + 10);
    EXPECT_TRUE(c.lazily_positioned()) << what << " block " << b;
    c.skip_to(f + 20);
    EXPECT_FALSE(c.lazily_positioned()) << what << " block " << b;
    EXPECT_EQ(c.doc(), t.at_least(f + 20).first);
  };
  three_in(1, "first visit");   // one miss
  three_in(2, "second visit");  // two misses
  // Steps into the next block: seven decode, the eighth searches again.
  for (size_t b = 3; b <= 9; ++b) {
    c.skip_to(first_of(b));
    EXPECT_FALSE(c.lazily_positioned()) << "resting step into block " << b;
  }
  c.skip_to(first_of(10));
  EXPECT_TRUE(c.lazily_positioned()) << "eighth step";
  // One more miss brings the count back to two; then a jump over block 12 searches.
  c.skip_to(first_of(10) + 10);
  c.skip_to(first_of(10) + 20);
  EXPECT_FALSE(c.lazily_positioned());
  c.skip_to(first_of(11));
  EXPECT_FALSE(c.lazily_positioned()) << "resting again";
  c.skip_to(first_of(13));
  EXPECT_TRUE(c.lazily_positioned()) << "a jump over a block";
  EXPECT_EQ(c.doc(), first_of(13));
  EXPECT_EQ(c.fault(), std::nullopt);
}

}  // namespace

namespace {

// Three terms over one region: bitset blocks (two documents of three), packed blocks
// (one document in seven, every fourth of them twice) and a short list (five documents).
struct ThreeTerms {
  korvel::testing::TempDir tmp;
  std::optional<rd::FtsReader> reader;
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings;  // term -> (doc, tf)

  ThreeTerms() {
    const uint32_t n = 20000;
    std::vector<std::string> docs(n, "fillerx");
    auto add = [&](uint32_t d, const std::string& term, uint32_t tf) {
      for (uint32_t i = 0; i < tf; ++i) docs[d] += " " + term;
      postings[term].emplace_back(d, tf);
    };
    for (uint32_t d = 0; d < n; ++d) {
      if (d % 3 != 0) add(d, "densex", 1);
      if (d % 7 == 0) add(d, "sparsex", d % 28 == 0 ? 2 : 1);
      if (d % 4000 == 1) add(d, "rarex", 3);
    }
    std::string json;
    auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
    reader.emplace(open_bytes(bytes, json));
  }
  rd::TermCursor cursor(const std::string& term, rd::CursorMode mode) const {
    rd::CursorBuildInputs in;
    in.mode = mode;
    auto cs = rd::build_term_cursors(*reader, 0, {term}, in).value();
    EXPECT_EQ(cs.size(), 1u);
    return std::move(cs[0]);
  }
};

// The postings a cursor walks from where it stands (frequencies 0 in DocIdsOnly mode).
std::vector<std::pair<uint32_t, uint32_t>> rest_of(rd::TermCursor c) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (; !c.exhausted(); c.next()) out.emplace_back(c.doc(), c.mode() == rd::CursorMode::DocIdsOnly ? 0 : c.tf());
  return out;
}

}  // namespace

// A cursor copied or moved anywhere in its walk goes on exactly as the postings say:
// copies take only the live part of the posting buffers, so each state that fills them
// differently is copied once (fresh, stepped, across blocks, entered by a skip with its
// frequencies not yet decoded, lazily positioned, its block read, exhausted).
TEST(FtsTermCursorCopy, CopiesAndMovesContinueTheWalk) {
  ThreeTerms t;
  struct At {
    const char* what;
    uint32_t skip;  // skip_to target first (0: none)
    int steps;      // then one-posting advances
    bool read_block;
  };
  const At ats[] = {{"fresh", 0, 0, false},        {"stepped", 0, 3, false},      {"across blocks", 0, 300, false},
                    {"skipped", 9001, 0, false},   {"skipped, read", 9001, 0, true}, {"skipped, stepped", 9001, 2, false},
                    {"exhausted", 30000, 0, false}};
  for (const char* term : {"densex", "sparsex", "rarex"})
    for (auto mode : {rd::CursorMode::Scored, rd::CursorMode::DocIdsOnly})
      for (const At& a : ats) {
        const auto what = fmt::format("{} mode {} at {}", term, static_cast<int>(mode), a.what);
        auto c = t.cursor(term, mode);
        if (a.skip) c.skip_to(a.skip);
        if (a.read_block && !c.exhausted()) (void)c.docs();
        for (int s = 0; s < a.steps && !c.exhausted(); ++s) c.next();
        std::vector<std::pair<uint32_t, uint32_t>> want;
        for (auto [d, tf] : t.postings.at(term))
          if (d >= c.doc() && c.doc() != rd::kNoDoc) want.emplace_back(d, mode == rd::CursorMode::DocIdsOnly ? 0 : tf);
        rd::TermCursor copied = c;
        rd::TermCursor assigned = t.cursor(term, mode);
        assigned = c;
        rd::TermCursor moved_from = c;
        rd::TermCursor moved = std::move(moved_from);
        EXPECT_EQ(rest_of(copied), want) << what;
        EXPECT_EQ(rest_of(assigned), want) << what;
        EXPECT_EQ(rest_of(moved), want) << what;
        EXPECT_EQ(rest_of(std::move(c)), want) << what;
      }
}

// Membership asks leave the current posting where it is (a block neither bit-tested nor
// already decoded is decoded, and the cursor then stands on its first posting); the term
// frequency of a confirmed document comes from the bits, the decoded block or the buffer.
TEST(FtsTermCursorMembership, ContainsKeepsThePostingAndGivesConfirmedFrequencies) {
  ThreeTerms t;
  for (const char* term : {"densex", "sparsex", "rarex"})
    for (auto mode : {rd::CursorMode::Unscored, rd::CursorMode::DocIdsOnly}) {
      const auto what = fmt::format("{} mode {}", term, static_cast<int>(mode));
      const auto& postings = t.postings.at(term);
      std::map<uint32_t, uint32_t> tf_of(postings.begin(), postings.end());
      auto c = t.cursor(term, mode);
      for (int s = 0; s < 2; ++s) c.next();
      const uint32_t stood = c.doc();
      std::vector<uint32_t> asks;
      for (uint32_t d = stood; d <= stood + 20; ++d) asks.push_back(d);  // inside the current block
      for (uint32_t d = stood + 21; d < 20000; d += 97) asks.push_back(d);
      for (uint32_t d : asks) {
        const bool want = tf_of.contains(d);
        ASSERT_EQ(c.contains(d), want) << what << " doc " << d;
        if (want) EXPECT_EQ(c.tf_at_contained(d), mode == rd::CursorMode::DocIdsOnly ? 0u : tf_of[d]) << what << " doc " << d;
        if (d <= stood + 20 || std::string(term) == "densex")
          ASSERT_EQ(c.doc(), stood) << what << " after asking about " << d;
      }
      EXPECT_EQ(c.contains(20001), false) << what;
      EXPECT_EQ(c.fault(), std::nullopt) << what;
    }
}

// Frequency probes find a posting however far on it lies: next to the last probe, further
// in its block, at a block's first or last id, just past a block, past the last block;
// over bitset, packed and patched blocks and a short list, from a fresh cursor and from
// one that stood mid-block before probing.
TEST(FtsTermCursorMembership, ProbesFindPostingsAtAnyDistance) {
  korvel::testing::TempDir tmp;
  const uint32_t n = 20000;
  std::vector<std::string> docs(n, "fillerx");
  std::map<std::string, std::map<uint32_t, uint32_t>> tf_of;
  auto add = [&](uint32_t d, const std::string& term, uint32_t tf) {
    for (uint32_t i = 0; i < tf; ++i) docs[d] += " " + term;
    tf_of[term][d] = tf;
  };
  for (uint32_t d = 0; d < n; ++d) {
    if (d % 3 != 0) add(d, "densex", 1);
    if (d % 7 == 0) add(d, "sparsex", d % 28 == 0 ? 2 : 1);
    // Steps of one to three with a long jump every fifty documents: patched blocks.
    if (d % 450 < 150 && d % 3 == 1) add(d, "gappyx", d % 9 == 1 ? 3 : 1);
    if (d % 4000 == 1) add(d, "rarex", 3);
  }
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  auto reader = open_bytes(bytes, json);
  auto cursor = [&](const std::string& term) {
    rd::CursorBuildInputs in;
    in.mode = rd::CursorMode::Unscored;
    auto cs = rd::build_term_cursors(reader, 0, {term}, in).value();
    EXPECT_EQ(cs.size(), 1u);
    return std::move(cs[0]);
  };
  bool saw_patched = false;
  for (const char* term : {"densex", "sparsex", "gappyx", "rarex"}) {
    const auto& want = tf_of.at(term);
    const auto probe = cursor(term);
    std::vector<uint32_t> edges;  // every block's first and last ids, and the ids beside them
    for (size_t b = 0; b < probe.n_blocks(); ++b) {
      const uint32_t prev = b > 0 ? probe.block_ref(b - 1).last_doc : 0;
      const uint32_t first = b > 0 ? want.upper_bound(prev)->first : want.begin()->first;
      const uint32_t last = probe.block_ref(b).last_doc;
      edges.insert(edges.end(), {prev + 1, first > 0 ? first - 1 : 0, first, first + 1, last - 1, last, last + 1});
      if (!probe.resident()) {
        const auto& r = probe.block_ref(b);
        const auto h = korvel::superfile::fts::posting::BlockHeader::peek(
            probe.body().span().subspan(r.start, r.end - r.start), prev);
        saw_patched |= h && h->kind == korvel::superfile::fts::posting::kPatched;
      }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::pair<std::string, std::vector<uint32_t>>> runs = {{"block edges", edges}};
    for (uint32_t stride : {1u, 2u, 5u, 11u, 37u, 300u, 2500u}) {
      std::vector<uint32_t> ds;
      for (uint32_t d = stride / 2; d < n + 50; d += stride) ds.push_back(d);
      runs.emplace_back(fmt::format("stride {}", stride), ds);
    }
    runs.push_back({"past the last block", {n - 1, n, n + 1000, rd::kNoDoc - 1}});
    for (const auto& [name, ds] : runs)
      for (int stood : {0, 1}) {
        auto c = cursor(term);
        if (stood) c.skip_to(want.begin()->first + 1);  // mid-block, its ids decoded
        const uint32_t from = stood ? c.doc() : 0;
        for (uint32_t d : ds) {
          if (d < from) continue;
          const auto it = want.find(d);
          const std::optional<uint32_t> expect =
              it == want.end() ? std::nullopt : std::optional<uint32_t>(it->second);
          ASSERT_EQ(c.probe_tf(d), expect) << term << " " << name << (stood ? " after a skip" : "") << " doc " << d;
        }
        EXPECT_EQ(c.fault(), std::nullopt) << term << " " << name;
      }
  }
  EXPECT_TRUE(saw_patched) << "the fixture is meant to hold patched blocks";
}

// Frequency probes over lists of every awkward length (short lists of fewer and of more
// than eight postings, last blocks of one to nine), mixed with skips and steps as the
// scoring loops mix them: each probe at or after the last one and the cursor's place
// answers as the postings do. A damaged block ends the walk with a fault, not a wrong tf.
TEST(FtsTermCursorMembership, ProbesMixedWithSkipsAgreeOverEveryListLength) {
  korvel::testing::TempDir tmp;
  const uint32_t n = 6000;
  const std::vector<uint32_t> sizes = {1, 2, 7, 8, 9, 16, 127, 128, 129, 135, 136, 137, 263, 264, 1000, 3000};
  std::vector<std::string> docs(n, "fillerx");
  std::vector<std::string> terms;
  std::map<std::string, std::map<uint32_t, uint32_t>> tf_of;
  std::mt19937 rng(82);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string term = fmt::format("term{}x", static_cast<char>('a' + i));
    terms.push_back(term);
    // Runs of neighbours and long jumps, from document 0 for every other term; the
    // largest term is dense (bitset blocks).
    std::set<uint32_t> ids;
    if (i % 2 == 0) ids.insert(0);
    if (i % 3 == 0) ids.insert(n - 1);
    const uint32_t span = sizes[i] >= 3000 ? 3300 : n;
    while (ids.size() < sizes[i]) {
      const uint32_t at = rng() % span;
      for (uint32_t r = 0, len = 1 + rng() % 6; r < len && ids.size() < sizes[i] && at + r < span; ++r)
        ids.insert(at + r);
    }
    for (uint32_t d : ids) {
      const uint32_t tf = rng() % 9 == 0 ? 20 + rng() % 40 : 1 + rng() % 3;
      for (uint32_t k = 0; k < tf; ++k) docs[d] += " " + term;
      tf_of[term][d] = tf;
    }
  }
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  auto make = [&](const rd::FtsReader& reader, const std::string& term) {
    rd::CursorBuildInputs in;
    in.mode = rd::CursorMode::Unscored;
    auto cs = rd::build_term_cursors(reader, 0, {term}, in).value();
    EXPECT_EQ(cs.size(), 1u);
    return std::move(cs[0]);
  };
  const auto reader = open_bytes(bytes, json);
  bool saw_long_resident = false, saw_short_last_block = false;
  for (const auto& term : terms) {
    const auto& want = tf_of.at(term);
    const auto probe = make(reader, term);
    saw_long_resident |= probe.resident() && want.size() >= 8;
    std::vector<uint32_t> lasts;
    for (size_t b = 0; b < probe.n_blocks(); ++b) lasts.push_back(probe.block_ref(b).last_doc);
    saw_short_last_block |= !probe.resident() && probe.block_count(probe.n_blocks() - 1) < 8;
    // A target at or after lo: a neighbour, a posting a few on, a block's last id or the
    // one after it, or a long jump.
    auto target = [&](std::mt19937& r, uint32_t lo) -> uint32_t {
      switch (r() % 5) {
        case 0: return lo + r() % 3;
        case 1: {
          auto it = want.lower_bound(lo);
          for (uint32_t k = r() % 12; k > 0 && it != want.end(); --k) ++it;
          return it == want.end() ? n + 7 : it->first;
        }
        case 2:
        case 3: {
          const auto it = std::lower_bound(lasts.begin(), lasts.end(), lo);
          return it == lasts.end() ? n + 7 : *it + (r() % 4 == 3);
        }
        default: return lo + r() % 700;
      }
    };
    for (uint32_t seed = 0; seed < 40; ++seed) {
      std::mt19937 r(seed);
      auto c = make(reader, term);
      uint32_t lo = 0;
      bool placed = true;  // doc() is the first posting at or after lo
      for (int op = 0; op < 400 && lo < n + 7; ++op) {
        const auto what = fmt::format("{} seed {} op {}", term, seed, op);
        const uint32_t kind = r() % 10;
        if (kind < 6) {
          const uint32_t d = target(r, lo);
          const auto it = want.find(d);
          const std::optional<uint32_t> expect =
              it == want.end() ? std::nullopt : std::optional<uint32_t>(it->second);
          ASSERT_EQ(c.probe_tf(d), expect) << what << " probe " << d;
          lo = d;
          placed = false;
        } else if (kind < 8 || !placed) {
          lo = target(r, lo);
          c.skip_to(lo);
          placed = true;
        } else if (!c.exhausted()) {
          const uint32_t was = c.doc();
          c.next();
          lo = was + 1;
        }
        if (!placed) continue;
        const auto it = want.lower_bound(lo);
        ASSERT_EQ(c.doc(), it == want.end() ? rd::kNoDoc : it->first) << what;
        if (it != want.end()) ASSERT_EQ(c.tf(), it->second) << what;
      }
      ASSERT_EQ(c.fault(), std::nullopt) << term << " seed " << seed;
    }
  }
  EXPECT_TRUE(saw_long_resident) << "the fixture is meant to hold a resident list of eight or more";
  EXPECT_TRUE(saw_short_last_block) << "the fixture is meant to end a list with a block of under eight";

  // Block 1 of the 1000-posting term damaged: probes before it answer, the probe into it
  // records the fault, and every later probe misses.
  const std::string& term = terms[14];
  auto damaged = bytes;
  {
    const auto c = make(reader, term);
    ASSERT_FALSE(c.resident());
    ASSERT_GT(c.n_blocks(), 2u);
    const auto body = c.body().span();
    const auto at = std::search(bytes.begin(), bytes.end(), body.begin(), body.end());
    ASSERT_NE(at, bytes.end());
    const size_t off = static_cast<size_t>(at - bytes.begin()) + c.block_ref(1).start;
    for (size_t i = 0; i < 4; ++i) damaged[off + i] ^= 0xA5;
  }
  const auto broken = open_bytes(damaged, json, false);
  auto c = make(broken, term);
  const uint32_t end0 = c.block_ref(0).last_doc;
  for (const auto& [d, tf] : tf_of.at(term)) {
    const auto got = c.probe_tf(d);
    if (d <= end0) ASSERT_EQ(got, tf) << d;
    else ASSERT_EQ(got, std::nullopt) << d;
  }
  EXPECT_NE(c.fault(), std::nullopt);
}

// Block ranges located from the coarse table (or the known start) and the coarse group
// bounds agree with the block table a cursor builds from the skip table.
TEST(FtsTermMeta, BlockRangesAndGroupBoundsFromTheCoarseTable) {
  namespace tb = korvel::superfile::fts::term_body;
  const uint32_t n_docs = 20000;
  std::vector<tb::Posting> p;
  for (uint32_t i = 0; i < 6000; ++i) p.emplace_back(i * 3, 1 + i % 4);  // 47 blocks: two groups
  std::vector<uint32_t> lens(n_docs);
  for (uint32_t d = 0; d < n_docs; ++d) lens[d] = 2 + d % 9;
  tb::ColumnStats st{lens, 1.2f, 0.75f, 6.0f, n_docs};
  tb::TermScratch s;
  tb::FinishProfile prof;
  ASSERT_TRUE(tb::encode_term_timed(p, {}, st, false, prof, s).has_value());
  const std::vector<uint8_t> body = s.term_bytes;
  rd::ColumnMeta col;
  col.n_docs = n_docs;
  auto c = rd::TermCursor::new_block(korvel::utils::Bytes::copy_of(body), col, std::nullopt, 1,
                                     rd::CursorMode::DocIdsOnly);
  ASSERT_TRUE(c) << c.error().to_string();
  auto meta = rd::TermMeta::parse(body, 0, false);
  ASSERT_TRUE(meta) << meta.error().to_string();
  ASSERT_EQ(meta->block_count, c->n_blocks());
  ASSERT_EQ(meta->block_count, 47u);
  for (uint64_t b = 0; b < meta->block_count; ++b) {
    const auto& r = c->block_ref(b);
    const std::pair<uint64_t, uint64_t> want{r.start, r.end};
    EXPECT_EQ(rd::TermMeta::block_range_in_term(*meta, body, b, std::nullopt), want) << "block " << b;
    if (b > 0) EXPECT_EQ(rd::TermMeta::block_range_in_term(*meta, body, b, c->block_ref(b - 1).end), want) << b;
  }
  for (float scale : {1.0f, 2.5f}) {
    const auto groups = meta->coarse_group_bounds(body, 0, 2, scale);
    ASSERT_EQ(groups.size(), 2u);
    for (uint64_t g = 0; g < 2; ++g) {
      float want = 0;
      for (uint64_t b = 32 * g; b < std::min<uint64_t>(32 * (g + 1), 47); ++b)
        want = std::max(want, c->block_ref(b).bound * scale);  // DocIdsOnly: bounds unscaled
      EXPECT_EQ(groups[g].second, g);
      EXPECT_EQ(groups[g].first, want) << "group " << g << " scale " << scale;
    }
    EXPECT_EQ(meta->coarse_group_bounds(body, 1, 2, scale).front(), groups[1]);
  }
}

// The memo answers the same whether it still searches its entries in order or has
// grown past them into its hash index: inserts replace, an absent mark never replaces,
// and every term keeps its own slot.
TEST(FtsTermMemo, LookupsHoldAcrossItsGrowth) {
  using Found = rd::FetchedTermMemo::Found;
  for (const size_t n : {1u, 8u, 9u, 40u}) {
    rd::FetchedTermMemo m;
    std::vector<std::string> terms;
    for (size_t i = 0; i < n; ++i) {
      terms.push_back(fmt::format("t{}", i));
      if (i % 3 == 0) {
        m.note_absent(terms[i]);
      } else {
        m.insert(terms[i], rd::FetchedTermSlot{rd::FetchedTermSlot::Inline{static_cast<uint32_t>(i), 1}});
      }
    }
    // Replace every third present term with a fetched body; mark the rest absent again.
    for (size_t i = 0; i < n; ++i) {
      if (i % 3 == 1) m.insert(terms[i], rd::FetchedTermSlot{rd::FetchedTermSlot::Fetched{{}, true, 100 + i, nullptr}});
      if (i % 3 == 2) m.note_absent(terms[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const auto what = fmt::format("{} terms, term {}", n, i);
      const auto l = m.lookup(terms[i]);
      if (i % 3 == 0) {
        EXPECT_EQ(l.found, Found::Absent) << what;
        EXPECT_EQ(m.df(terms[i]), 0u) << what;
      } else if (i % 3 == 1) {
        EXPECT_EQ(l.found, Found::Fetched) << what;
        EXPECT_EQ(m.df(terms[i]), 100 + i) << what;
      } else {
        ASSERT_EQ(l.found, Found::Inline) << what;
        EXPECT_EQ(std::get<rd::FetchedTermSlot::Inline>(l.slot->v).doc, i) << what;
      }
    }
    EXPECT_EQ(m.lookup("other").found, Found::NotMemoed) << n;
    EXPECT_TRUE(m.covers(terms)) << n;
    auto more = terms;
    more.push_back("other");
    EXPECT_FALSE(m.covers(more)) << n;
    EXPECT_TRUE(m.covers({})) << n;
  }
}

// Terms that agree in length and leading bytes, or differ only past them, in a NUL or
// in length alone, each keep their own slot in the memo's in-order search (eight terms:
// no hash index yet).
TEST(FtsTermMemo, LookalikeTermsKeepTheirOwnSlots) {
  using Found = rd::FetchedTermMemo::Found;
  const std::vector<std::string> terms = {"",         std::string(1, '\0'), "ab",
                                          std::string("ab\0", 3), "abcdefg", "abcdefgh", "abcdefgi",
                                          "abcdefghij"};
  rd::FetchedTermMemo m;
  for (size_t i = 0; i < terms.size(); ++i)
    m.insert(terms[i], rd::FetchedTermSlot{rd::FetchedTermSlot::Inline{static_cast<uint32_t>(i), 1}});
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto l = m.lookup(terms[i]);
    ASSERT_EQ(l.found, Found::Inline) << i;
    EXPECT_EQ(std::get<rd::FetchedTermSlot::Inline>(l.slot->v).doc, i) << i;
  }
  for (const std::string other : {"abcdefgz", "abcdefghik", "b", "abc"})
    EXPECT_EQ(m.lookup(other).found, Found::NotMemoed) << other;
}

// The block table is built and checked by one walk of the skip table: a table that does
// not fill the body, or whose last ids do not rise, is still refused with its message,
// and the fill is checked first when both are wrong.
TEST(FtsTermCursorBuild, MalformedSkipTablesAreRefused) {
  namespace tb = korvel::superfile::fts::term_body;
  const uint32_t n_docs = 2000;
  std::vector<tb::Posting> p;
  for (uint32_t i = 0; i < 700; ++i) p.emplace_back(i * 2, 1);  // six blocks
  std::vector<uint32_t> lens(n_docs, 4);
  tb::ColumnStats st{lens, 1.2f, 0.75f, 4.0f, n_docs};
  tb::TermScratch s;
  tb::FinishProfile prof;
  ASSERT_TRUE(tb::encode_term_timed(p, {}, st, false, prof, s).has_value());
  const std::vector<uint8_t> good = s.term_bytes;
  rd::ColumnMeta col;
  col.n_docs = n_docs;
  auto build = [&](const std::vector<uint8_t>& body) {
    return rd::TermCursor::new_block(korvel::utils::Bytes::copy_of(body), col, std::nullopt, 1,
                                     rd::CursorMode::DocIdsOnly);
  };
  ASSERT_TRUE(build(good).has_value());
  EXPECT_EQ(build(good)->n_blocks(), 6u);

  const size_t skip0 = 20, skip_len = 10;
  auto longer_block = good;  // block 0 one byte longer: the blocks no longer fill the body
  longer_block[skip0 + 4] += 1;
  auto unordered = good;  // block 2's last id at block 1's
  std::copy_n(good.begin() + skip0 + skip_len, 4, unordered.begin() + skip0 + 2 * skip_len);
  auto both = unordered;
  both[skip0 + 5 * skip_len + 4] += 1;  // and the last block longer
  const std::pair<const char*, const std::vector<uint8_t>*> cases[] = {
      {"term block table does not match the term body", &longer_block},
      {"term skip table is not ascending", &unordered},
      {"term block table does not match the term body", &both},
  };
  for (const auto& [want, body] : cases) {
    auto c = build(*body);
    ASSERT_FALSE(c.has_value()) << want;
    EXPECT_NE(c.error().to_string().find(want), std::string::npos) << c.error().to_string();
  }

  // A kept block table serves the bytes and the scale it was made from, nothing else:
  // a malformed body built after it is still refused.
  rd::KnownLayout kept;
  const auto body = korvel::utils::Bytes::copy_of(good);
  auto keep = [&](const korvel::utils::Bytes& b) {
    return rd::TermCursor::new_block(b, col, std::nullopt, 1, rd::CursorMode::DocIdsOnly, &kept);
  };
  auto first = keep(body);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(kept.match(body.span(), 1.0f), nullptr);
  EXPECT_EQ(kept.match(body.span(), 2.0f), nullptr);
  EXPECT_EQ(kept.match(korvel::utils::Bytes::copy_of(good).span(), 1.0f), nullptr);
  auto again = keep(body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->n_blocks(), 6u);
  EXPECT_EQ(rest_of(std::move(*again)), rest_of(std::move(*first)));
  auto bad = keep(korvel::utils::Bytes::copy_of(unordered));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("term skip table is not ascending"), std::string::npos);
}

// A short-form body's kept postings serve its own bytes only: the same bytes give the
// same walk, other bytes are decoded and checked afresh (an unordered copy is refused).
TEST(FtsTermCursorBuild, KeptShortPostingsServeTheirOwnBytes) {
  namespace sf = korvel::superfile::fts::short_form;
  const std::vector<uint32_t> docs = {3, 9, 10, 400}, tfs = {1, 2, 1, 5};
  std::vector<uint8_t> good, unordered;
  ASSERT_TRUE(sf::encode_short(good, docs, tfs).has_value());
  ASSERT_TRUE(sf::encode_short(unordered, std::vector<uint32_t>{3, 9, 9, 400}, tfs).has_value());
  rd::ColumnMeta col;
  col.n_docs = 1000;
  rd::KnownLayout kept;
  auto build = [&](const korvel::utils::Bytes& b) {
    return rd::TermCursor::for_body(b, true, col, std::nullopt, 1, rd::CursorMode::Unscored, true, nullptr, &kept);
  };
  const auto body = korvel::utils::Bytes::copy_of(good);
  auto first = build(body);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(kept.match(body.span()), nullptr);
  auto again = build(body);
  ASSERT_TRUE(again.has_value());
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{3, 1}, {9, 2}, {10, 1}, {400, 5}};
  EXPECT_EQ(rest_of(std::move(*first)), want);
  EXPECT_EQ(rest_of(std::move(*again)), want);
  auto bad = build(korvel::utils::Bytes::copy_of(unordered));
  EXPECT_FALSE(bad.has_value());
}

// Kept layouts draw on their owner's budget: one that does not fit is not kept (the
// build still lays the body out itself), another owner's budget is untouched, and a
// layout gives its bytes back when it goes.
TEST(FtsTermCursorBuild, KeptLayoutsStayWithinTheirOwnersBudget) {
  namespace sf = korvel::superfile::fts::short_form;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(sf::encode_short(bytes, std::vector<uint32_t>{3, 9, 10, 400}, std::vector<uint32_t>{1, 2, 1, 5}).has_value());
  const auto body = korvel::utils::Bytes::copy_of(bytes);
  rd::ColumnMeta col;
  col.n_docs = 1000;
  auto build = [&](rd::KnownLayout& kept) {
    return rd::TermCursor::for_body(body, true, col, std::nullopt, 1, rd::CursorMode::Unscored, true, nullptr, &kept);
  };
  auto roomy = std::make_shared<rd::LayoutBudget>();
  auto first = std::make_unique<rd::KnownLayout>(roomy);
  ASSERT_TRUE(build(*first).has_value());
  ASSERT_NE(first->match(body.span()), nullptr);
  const size_t one = roomy->held();
  ASSERT_GT(one, 0u);

  auto tight = std::make_shared<rd::LayoutBudget>(one);  // room for one layout
  rd::KnownLayout a(tight), b(tight);
  ASSERT_TRUE(build(a).has_value());
  EXPECT_NE(a.match(body.span()), nullptr);
  EXPECT_FALSE(b.accepts()) << "the budget is spent";
  auto c = build(b);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(b.match(body.span()), nullptr);
  EXPECT_EQ(rest_of(std::move(*c)), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {9, 2}, {10, 1}, {400, 5}}));
  EXPECT_EQ(tight->held(), one);
  auto tiny = std::make_shared<rd::LayoutBudget>(one - 1);  // room for none
  rd::KnownLayout d(tiny);
  ASSERT_TRUE(build(d).has_value());
  EXPECT_EQ(d.match(body.span()), nullptr);
  EXPECT_EQ(tiny->held(), 0u);
  EXPECT_EQ(roomy->held(), one) << "owners share nothing";
  first.reset();
  EXPECT_EQ(roomy->held(), 0u);
}

// Other bytes at a kept layout's address break the invariant its key rests on: a
// checking build stops at the match instead of laying the new bytes out as the old.
TEST(FtsTermCursorBuildDeathTest, AKeptLayoutReachedByOtherBytesStopsACheckingBuild) {
  if (!korvel::utils::kDebugChecks) GTEST_SKIP() << "checked in Debug and sanitizer builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace sf = korvel::superfile::fts::short_form;
  std::vector<uint8_t> buf, other;
  ASSERT_TRUE(sf::encode_short(buf, std::vector<uint32_t>{3, 9, 10, 400}, std::vector<uint32_t>{1, 2, 1, 5}).has_value());
  ASSERT_TRUE(sf::encode_short(other, std::vector<uint32_t>{3, 9, 10, 401}, std::vector<uint32_t>{1, 2, 1, 5}).has_value());
  ASSERT_EQ(buf.size(), other.size());
  const korvel::utils::Bytes body(nullptr, buf.data(), buf.size());  // borrowed, as a kept memo's bodies are
  rd::ColumnMeta col;
  col.n_docs = 1000;
  rd::KnownLayout kept;
  auto build = [&] {
    return rd::TermCursor::for_body(body, true, col, std::nullopt, 1, rd::CursorMode::Unscored, true, nullptr, &kept);
  };
  ASSERT_TRUE(build().has_value());
  ASSERT_NE(kept.match(body.span()), nullptr);
  buf = other;  // same size: the vector keeps its storage
  ASSERT_EQ(buf.data(), body.data());
  EXPECT_DEATH((void)build(), "invariant failed: a kept postings layout is matched only by the bytes it was made from");
}

// A unit's cursor list goes back to its thread emptied: the cursors' bodies (a
// superfile's bytes) are not held by a kept list, the next build gets the capacity
// back, and a list past the bound is let go.
TEST(FtsTermCursorLists, ARecycledListKeepsItsCapacityButNoBody) {
  namespace sf = korvel::superfile::fts::short_form;
  while (rd::spare_cursor_list().capacity() != 0) {
  }
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(sf::encode_short(encoded, std::vector<uint32_t>{3, 9}, std::vector<uint32_t>{1, 2}).has_value());
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(encoded));
  const std::weak_ptr<const std::vector<uint8_t>> watch = owner;
  rd::ColumnMeta col;
  col.n_docs = 100;
  {
    std::vector<rd::TermCursor> list = rd::spare_cursor_list();
    const korvel::utils::Bytes body(owner, owner->data(), owner->size());
    auto c = rd::TermCursor::for_body(body, true, col, std::nullopt, 1, rd::CursorMode::Unscored);
    ASSERT_TRUE(c.has_value());
    list.push_back(std::move(*c));
    rd::recycle_cursor_list(list);
  }
  owner.reset();
  EXPECT_TRUE(watch.expired());
  const auto again = rd::spare_cursor_list();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 1u);

  std::vector<rd::TermCursor> wide;
  wide.reserve(rd::kSpareCursors + 1);
  rd::recycle_cursor_list(wide);
  EXPECT_EQ(rd::spare_cursor_list().capacity(), 0u);
}

// A follower's filter keeps exactly the candidates that are postings, with each one's
// place (block << 7 | index) and its frequency ceiling lowered to the posting's: windows
// that put candidates on a block's first and last ids, just outside them, one or a few
// per block (sought one by one), many per block (merged) and blocks passed over, over
// bitset blocks, packed blocks and a resident body, with the ceiling and places asked
// for or not.
TEST(FtsTermCursorMembership, RetainPresentKeepsPostingsWithTheirPlaces) {
  ThreeTerms t;
  for (const char* term : {"densex", "sparsex", "rarex"})
    for (auto mode : {rd::CursorMode::Unscored, rd::CursorMode::DocIdsOnly})
      for (const auto& [side, stride] : {std::pair{false, size_t{1}}, {true, size_t{1}}, {true, size_t{7}}}) {
        const auto what =
            fmt::format("{} mode {} side arrays {} stride {}", term, static_cast<int>(mode), side, stride);
        const auto& postings = t.postings.at(term);
        std::map<uint32_t, uint32_t> tf_of(postings.begin(), postings.end());
        auto c = t.cursor(term, mode);
        // Candidates around the ends of every block (or of every seventh, so that the
        // filter passes over blocks), then runs of 1, 3, 8, 9 and 40 per stretch.
        std::set<uint32_t> picked;
        for (size_t b = 0; b < c.n_blocks(); b += stride) {
          const uint32_t last = c.block_ref(b).last_doc;
          const uint32_t first = b == 0 ? postings.front().first : tf_of.upper_bound(c.block_ref(b - 1).last_doc)->first;
          for (const int64_t d : {int64_t{first} - 1, int64_t{first}, int64_t{last} - 1, int64_t{last}, int64_t{last} + 1})
            // Passing over blocks, a block's last id is the first candidate the filter meets there.
            if (d >= 0 && (stride == 1 || d == int64_t{last})) picked.insert(static_cast<uint32_t>(d));
        }
        const size_t runs[] = {1, 3, 8, 9, 40};
        for (uint32_t d = 5, r = 0; d < 20000; d += 900 * static_cast<uint32_t>(stride), ++r)
          for (size_t k = 0; k < runs[r % std::size(runs)]; ++k) picked.insert(d + 2 * static_cast<uint32_t>(k));
        std::vector<uint32_t> all(picked.begin(), picked.end());
        // Places as the postings say: the block holding d and d's index there.
        auto place_of = [&](uint32_t d) -> uint64_t {
          if (c.resident()) return rd::TermCursor::kNoPlace;
          size_t b = 0;
          while (c.block_ref(b).last_doc < d) ++b;
          const uint32_t lo = b == 0 ? 0 : c.block_ref(b - 1).last_doc + 1;
          const auto from = tf_of.lower_bound(lo), to = tf_of.find(d);
          return (uint64_t{b} << 7) | static_cast<uint64_t>(std::distance(from, to));
        };
        // Windows of 100 candidates, each filtered once, in ascending order.
        for (size_t w = 0; w < all.size(); w += 100) {
          std::vector<uint32_t> cands(all.begin() + w, all.begin() + std::min(all.size(), w + 100));
          const std::vector<uint32_t> asked = cands;
          std::vector<uint32_t> ceiling(cands.size(), 2);
          std::vector<uint64_t> at(cands.size());
          std::vector<uint8_t> from(cands.size());
          const size_t kept = c.retain_present(cands.data(), cands.size(), side ? ceiling.data() : nullptr,
                                               side ? at.data() : nullptr, side ? from.data() : nullptr);
          std::vector<uint32_t> want;
          for (uint32_t d : asked)
            if (tf_of.contains(d)) want.push_back(d);
          ASSERT_EQ(std::vector<uint32_t>(cands.begin(), cands.begin() + kept), want) << what << " window " << w;
          if (!side) continue;
          for (size_t x = 0; x < kept; ++x) {
            const uint32_t d = cands[x];
            EXPECT_EQ(asked[from[x]], d) << what;
            // Decoded blocks lower the ceiling to the frequency, bit-tested ones keep it:
            // never below the frequency (a real match would be passed over).
            if (mode != rd::CursorMode::DocIdsOnly) {
              EXPECT_TRUE(ceiling[x] == 2u || ceiling[x] == tf_of[d]) << what << " doc " << d;
              EXPECT_GE(ceiling[x], std::min(2u, tf_of[d])) << what << " doc " << d;
            }
            EXPECT_EQ(at[x], place_of(d)) << what << " doc " << d;
          }
        }
        EXPECT_EQ(c.fault(), std::nullopt) << what;
      }
}
