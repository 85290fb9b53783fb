// A reader pinned to a snapshot keeps that snapshot's deleted rows deleted while a
// compaction removes the superfiles it reads: whether the compaction ran on the
// reader's own handle or in another process whose commit a refresh then installed,
// every search, count and SQL scan through the pinned reader answers as before it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mutations/mutations_support.h"
#include "support/child_process.h"
#include "supertable/optimize/compact/compact_pass.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/query/sql/sql_session.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
namespace fts = korvel::supertable::query::fts;
namespace sql = korvel::supertable::query::sql;
using korvel::supertable::table::SupertableReader;

korvel::supertable::optimize::CompactOptions merge_everything() {
  korvel::supertable::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  return o;
}

// What the pinned reader answers: the keys of a BM25 search, of a token match and of an
// SQL scan, and a match count, for a word every row holds.
struct PinnedAnswers {
  std::vector<int64_t> bm25, sql;
  size_t matched = 0;
  uint64_t counted = 0;
  bool operator==(const PinnedAnswers&) const = default;
};

void PrintTo(const PinnedAnswers& a, std::ostream* os) {
  *os << fmt::format("{{bm25 [{}], sql [{}], matched {}, counted {}}}", fmt::join(a.bm25, " "), fmt::join(a.sql, " "),
                     a.matched, a.counted);
}

PinnedAnswers pinned_answers(const SupertableReader& reader) {
  PinnedAnswers a;
  fts::Bm25Request req;
  req.column = "body";
  req.query = "orig";
  req.k = 1000;
  req.projection = std::vector<std::string>{"k"};
  auto bm = fts::bm25_search(reader, req);
  EXPECT_TRUE(bm) << bm.error().to_string();
  if (bm) a.bm25 = int_column(*bm, "k");
  std::sort(a.bm25.begin(), a.bm25.end());
  auto tm = fts::token_match(reader, {"body", "orig", fts::MatchMode::Or});
  EXPECT_TRUE(tm) << tm.error().to_string();
  if (tm) a.matched = tm->size();
  auto c = fts::count(reader, {"body", "orig", fts::MatchMode::Or});
  EXPECT_TRUE(c) << c.error().to_string();
  if (c) a.counted = *c;
  auto session = sql::build_session_context(std::make_shared<SupertableReader>(reader));
  EXPECT_TRUE(session) << session.error().to_string();
  if (!session) return a;
  auto rows = (*session)->query("SELECT k FROM supertable ORDER BY k");
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return a;
  auto col = (*rows)->GetColumnByName("k");
  for (const auto& chunk : col->chunks()) {
    auto ks = std::static_pointer_cast<arrow::Int64Array>(chunk);
    for (int64_t i = 0; i < ks->length(); ++i) a.sql.push_back(ks->Value(i));
  }
  return a;
}

TEST(OptimizePinnedChild, Optimize) {
  auto uri = korvel::testing::child_args();
  if (!uri) GTEST_SKIP() << "runs only as a child";
  auto conn = korvel::testing::connect_catalog(*uri);
  ASSERT_TRUE(conn);
  auto t = conn->open_table("docs");
  ASSERT_TRUE(t);
  auto r = t->optimize(merge_everything());
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(OptimizePinnedReader, DeletedRowsStayDeletedWhileACompactionRemovesTheirSuperfiles) {
  for (const bool same_handle : {true, false}) {
    SCOPED_TRACE(same_handle ? "optimize on the reader's handle" : "optimize in another process, then refresh");
    korvel::testing::TempDir dir;
    const std::string uri = catalog_uri(dir);
    auto t = make_docs(uri, {range(0, 10), range(10, 20), range(20, 30)});
    ASSERT_TRUE(t.delete_where("k % 3 = 0"));
    auto handle = t.local_handle();
    ASSERT_TRUE(handle);
    auto pinned = handle->reader_strong();
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    const auto pinned_files = korvel::supertable::optimize::compact::listed_superfiles(*pinned->snapshot());
    ASSERT_TRUE(pinned_files);
    ASSERT_EQ(pinned_files->size(), 3u);

    // Once before the compaction, so the handle's cache holds the sidecars too.
    const PinnedAnswers before = pinned_answers(*pinned);
    std::vector<int64_t> live;
    for (int64_t k = 0; k < 30; ++k)
      if (k % 3 != 0) live.push_back(k);
    ASSERT_EQ(before.sql, live);
    ASSERT_EQ(before.bm25, live);
    ASSERT_EQ(before.matched, live.size());
    ASSERT_EQ(before.counted, live.size());

    if (same_handle) {
      ASSERT_TRUE(t.optimize(merge_everything()));
    } else {
      const pid_t child = korvel::testing::spawn_child("OptimizePinnedChild.Optimize", uri);
      ASSERT_GT(child, 0);
      ASSERT_TRUE(korvel::testing::wait_child(child));
      ASSERT_TRUE(handle->reader_strong());  // installs the compacted snapshot
    }
    const auto now_listed = korvel::supertable::optimize::compact::listed_superfiles(*handle->inner()->current());
    ASSERT_TRUE(now_listed);
    for (const auto& e : *now_listed)
      for (const auto& p : *pinned_files) ASSERT_NE(e->superfile_id, p->superfile_id) << "the compaction kept an input";

    EXPECT_EQ(pinned_answers(*pinned), before);
    // A reader taken now sees the same rows through the merged superfile.
    auto fresh = handle->reader_strong();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(pinned_answers(*fresh), before);
  }
}

}  // namespace
}  // namespace optimizetest
