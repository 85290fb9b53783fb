// A phrase member held inline (a term in one document) takes its position from the
// term memo the cursor came from: with the memo covering the phrase, its build never
// reads the dictionary.
#include <gtest/gtest.h>

#include "corpus.h"
#include "superfile/fts/reader/doc_freqs.h"
#include "superfile/fts/reader/phrase_cursor.h"

using namespace ftstest;

namespace {

TEST(FtsPhraseInlineMember, PositionComesFromTheMemoWithoutTheDictionary) {
  korvel::testing::TempDir tmp;
  std::vector<std::string> docs(300, "commonx fillerx commonx");
  docs[17] = "alphax uniqx commonx";
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  const rd::FtsReader reader = open_bytes(bytes, json);
  auto memo = rd::fetch_scored_terms(reader, "body", {"uniqx", "commonx", "alphax"}).value();
  ASSERT_EQ(memo.lookup("uniqx").found, rd::FetchedTermMemo::Found::Inline);
  // The same region with a dictionary that cannot be read.
  rd::FtsReader no_dict = reader;
  no_dict.dict_range = {bytes.size() + 8, bytes.size() + 16};
  ASSERT_FALSE(no_dict.dict_bytes().has_value());

  struct Case {
    std::vector<std::string> terms;
    uint32_t doc;  // the first match, kNoDoc for none
  };
  const Case cases[] = {
      {{"uniqx", "commonx"}, 17},
      {{"alphax", "uniqx"}, 17},            // the inline member second
      {{"alphax", "uniqx", "commonx"}, 17},
      {{"commonx", "uniqx"}, rd::kNoDoc},   // both present, not in this order
      {{"uniqx", "alphax"}, rd::kNoDoc},
  };
  for (const auto& c : cases) {
    q::Phrase ph;
    for (size_t i = 0; i < c.terms.size(); ++i) ph.push(c.terms[i], i);
    auto built = rd::build_atom_cursors(no_dict, 0, {}, {ph}, nullptr, &memo, false);
    ASSERT_TRUE(built.has_value()) << c.terms[0] << " " << c.terms[1] << ": " << built.error().to_string();
    ASSERT_EQ(built->atoms.size(), 1u);
    ASSERT_TRUE(built->atoms[0].has_value());
    EXPECT_EQ(built->atoms[0]->doc(), c.doc) << c.terms[0] << " " << c.terms[1];
  }
}

}  // namespace
