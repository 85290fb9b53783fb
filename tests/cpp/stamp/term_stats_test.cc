#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commit/commit_support.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/optimize/optimize.h"
#include "supertable/stamp/stamp_table.h"
#include "supertable/stamp/term_index_stamp.h"
#include "supertable/stamp/term_stats_stamp.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace korvel::stamptest {
namespace {

namespace st = supertable;
namespace mf = supertable::manifest;
using st::table::Supertable;

const std::vector<std::string> kWords = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove",
                                         "heath", "inlet", "juniper", "kestrel", "lagoon", "meadow"};

// Row n's title: three or four words picked by n, some of them repeated.
std::vector<std::string> words_of(int64_t n) {
  std::vector<std::string> w = {kWords[n % 13], kWords[(n * 7 + 3) % 13], kWords[(n / 5) % 13]};
  if (n % 4 == 0) w.push_back(kWords[n % 13]);
  return w;
}

// A full-text table appended through the real writer, one superfile per append, with
// the words each listed superfile holds. `wrap` may put a decorator over its storage.
class WordTable {
 public:
  using Wrap = std::function<std::shared_ptr<storage::StorageProvider>(std::shared_ptr<storage::StorageProvider>)>;
  explicit WordTable(const Wrap& wrap = {}) : disk_(committest::local(dir_.path() / "t")) {
    if (wrap) disk_ = wrap(disk_);
    auto t = Supertable::create(committest::options_on(disk_));
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    table_.emplace(std::move(*t));
  }

  void append(int64_t first, int count) {
    arrow::LargeStringBuilder titles;
    arrow::Int64Builder ns;
    std::set<std::string> held;
    for (int64_t n = first; n < first + count; ++n) {
      std::string text;
      for (const auto& w : words_of(n)) {
        text += (text.empty() ? "" : " ") + w;
        held.insert(w);
      }
      (void)titles.Append(text);
      (void)ns.Append(n);
      rows_.push_back(n);
    }
    std::shared_ptr<arrow::Array> a, b;
    (void)titles.Finish(&a);
    (void)ns.Finish(&b);
    auto before = table_->current()->superfile_list().superfiles.size();
    ASSERT_TRUE(st::writer::append(*table_, arrow::RecordBatch::Make(committest::user_schema(), count, {a, b})));
    auto all = table_->current()->get_all_superfiles_loaded();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), before + 1);
    holders_[all->back()->superfile_id] = held;
  }

  // Appends one row per text as one superfile (rows outside the recount).
  void append_texts(const std::vector<std::string>& texts, int64_t first_n) {
    arrow::LargeStringBuilder titles;
    arrow::Int64Builder ns;
    for (size_t i = 0; i < texts.size(); ++i) {
      (void)titles.Append(texts[i]);
      (void)ns.Append(first_n + int64_t(i));
    }
    std::shared_ptr<arrow::Array> a, b;
    (void)titles.Finish(&a);
    (void)ns.Finish(&b);
    ASSERT_TRUE(st::writer::append(
        *table_, arrow::RecordBatch::Make(committest::user_schema(), int64_t(texts.size()), {a, b})));
  }

  // Tombstones the rows of the first listed superfile whose local row is even.
  void delete_some() {
    auto all = table_->current()->get_all_superfiles_loaded();
    ASSERT_TRUE(all);
    const auto& e = all->front();
    st::wal::WalStore store(disk_);
    st::wal::TombstonesSidecar sidecar;
    for (uint32_t r = 0; r < e->n_docs; r += 2) sidecar.deleted.add(r);
    ASSERT_TRUE(store.put_tombstones(e->superfile_id, sidecar, std::nullopt).has_value());
    auto base = table_->current();
    auto next = base->with_tombstone_seqs_bumped({e->superfile_id});
    ASSERT_TRUE(next);
    auto tag = mf::get_current_manifest_etag(*disk_, *base);
    ASSERT_TRUE(tag);
    ASSERT_TRUE(next->write(*disk_, *tag, {}).has_value());
    ASSERT_TRUE(table_->inner()->refresh().has_value());
  }

  // Documents holding each word over every appended row (tombstoned rows included:
  // dictionaries keep counting them).
  std::map<std::string, uint64_t> recount() const {
    std::map<std::string, uint64_t> out;
    for (int64_t n : rows_) {
      auto w = words_of(n);
      for (const auto& word : std::set<std::string>(w.begin(), w.end())) out[word] += 1;
    }
    return out;
  }

  Supertable& table() { return *table_; }
  const std::shared_ptr<storage::StorageProvider>& disk() const { return disk_; }
  const std::map<mf::SuperfileId, std::set<std::string>>& holders() const { return holders_; }

 private:
  testing::TempDir dir_;
  std::shared_ptr<storage::StorageProvider> disk_;
  std::optional<Supertable> table_;
  std::vector<int64_t> rows_;
  std::map<mf::SuperfileId, std::set<std::string>> holders_;
};

// The sidecar the list names.
mf::term_stats::TermStatsSidecar named_sidecar(WordTable& t) {
  const auto& m = t.table().current()->manifest();
  EXPECT_TRUE(m && m->term_stats);
  auto got = t.disk()->get(m->term_stats->uri);
  EXPECT_TRUE(got);
  EXPECT_EQ(mf::part::ContentHash::of(got->bytes.span()), m->term_stats->content_hash);
  auto s = mf::term_stats::TermStatsSidecar::decode(got->bytes);
  EXPECT_TRUE(s);
  return std::move(*s);
}

void expect_recount(WordTable& t) {
  auto sidecar = named_sidecar(t);
  const uint32_t field = *t.table().current()->field_id("title");
  for (const auto& [word, df] : t.recount()) EXPECT_EQ(sidecar.df(field, word), df) << word;
  EXPECT_EQ(sidecar.df(field, "absent"), 0u);
  std::vector<mf::Uuid> listed;
  for (const auto& e : t.table().current()->superfile_list().superfiles) listed.push_back(e->superfile_id.value);
  std::sort(listed.begin(), listed.end(), [](const mf::Uuid& a, const mf::Uuid& b) {
    return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
  });
  EXPECT_EQ(sidecar.covered(), listed);
}

TEST(StampTermStats, EqualARecountOverTheListedSuperfiles) {
  WordTable t;
  t.append(0, 40);
  // One superfile: its own dictionary is already table-wide; nothing published.
  auto one = st::stamp::stamp_term_stats(t.table().inner());
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_FALSE(*one);
  EXPECT_FALSE(t.table().current()->manifest()->term_stats);

  t.append(40, 55);
  t.append(95, 30);
  auto three = st::stamp::stamp_term_stats(t.table().inner());
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_TRUE(*three);
  expect_recount(t);

  // Tombstones leave the dictionaries, hence the statistics, as they were.
  t.delete_some();
  auto after_delete = st::stamp::stamp_term_stats(t.table().inner());
  ASSERT_TRUE(after_delete);
  EXPECT_FALSE(*after_delete) << "the same sidecar is already named";
  expect_recount(t);

  t.append(125, 20);
  auto grown = st::stamp::stamp_term_stats(t.table().inner());
  ASSERT_TRUE(grown);
  EXPECT_TRUE(*grown);
  expect_recount(t);
}

TEST(StampTermStats, RefreshRebuildsOneCompleteIndexRoutingEveryTerm) {
  WordTable t;
  // Five commits leave two segments (the first four merged): the refresh rebuilds them.
  for (int i = 0; i < 5; ++i) t.append(i * 25, 25);
  ASSERT_EQ(t.table().current()->term_index()->root().segments.size(), 2u);
  auto r = st::stamp::refresh_term_stats(t.table());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->index_committed);
  const auto snap = t.table().current();
  ASSERT_TRUE(snap->manifest()->term_index_complete);
  auto index = snap->term_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->root().segments.size(), 1u);
  EXPECT_FALSE(r->stats_committed) << "a complete index makes the statistics stamp unnecessary";
  const uint32_t field = *snap->field_id("title");
  for (const auto& word : kWords) {
    auto routed = index->route(field, {word}, false);
    ASSERT_TRUE(routed) << word;
    for (const auto& [id, held] : t.holders()) EXPECT_EQ(routed->contains(id), held.contains(word)) << word;
  }

  // Current already: nothing is built or committed.
  const uint64_t version = snap->version();
  auto again = st::stamp::refresh_term_stats(t.table());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->index_committed);
  EXPECT_EQ(t.table().current()->version(), version);
}

// A share held for a superfile stands in for its walk, once, and only under the names
// it was made with; a build given no shares walks. An empty share makes the stand-in
// visible: the built index then routes none of that superfile's terms.
TEST(StampTermIndex, AFreshShareStandsInForItsWalkOnceAndOnlyUnderItsNames) {
  WordTable t;
  for (int i = 0; i < 3; ++i) t.append(i * 20, 20);
  const auto snap = t.table().current();
  const auto& options = *snap->superfile_list().options;
  auto entries = snap->get_all_superfiles_loaded();
  ASSERT_TRUE(entries);
  st::stamp::FreshTermShares shares;
  auto build = [&](st::stamp::FreshTermShares* with) {
    auto b = st::stamp::collect_and_build_term_index(options, *entries, with);
    EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
    return b ? b->slices : decltype(b->slices){};
  };
  const auto walked = build(nullptr);
  ASSERT_FALSE(walked.empty());
  const auto& first = *entries->front();
  auto empty_share = [&] { return *mf::term_index::build::ContributionWriter::create_in_memory(first.superfile_id, first.id_min).finish(); };

  shares.keep(empty_share(), options.legacy_names());
  EXPECT_EQ(build(nullptr), walked) << "a build given no shares walks";
  EXPECT_NE(build(&shares), walked) << "the held share was not used";
  EXPECT_EQ(build(&shares), walked) << "a share is taken once";

  auto other = options.legacy_names();
  other.id_column = "another_id";
  shares.keep(empty_share(), other);
  EXPECT_EQ(build(&shares), walked) << "a share made under other names stands in for nothing";

  // The table's stamp takes the shares its options hand down.
  shares.keep(empty_share(), options.legacy_names());
  st::stamp::StampOptions so;
  so.vector_state = false;
  so.term_shares = &shares;
  auto stamped = st::stamp::stamp_table(t.table(), so);
  ASSERT_TRUE(stamped) << stamped.error().to_string();
  EXPECT_TRUE(stamped->term_index_committed);
  EXPECT_FALSE(shares.take(first.superfile_id, options.legacy_names())) << "the stamp left the share it was handed";
}

// A compaction run keeps its merged output's share where the run points it, and the
// index built from that share is the one the walk builds.
TEST(StampTermIndex, AMergeRunsShareBuildsTheIndexItsWalkBuilds) {
  WordTable t;
  for (int i = 0; i < 3; ++i) t.append(i * 20, 20);
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  st::stamp::FreshTermShares shares;
  auto ran = st::optimize::compact_all(t.table(), o, &shares);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_EQ(ran->table.committed, 1u);

  const auto snap = t.table().current();
  const auto& options = *snap->superfile_list().options;
  auto entries = snap->get_all_superfiles_loaded();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto kept = shares.take(entries->front()->superfile_id, options.legacy_names());
  ASSERT_TRUE(kept) << "the merge kept no share for its output";
  shares.keep(std::move(*kept), options.legacy_names());

  auto with = st::stamp::collect_and_build_term_index(options, *entries, &shares);
  ASSERT_TRUE(with) << with.error().to_string();
  EXPECT_FALSE(shares.take(entries->front()->superfile_id, options.legacy_names())) << "the share was not taken";
  auto walked = st::stamp::collect_and_build_term_index(options, *entries);
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_EQ(with->slices, walked->slices);
}

// A list naming the very root a rebuild gives, but not marked complete, is published
// again marked complete; then the index is current and nothing more is committed.
TEST(StampTermIndex, ARootNotMarkedCompleteIsPublishedComplete) {
  WordTable t;
  t.append(0, 20);
  t.append(20, 20);
  const auto& inner = t.table().inner();
  auto first = st::stamp::stamp_term_index(inner);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  const auto rebuilt = t.table().current();
  const auto root = *rebuilt->manifest()->term_index;

  auto stamped = rebuilt->with_tombstone_seqs_bumped({});
  ASSERT_TRUE(stamped.has_value());
  const auto incomplete = stamped->with_term_index_ref(root, false);
  auto tag = mf::get_current_manifest_etag(*t.disk(), *rebuilt);
  ASSERT_TRUE(tag.has_value());
  ASSERT_TRUE(incomplete.write(*t.disk(), *tag, {}).has_value());
  ASSERT_TRUE(inner->refresh().has_value());
  ASSERT_FALSE(t.table().current()->manifest()->term_index_complete);

  auto again = st::stamp::stamp_term_index(inner);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(*again);
  const auto m = t.table().current()->manifest();
  EXPECT_TRUE(m->term_index_complete);
  EXPECT_EQ(*m->term_index, root) << "the rebuild gives the same root";
  auto current = st::stamp::stamp_term_index(inner);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);
}

// Two superfiles of 20 rows each, the second's object then lost from storage.
void append_two_and_lose_the_second(WordTable& t) {
  t.append(0, 20);
  t.append(20, 20);
  const auto snap = t.table().current();
  ASSERT_TRUE(t.disk()->delete_object(snap->superfile_list().superfiles.back()->storage_path()).has_value());
}

// A rebuild that fails on its second superfile removes its scratch directory, with the
// first superfile's contribution in it.
TEST(StampTermIndex, AFailedRebuildLeavesNoScratchDirectory) {
  WordTable t;
  ASSERT_NO_FATAL_FAILURE(append_two_and_lose_the_second(t));
  const auto before = t.table().current();
  testing::TempDir tmp;
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto r = st::stamp::stamp_term_index(t.table().inner());
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("term-index build error: "), std::string::npos) << r.error().to_string();
  for (const auto& f : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(f.path().filename().string().starts_with("korvel-term-index-")) << f.path();
  EXPECT_EQ(t.table().current()->version(), before->version());
}

TEST(StampTermStats, UnreadableSuperfileFailsWithoutPublishing) {
  WordTable t;
  ASSERT_NO_FATAL_FAILURE(append_two_and_lose_the_second(t));
  const auto before = t.table().current();
  using Inner = std::shared_ptr<st::table::SupertableInner>;
  using Stamp = Result<bool, st::error::BuildError> (*)(const Inner&);
  const Stamp index = [](const Inner& table) { return st::stamp::stamp_term_index(table); };
  for (Stamp stamp : {index, Stamp(st::stamp::stamp_term_stats)}) {
    auto r = stamp(t.table().inner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), st::error::BuildError::Kind::Store) << r.error().to_string();
    EXPECT_EQ(t.table().current()->version(), before->version());
  }
  // The refresh stops at the failed rebuild with its error: no statistics follow it.
  auto refreshed = st::stamp::refresh_term_stats(t.table());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), st::error::BuildError::Kind::Store) << refreshed.error().to_string();
  EXPECT_EQ(t.table().current()->version(), before->version());
  EXPECT_FALSE(t.table().current()->manifest()->term_stats);
}

// Frequencies are looked up in batches of 8192 terms: a column of 8193 terms has a
// second batch of one, and the terms on both sides of the cut keep their counts.
TEST(StampTermStats, TheTermsAroundTheLookupBatchCutKeepTheirCounts) {
  WordTable t;
  auto term = [](size_t i) { return fmt::format("w{:05d}", i); };
  std::vector<std::string> every;
  for (size_t i = 0; i <= st::stamp::kTermStatsBatch; ++i) every.push_back(term(i));
  t.append_texts(every, 0);
  // Dictionary order is byte order: w00000 first, w08191 last of the first batch,
  // w08192 alone in the second.
  const size_t last = st::stamp::kTermStatsBatch;
  t.append_texts({term(0), term(last - 1), term(last), term(last) + " " + term(0)}, 100000);
  auto r = st::stamp::stamp_term_stats(t.table().inner());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  auto sidecar = named_sidecar(t);
  const uint32_t field = *t.table().current()->field_id("title");
  EXPECT_EQ(sidecar.df(field, term(0)), 3u);
  EXPECT_EQ(sidecar.df(field, term(1)), 1u);
  EXPECT_EQ(sidecar.df(field, term(last - 1)), 2u);
  EXPECT_EQ(sidecar.df(field, term(last)), 3u);
  EXPECT_EQ(sidecar.df(field, term(last + 1)), 0u);
}

// A refused upload of the sidecar keeps its kind: a permission refusal reaches the
// caller as one, any other storage failure as a store fault; nothing is committed.
TEST(StampTermStats, AFailedSidecarUploadKeepsTheStorageErrorsKind) {
  using Kind = st::error::BuildError::Kind;
  const struct {
    const char* name;
    storage::StorageError error;
    Kind want;
  } cases[] = {
      {"permission", storage::StorageError::permission_denied("term-stats/"), Kind::PermissionDenied},
      {"other", storage::StorageError::permanent("term-stats/", "disk on fire"), Kind::Store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<testing::FaultStorageProvider> fault;
    WordTable t([&](std::shared_ptr<storage::StorageProvider> inner) {
      fault = std::make_shared<testing::FaultStorageProvider>(std::move(inner));
      return fault;
    });
    t.append(0, 20);
    t.append(20, 20);
    const auto error = c.error;
    fault->set_fail_rule([error](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
      if (r.key.starts_with("term-stats/")) return error;
      return std::nullopt;
    });
    const auto before = t.table().current()->version();
    auto r = st::stamp::stamp_term_stats(t.table().inner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("term-stats storage error: "), std::string::npos) << r.error().to_string();
    EXPECT_EQ(t.table().current()->version(), before);
    EXPECT_FALSE(t.table().current()->manifest()->term_stats);
  }
}

}  // namespace
}  // namespace korvel::stamptest
