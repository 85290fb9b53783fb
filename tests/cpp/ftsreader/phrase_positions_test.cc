// Phrase verification settles most candidates from a member's first position in the
// document; these phrases stress where that shortcut could go wrong, against the
// exhaustive scorer: members repeated in the window (runs of several positions, several
// anchors), a term repeated in the phrase, gapped offsets, three members, and lists of
// many blocks whose candidates sit at group starts and ends and across block ends.
#include <gtest/gtest.h>

#include "corpus.h"
#include "superfile/fts/reader/search.h"

using namespace ftstest;
using korvel::testing::TempDir;

namespace {

// Documents of a few words drawn so that the phrase's terms meet often, side by side and
// repeated: a follower's first position falls before, at and after the anchors.
std::vector<std::string> adjacent_corpus(std::mt19937& rng, size_t n) {
  // The most frequent term ("beta") has bitset blocks as well as packed ones: its
  // candidates are placed in a block by counting its set bits, elsewhere by a merge.
  const char* words[] = {"alpha", "beta", "beta", "gamma", "zeta", "eta",  "w0",  "w1",  "w2",  "w3", "w4",
                         "w5",    "w6",   "w7",   "w8",    "w9",   "w10", "w11", "w12", "w13", "w14"};
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1), len(1, 6);
  std::vector<std::string> docs(n);
  for (auto& d : docs) {
    for (size_t i = 0, l = len(rng); i < l; ++i) d += std::string(i ? " " : "") + words[pick(rng)];
  }
  return docs;
}

q::Phrase make_phrase(std::initializer_list<std::pair<const char*, uint32_t>> members) {
  q::Phrase p;
  for (auto& [t, at] : members) p.push(t, at);
  return p;
}

TEST(FtsPhrasePositions, FirstPositionChecksMatchExhaustiveScorer) {
  std::mt19937 rng(82);
  TempDir tmp;
  // Long enough lists that every term spans many blocks.
  const auto docs = adjacent_corpus(rng, 20000);
  std::string json;
  const auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  const rd::FtsReader reader = open_bytes(bytes, json);
  const Analyzed analyzed = analyze(docs, *reader.columns[0].tokenizer);
  const Oracle oracle = make_oracle(reader, analyzed);

  const std::vector<std::pair<const char*, q::Phrase>> phrases = {
      {"rare then frequent", make_phrase({{"alpha", 0}, {"beta", 1}})},
      {"frequent then rare", make_phrase({{"beta", 0}, {"alpha", 1}})},
      {"a term after itself", make_phrase({{"beta", 0}, {"beta", 1}})},
      {"a term repeated around another", make_phrase({{"alpha", 0}, {"beta", 1}, {"alpha", 2}})},
      {"the frequent term twice", make_phrase({{"beta", 0}, {"alpha", 1}, {"beta", 2}})},
      {"three terms", make_phrase({{"gamma", 0}, {"alpha", 1}, {"beta", 2}})},
      {"a rare term between frequent ones", make_phrase({{"beta", 0}, {"zeta", 1}, {"beta", 2}})},
      {"a gap", make_phrase({{"alpha", 0}, {"beta", 2}})},
      {"a gap before the rare term", make_phrase({{"beta", 0}, {"eta", 3}})},
  };
  for (const auto& [name, ph] : phrases) {
    for (const uint64_t k : {10ull, 100000ull}) {
      rd::ClauseInputs in;
      in.column = "body";
      in.k = k;
      in.must_phrases = {ph};
      const std::vector<RefAtom> must = {RefAtom{ph.terms, ph.offsets, 1, true}};
      const auto want = oracle.top_k(must, {}, {}, k, -INFINITY, nullptr);
      ASSERT_FALSE(want.empty()) << name;
      auto prep = rd::prepare_clauses(reader, in);
      ASSERT_TRUE(prep.has_value()) << prep.error().to_string();
      auto got = rd::run_prepared_in_blob_ids(reader, std::move(*prep));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      expect_same_hits(*got, want, fmt::format("{}, k {}", name, k));
    }
  }
}

}  // namespace
