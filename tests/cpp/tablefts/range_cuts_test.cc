// The document ranges a phrase or a conjunction over one large superfile is cut into for
// several threads: boundaries at the driving term's block ends (cases of the cut and of
// the driving term), and over a table whose driving terms cluster at the end of the
// superfile, ranges that split those postings and answers equal to the exhaustive
// reference in ids, score bits and order, with and without the fast paths.
#include <gtest/gtest.h>

#include <bit>

#include "fts_table.h"
#include "supertable/pools.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/fts/range_cuts.h"
#include "supertable/query/fts/unit_kernel.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

TEST(TableFtsRangeCuts, BoundariesAtBlockEnds) {
  struct Case {
    const char* what;
    std::vector<uint32_t> last_docs;
    uint32_t n_docs;
    size_t parts;
    std::vector<uint32_t> want;  // empty: no cut
  };
  const std::vector<Case> cases = {
      {"even blocks, two parts", {99, 199, 299, 399}, 400, 2, {0, 200, 400}},
      {"clustered at the end", {900, 910, 920, 930}, 1000, 2, {0, 911, 1000}},
      {"three parts of five blocks", {9, 19, 29, 39, 49}, 100, 3, {0, 20, 30, 100}},
      {"as many blocks as parts", {5, 50}, 60, 2, {0, 6, 60}},
      {"fewer blocks than parts", {10, 20}, 100, 3, {}},
      {"one part", {10, 20, 30}, 100, 1, {}},
      {"a boundary would leave the last range empty", {10, 99, 99}, 100, 2, {}},
      {"a block ends past the documents", {10, 150, 160, 170}, 100, 2, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fts::cut_at_blocks(c.last_docs, c.n_docs, c.parts), c.want) << c.what;
}

TEST(TableFtsRangeCuts, DrivingTerm) {
  using Loc = supertable::manifest::term_index::TermLocation;
  const std::vector<Loc> located = {{"aa", 500, {}}, {"bb", 40, {}}, {"cc", 900, {}}, {"dd", 40, {}}};
  auto phrase = [](std::vector<std::string> terms) {
    superfile::fts::query::Phrase p;
    p.terms = std::move(terms);
    for (uint32_t i = 0; i < p.terms.size(); ++i) p.offsets.push_back(i);
    return p;
  };
  struct Case {
    const char* what;
    fts::ClauseLists c;
    std::string want;
  };
  std::vector<Case> cases(6);
  cases[0] = {"conjunction: its rarest term, the first of equals", {}, "bb"};
  cases[0].c.must_terms = {"cc", "bb", "aa", "dd"};
  cases[1] = {"conjunction with a term not here", {}, ""};
  cases[1].c.must_terms = {"aa", "zz"};
  cases[2] = {"phrase: its rarest member", {}, "aa"};
  cases[2].c.must_phrases = {phrase({"cc", "aa"})};
  cases[3] = {"phrases: the one with most work", {}, "aa"};
  cases[3].c.should_phrases = {phrase({"bb", "cc"}), phrase({"cc", "aa"})};
  cases[4] = {"a phrase with a member not here drives nothing", {}, "bb"};
  cases[4].c.should_phrases = {phrase({"cc", "zz"}), phrase({"bb", "cc"})};
  cases[5] = {"nothing located", {}, ""};
  cases[5].c.must_phrases = {phrase({"zz", "yy"})};
  for (const auto& c : cases) EXPECT_EQ(fts::driving_term(c.c, located), c.want) << c.what;
  EXPECT_EQ(fts::driving_term(cases[0].c, {}), "");
}

// 120,000 documents; "rarx" and "pairx" hold only documents past 100,000, as the words
// of one source appended after another's.
std::string clustered_body(uint32_t g) {
  std::string s = "fill" + std::to_string(g % 7) + "x common ";
  if (g >= 100000 && g % 3 == 0) s += "rarx pairx ";
  if (g >= 100000 && g % 5 == 0) s += "pairx rarx ";
  if (g % 2 == 0) s += "pairx ";
  if (g % 11 == 0) s += "common fill1x";
  return s;
}

TEST(TableFtsRangeCuts, ClusteredDrivingTermSplitsItsPostings) {
  FtsTable t(false, false, /*cached_readers=*/true);
  std::vector<Doc> docs;
  for (uint32_t g = 0; g < 120000; ++g) docs.push_back(Doc{1 + static_cast<StableId>(g), clustered_body(g)});
  auto entry = t.append(docs);
  t.index_terms();
  const size_t threads = supertable::options::shared_reader_pool().threads();
  if (threads > 1) {
    // The ranges by document count leave every "rarx" posting to the last one; the cut
    // at its blocks puts a boundary among them.
    auto units = fts::build_work_units(t.current()->superfile_list().superfiles, true, threads);
    ASSERT_EQ(units.size(), 2u);
    std::vector<fts::DocSpan> given = {*units[0].range, *units[1].range};
    ASSERT_LT(given[0].second, 100000u);
    fts::RangeCuts cuts({given});
    auto got = t.storage()->get(entry->storage_path());
    ASSERT_TRUE(got.has_value());
    auto reader = superfile::reader::SuperfileReader::open_with(got->bytes, true);
    ASSERT_TRUE(reader.has_value());
    auto located = fts::index_locations_for(*t.current(), "body", {"pairx", "rarx"}, {entry});
    ASSERT_TRUE(located);
    fts::ClauseLists c;
    c.must_terms = {"pairx", "rarx"};
    const auto first = cuts.range_of(0, given[0], entry->superfile_id, **reader, c, located.get(), "body", {});
    const auto second = cuts.range_of(0, given[1], entry->superfile_id, **reader, c, located.get(), "body", {});
    EXPECT_EQ(first.first, 0u);
    EXPECT_EQ(first.second, second.first);
    EXPECT_EQ(second.second, 120000u);
    EXPECT_GT(first.second, 100000u);
    // A range not among the superfile's stands as given.
    EXPECT_EQ(cuts.range_of(0, {0, 7}, entry->superfile_id, **reader, c, located.get(), "body", {}),
              (fts::DocSpan{0, 7}));
  }
  for (const std::string query : {"pairx rarx", "\"rarx pairx\"", "\"pairx rarx\"", "\"common fill1x\" rarx"})
    for (bool and_mode : {true, false}) {
      const auto ranked = reference_search(t, query, !and_mode, SIZE_MAX);
      for (uint64_t k : {1u, 10u, 100u, 5000u}) {
        fts::Bm25Request req;
        req.column = "body";
        req.query = query;
        req.mode = and_mode ? fts::MatchMode::And : fts::MatchMode::Or;
        req.k = k;
        auto got = search_both_ways(t, req);
        ASSERT_TRUE(got) << query << ": " << got.error().to_string();
        const std::vector<SuperfileHit> want(ranked.begin(), ranked.begin() + std::min<size_t>(k, ranked.size()));
        ASSERT_EQ(got->size(), want.size()) << query << " k " << k;
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ((*got)[i].stable_id, want[i].stable_id) << query << " k " << k << " at " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(want[i].score))
              << query << " k " << k << " at " << i;
        }
      }
    }
}

}  // namespace
}  // namespace korvel::tablefts
