// Deletes and updates over a table whose term index merged its appends' segments: the
// replacement superfiles' segments join and merge like any commit's, and every search
// scores as over the index rebuilt from the listed superfiles.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "mutations_support.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/term_index_stamp.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;
namespace mf = st::manifest;
namespace ti = st::manifest::term_index;

// Runs seven queries at two limits and returns 14 lists in a fixed order, so two results can be
// compared as wholes. A failed search still adds an empty list, which keeps the later ones in
// position.
std::vector<std::vector<std::pair<std::string, uint32_t>>> answers(const st::table::Supertable& t) {
  auto reader = t.reader();
  EXPECT_TRUE(reader.has_value());
  std::vector<std::vector<std::pair<std::string, uint32_t>>> out;
  for (const char* q : {"word1", "word2 word5", "+word3 +orig", "upd word4", "row41", "row1045", "+word6 +row6"}) {
    for (uint64_t k : {3, 50}) {
      st::query::fts::Bm25Request req;
      req.column = "body";
      req.query = q;
      req.k = k;
      auto hits = st::query::fts::bm25_search_scoped(*reader, req);
      EXPECT_TRUE(hits.has_value()) << q << ": " << (hits ? "" : hits.error().to_string());
      std::vector<std::pair<std::string, uint32_t>> got;
      if (hits)
        for (const auto& h : *hits)
          got.emplace_back(mf::int128_to_string(h.stable_id.value_or(-1)), std::bit_cast<uint32_t>(h.score));
      out.push_back(std::move(got));
    }
  }
  return out;
}

TEST(TermIndexMergeMutations, DeletesAndUpdatesOverAMergedIndexScoreAsTheRebuiltIndex) {
  korvel::testing::TempDir dir;
  const auto uri = catalog_uri(dir);
  std::vector<std::vector<int64_t>> batches;
  for (int64_t b = 0; b < 9; ++b) batches.push_back(range(b * 30, b * 30 + 30));
  auto shared = make_docs(uri, batches);
  auto t = shared.local_handle();
  ASSERT_TRUE(t);
  EXPECT_LE(t->current()->term_index()->root().segments.size(), 3u) << "nine appends' segments merged";

  auto deleted = st::mutations::delete_where(*t, "k % 5 = 0");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  for (int64_t from : {40, 100, 190}) {
    std::vector<int64_t> keys;
    // Multiples of five were deleted above, so the range predicate matches only eight live rows
    // and needs eight replacements. For 40, keys 41 to 44 and 46 to 49 become 1040 to 1047.
    for (int64_t k = from; k < from + 10; ++k)
      if (k % 5 != 0) keys.push_back(k);
    auto updated = st::mutations::update_where(*t, "k >= " + std::to_string(from) + " AND k < " + std::to_string(from + 10),
                                               docs_rows(range(1000 + from, 1000 + from + static_cast<int64_t>(keys.size())), "upd"));
    ASSERT_TRUE(updated) << updated.error().to_string();
  }
  ASSERT_TRUE(t->inner()->refresh().has_value());
  auto snap = t->current();
  ASSERT_TRUE(snap->manifest()->term_index_complete);
  const auto index = snap->term_index();
  ASSERT_TRUE(index);
  EXPECT_LE(index->root().segments.size(), 4u);
  std::map<std::string, int> named;
  for (const auto& id : index->root().superfile_ids) ++named[id.to_string()];
  auto listed = snap->get_all_superfiles_loaded();
  ASSERT_TRUE(listed.has_value());
  // A superfile absent from the index reads as 0 from the map, so this catches a missing entry as
  // well as a repeated one.
  for (const auto& e : *listed) EXPECT_EQ(named[e->superfile_id.to_string()], 1) << "a listed superfile named once";

  // Taken before the rebuild below replaces the index these answers come from.
  const auto merged = answers(*t);
  size_t hits = 0;
  for (const auto& a : merged) hits += a.size();
  // Guards the final comparison against passing on empty lists. The seven searches limited to 3
  // give at most 21 hits, so passing 50 also needs the longer ones.
  ASSERT_GT(hits, 50u);
  const auto& options = t->inner()->options();
  // Replaces the merged index with one built from scratch, through a regular commit, so that the
  // same handle can answer from both in turn.
  auto r = st::stamp::commit_stamp_step(t->inner(), [&](const mf::ManifestSnapshot& base)
                                                        -> korvel::Result<std::optional<mf::ManifestSnapshot>, st::error::BuildError> {
    // The entries come from the snapshot the step is given, not from the one read earlier, so the
    // new index covers the same superfiles as the manifest it is attached to.
    KORVEL_TRY_ASSIGN(auto entries, st::stamp::listed_entries(base));
    auto built = st::stamp::collect_and_build_term_index(*base.superfile_list().options, entries);
    if (!built) return korvel::unexpected(st::error::BuildError::store(built.error().to_string()));
    auto root = ti::write_built(options->storage, *built);
    if (!root) return korvel::unexpected(st::error::BuildError::store(root.error().to_string()));
    return base.with_term_index(mf::list::RoutingRef{root->ref.key, root->ref.hash}, ti::inline_copy(root->bytes));
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // A single segment shows that the handle now reads the rebuilt index; otherwise the next line
  // could compare the merged index with itself.
  ASSERT_EQ(t->current()->term_index()->root().segments.size(), 1u);
  EXPECT_EQ(answers(*t), merged);
}

}  // namespace
}  // namespace mutationstest
