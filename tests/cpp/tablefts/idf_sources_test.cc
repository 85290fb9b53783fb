// Where table-wide document frequencies come from without a term index: the term
// statistics sidecar for the superfiles it covers plus the dictionaries of the others,
// and only while the sidecar covers nothing the manifest no longer lists.
#include <gtest/gtest.h>

#include "fts_table.h"
#include "supertable/manifest/part/content_hash.h"
#include "supertable/manifest/term_stats.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/global_idf.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

// Documents of `docs` holding `term`.
uint64_t df_of(const FtsTable& t, const std::vector<Doc>& docs, const std::string& term) {
  auto analyzer = t.current()->try_fts_tokenizer_for("body");
  uint64_t n = 0;
  for (const auto& d : docs) {
    auto toks = analyzer->tokenize(d.body);
    n += std::find(toks.begin(), toks.end(), term) != toks.end();
  }
  return n;
}

// Commits a sidecar covering `covered` with `zeta_df` for "zeta" in the body column.
void commit_sidecar(FtsTable& t, const std::vector<mf::Uuid>& covered, uint64_t zeta_df) {
  auto base = t.current();
  const uint32_t field = *base->field_id("body");
  std::map<std::string, uint64_t> freqs{{std::to_string(field) + '\x1f' + "zeta", zeta_df}};
  auto bytes = supertable::manifest::term_stats::encode(covered, freqs);
  const auto hash = mf::part::ContentHash::of(std::span<const uint8_t>(bytes));
  const std::string key = "term-stats/stats-" + hash.to_hex() + ".bin";
  ASSERT_TRUE(t.storage()->put_overwrite(key, utils::Bytes::from_vector(std::move(bytes))).has_value());
  t.commit_snapshot(*base, base->with_term_stats({key, hash}));
}

float idf_after_search(const FtsTable& t) {
  fts::Bm25Request req;
  req.column = "body";
  req.query = "zeta";
  auto reader = t.reader();
  EXPECT_TRUE(fts::bm25_search_scoped(reader, req).has_value());
  auto v = t.table().inner()->global_idf_cache().get(reader.snapshot(), "body", {"zeta"});
  EXPECT_TRUE(v[0].has_value());
  return v[0].value_or(-1);
}

TEST(TableFtsIdfSources, SidecarCountsItsSuperfilesAndTheOthersAreGathered) {
  FtsTable t;
  auto docs_a = make_docs(1, 800, 51), docs_b = make_docs(1000, 300, 53);
  auto a = t.append(docs_a);
  t.append(docs_b);
  const uint64_t n = docs_a.size() + docs_b.size();
  // The sidecar's count for its superfile is deliberately off, to show it is the one used.
  commit_sidecar(t, {a->superfile_id.value}, 5000);
  EXPECT_EQ(idf_after_search(t), fts::bm25_idf(n, 5000 + df_of(t, docs_b, "zeta")));
  // A sidecar covering a superfile the manifest no longer lists is ignored: every
  // superfile's own dictionary counts.
  commit_sidecar(t, {a->superfile_id.value, mf::Uuid::new_v4()}, 5000);
  EXPECT_EQ(idf_after_search(t), fts::bm25_idf(n, df_of(t, docs_a, "zeta") + df_of(t, docs_b, "zeta")));
}

// On a table of one superfile held in memory the sidecar's counts are the table-wide
// ones still, though that superfile's dictionary is at hand.
TEST(TableFtsIdfSources, ASidecarCountsOnATableOfOneSuperfile) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
  auto docs = make_docs(1, 800, 51);
  auto a = t.append(docs);
  commit_sidecar(t, {a->superfile_id.value}, 5000);
  fts::Bm25Request req;
  req.column = "body";
  req.query = "omega";
  // Opens the superfile; later searches find it held.
  ASSERT_TRUE(fts::bm25_search_scoped(t.reader(), req).has_value());
  req.query = "zeta";
  auto got = search_both_ways(t, req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(idf_after_search(t), fts::bm25_idf(docs.size(), 5000));
}

// A snapshot built in memory from an older one carries the manifest id it will be
// written as, so two snapshots that differ can share an id: neither may be answered with
// the document frequencies the other counted.
TEST(TableFtsIdfSources, SnapshotsSharingAManifestIdKeepTheirOwnIdf) {
  FtsTable t;
  t.append(make_docs(1, 400, 51));
  const auto first = t.current();
  t.append(make_docs(1000, 300, 53));
  const auto committed = t.current();
  const auto third = t.append(make_docs(5000, 900, 57));
  const auto other = std::make_shared<const mf::ManifestSnapshot>(first->with_appended({third}));
  ASSERT_EQ(other->version(), committed->version());
  auto reader_of = [](const mf::SnapshotPtr& s, const st::table::Supertable& h) {
    return st::table::SupertableReader(s, h.inner(), h.inner()->tombstone_cache());
  };
  fts::Bm25Request req;
  req.column = "body";
  for (const char* query : {"zeta", "alpha zeta"}) {
    SCOPED_TRACE(query);
    req.query = query;
    // Warms one handle's caches on `committed`; the other handle stays cold.
    ASSERT_TRUE(fts::bm25_search_scoped(reader_of(committed, t.table()), req));
    ASSERT_TRUE(search_both_ways(reader_of(other, t.table()), reader_of(other, t.plain_table()), req));
  }
}

}  // namespace
}  // namespace korvel::tablefts
