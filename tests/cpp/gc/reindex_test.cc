// Reindex assessment, planning and the repair build, on superfiles of a real table
// whose footers a test edits on disk: an index recorded under an older analysis, a
// region removed, a repeated region key.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include <map>
#include <optional>
#include <thread>

#include "gc_support.h"
#include "superfile/format/footer/footer.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "support/footer_edit.h"
#include "supertable/mutations/requests.h"
#include "supertable/optimize/compact/compact_pass.h"
#include "supertable/optimize/compact/compaction_slot.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/reindex/plan.h"
#include "supertable/reindex/repair_merge.h"
#include "supertable/reindex/run.h"
#include "utils/int128.h"

namespace korvel::gctest {
namespace {

namespace rx = supertable::reindex;
namespace fts = supertable::query::fts;
namespace mu = supertable::mutations;
namespace footer = superfile::format::footer;
using superfile::reader::SuperfileReader;
using supertable::manifest::EntryPtr;

std::vector<uint8_t> bytes_of(storage::StorageProvider& s, const std::string& key) {
  auto got = s.get(key);
  EXPECT_TRUE(got) << key;
  return got ? std::vector<uint8_t>(got->bytes.span().begin(), got->bytes.span().end()) : std::vector<uint8_t>{};
}

std::shared_ptr<const SuperfileReader> open(const std::vector<uint8_t>& bytes) {
  auto r = SuperfileReader::open_with(Bytes::copy_of(std::span<const uint8_t>(bytes)), true);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : nullptr;
}

uint64_t matches(const SuperfileReader& r, const std::string& word) {
  auto n = r.atoms_match_count("title", {word}, {}, {}, {}, true);
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? n->first : 0;
}

// Edits of a superfile's footer that make its index stale.
void older_analysis(footer::KeyValueList& kv) {
  for (auto& e : kv)
    if (e.key == "krv.fts.columns" && e.value) {
      const std::string from = "\"analysis_revision\":1", to = "\"analysis_revision\":0";
      auto at = e.value->find(from);
      ASSERT_NE(at, std::string::npos) << *e.value;
      e.value->replace(at, from.size(), to);
    }
}
void region_removed(footer::KeyValueList& kv) {
  std::erase_if(kv, [](const footer::KeyValueEntry& e) { return e.key.starts_with("krv.fts."); });
}
void key_repeated(footer::KeyValueList& kv) {
  for (const auto& e : kv)
    if (e.key == footer::kIdsOffsetKey) {
      kv.push_back(e);
      return;
    }
}

// Rewrites the footer of the superfile stored under `key` in place.
void edit_footer(const TableOnDisk& d, const std::string& key, void (*change)(footer::KeyValueList&)) {
  auto edited = testing::with_kv(bytes_of(*d.disk, key), change);
  ASSERT_TRUE(d.disk->put_overwrite(key, Bytes::copy_of(std::span<const uint8_t>(edited))));
}

// A table of `n` appended superfiles, every one as an older analysis wrote it.
Supertable table_of_older_superfiles(TableOnDisk& d, int n) {
  Supertable t = d.create();
  append_n(t, n);
  auto all = t.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  if (all)
    for (const auto& e : *all) edit_footer(d, e->storage_path(), older_analysis);
  return t;
}

struct Fixture {
  TableOnDisk d;
  Supertable t = d.create();
  std::vector<EntryPtr> entries;

  Fixture() {
    append_n(t, 4);
    auto all = t.current()->get_all_superfiles_loaded();
    EXPECT_TRUE(all);
    entries = *all;
    EXPECT_EQ(entries.size(), 4u);
  }
  void edit(size_t i, void (*change)(footer::KeyValueList&)) { edit_footer(d, entries[i]->storage_path(), change); }
};

// A table that lives in the process only.
Supertable in_memory_table() {
  auto options = supertable::options::SupertableOptions::make(committest::user_schema(), {}, {});
  EXPECT_TRUE(options);
  auto t = Supertable::create(*options);
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

const rx::StaleSuperfile* find(const rx::Assessment& a, const EntryPtr& e) {
  for (const auto& s : a.stale)
    if (s.superfile_id == e->superfile_id) return &s;
  return nullptr;
}

TEST(Reindex, AssessmentFindsStaleMissingAndRepeatedAndPlansByMode) {
  Fixture f;
  f.edit(0, older_analysis);
  f.edit(1, region_removed);
  f.edit(2, key_repeated);

  auto a = rx::stale_superfiles(*f.t.inner());
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->superfiles, 4u);
  EXPECT_TRUE(a->inconsistent_footers.empty());
  ASSERT_EQ(a->stale.size(), 3u);
  const std::vector<rx::StaleColumn> title{{"title", true}};
  EXPECT_EQ(find(*a, f.entries[0])->stale_columns, title);
  EXPECT_EQ(find(*a, f.entries[1])->stale_columns, title);
  EXPECT_TRUE(find(*a, f.entries[2])->stale_columns.empty());
  EXPECT_EQ(find(*a, f.entries[2])->footer, rx::FooterState::DuplicatedKeys);
  EXPECT_EQ(find(*a, f.entries[3]), nullptr);

  auto auto_plan = rx::reindex_plan(f.t, {});
  ASSERT_TRUE(auto_plan);
  ASSERT_EQ(auto_plan->size(), 3u);
  for (size_t i = 1; i < auto_plan->size(); ++i)
    EXPECT_LT((*auto_plan)[i - 1].superfile_id, (*auto_plan)[i].superfile_id);
  for (const auto& p : *auto_plan)
    EXPECT_EQ(p.mode, p.superfile_id == f.entries[2]->superfile_id ? rx::Mode::Rewrite : rx::Mode::Reanalyze);
  auto rewrite_plan = rx::reindex_plan(f.t, {std::nullopt, rx::Mode::Rewrite});
  ASSERT_TRUE(rewrite_plan);
  ASSERT_EQ(rewrite_plan->size(), 1u);
  EXPECT_EQ(rewrite_plan->front().superfile_id, f.entries[2]->superfile_id);

  auto report = rx::index_staleness(f.t, {std::nullopt, rx::Mode::Rewrite});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->needing_rewrite, 1u);
  EXPECT_EQ(report->awaiting_reanalysis, 2u);
  EXPECT_EQ(report->bytes_to_rewrite, find(*a, f.entries[2])->live_bytes);
  EXPECT_FALSE(report->is_current);

  // No storage: refused before anything is read.
  auto none = rx::index_staleness(in_memory_table(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "reindex requires a storage backend");
}

// Each repair keeps rows, order and ids, and searches of the repaired superfile give
// what the untouched superfile of the same rows gives; the result assesses as current.
TEST(Reindex, RepairRenewsTheIndexAndKeepsTheRows) {
  Fixture f;
  const auto original = bytes_of(*f.d.disk, f.entries[0]->storage_path());
  auto fresh = open(original);
  ASSERT_TRUE(fresh);
  struct Case {
    void (*change)(footer::KeyValueList&);
    rx::Repair repair;
  };
  for (const Case& c : {Case{older_analysis, rx::Repair::Reanalyze}, Case{region_removed, rx::Repair::Reanalyze},
                        Case{key_repeated, rx::Repair::Rewrite}, Case{older_analysis, rx::Repair::Rewrite}}) {
    auto damaged = open(testing::with_kv(original, c.change));
    ASSERT_TRUE(damaged);
    auto repaired = rx::repair_superfile(damaged, *f.entries[0], f.t.current()->builder_options(), c.repair);
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    auto got = open(*repaired);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->fts());
    EXPECT_EQ(matches(*got, "commit"), matches(*fresh, "commit"));
    EXPECT_EQ(matches(*got, "0"), matches(*fresh, "0"));
    auto rows = got->get_record_batch(nullptr), want = fresh->get_record_batch(nullptr);
    ASSERT_TRUE(rows && want);
    EXPECT_TRUE((*rows)->Equals(**want));
    auto md = footer::read_file_metadata(*repaired);
    ASSERT_TRUE(md);
    EXPECT_FALSE(footer::has_duplicated_region_key(*md));
    // A re-analysis records the current revision; a rewrite keeps what the input had.
    const auto revision = got->fts()->columns.front().analysis_revision.value_or(0);
    const bool older = c.change == older_analysis;
    EXPECT_EQ(revision, c.repair == rx::Repair::Reanalyze || !older ? rx::kAnalysisRevision : 0u);
  }
  // A manifest entry that disagrees with the superfile's rows is refused, naming it.
  auto entry = std::make_shared<supertable::manifest::SuperfileEntry>(*f.entries[0]);
  entry->n_docs += 1;
  auto wrong = rx::repair_superfile(fresh, *entry, f.t.current()->builder_options(), rx::Repair::Rewrite);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("holds 2 rows but its manifest entry says 3"), std::string::npos)
      << wrong.error().to_string();
}

// The footer check needs only the file's length and its footer: regions end inside the
// file (exactly at its end is fine), agree with the recorded ranges, and keys repeat
// or not.
TEST(Reindex, FooterStateOfRegionsAgainstFileAndEntry) {
  Fixture f;
  const auto bytes = bytes_of(*f.d.disk, f.entries[0]->storage_path());
  auto md = footer::read_file_metadata(bytes);
  ASSERT_TRUE(md);
  auto regions = footer::resolved_regions(*md);
  ASSERT_TRUE(regions && regions->fts);
  uint64_t end = 0;
  for (const auto* r : {&regions->fts, &regions->vec, &regions->ids})
    if (*r) end = std::max(end, (*r)->offset + (*r)->length);
  auto with = [&](void (*change)(footer::KeyValueList&)) {
    auto m = footer::read_file_metadata(testing::with_kv(bytes, change));
    EXPECT_TRUE(m);
    return *m;
  };
  supertable::manifest::SubsectionOffsets same, moved, fts_unrecorded;
  same.fts = supertable::manifest::ByteRange{regions->fts->offset, regions->fts->length};
  moved.fts = supertable::manifest::ByteRange{regions->fts->offset, regions->fts->length + 1};
  struct Case {
    const char* what;
    uint64_t length;
    std::optional<supertable::manifest::SubsectionOffsets> offsets;
    bool repeated_key;
    rx::FooterState want;
  };
  for (const Case& c : {
           Case{"ends at the file's end", end, std::nullopt, false, rx::FooterState::Clean},
           Case{"one byte past the end", end - 1, std::nullopt, false, rx::FooterState::Inconsistent},
           Case{"agrees with the entry", end, same, false, rx::FooterState::Clean},
           Case{"disagrees with the entry", end, moved, false, rx::FooterState::Inconsistent},
           Case{"entry without a range", end, fts_unrecorded, false, rx::FooterState::Clean},
           Case{"repeated region key", end, same, true, rx::FooterState::DuplicatedKeys},
       })
    EXPECT_EQ(rx::footer_state(c.length, c.repeated_key ? with(key_repeated) : *md, c.offsets), c.want) << c.what;
  auto malformed = with([](footer::KeyValueList& kv) { testing::set_kv(kv, footer::kFtsOffsetKey, "x1"); });
  EXPECT_EQ(rx::footer_state(end, malformed, std::nullopt), rx::FooterState::Inconsistent);
  // A region gone from the footer although the entry records it: a missing index.
  EXPECT_EQ(rx::footer_state(end, with(region_removed), same), rx::FooterState::Clean);
}

// Planning over hand-made assessments: index-only stale columns are named once and
// never planned; modes choose the repair.
TEST(Reindex, PlanningByModeAndUnrepairableColumns) {
  auto id = [](uint8_t b) {
    rx::SuperfileId s;
    s.value.bytes[0] = b;
    return s;
  };
  auto stale = [&](uint8_t b, std::vector<rx::StaleColumn> cols, bool too_old) {
    rx::StaleSuperfile s;
    s.superfile_id = id(b);
    s.stale_columns = std::move(cols);
    s.format_too_old = too_old;
    s.live_bytes = b * 100u;
    return s;
  };
  rx::Assessment a;
  a.superfiles = 5;
  a.stale = {stale(9, {{"notes", false}}, false), stale(3, {{"body", true}, {"notes", false}}, true),
             stale(5, {{"body", true}}, false), stale(7, {{"notes", false}}, false)};
  EXPECT_EQ(rx::unrepairable_column_names(a.stale), std::vector<std::string>{"notes"});
  struct Case {
    rx::Mode mode;
    std::vector<std::pair<uint8_t, rx::Repair>> want;
  };
  for (const Case& c : {Case{rx::Mode::Auto, {{3, rx::Repair::Reanalyze}, {5, rx::Repair::Reanalyze}}},
                        Case{rx::Mode::Rewrite, {{3, rx::Repair::Rewrite}}},
                        Case{rx::Mode::Reanalyze, {{3, rx::Repair::Reanalyze}, {5, rx::Repair::Reanalyze}}}}) {
    std::vector<std::pair<uint8_t, rx::Repair>> got;
    for (const auto& j : rx::plan_jobs(a.stale, c.mode)) got.emplace_back(j.superfile_id.value.bytes[0], j.repair);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.mode);
  }
  const auto r = rx::staleness_report(a);
  EXPECT_EQ(r.needing_rewrite, 1u);
  EXPECT_EQ(r.bytes_to_rewrite, 300u);
  EXPECT_EQ(r.awaiting_reanalysis, 2u);
  // Only index-only stale columns left: current, though they are named.
  a.stale = {stale(9, {{"notes", false}}, false)};
  EXPECT_TRUE(rx::staleness_report(a).is_current);
  EXPECT_TRUE(rx::plan_jobs(a.stale, rx::Mode::Auto).empty());

  // A re-analysis that would rebuild a vector table's rows is never planned; the
  // superfile is named instead, and a rewrite it also needs is still made.
  auto refused = [&](uint8_t b, bool too_old) {
    auto s = stale(b, {{"body", true}}, too_old);
    s.rows_rebuild_refused = true;
    return s;
  };
  a.stale = {refused(11, false), refused(13, true), stale(5, {{"body", true}}, false)};
  const std::vector<rx::SuperfileId> named{id(11), id(13)};
  for (const Case& c : {Case{rx::Mode::Auto, {{5, rx::Repair::Reanalyze}, {13, rx::Repair::Rewrite}}},
                        Case{rx::Mode::Rewrite, {{13, rx::Repair::Rewrite}}},
                        Case{rx::Mode::Reanalyze, {{5, rx::Repair::Reanalyze}}}}) {
    std::vector<std::pair<uint8_t, rx::Repair>> got;
    for (const auto& j : rx::plan_jobs(a.stale, c.mode)) got.emplace_back(j.superfile_id.value.bytes[0], j.repair);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.mode);
    EXPECT_EQ(rx::unrepairable_superfiles(a.stale, c.mode), named) << static_cast<int>(c.mode);
  }
  const auto with_refused = rx::staleness_report(a);
  EXPECT_EQ(with_refused.awaiting_reanalysis, 1u);
  EXPECT_EQ(with_refused.needing_rewrite, 1u);
  EXPECT_EQ(with_refused.unrepairable_superfiles, named);
}

// What searches of the table give for a few words: the word every row holds and each
// row's own number (1 while the row lives, 0 once deleted).
std::vector<uint64_t> search_counts(const Supertable& t, int rows) {
  std::vector<uint64_t> out;
  for (int n = -1; n < rows; ++n) {
    const auto word = n < 0 ? std::string("commit") : std::to_string((n / 2) * 10 + n % 2);
    auto c = fts::count(t, "title", word, fts::MatchMode::Or);
    EXPECT_TRUE(c) << c.error().to_string();
    out.push_back(c ? *c : 0);
  }
  return out;
}

// The (_id, score) pairs of a BM25 search, best first.
std::vector<std::pair<std::string, float>> ranked(const Supertable& t, const std::string& query) {
  fts::Bm25Request request{"title", query, 10, fts::MatchMode::Or, std::nullopt, std::nullopt};
  auto got = fts::bm25_search(t, request, std::nullopt);
  EXPECT_TRUE(got) << got.error().to_string();
  std::vector<std::pair<std::string, float>> out;
  if (!got) return out;
  for (const auto& b : *got) {
    auto ids = std::static_pointer_cast<arrow::Decimal128Array>(b->GetColumnByName("_id"));
    auto scores = std::static_pointer_cast<arrow::FloatArray>(b->GetColumnByName("score"));
    EXPECT_TRUE(ids && scores) << b->schema()->ToString();
    if (!ids || !scores) continue;
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(ids->FormatValue(i), scores->Value(i));
  }
  return out;
}

rx::ReindexReport run(const Supertable& t, rx::ReindexOptions options = {}) {
  auto r = rx::reindex(t, options);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : rx::ReindexReport{};
}

// A stale, a missing and a repeated-key index are repaired in one run; searches then
// give what they gave before the damage (a deletion made before the repair included),
// the rows and ids are the same, and a second run finds nothing to do.
TEST(ReindexRun, RepairsStaleAndMissingIndexesAndKeepsDeletions) {
  Fixture f;
  ASSERT_TRUE(mu::delete_where(f.t, "n = 10"));
  const auto fresh = search_counts(f.t, 8);
  const auto fresh_ranking = ranked(f.t, "row 21 commit");
  ASSERT_EQ(fresh_ranking.size(), 7u);
  auto sorted_rows = [&](const Supertable& t) {
    auto rows = committest::committed_rows(t, *f.d.disk);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const auto rows = sorted_rows(f.t);
  f.edit(0, older_analysis);
  f.edit(1, region_removed);
  f.edit(2, key_repeated);
  auto reopened = f.d.open();  // no cached reader of the undamaged files

  const auto report = run(reopened);
  EXPECT_EQ(report.rewritten, 3u);
  EXPECT_EQ(report.already_current, 1u);
  EXPECT_EQ(report.held_by_another_run, 0u);
  EXPECT_TRUE(report.unrepairable_columns.empty() && report.inconsistent_footers.empty());
  EXPECT_EQ(search_counts(reopened, 8), fresh);
  EXPECT_EQ(ranked(reopened, "row 21 commit"), fresh_ranking);
  EXPECT_EQ(fresh[1 + 2], 0u);  // n = 10 stays deleted
  EXPECT_EQ(sorted_rows(reopened), rows);
  auto after = rx::index_staleness(reopened, {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->is_current);

  const auto again = run(reopened);
  EXPECT_EQ(again.rewritten, 0u);
  EXPECT_EQ(again.already_current, 4u);
}

// Mode rewrite leaves stored stale columns to a re-analysis and counts them; a held
// slot and a table without storage are refused before anything is done.
TEST(ReindexRun, ModeSlotAndStorageRefusals) {
  Fixture f;
  f.edit(0, older_analysis);
  auto t = f.d.open();
  const auto rewrite = run(t, {std::nullopt, rx::Mode::Rewrite});
  EXPECT_EQ(rewrite.rewritten, 0u);
  EXPECT_EQ(rewrite.awaiting_reanalysis, 1u);
  EXPECT_EQ(rewrite.already_current, 3u);
  {
    auto slot = supertable::optimize::compact::CompactionSlot::try_take(*t.inner());
    ASSERT_TRUE(slot);
    auto busy = rx::reindex(t, {});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "a compaction or reindex is already running");
  }
  EXPECT_EQ(run(t).rewritten, 1u);  // the slot was given back

  auto none = rx::reindex(in_memory_table(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "reindex requires a storage backend");
}

// A full-text region in a format older than the reader opens cannot be repaired here:
// the assessment refuses it as a read does, as unsupported, and nothing is written.
TEST(ReindexRun, RegionFormatTooOldIsRefusedNotPromised) {
  Fixture f;
  const auto key = f.entries[1]->storage_path();
  auto bytes = bytes_of(*f.d.disk, key);
  auto md = footer::read_file_metadata(bytes);
  ASSERT_TRUE(md);
  auto regions = footer::resolved_regions(*md);
  ASSERT_TRUE(regions && regions->fts);
  bytes[regions->fts->offset + 8] = 6;  // the region header's version, after its magic
  ASSERT_TRUE(f.d.disk->put_overwrite(key, Bytes::copy_of(std::span<const uint8_t>(bytes))));
  auto t = f.d.open();
  const auto manifest_id = t.current()->version();
  for (auto r : {rx::reindex(t, {}).error(), rx::index_staleness(t, {}).error()}) {
    EXPECT_EQ(r.kind(), supertable::error::ReindexError::Kind::Unsupported) << r.to_string();
    EXPECT_NE(r.to_string().find("blob version 6"), std::string::npos) << r.to_string();
  }
  EXPECT_EQ(t.current()->version(), manifest_id);
}

// The rows' vector region, as its footer places it.
std::vector<uint8_t> vector_region(const std::vector<uint8_t>& file) {
  auto md = footer::read_file_metadata(file);
  EXPECT_TRUE(md);
  auto regions = md ? footer::resolved_regions(*md) : std::nullopt;
  EXPECT_TRUE(regions && regions->vec);
  if (!regions || !regions->vec) return {};
  const auto at = file.begin() + static_cast<std::ptrdiff_t>(regions->vec->offset);
  return {at, at + static_cast<std::ptrdiff_t>(regions->vec->length)};
}

// The options of a table on `d` with a vector column and the full-text column "title".
supertable::options::SupertableOptions vector_table_options(const TableOnDisk& d) {
  auto o = committest::vector_options_on(d.faults);
  superfile::builder::FtsConfig title;
  title.name = "title";
  auto made = supertable::options::SupertableOptions::make(o.schema, {title}, o.vector_columns);
  EXPECT_TRUE(made) << made.error().to_string();
  if (!made) return o;
  made->storage = o.storage;
  made->refresh_policy = o.refresh_policy;
  made->hidden_cell_count = o.hidden_cell_count;
  made->user_cell_count = o.user_cell_count;
  return *made;
}

// A table made with `options` holding six rows, spread over a few superfiles.
std::optional<Supertable> vector_table(const supertable::options::SupertableOptions& options) {
  auto t = Supertable::create(options);
  EXPECT_TRUE(t) << t.error().to_string();
  if (!t) return std::nullopt;
  // Two appends, so the table has at least two superfiles however many writer threads
  // the machine gives one append.
  for (const auto& ids : {std::vector<int64_t>{1, 2, 3}, std::vector<int64_t>{4, 5, 6}}) {
    auto appended = supertable::writer::append(*t, committest::vector_rows_of(ids));
    EXPECT_TRUE(appended) << appended.error().to_string();
    if (!appended) return std::nullopt;
  }
  return std::move(*t);
}

// On a table with a vector column, a re-analysis that carries the body leaves the
// vector region byte for byte; one that would have to rebuild the rows is refused,
// naming the vector columns, rather than moving the vectors.
TEST(ReindexRun, ReanalysisCarriesVectorsOrRefuses) {
  TableOnDisk d;
  const auto made = vector_table_options(d);
  const auto t = vector_table(made);
  ASSERT_TRUE(t);
  auto all = t->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all && !all->empty());
  // The vectors of each superfile, by its smallest id (which a repair keeps).
  std::map<StableId, std::vector<uint8_t>> vectors;
  for (const auto& e : *all) {
    vectors[e->id_min] = vector_region(bytes_of(*d.disk, e->storage_path()));
    edit_footer(d, e->storage_path(), older_analysis);
  }

  const auto& entry = all->front();
  const auto input = open(bytes_of(*d.disk, entry->storage_path()));
  ASSERT_TRUE(input);
  auto refused = std::make_shared<::Roaring>();
  refused->add(0);
  supertable::optimize::compact::MergeRequest request{
      t->current()->builder_options(), {{std::nullopt, input, refused}}, {entry}, {{}}};
  utils::MemorySink sink;
  auto built = rx::RepairMerge(rx::Repair::Reanalyze).build(request, sink);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().to_string().find("re-analysis cannot carry the vector index on [\"emb\"] across untouched, "
                                           "and re-encoding it would move the vectors"),
            std::string::npos)
      << built.error().to_string();

  auto reopened = Supertable::open(made);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(run(*reopened).rewritten, all->size());
  auto repaired = reopened->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(repaired);
  ASSERT_EQ(repaired->size(), all->size());
  for (const auto& e : *repaired) {
    EXPECT_TRUE(std::none_of(all->begin(), all->end(),
                             [&](const auto& old) { return old->superfile_id == e->superfile_id; }));
    EXPECT_EQ(vector_region(bytes_of(*d.disk, e->storage_path())), vectors[e->id_min]);
  }
  auto n = fts::count(*reopened, "title", "commit", fts::MatchMode::Or);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 6u);
}

// On a table with a vector column, a superfile whose region was removed could only be
// re-analysed by rebuilding its rows, which is refused: no plan or report promises it,
// the run repairs the rest and leaves it as it is, named as unrepairable.
TEST(ReindexRun, RefusedReanalysisIsReportedNotPlanned) {
  TableOnDisk d;
  const auto made = vector_table_options(d);
  const auto t = vector_table(made);
  ASSERT_TRUE(t);
  auto all = t->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all && all->size() >= 2u);
  // The first loses its region; the others are indexed under an older analysis.
  const auto removed = all->front();
  std::vector<rx::PlannedRepair> reanalyses;
  uint64_t repaired_rows = 0;
  edit_footer(d, removed->storage_path(), region_removed);
  for (size_t i = 1; i < all->size(); ++i) {
    const auto& e = all->at(i);
    edit_footer(d, e->storage_path(), older_analysis);
    reanalyses.push_back({e->superfile_id, rx::Mode::Reanalyze, e->subsection_offsets ? e->subsection_offsets->total_size : 0});
    repaired_rows += e->n_docs;
  }
  std::sort(reanalyses.begin(), reanalyses.end(),
            [](const auto& x, const auto& y) { return x.superfile_id < y.superfile_id; });
  const auto removed_bytes = bytes_of(*d.disk, removed->storage_path());
  auto reopened = Supertable::open(made);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const std::vector<rx::SuperfileId> unrepairable{removed->superfile_id};
  const uint64_t others = all->size() - 1;

  // By mode: what is planned; the region-less superfile never is.
  for (const auto& [mode, planned] : std::vector<std::pair<rx::Mode, std::vector<rx::PlannedRepair>>>{
           {rx::Mode::Auto, reanalyses}, {rx::Mode::Reanalyze, reanalyses}, {rx::Mode::Rewrite, {}}}) {
    auto plan = rx::reindex_plan(*reopened, {std::nullopt, mode});
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(*plan, planned) << static_cast<int>(mode);
  }
  auto before = rx::index_staleness(*reopened, {});
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->unrepairable_superfiles, unrepairable);
  EXPECT_EQ(before->awaiting_reanalysis, others);
  EXPECT_FALSE(before->is_current);
  const auto rewrite = run(*reopened, {std::nullopt, rx::Mode::Rewrite});
  EXPECT_EQ(rewrite.awaiting_reanalysis, others);  // the older analyses only
  EXPECT_EQ(rewrite.unrepairable_superfiles, unrepairable);

  const auto report = run(*reopened);
  EXPECT_EQ(report.rewritten, others);
  EXPECT_EQ(report.unrepairable_superfiles, unrepairable);
  EXPECT_EQ(report.already_current, 0u);
  auto after = reopened->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(after && after->size() == all->size());
  for (const auto& e : *after)
    EXPECT_EQ(e->superfile_id == removed->superfile_id ||
                  std::none_of(all->begin(), all->end(), [&](const auto& old) { return old->superfile_id == e->superfile_id; }),
              true);
  EXPECT_EQ(bytes_of(*d.disk, removed->storage_path()), removed_bytes);
  auto staleness = rx::index_staleness(*reopened, {});
  ASSERT_TRUE(staleness);
  EXPECT_TRUE(staleness->is_current);
  EXPECT_EQ(staleness->unrepairable_superfiles, unrepairable);
  auto n = fts::count(*reopened, "title", "commit", fts::MatchMode::Or);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, repaired_rows);  // the superfile left as it is has no index to answer from
}

// A compaction through another handle beside a reindex: whichever reaches a superfile
// first, the run succeeds (a superfile merged away is skipped, one sealed by the merge
// counted as held), every row is kept once, and a later run repairs whatever the merge
// carried over unrepaired.
TEST(ReindexRun, CompactionRacingARunSkipsWhatItMerged) {
  TableOnDisk d;
  constexpr int kSuperfiles = 8;
  auto t = table_of_older_superfiles(d, kSuperfiles);
  auto repairer = d.open();
  auto compactor = d.open();
  supertable::optimize::compact::CompactionSettings settings;
  settings.min_superfiles_for_merge = 2;
  std::thread merge([&] {
    auto r = supertable::optimize::compact::compact_one_table(compactor, settings);
    EXPECT_TRUE(r) << r.error().to_string();
  });
  auto report = rx::reindex(repairer, {});
  merge.join();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_LE(report->rewritten + report->held_by_another_run, static_cast<uint64_t>(kSuperfiles));

  auto check = d.open();
  run(check);
  auto staleness = rx::index_staleness(check, {});
  ASSERT_TRUE(staleness);
  EXPECT_TRUE(staleness->is_current);
  for (int b = 0; b < kSuperfiles; ++b)
    for (int n : {b * 10, b * 10 + 1}) {
      auto c = fts::count(check, "title", std::to_string(n), fts::MatchMode::Or);
      ASSERT_TRUE(c) << c.error().to_string();
      EXPECT_EQ(*c, 1u) << n;
    }
}

// A repair whose upload fails ends the run naming its superfile and gives its seal
// back: the next run repairs every superfile, none held by a leftover seal.
TEST(ReindexRun, FailedUploadEndsTheRunAndReleasesTheSeal) {
  Fixture f;
  f.edit(0, older_analysis);
  f.edit(1, older_analysis);
  auto t = f.d.open();
  f.d.faults->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite ||
                     r.op == testing::StorageOp::PutMultipart;
    if (put && r.key.starts_with("data/")) return storage::StorageError::permission_denied(std::string(r.key));
    return std::nullopt;
  });
  auto failed = rx::reindex(t, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), supertable::error::ReindexError::Kind::Rewrite);
  const auto first = std::min(f.entries[0]->superfile_id, f.entries[1]->superfile_id);
  EXPECT_TRUE(failed.error().to_string().starts_with("failed to rewrite superfile " + first.to_string() + ": "))
      << failed.error().to_string();
  f.d.faults->set_fail_rule(nullptr);
  const auto report = run(t);
  EXPECT_EQ(report.rewritten, 2u);
  EXPECT_EQ(report.held_by_another_run, 0u);
}

// Deletes racing a reindex of every superfile, through another handle: each delete
// either reaches the superfile before its seal and is carried onto the repaired one, or
// waits for the seal and lands on the repaired one. None is lost.
TEST(ReindexRun, DeletesRacingARepairAreNeverLost) {
  for (int round = 0; round < 2; ++round) {
    TableOnDisk d;
    constexpr int kSuperfiles = 8;
    auto t = table_of_older_superfiles(d, kSuperfiles);
    auto repairer = d.open();
    auto deleter = d.open();
    std::vector<int> deleted;
    std::thread deletes([&] {
      for (int b = 0; b < kSuperfiles; ++b) {
        const int n = b * 10 + (b + round) % 2;
        auto r = mu::delete_where(deleter, "n = " + std::to_string(n));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->n_tombstoned, 1u) << n;
        deleted.push_back(n);
      }
    });
    const auto report = run(repairer);
    deletes.join();
    EXPECT_EQ(report.rewritten + report.held_by_another_run, static_cast<uint64_t>(kSuperfiles));

    auto check = d.open();
    for (int b = 0; b < kSuperfiles; ++b)
      for (int n : {b * 10, b * 10 + 1}) {
        auto c = fts::count(check, "title", std::to_string(n), fts::MatchMode::Or);
        ASSERT_TRUE(c) << c.error().to_string();
        const bool gone = std::find(deleted.begin(), deleted.end(), n) != deleted.end();
        EXPECT_EQ(*c, gone ? 0u : 1u) << "round " << round << " n " << n;
      }
    auto staleness = rx::index_staleness(check, {});
    ASSERT_TRUE(staleness);
    EXPECT_EQ(staleness->awaiting_reanalysis, report.held_by_another_run);
  }
}

// Repairs that outlast the seal heartbeat: reads of the superfiles are held long past
// the stale-seal timeout, so the heartbeat re-stamps each seal while its merge runs.
// Every repair still commits, and a deletion made before the run is carried onto it.
TEST(ReindexRun, RepairsOutlastingTheSealHeartbeatAreCommitted) {
  TableOnDisk d;
  auto t = table_of_older_superfiles(d, 2);
  ASSERT_TRUE(mu::delete_where(t, "n = 11"));
  auto options = committest::options_on(d.faults);
  options.stale_seal_timeout_ms = 40;  // a heartbeat every 10 ms
  auto reopened = Supertable::open(options);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  d.faults->set_hide_local_paths(true);  // superfile reads go through the slowed provider
  d.faults->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool read = r.op == testing::StorageOp::Get || r.op == testing::StorageOp::GetRange ||
                      r.op == testing::StorageOp::Tail || r.op == testing::StorageOp::Head;
    if (read && r.key.starts_with("data/")) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return std::nullopt;
  });
  const auto report = run(*reopened);
  d.faults->set_fail_rule(nullptr);
  EXPECT_EQ(report.rewritten, 2u);
  EXPECT_EQ(report.held_by_another_run, 0u);

  auto check = d.open();
  auto staleness = rx::index_staleness(check, {});
  ASSERT_TRUE(staleness) << staleness.error().to_string();
  EXPECT_TRUE(staleness->is_current);
  for (int n : {0, 1, 10, 11}) {
    auto c = fts::count(check, "title", std::to_string(n), fts::MatchMode::Or);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(*c, n == 11 ? 0u : 1u) << n;
  }
}

}  // namespace
}  // namespace korvel::gctest
