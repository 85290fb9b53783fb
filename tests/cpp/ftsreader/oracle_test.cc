// Every ranked path against the exhaustive scorer: same hits, same scores (bit for bit),
// same tie order, over randomized corpora (in-memory and spilled builds, with and without
// positions and doc-maps) and randomized queries.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <atomic>
#include <bit>

#include "corpus.h"
#include "superfile/fts/reader/search.h"

using namespace ftstest;
using korvel::testing::TempDir;

namespace {

struct OracleCase {
  const char* name;
  BuildOptions opts;
  size_t n_docs;
  size_t vocab;
  size_t max_len;
};

std::string show(const rd::Hits& h) {
  std::string s;
  for (size_t i = 0; i < h.size() && i < 12; ++i) s += fmt::format("({}, {:.9g}) ", h[i].first, h[i].second);
  return s;
}

class Fixture {
 public:
  Fixture(const OracleCase& c, uint32_t seed) : rng(seed), tmp(), opts_positions(c.opts.positions) {
    docs = random_corpus(rng, c.n_docs, c.vocab, c.max_len);
    BuildOptions o = c.opts;
    if (o.doc_order) {
      std::vector<uint32_t> order(c.n_docs);
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      o.doc_order = order;
    }
    auto bytes = build_region_bytes(docs, o, tmp.path().string(), &json);
    reader.emplace(open_bytes(bytes, json));
    analyzed = analyze(docs, *reader->columns[0].tokenizer);
    oracle = make_oracle(*reader, analyzed);
    for (auto& [t, df] : analyzed.df) vocab.push_back(t);
    std::sort(vocab.begin(), vocab.end(), [&](auto& a, auto& b) { return analyzed.df[a] > analyzed.df[b]; });
  }

  std::string term() {
    std::uniform_int_distribution<int> cls(0, 9);
    const int c = cls(rng);
    if (c == 0) return "absentxx";
    // Frequent, middle and rare terms.
    size_t hi = c < 4 ? std::min<size_t>(8, vocab.size()) : c < 7 ? std::min<size_t>(60, vocab.size()) : vocab.size();
    std::uniform_int_distribution<size_t> pick(0, hi - 1);
    return vocab[pick(rng)];
  }

  // A phrase of 2-3 consecutive tokens of a random document.
  std::optional<q::Phrase> phrase() {
    std::uniform_int_distribution<size_t> pd(0, docs.size() - 1);
    for (int tries = 0; tries < 20; ++tries) {
      std::vector<std::pair<uint32_t, std::string>> toks;
      for (auto& [t, ps] : analyzed.docs[pd(rng)])
        for (uint32_t p : ps) toks.emplace_back(p, t);
      std::sort(toks.begin(), toks.end());
      if (toks.size() < 3) continue;
      std::uniform_int_distribution<size_t> at(0, toks.size() - 3);
      std::uniform_int_distribution<size_t> len(2, 3);
      size_t s = at(rng), l = len(rng);
      q::Phrase ph;
      for (size_t i = 0; i < l; ++i) ph.push(toks[s + i].second, toks[s + i].first - toks[s].first);
      return ph;
    }
    return std::nullopt;
  }

  std::mt19937 rng;
  TempDir tmp;
  bool opts_positions;
  std::vector<std::string> docs;
  std::string json;
  std::optional<rd::FtsReader> reader;
  Analyzed analyzed;
  Oracle oracle;
  std::vector<std::string> vocab;
};

RefAtom term_atom(const std::string& t, uint32_t qtf = 1) { return RefAtom{{t}, {0}, qtf, false}; }
RefAtom phrase_atom(const q::Phrase& p) { return RefAtom{p.terms, p.offsets, 1, true}; }

// Reference atoms of a query, by the path the reader takes.
void reference(const rd::ClauseInputs& in, std::vector<RefAtom>& must, std::vector<RefAtom>& should,
               std::vector<RefAtom>& not_) {
  const bool atoms = !in.must_phrases.empty() || !in.should_phrases.empty() || !in.must_not_phrases.empty();
  if (atoms) {
    for (auto& t : in.must_terms) must.push_back(term_atom(t));
    for (auto& p : in.must_phrases) must.push_back(phrase_atom(p));
    for (auto& t : in.should_terms) should.push_back(term_atom(t));
    for (auto& p : in.should_phrases) should.push_back(phrase_atom(p));
    for (auto& p : in.must_not_phrases) not_.push_back(phrase_atom(p));
  } else {
    auto [mu, mq] = rd::dedup_terms_with_qtf(in.must_terms);
    auto [su, sq] = rd::dedup_terms_with_qtf(in.should_terms);
    for (size_t i = 0; i < mu.size(); ++i) must.push_back(term_atom(mu[i], mq[i]));
    for (size_t i = 0; i < su.size(); ++i) should.push_back(term_atom(su[i], sq[i]));
  }
  for (auto& t : in.must_not_terms) not_.push_back(term_atom(t));
}

// The first k of `hits` (best first, ties by document, every tie of the k-th score
// present) when the k-th score's places go to the lowest rows, in the same order.
rd::Hits lowest_rows_of_the_kth(rd::Hits hits, size_t k, const std::vector<uint32_t>& row_of) {
  if (hits.size() <= k) return hits;
  size_t from = k - 1;
  while (from > 0 && hits[from - 1].second == hits[k - 1].second) --from;
  std::stable_sort(hits.begin() + from, hits.end(), [&](const auto& a, const auto& b) {
    return row_of[a.first] < row_of[b.first];
  });
  hits.resize(k);
  std::sort(hits.begin() + from, hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return hits;
}

const OracleCase kCases[] = {
    {"positional_inmem", {true, false}, 3000, 400, 30},
    {"plain_inmem", {false, false}, 3000, 400, 30},
    {"positional_spilled", {true, true}, 2500, 300, 25},
    {"plain_spilled_docmap", {false, true, false, false, 1.2f, 0.75f, std::vector<uint32_t>{}}, 2500, 300, 25},
    {"positional_docmap_params", {true, false, false, false, 0.9f, 0.4f, std::vector<uint32_t>{}}, 2000, 200, 40},
    {"dense_small_vocab", {true, false}, 4000, 25, 12},
    // Lists of hundreds of blocks: windows, block and group skipping, the group-by-group walk.
    {"long_lists", {true, false}, 60000, 80, 14},
};

class FtsReaderOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(FtsReaderOracle, RankedPathsMatchExhaustiveScorer) {
  Fixture f(GetParam(), 1234);
  auto& rng = f.rng;
  const uint64_t ks[] = {1, 10, 100, 1000};
  std::uniform_int_distribution<int> coin(0, 99);
  size_t nonempty = 0;
  for (int qi = 0; qi < 220; ++qi) {
    rd::ClauseInputs in;
    in.column = "body";
    in.k = ks[coin(rng) % 4];
    const int shape = coin(rng) % 6;
    const int n = 1 + coin(rng) % 4;
    for (int i = 0; i < n; ++i) {
      if (shape == 0) in.should_terms.push_back(f.term());                      // OR
      else if (shape == 1) in.must_terms.push_back(f.term());                   // AND
      else if (shape == 2) (i % 2 ? in.should_terms : in.must_terms).push_back(f.term());  // must/should
      else if (shape == 3) (i % 3 == 2 ? in.must_not_terms : in.should_terms).push_back(f.term());
      else if (shape == 4 && f.opts_positions) {
        if (i == 0) {
          if (auto p = f.phrase()) (coin(rng) % 2 ? in.must_phrases : in.should_phrases).push_back(*p);
        } else (coin(rng) % 2 ? in.should_terms : in.must_terms).push_back(f.term());
      } else in.should_terms.push_back(f.term());
    }
    if (in.must_terms.empty() && in.should_terms.empty() && in.must_phrases.empty() && in.should_phrases.empty())
      in.should_terms.push_back(f.vocab[0]);
    if (shape == 4 && f.opts_positions && coin(rng) % 4 == 0)
      if (auto p = f.phrase()) in.must_not_phrases.push_back(*p);
    if (shape == 0 && n >= 2 && coin(rng) % 3 == 0) {  // a repeated term
      in.should_terms.push_back(in.should_terms[0]);
    }
    std::vector<bool> deny(f.docs.size(), false);
    if (coin(rng) % 4 == 0) {
      auto d = std::make_shared<Roaring>();
      for (uint32_t r = 0; r < f.docs.size(); ++r)
        if (coin(rng) % 3 == 0) {
          d->add(r);
          deny[r] = true;
        }
      in.deny = d;
    }
    std::vector<RefAtom> must, should, not_;
    reference(in, must, should, not_);
    auto full = f.oracle.top_k(must, should, not_, UINT64_MAX, -INFINITY, in.deny ? &deny : nullptr);
    if (!full.empty() && coin(rng) % 5 == 0) {  // a threshold equal to some hit's score
      std::uniform_int_distribution<size_t> at(0, full.size() - 1);
      in.threshold = full[at(rng)].second;
    }
    const float floor = rd::next_down(in.threshold);
    auto want = f.oracle.top_k(must, should, not_, in.k, floor, in.deny ? &deny : nullptr);
    // Kept ties: the k best, then every other hit tying the k-th score by ascending document
    // (the order the exhaustive list has them in).
    in.keep_ties = coin(rng) % 3 == 0;
    if (want.size() == in.k && (in.keep_ties || f.reader->doc_map)) {
      auto all = f.oracle.top_k(must, should, not_, UINT64_MAX, floor, in.deny ? &deny : nullptr);
      size_t end = want.size();
      while (end < all.size() && all[end].second == want.back().second) ++end;
      all.resize(end);
      // Without kept ties, a renumbered superfile's k-th score goes to its lowest rows.
      if (!in.keep_ties) all = lowest_rows_of_the_kth(std::move(all), in.k, *f.reader->doc_map);
      want = std::move(all);
    }
    auto prep = rd::prepare_clauses(*f.reader, in);
    ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
    auto got = rd::run_prepared_in_blob_ids(*f.reader, std::move(*prep));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    nonempty += !want.empty();
    ASSERT_EQ(got->size(), want.size()) << "query " << qi << " shape " << shape << " ties " << in.keep_ties << "\n got " << show(*got)
                                        << "\nwant " << show(want);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ((*got)[i].first, want[i].first) << "query " << qi << " shape " << shape << " rank " << i
                                                << "\n got " << show(*got) << "\nwant " << show(want);
      ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].second), std::bit_cast<uint32_t>(want[i].second))
          << "query " << qi << " rank " << i;
    }
  }
  EXPECT_GT(nonempty, 100u);
}

// Named query shapes over long lists, so each AND driver (probing and leapfrogging, two
// and three terms, with optional terms) and the phrase windows are reached on purpose,
// at small and large k, with and without a deny filter.
TEST(FtsReaderOracleShapes, EveryDriverMatchesExhaustiveScorer) {
  OracleCase c{"shapes", {true, false}, 20000, 300, 14};
  Fixture f(c, 99);
  const auto& v = f.vocab;  // most frequent first
  const std::string top = v[0], second = v[1], mid = v[v.size() / 3], rare = v[v.size() - 5], rarer = v.back();
  struct Shape {
    const char* name;
    std::vector<std::string> must, should;
    bool phrase;
    std::vector<std::string> must_not = {};
    bool optional_phrase = false;  // the phrase is a should clause
    std::vector<std::string> phrase_terms = {};  // this phrase instead of a random one
  };
  const std::vector<Shape> shapes = {
      {"and two frequent", {top, second}, {}, false},
      {"and frequent with rare", {top, rare}, {}, false},
      {"and middle with rare", {mid, rarer}, {}, false},
      {"and three, one rare", {top, second, rare}, {}, false},
      {"and three frequent", {top, second, mid}, {}, false},
      {"and with optional", {top, mid}, {second, rare}, false},
      {"phrase alone", {}, {}, true},
      {"phrase and frequent term", {top}, {}, true},
      // Exclusions by frequent terms: their cursors skip through dense (bitset) blocks.
      {"and without a frequent term", {mid, rare}, {}, false, {top}},
      {"or without a frequent term", {}, {second, mid}, false, {top}},
      {"phrase without a frequent term", {}, {}, true, {second}},
      // Scored phrases seek their first match against the bar inside the kernel.
      {"optional phrase alone", {}, {}, true, {}, true},
      {"optional phrase with a term", {}, {mid}, true, {}, true},
      {"frequent term with optional phrase", {top}, {}, true, {}, true},
      // Scored phrases of dense members: most candidates are passed over on the frequency
      // ceiling their filters carry, through bitset and packed follower blocks alike.
      {"optional phrase of the two most frequent", {}, {}, true, {}, true, {top, second}},
      {"optional phrase, middle then frequent", {}, {}, true, {}, true, {mid, top}},
      // Two followers: the first one's places of the candidates follow the second's
      // filtering, bit-tested (placeless) and merged candidates mixed.
      {"phrase of three, middle then the two most frequent", {}, {}, true, {}, false, {mid, top, second}},
      {"optional phrase of three frequent", {}, {}, true, {}, true, {second, top, second}},
  };
  auto deny = std::make_shared<Roaring>();
  std::vector<bool> denied(f.docs.size(), false);
  for (uint32_t r = 0; r < f.docs.size(); r += 3) {
    deny->add(r);
    denied[r] = true;
  }
  for (const auto& sh : shapes)
    for (uint64_t k : {1, 10, 1000})
      for (bool with_deny : {false, true})
        for (int rep = 0; rep < (sh.phrase && sh.phrase_terms.empty() ? 6 : 1); ++rep)
          for (int raised : {0, 1, 2}) {  // no bar, a threshold, another superfile's k-th score
            rd::ClauseInputs in;
            in.column = "body";
            in.k = k;
            in.must_terms = sh.must;
            in.should_terms = sh.should;
            in.must_not_terms = sh.must_not;
            if (sh.phrase) {
              std::optional<q::Phrase> p;
              if (sh.phrase_terms.empty()) p = f.phrase();
              else p.emplace();
              for (size_t i = 0; i < sh.phrase_terms.size(); ++i) p->push(sh.phrase_terms[i], i);
              ASSERT_TRUE(p);
              (sh.optional_phrase ? in.should_phrases : in.must_phrases).push_back(*p);
            }
            if (with_deny) in.deny = deny;
            std::vector<RefAtom> must, should, not_;
            reference(in, must, should, not_);
            auto want = f.oracle.top_k(must, should, not_, k, rd::next_down(in.threshold), with_deny ? &denied : nullptr);
            // A bar from elsewhere: only hits scoring at least as well count.
            std::atomic<uint32_t> shared_kth{0};
            if (raised) {
              if (want.size() < 3) continue;
              const float bar = want[2].second;
              want = f.oracle.top_k(must, should, not_, k, rd::next_down(bar), with_deny ? &denied : nullptr);
              if (raised == 1) {
                in.threshold = bar;
              } else {
                shared_kth.store(std::bit_cast<uint32_t>(bar));
                in.shared_kth = &shared_kth;
              }
            }
            auto prep = rd::prepare_clauses(*f.reader, in);
            ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
            auto got = rd::run_prepared_in_blob_ids(*f.reader, std::move(*prep));
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            // The shared bar lets a kernel stop early, not drop hits: those below it are
            // the table's to refuse.
            if (raised == 2)
              std::erase_if(*got, [&](const auto& h) { return h.second < std::bit_cast<float>(shared_kth.load()); });
            const std::string what = fmt::format("{} k {} deny {} raised {}\n got {}\nwant {}", sh.name, k, with_deny,
                                               raised, show(*got), show(want));
            ASSERT_EQ(got->size(), want.size()) << what;
            for (size_t i = 0; i < want.size(); ++i) {
              ASSERT_EQ((*got)[i].first, want[i].first) << what << " rank " << i;
              ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].second), std::bit_cast<uint32_t>(want[i].second)) << what;
            }
          }
}

// A thread keeps the buffers of the phrases it built for its next ones: phrases of more
// members than a kept set covers, more phrases at once than it keeps, and smaller phrases
// after larger ones must all still match the scorer.
TEST(FtsReaderOracleShapes, PhrasesAfterPhrasesOfOtherShapesMatchExhaustiveScorer) {
  OracleCase c{"reuse", {true, false}, 3000, 60, 24};
  Fixture f(c, 7);
  // Ten consecutive tokens of the first document that has them.
  q::Phrase long_phrase;
  for (const auto& doc : f.analyzed.docs) {
    std::vector<std::pair<uint32_t, std::string>> toks;
    for (auto& [t, ps] : doc)
      for (uint32_t p : ps) toks.emplace_back(p, t);
    if (toks.size() < 10) continue;
    std::sort(toks.begin(), toks.end());
    for (size_t i = 0; i < 10; ++i) long_phrase.push(toks[i].second, toks[i].first - toks[0].first);
    break;
  }
  ASSERT_EQ(long_phrase.terms.size(), 10u);
  auto check = [&](const rd::ClauseInputs& in, const char* name) {
    std::vector<RefAtom> must, should, not_;
    reference(in, must, should, not_);
    const auto want = f.oracle.top_k(must, should, not_, in.k, rd::next_down(in.threshold), nullptr);
    auto prep = rd::prepare_clauses(*f.reader, in);
    ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
    auto got = rd::run_prepared_in_blob_ids(*f.reader, std::move(*prep));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), want.size()) << name << "\n got " << show(*got) << "\nwant " << show(want);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ((*got)[i].first, want[i].first) << name << " rank " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].second), std::bit_cast<uint32_t>(want[i].second)) << name;
    }
  };
  for (int rep = 0; rep < 3; ++rep) {
    rd::ClauseInputs many;
    many.column = "body";
    many.k = 20;
    for (int i = 0; i < 6; ++i)
      if (auto p = f.phrase()) many.should_phrases.push_back(*p);
    ASSERT_FALSE(many.should_phrases.empty());
    check(many, "six optional phrases");
    rd::ClauseInputs lng;
    lng.column = "body";
    lng.k = 10;
    lng.must_phrases = {long_phrase};
    check(lng, "a phrase of ten");
    rd::ClauseInputs two;
    two.column = "body";
    two.k = 10;
    q::Phrase shorter;
    shorter.push(long_phrase.terms[1], 0);
    shorter.push(long_phrase.terms[2], long_phrase.offsets[2] - long_phrase.offsets[1]);
    two.must_phrases = {shorter};
    two.must_not_phrases = {many.should_phrases.front()};
    check(two, "a phrase of two without another");
  }
}

INSTANTIATE_TEST_SUITE_P(Corpora, FtsReaderOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
