// The term index of a table appended commit by commit keeps few segments: the newest
// ones are merged as they accumulate. A merged index routes and scores every query as
// the full rebuild does, processes committing at once leave a root naming every
// superfile once, and a damaged slice of a merged segment costs only speed.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "commit_support.h"
#include "term_index_support.h"
#include "support/child_process.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/term_index_stamp.h"
#include "supertable/writer/append.h"

namespace korvel::committest {
namespace {

namespace st = supertable;
namespace mf = supertable::manifest;
namespace ti = supertable::manifest::term_index;
namespace fts = supertable::query::fts;

const std::vector<std::string> kWords = {"amber", "birch", "cedar", "delta", "ember",  "fjord",  "grove", "heath",
                                         "inlet", "juniper", "kestrel", "lagoon", "meadow", "nettle", "osprey",
                                         "pebble", "quartz", "raven", "sorrel", "thistle"};

// The commit tests' table with positions kept, so that phrases are searched too.
supertable::options::SupertableOptions positions_on(std::shared_ptr<storage::StorageProvider> storage,
                                                    uint32_t attempts = 10) {
  auto o = options_on(std::move(storage), attempts);
  superfile::builder::FtsConfig fts;
  fts.name = "title";
  fts.positions = true;
  auto with = supertable::options::SupertableOptions::make(user_schema(), {fts}, {});
  EXPECT_TRUE(with.has_value());
  with->storage = o.storage;
  with->refresh_policy = o.refresh_policy;
  with->commit_attempts = attempts;
  return std::move(*with);
}

// Row n's title: common words for every row, and words only some batches hold.
std::string title_of(int64_t n) {
  std::string t = kWords[n % 7] + " " + kWords[(n * 5 + 1) % 11] + " " + kWords[(n / 3) % 13];
  if (n % 9 == 0) t += " " + kWords[13 + (n / 100) % 7];
  if (n % 4 == 0) t += " " + kWords[n % 7];
  return t;
}

std::shared_ptr<arrow::RecordBatch> titled_rows(int64_t first, int count) {
  return titled_batch(first, count, title_of);
}

const std::vector<std::string> kQueries = {"amber",        "quartz",       "thistle birch", "+cedar +grove",
                                           "+ember +raven", "\"fjord inlet\"", "lagoon meadow nettle osprey",
                                           "absentword",   "sorrel absentword"};

// Every query's hits at k 1, 10 and 100: stable id and score bits, in order.
Answers answers(const Supertable& t) {
  auto reader = t.reader();
  EXPECT_TRUE(reader.has_value());
  return reader ? answers_at(*reader, kQueries, {1, 10, 100}) : Answers{};
}

// A key's postings by superfile id, as a comparison across roots that number
// superfiles differently.
using Facts = std::map<std::string, std::tuple<uint64_t, uint32_t, ti::format::Location>>;
Facts facts_of(const ti::TermIndex& index, const ti::PostingList& run) {
  Facts out;
  for (const auto& p : *run)
    out[index.root().superfile_ids.at(p.superfile).to_string()] = {p.df, std::bit_cast<uint32_t>(p.bound), p.location};
  return out;
}

std::map<std::string, Facts> postings_by_word(const Supertable& t) {
  auto snap = t.current();
  auto index = snap->term_index();
  EXPECT_TRUE(index);
  std::map<std::string, Facts> out;
  if (!index) return out;
  auto runs = index->postings_many(*snap->field_id("title"), kWords);
  EXPECT_TRUE(runs.has_value());
  for (size_t i = 0; i < kWords.size(); ++i) out[kWords[i]] = facts_of(*index, (*runs)[i]);
  return out;
}

// Replaces the table's index with a full rebuild, in one segment.
void rebuild_in_one_segment(const Supertable& t) {
  ASSERT_NO_FATAL_FAILURE(rebuild_index(t));
  ASSERT_EQ(t.current()->term_index()->root().segments.size(), 1u);
}

// The root names every listed superfile exactly once and no other.
void expect_root_names_the_listed_superfiles(const Supertable& t) {
  auto snap = t.current();
  ASSERT_TRUE(snap->manifest()->term_index_complete);
  auto index = snap->term_index();
  ASSERT_TRUE(index);
  std::multiset<std::string> named;
  for (const auto& id : index->root().superfile_ids) named.insert(id.to_string());
  std::multiset<std::string> listed;
  auto all = snap->get_all_superfiles_loaded();
  ASSERT_TRUE(all.has_value());
  for (const auto& e : *all) listed.insert(e->superfile_id.to_string());
  EXPECT_EQ(named, listed);
}

TEST(TermIndexMerge, ManyAppendsRouteAndScoreAsTheRebuiltIndex) {
  testing::TempDir dir;
  auto disk = local(dir.path() / "t");
  auto t = Supertable::create(positions_on(disk));
  ASSERT_TRUE(t.has_value());
  size_t most = 0;
  int64_t next = 0;
  for (int i = 0; i < 18; ++i) {
    const int rows = 10 + (i * 17) % 50;
    ASSERT_TRUE(st::writer::append(*t, titled_rows(next, rows)));
    next += rows;
    most = std::max(most, t->current()->term_index()->root().segments.size());
    expect_root_names_the_listed_superfiles(*t);
  }
  // Small segments share one tier: each fourth merges them, so at most three remain.
  EXPECT_LE(most, 3u);
  const auto merged = answers(*t);
  const auto merged_postings = postings_by_word(*t);
  size_t hits = 0;
  for (const auto& a : merged) hits += a.size();
  ASSERT_GT(hits, 100u);
  rebuild_in_one_segment(*t);
  EXPECT_EQ(answers(*t), merged);
  EXPECT_EQ(postings_by_word(*t), merged_postings);
}

// A writer that searched the table merges from the slices its handle holds: none is
// read again from storage.
TEST(TermIndexMerge, AMergeReadsTheSlicesTheHandleHoldsFromMemory) {
  testing::TempDir dir;
  auto store = std::make_shared<testing::FaultStorageProvider>(local(dir.path() / "t"));
  auto t = Supertable::create(positions_on(store));
  ASSERT_TRUE(t.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st::writer::append(*t, titled_rows(i * 100, 40)));
  ASSERT_EQ(t->current()->term_index()->root().segments.size(), 3u);
  (void)answers(*t);  // every segment's one slice holds the queries' words
  std::atomic<int> slice_gets{0};
  store->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if ((r.op == testing::StorageOp::Get || r.op == testing::StorageOp::GetRange) &&
        r.key.starts_with("term-index/slice-"))
      ++slice_gets;
    return std::nullopt;
  });
  ASSERT_TRUE(st::writer::append(*t, titled_rows(300, 40)));
  EXPECT_EQ(t->current()->term_index()->root().segments.size(), 1u);
  EXPECT_EQ(slice_gets.load(), 0);
}

// "<table dir> <child>": appends six batches of its own rows.
TEST(TermIndexMergeChild, AppendBatches) {
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  append_child_batches(*args, [](const std::string& where) { return positions_on(local(where), 60); }, titled_rows,
                       20);
}

TEST(TermIndexMerge, ProcessesCommittingAtOnceLeaveARootNamingEverySuperfileOnce) {
  testing::TempDir dir;
  const auto where = (dir.path() / "t").string();
  ASSERT_TRUE(Supertable::create(positions_on(local(where))));
  ASSERT_NO_FATAL_FAILURE(run_children_on("TermIndexMergeChild.AppendBatches", where, 3));
  auto t = Supertable::open(positions_on(local(where)));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->current()->superfile_list().superfiles.size(), 18u);
  expect_root_names_the_listed_superfiles(*t);
  EXPECT_LE(t->current()->term_index()->root().segments.size(), 3u);
  // Every row's words are counted once: document frequencies over the whole table.
  std::map<std::string, uint64_t> df;
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < 6; ++b)
      for (int64_t n = c * 10000 + b * 100; n < c * 10000 + b * 100 + 20 + b; ++n) {
        std::istringstream words(title_of(n));
        std::set<std::string> seen;
        for (std::string w; words >> w;) seen.insert(w);
        for (const auto& w : seen) ++df[w];
      }
  auto snap = t->current();
  ti::SuperfileSet all;
  for (const auto& e : snap->superfile_list().superfiles) all.insert(e->superfile_id);
  for (const auto& w : kWords) {
    auto total = snap->term_index()->df_total(*snap->field_id("title"), w, all);
    ASSERT_TRUE(total.has_value() && total->has_value()) << w;
    EXPECT_EQ(**total, df[w]) << w;
  }
  const auto merged = answers(*t);
  rebuild_in_one_segment(*t);
  EXPECT_EQ(answers(*t), merged);
}

TEST(TermIndexMerge, ADamagedSliceOfAMergedSegmentFallsBackToSummaries) {
  testing::TempDir dir;
  auto disk = local(dir.path() / "t");
  auto t = Supertable::create(positions_on(disk));
  ASSERT_TRUE(t.has_value());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(st::writer::append(*t, titled_rows(i * 100, 30 + i)));
  const auto healthy = answers(*t);
  // Eight commits: seven merged into the oldest segment, the eighth on its own.
  const auto root = t->current()->term_index()->root();
  ASSERT_EQ(root.segments.size(), 2u);
  ASSERT_EQ(root.superfile_ids.size(), 8u);
  const auto victim = ti::object_key("slice", root.segments[0].slices.front().hash);
  auto kept = disk->get(victim);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(disk->put_overwrite(victim, Bytes::copy_of(std::string_view("damaged"))).has_value());

  // A fresh handle holds nothing of the slice: routing gives way to the summaries, and a
  // search, whose table-wide statistics the complete index owes, reports the damage.
  auto fresh = Supertable::open(positions_on(local(dir.path() / "t")));
  ASSERT_TRUE(fresh.has_value());
  auto index = fresh->current()->term_index();
  ASSERT_TRUE(index);
  const auto field = *fresh->current()->field_id("title");
  EXPECT_FALSE(index->route(field, {"amber"}, false).has_value());
  const ti::FieldIdResolver resolve = [&](std::string_view) { return std::optional<uint32_t>(field); };
  EXPECT_FALSE(index->route_leaf(ti::FtsTermsLeaf{"title", {"amber"}, false}, resolve).has_value());
  {
    auto reader = fresh->reader();
    ASSERT_TRUE(reader.has_value());
    fts::Bm25Request req;
    req.column = "title";
    req.query = "amber";
    auto hits = fts::bm25_search_scoped(*reader, req);
    ASSERT_FALSE(hits.has_value());
    EXPECT_NE(hits.error().to_string().find("term index unreadable for global stats"), std::string::npos);
  }

  // The commits whose merge would read it still commit, each adding its own segment.
  for (int i = 8; i < 11; ++i) {
    ASSERT_TRUE(st::writer::append(*fresh, titled_rows(i * 100, 30 + i)));
    expect_root_names_the_listed_superfiles(*fresh);
  }
  EXPECT_EQ(fresh->current()->term_index()->root().segments.size(), 5u);
  // Healed, the index of merged and unmerged segments scores as the rebuilt one.
  ASSERT_TRUE(disk->put_overwrite(victim, kept->bytes).has_value());
  auto healed = Supertable::open(positions_on(local(dir.path() / "t")));
  ASSERT_TRUE(healed.has_value());
  const auto mixed = answers(*healed);
  EXPECT_NE(mixed, healthy) << "the later rows count";
  rebuild_in_one_segment(*healed);
  EXPECT_EQ(answers(*healed), mixed);
}

}  // namespace
}  // namespace korvel::committest
