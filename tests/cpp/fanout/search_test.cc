// The per-superfile searches run through the drivers over a table of several
// superfiles (dense and gapped id ranges, deletions), checked against an exhaustive
// reference built from the rows themselves.
#include <algorithm>
#include <sstream>

#include "fanout_support.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/local_hits.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/task_bodies.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "utils/int128.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
using korvel::supertable::error::QueryError;
using korvel::supertable::query::SuperfileHit;

// Splits on whitespace only and does not fold case, so it agrees with the searches below only
// because the corpus titles are lower case. A null title yields an empty set, which makes a null
// row match no term.
std::set<std::string> words(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// (superfile, row) -> stable id of every hit, for order-free comparison.
std::map<std::pair<mf::SuperfileId, uint32_t>, korvel::StableId> keyed(const std::vector<SuperfileHit>& hits) {
  std::map<std::pair<mf::SuperfileId, uint32_t>, korvel::StableId> out;
  // A hit without an id is entered as -1. Every id in the corpus is positive, so an id that was
  // never attached cannot pass for the right one. The map also folds a row reported twice into one
  // entry, so these comparisons do not detect duplicates.
  for (const auto& h : hits) out[{h.superfile_id, h.local_doc_id}] = h.stable_id.value_or(-1);
  return out;
}

// Joins the lists in unit order. Which unit a hit came from is afterwards known only through its
// superfile_id.
std::vector<SuperfileHit> flatten(std::vector<fo::Hits> lists) {
  std::vector<SuperfileHit> out;
  for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// A table of four superfiles: dense ids, gapped ids, dense with deletions, and one
// wholly deleted.
struct Corpus {
  Table t;
  Corpus() {
    const std::vector<std::string> titles = {"red fox", "blue fox", "red hen", "green", "red blue fox"};
    t.add(dense_rows(1000, 20, titles));
    std::vector<Row> gapped;
    // Ids run 5000, 5003, up to 5042: 15 rows over a span of 43 ids, so an id cannot be worked out
    // from the row number. Titles are shifted by one, so row 0 is "blue fox" and "red fox" falls
    // on rows 4, 9 and 14.
    for (int i = 0; i < 15; ++i) gapped.push_back(Row{5000 + 3 * i, titles[(i + 1) % titles.size()], i});
    t.add(gapped);
    auto c = t.add(dense_rows(9000, 12, titles));
    // The titles repeat every five rows, so rows 0 and 5 are "red fox" and row 4 is "red blue
    // fox". The deletions therefore hit rows the queries would match, and row 10 is the one live
    // "red fox" left here.
    t.remove(c, {0, 4, 5});
    auto d = t.add(dense_rows(20000, 3, {"red fox"}));
    // All three titles match the red and fox queries, so any hit from this superfile means its
    // deletions were ignored.
    t.remove(d, {0, 1, 2});
  }
  // Scans all rows of all entries and keeps the live ones that satisfy the predicate. The result
  // has the same shape as keyed(), with the row's position standing for local_doc_id, so the two
  // can be compared directly.
  template <class Pred>
  std::map<std::pair<mf::SuperfileId, uint32_t>, korvel::StableId> reference(Pred keep) const {
    std::map<std::pair<mf::SuperfileId, uint32_t>, korvel::StableId> out;
    for (const auto& e : t.entries()) {
      const auto& rows = t.rows_of(e);
      for (uint32_t r = 0; r < rows.size(); ++r)
        if (!t.deleted(e, r) && keep(rows[r])) out[{e->superfile_id, r}] = rows[r].id;
    }
    return out;
  }
};

// With "red" and "fox" required and "blue" barred, only the title "red fox" qualifies: rows 0, 5,
// 10 and 15 of the first superfile, 4, 9 and 14 of the second, row 10 of the third and none of the
// fourth.
TEST(QueryFanoutSearch, TokenMatchEqualsReference) {
  Corpus c;
  auto reader = c.t.reader();
  auto q = std::make_shared<fo::TokenMatchQuery>();
  q->column = {"title", std::nullopt};
  q->terms = {"red", "fox"};
  q->negated_terms = {"blue"};
  std::vector<fo::Unit<mf::SuperfileId>> units;
  for (const auto& e : c.t.entries()) units.push_back({e, e->superfile_id});
  auto r = fo::fanout_local_hits<mf::SuperfileId>(reader, units, fo::token_match_search(q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // A unit without hits still has its own list, so positions in the result line up with the units.
  // The size is asserted first because at(3) would throw on a shorter result.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_TRUE(r->at(3).empty());  // every row of the last superfile is deleted
  auto hits = flatten(std::move(*r));
  // Dense superfiles stamped their ids during the wave; the gapped one did not.
  for (const auto& h : hits) EXPECT_EQ(h.stable_id.has_value(), h.superfile_id != c.t.entries()[1]->superfile_id);
  // Fills in the ids the gapped superfile's hits still lack. Without this step they would enter
  // keyed() as -1 and the comparison would fail.
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, hits).has_value());
  auto expected = c.reference([](const Row& row) {
    auto w = words(row.title);
    return w.count("red") && w.count("fox") && !w.count("blue");
  });
  // Two empty maps are equal, so an empty reference would let a search that finds nothing pass.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(keyed(hits), expected);

  // A column renamed since the superfiles were written is found by its field id.
  auto renamed = std::make_shared<fo::TokenMatchQuery>(*q);
  // No superfile has a column named "headline", so the hits can only come from the field id, which
  // is looked up under the current name "title". The query is a copy, so the later changes to q do
  // not reach it.
  renamed->column = {"headline", reader.snapshot()->field_id("title")};
  ASSERT_TRUE(renamed->column.field_id.has_value());
  auto by_id = fo::fanout_local_hits<mf::SuperfileId>(reader, units, fo::token_match_search(renamed));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().to_string();
  auto by_id_hits = flatten(std::move(*by_id));
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, by_id_hits).has_value());
  EXPECT_EQ(keyed(by_id_hits), expected);

  // Any of the terms, no negation.
  q->match_any = true;
  // The negation has to go as well: with "blue" still barred, "blue fox" and "red blue fox" would
  // be missing while the reference counts them. Now every title but "green" matches. q is changed
  // in place only after the searches that used it have returned.
  q->negated_terms.clear();
  auto any = fo::fanout_local_hits<mf::SuperfileId>(reader, units, fo::token_match_search(q));
  ASSERT_TRUE(any.has_value());
  auto any_hits = flatten(std::move(*any));
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, any_hits).has_value());
  EXPECT_EQ(keyed(any_hits), c.reference([](const Row& row) {
              auto w = words(row.title);
              return w.count("red") || w.count("fox");
            }));
}

// Only "red hen" holds the word: rows 2, 7, 12 and 17 of the first superfile, 1, 6 and 11 of the
// second, 2 and 7 of the third. None of these is deleted, so the test is about every unit running,
// not about tombstones.
TEST(QueryFanoutSearch, CeilingOrderedBm25EqualsReference) {
  Corpus c;
  auto reader = c.t.reader();
  // A unit kernel that scores every row holding "hen" 1; ceilings are arbitrary and
  // the threshold never rises, so every unit runs.
  fo::Bm25Kernel kernel = [](const fo::ReaderPtr& r, const fo::EntryPtr&, const fo::Bm25Unit&,
                             const fo::CandidateBitmap&, const fo::FanoutContext&)
      -> korvel::Result<fo::RowHits, QueryError> {
    auto m = r->token_match_prefetched("title", {"hen"}, nullptr, false);
    // The reader's error is carried over as text because the kernel has to return a QueryError.
    if (!m) return korvel::unexpected(QueryError::internal(m.error().to_string()));
    fo::RowHits out;
    for (auto row : m->first) out.emplace_back(row, 1.0f);
    return out;
  };
  std::vector<fo::Unit<fo::Bm25Unit>> units;
  // The ceilings become 1, 2, 3 and 4, none below the score of 1 the kernel gives, so each is a
  // true upper bound. They rise in table order, so the highest ceiling belongs to the last
  // superfile; keyed() makes the order of the hits irrelevant.
  float ceiling = 1;
  for (const auto& e : c.t.entries()) units.push_back({e, fo::Bm25Unit{std::nullopt, e->superfile_id, ceiling++}});
  auto r = fo::fanout_local_hits_ordered<fo::Bm25Unit>(reader, units, fo::scoped_bm25_search(kernel, nullptr),
                                                       [] { return -INFINITY; });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto hits = flatten(std::move(*r));
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, hits).has_value());
  EXPECT_EQ(keyed(hits), c.reference([](const Row& row) { return words(row.title).count("hen") > 0; }));

  // A scoped query hands a superfile the map lacks an empty candidate set.
  auto scoped = std::make_shared<fo::CandidateMap>();
  // A plain counter is enough because the run below has a single unit; units running side by side
  // would need an atomic one.
  size_t seen_empty = 0;
  fo::Bm25Kernel probe = [&](const fo::ReaderPtr&, const fo::EntryPtr&, const fo::Bm25Unit&,
                             const fo::CandidateBitmap& cands, const fo::FanoutContext&)
      -> korvel::Result<fo::RowHits, QueryError> {
    // A null set and an empty set are different things. Only a set that is present and empty is
    // counted, so a kernel handed no set at all leaves the count at 0 and fails the test.
    if (cands && cands->isEmpty()) ++seen_empty;
    return fo::RowHits{};
  };
  std::vector<fo::Unit<fo::Bm25Unit>> one = {units[0]};
  ASSERT_TRUE(fo::fanout_local_hits<fo::Bm25Unit>(reader, one, fo::scoped_bm25_search(probe, scoped)).has_value());
  EXPECT_EQ(seen_empty, 1u);
}

TEST(QueryFanoutSearch, ExactMatchComparesStoredBytes) {
  Table t;
  // Ids start at 1 but rows at 0: the deleted row 3 is the one with id 4, and the expected lists
  // in the cases hold row numbers, not ids. No case expects row 2, whose title is null.
  std::vector<Row> rows = {{1, "Red Fox", 0}, {2, "red fox", 1}, {3, std::nullopt, 2}, {4, "red fox", 3},
                           {5, "red fox den", 4}};
  auto e = t.add(rows);
  t.remove(e, {3});
  struct Case {
    std::string value;
    std::vector<std::string> terms;
    std::vector<uint32_t> rows;
  };
  // For the first case the terms alone would admit rows 0, 1, 3 and 4 if case is folded; comparing
  // the stored value and dropping the deleted row leaves row 1.
  const std::vector<Case> cases = {
      {"red fox", {"red", "fox"}, {1}},           // case matters, deleted row 3 gone, longer text no
      {"Red Fox", {"red", "fox"}, {0}},
      {"red owl", {"red", "owl"}, {}},            // a term absent: no candidate
      {"", {}, {}},                               // no terms: every live row compared, none equal ""
  };
  // Resident readers take the column from memory; lazily cached ones through the byte
  // source.
  for (bool lazy : {false, true}) {
  if (lazy) {
    korvel::supertable::reader_cache::DiskCacheConfig dc;
    dc.root = t.dir() / "cache";
    dc.mmap_cold_threshold_secs = 0;
    dc.disable_background_fill = true;
    auto store = korvel::supertable::reader_cache::disk::DiskCacheStore::new_unpinned(t.storage, dc);
    ASSERT_TRUE(store.has_value());
    // Stays set on the table from here on, so the pass without a disk cache has to come first. It
    // is set before t.reader() below, so that this pass's reader is made with the cache in place.
    t.options().disk_cache = *store;
    auto opened = fo::open_reader(fo::OpenTiers{nullptr, *store, t.storage}, *e, fo::OpenMode::fill());
    ASSERT_TRUE(opened.has_value());
    // If the store handed back a resident reader, the second pass would merely repeat the first
    // without anyone noticing.
    ASSERT_TRUE((*opened)->is_lazy());
  }
  auto reader = t.reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (lazy ? " (lazy)" : ""));
    auto q = std::make_shared<fo::ExactMatchQuery>();
    q->column = {"title", std::nullopt};
    q->value = c.value;
    q->terms = c.terms;
    auto r = fo::fanout_with<fo::NoPayload, fo::Hits>(reader, {{e, {}}}, fo::exact_match_work(q), fo::FanoutOptions{});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<uint32_t> got;
    for (const auto& h : r->at(0)) got.push_back(h.local_doc_id);
    // Compared as a vector, so a row reported twice fails here, unlike in the map and set
    // comparisons of the other tests.
    EXPECT_EQ(got, c.rows);
  }
  }
}

TEST(QueryFanoutSearch, PrefixFoldsLikeTheAnalyzer) {
  Table t;
  auto e = t.add(dense_rows(1, 6, {"école primaire", "Économie locale", "ecole", "ECOLOGIE", "eco", "ecosystem"}));
  t.remove(e, {5});
  auto reader = t.reader();
  // Each call builds its own query, so the build count it returns covers that call alone. With k
  // at 10 and only six rows, the top-k cut never removes a match.
  auto run = [&](std::string prefix, std::vector<fo::DocRange> ranges) {
    auto q = std::make_shared<fo::PrefixQuery>();
    q->column = {"title", std::nullopt};
    q->prefix = std::move(prefix);
    q->k = 10;
    std::vector<fo::Unit<fo::PrefixUnit>> units;
    for (const auto& r : ranges) units.push_back({e, fo::PrefixUnit{r, e->superfile_id}});
    auto got = fo::fanout_local_hits<fo::PrefixUnit>(reader, units, fo::prefix_search(q));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    std::set<uint32_t> rows;
    for (const auto& l : *got)
      for (const auto& h : l) rows.insert(h.local_doc_id);
    return std::make_pair(rows, q->cursor_sets->builds());
  };
  // Case is folded but accents are kept: "Éco" finds the words starting with "éco" in rows 0 and 1
  // and not "ecole" in row 2, while "ECO" below does the reverse.
  EXPECT_EQ(run("Éco", {std::nullopt}).first, (std::set<uint32_t>{0, 1}));
  EXPECT_EQ(run("ECO", {std::nullopt}).first, (std::set<uint32_t>{2, 3, 4}));
  EXPECT_TRUE(run("zz", {std::nullopt}).first.empty());
  // Two ranged units of one superfile expand the prefix once; deleted row 5 stays out.
  auto ranged = run("e", {std::make_pair(0u, 3u), std::make_pair(3u, 6u)});
  // Rows 0 and 1 are absent because their first words start with "é" and their second words with
  // other letters. Row 2 comes from the first unit and row 4 from the second, so both ranges
  // contribute.
  EXPECT_EQ(ranged.first, (std::set<uint32_t>{2, 3, 4}));
  // The units share the cursor sets held by the query; a build for each unit would give 2.
  EXPECT_EQ(ranged.second, 1u);
}

TEST(QueryFanoutSearch, DeletedRowsDoNotTakeTopKPlaces) {
  Table t;
  // Row 0 scores best for "eco" but is deleted; k = 1 must still find a live row.
  auto e = t.add(dense_rows(1, 4, {"eco ecology economy", "eco", "zebra", "zebra"}));
  // Were tombstones applied after the cut to k, row 0 would take the only place and then be
  // dropped, leaving an empty list where row 1 is expected.
  t.remove(e, {0});
  auto reader = t.reader();
  // The range 0 to 4 covers all four rows, so the ranged and the whole unit must give the same
  // answer.
  for (fo::DocRange range : {fo::DocRange{}, fo::DocRange{std::make_pair(0u, 4u)}}) {
    SCOPED_TRACE(range ? "ranged" : "whole");
    auto q = std::make_shared<fo::PrefixQuery>();
    q->column = {"title", std::nullopt};
    q->prefix = "eco";
    q->k = 1;
    auto got = fo::fanout_local_hits<fo::PrefixUnit>(reader, {{e, fo::PrefixUnit{range, e->superfile_id}}},
                                                    fo::prefix_search(q));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->at(0).size(), 1u);
    EXPECT_EQ(got->at(0)[0].local_doc_id, 1u);
  }
}

TEST(QueryFanoutSearch, DocumentFrequencies) {
  Table t;
  auto e = t.add(dense_rows(1, 8, {"red fox", "red hen", "blue"}));
  t.remove(e, {0});  // frequencies count deleted rows too
  auto reader = t.reader();
  auto q = std::make_shared<fo::DfQuery>();
  q->column = {"title", std::nullopt};
  // The counts come back in the order of these terms, and a term the superfile lacks gets a 0 in
  // its place instead of being left out.
  q->terms = {"red", "owl", "blue", "fox"};
  for (bool memo : {false, true}) {
    SCOPED_TRACE(memo);
    auto r = fo::fanout_with<fo::DfPayload, fo::DfResult>(reader, {{e, fo::DfPayload{e->superfile_id, memo}}},
                                                          fo::doc_freq_work(q), fo::FanoutOptions{});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The three titles repeat over eight rows: "red" is in 0, 1, 3, 4, 6 and 7, "blue" in 2 and 5,
    // "fox" in 0, 3 and 6. Leaving out deleted row 0 would give 5 for "red" and 2 for "fox".
    EXPECT_EQ(r->at(0).dfs, (std::vector<uint64_t>{6, 0, 2, 3}));
    // The memo is returned only when the payload asks for it, and asking does not change the
    // counts.
    EXPECT_EQ(r->at(0).memo != nullptr, memo);
  }
}

}  // namespace
}  // namespace fanouttest
