// Views of a snapshot, the options hash on commit and load, and partition assignment of
// the superfiles a commit adds.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "snapshot_support.h"
#include "superfile/fts/tokenize.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/options_hash.h"
#include "supertable/manifest/pointer_file.h"

namespace korvel::supertable::manifest {
namespace {

using superfile::builder::ColumnLengthStats;
using superfile::builder::FtsConfig;
using superfile::builder::VectorConfig;

// Each key of fts is a field id. An id with nullopt gives a summary that lacks length totals,
// which differs from leaving the id out; CorpusAndLengthStats depends on that difference. The ids
// are random, so entries built with the same n are still distinct superfiles.
EntryPtr summary_entry(uint8_t n, std::map<uint32_t, std::optional<list::LengthTotals>> fts = {}) {
  auto e = std::make_shared<SuperfileEntry>();
  e->superfile_id.value = Uuid::new_v4();
  e->uri.value = Uuid::new_v4();
  e->id_min = n;
  e->id_max = n;
  for (auto& [id, totals] : fts) {
    list::FtsSummaryAgg s;
    s.length_totals = totals;
    e->fts_summary.emplace(id, s);
  }
  return e;
}

// Wraps the value in an array of length one, the form in which min and max of the column
// statistics are held.
std::shared_ptr<arrow::Array> i64(int64_t v) { return *arrow::MakeArrayFromScalar(arrow::Int64Scalar(v), 1); }

class SnapshotViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // title: 1 (full-text, stop words), emb: 2 (vector, 4 dims), n: 3, body: 4 (full-text).
    auto user = arrow::schema({arrow::field("title", arrow::utf8()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 4)),
                               arrow::field("n", arrow::int64()), arrow::field("body", arrow::utf8())});
    FtsConfig title;
    title.name = "title";
    title.stopwords = true;
    // A recognizable value, so that the config test can tell a setting that was carried through
    // from one rebuilt without it.
    title.k1 = 1.5f;
    FtsConfig body;
    body.name = "body";
    VectorConfig emb;
    emb.column = "emb";
    emb.dim = 4;
    auto o = std::make_shared<options::SupertableOptions>();
    o->schema = user;
    o->fts_columns = {title, body};
    o->vector_columns = {emb};
    // Built after the column lists are set, because from_options reads them to decide which fields
    // are full-text or vector columns.
    o->table_schema =
        std::make_shared<const schema::TableSchema>(schema::TableSchema::from_options(*user, o->fts_columns, o->vector_columns));
    o->storage = storage;
    opts = o;
  }
  // A committed table with `added`, loaded back.
  SnapshotPtr committed(const EntryList& added) {
    // The table has to exist before anything can be added: this writes the empty manifest with no
    // expected etag, and the load that follows gives the snapshot to update.
    auto empty = ManifestSnapshot::materialized_empty_with_vector_index_prefix(opts, std::nullopt);
    EXPECT_TRUE(empty.write(*storage, std::nullopt, {}));
    auto s0 = ManifestSnapshot::load(storage, nullptr, opts);
    // Returns the next snapshot together with its new parts. The test still has to write both.
    auto next = (*s0)->update(added, {});
    EXPECT_TRUE(next) << next.error().to_string();
    std::vector<std::string> bytes;
    // Both byte strings of a part go to the write, its contents and its routing data. The
    // dereference requires every part to have routing bytes.
    for (auto& p : next->second) {
      bytes.push_back(p.bytes);
      bytes.push_back(*p.routing_bytes);
    }
    // Conditional on the etag of the manifest that s0 was loaded from, so a commit in between
    // would make it fail.
    EXPECT_TRUE(next->first.write(*storage, *get_current_manifest_etag(*storage, **s0), bytes));
    auto s1 = ManifestSnapshot::load(storage, nullptr, opts);
    EXPECT_TRUE(s1);
    return *s1;
  }

  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> storage = testing::local_provider(dir.path() / "t");
  OptionsPtr opts;
};

TEST_F(SnapshotViews, ConfigsFieldIdsAndTokenizers) {
  auto s = ManifestSnapshot::empty_with_vector_index_prefix(opts, std::nullopt);
  auto fts = s.fts_configs();
  ASSERT_EQ(fts.size(), 2u);
  EXPECT_EQ(fts[0].name, "title");
  EXPECT_TRUE(fts[0].stopwords);
  EXPECT_FLOAT_EQ(fts[0].k1, 1.5f);
  EXPECT_EQ(fts[1].name, "body");
  auto vec = s.vector_configs();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].column, "emb");
  EXPECT_EQ(vec[0].dim, 4u);
  // The options set no centroids, and the derived config must not invent any.
  EXPECT_EQ(vec[0].centroids, nullptr);

  EXPECT_EQ(s.field_id("_id"), 0u);
  EXPECT_EQ(s.field_id("emb"), 2u);
  // Names are matched with case, so "Title" is unknown although "title" exists.
  EXPECT_EQ(s.field_id("Title"), std::nullopt);
  EXPECT_NE(s.try_fts_tokenizer_for("title"), nullptr);
  // A vector column, the id column and an unknown name all give null, so callers cannot tell these
  // apart by the tokenizer alone.
  EXPECT_EQ(s.try_fts_tokenizer_for("emb"), nullptr);
  EXPECT_EQ(s.try_fts_tokenizer_for("_id"), nullptr);
  EXPECT_EQ(s.try_fts_tokenizer_for("missing"), nullptr);

  auto scalar = s.scalar_schema();
  EXPECT_EQ(scalar->field(0)->name(), "_id");
  // The vector column is left out of the scalar schema, while the id column is put in front.
  EXPECT_EQ(scalar->GetFieldIndex("emb"), -1);
  auto stored = s.stored_schema();
  EXPECT_NE(stored->GetFieldIndex("title"), -1);
  auto b = s.builder_options();
  EXPECT_EQ(b.id_column, "_id");
  EXPECT_EQ(b.fts_columns.size(), 2u);
  EXPECT_EQ(b.vector_columns.size(), 1u);

  // A schema set copy-on-write is in force until a list document carries one.
  auto narrowed = std::make_shared<schema::TableSchema>(*opts->table_schema);
  // Removes title, the first field, from a copy; the schema shared through opts keeps it.
  narrowed->fields.erase(narrowed->fields.begin());
  auto w = s.with_schema(narrowed);
  EXPECT_EQ(w.fts_configs().size(), 1u);
  EXPECT_EQ(w.field_id("title"), std::nullopt);
}

TEST_F(SnapshotViews, CorpusAndLengthStats) {
  using T = std::optional<list::LengthTotals>;
  // The three entries differ on purpose: title has totals in all of them, while body has totals in
  // the first, a summary without totals in the second and no summary in the third.
  auto s = ManifestSnapshot::empty_with_vector_index_prefix(opts, std::nullopt)
               .with_appended({summary_entry(1, {{1, T{{10, 2}}}, {4, T{{5, 1}}}}),
                               summary_entry(2, {{1, T{{UINT64_MAX, 3}}}, {4, T{}}}),  // body lacks totals
                               summary_entry(3, {{1, T{{7, 1}}}})});
  EXPECT_EQ(s.fts_length_stats("title"), (ColumnLengthStats{UINT64_MAX, 6}));  // saturates
  // One summary without totals makes the column's sum unknown, and a partial sum is not returned.
  EXPECT_EQ(s.fts_length_stats("body"), std::nullopt);
  // A known column without any summaries adds up to zero, whereas the unknown name below gives
  // nullopt.
  EXPECT_EQ(s.fts_length_stats("n"), (ColumnLengthStats{0, 0}));
  EXPECT_EQ(s.fts_length_stats("nope"), std::nullopt);
  auto all = s.fts_corpus_stats({});
  // Body is left out of the map for the same reason that its single lookup gives nullopt.
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("title"), (ColumnLengthStats{UINT64_MAX, 6}));
  const auto& e2 = s.superfile_list().superfiles[1];
  // Excluding the second entry removes both special cases: title becomes 10 + 7 and 2 + 1, and
  // body is known again. The third entry has no body summary and does not stand in the way.
  auto without = s.fts_corpus_stats({e2->superfile_id});
  EXPECT_EQ(without.at("title"), (ColumnLengthStats{17, 3}));
  EXPECT_EQ(without.at("body"), (ColumnLengthStats{5, 1}));
}

TEST_F(SnapshotViews, OptionsHashWrittenOnCommitAndCheckedOnLoad) {
  auto s = committed({summary_entry(1)});
  // The partition strategy is part of the hash input. The table was created without naming one, so
  // the expected value uses ingestion time in buckets of 86400 seconds, one day.
  const auto want = options_hash::compute_options_hash(*opts, list::IngestionTime{86400});
  ASSERT_TRUE(want);
  EXPECT_EQ(s->manifest()->options_hash, *want);
  EXPECT_FALSE(s->manifest()->options_hash.is_zero());
  // The list document's schema is the one in force after a reload.
  EXPECT_EQ(s->field_id("body"), 4u);

  auto other = std::make_shared<options::SupertableOptions>(*opts);
  // A change of the id column alone must alter the hash. The schema and the stored table stay as
  // they were.
  other->id_column = "row_id";
  auto bad = ManifestSnapshot::load(storage, nullptr, other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ManifestLoadError::Kind::ContentHashMismatch);
  // "Expected" is the hash of the options passed to load, and "got" is the one stored in the
  // manifest.
  EXPECT_EQ(bad.error().to_string(),
            "content-hash mismatch: expected " + options_hash::compute_options_hash(*other, list::IngestionTime{86400})->to_hex() +
                ", got " + want->to_hex());
}

TEST_F(SnapshotViews, ListSchemaThatDoesNotReadFailsTheLoad) {
  committed({summary_entry(1)});
  auto ptr = read_pointer(*storage);
  ASSERT_TRUE(ptr && *ptr);
  auto got = storage->get((*ptr)->pointer.manifest_uri);
  ASSERT_TRUE(got);
  auto doc = nlohmann::ordered_json::parse(got->bytes.view());
  ASSERT_TRUE(doc["schema"].is_object());
  // The document remains valid JSON with a schema object in place, so the failure has to come from
  // reading the field type.
  doc["schema"]["fields"][0]["type"] = "no such type";
  const std::string text = doc.dump();
  // Stored under a new key, which leaves the committed manifest as it was.
  ASSERT_TRUE(storage->put_overwrite("manifest/edited.json", Bytes::copy_of(text)));
  PointerFile edited = (*ptr)->pointer;
  edited.manifest_uri = "manifest/edited.json";
  // The hash must match the edited text, or the load would stop at the content check and never
  // reach the schema.
  edited.content_hash = part::ContentHash::of(std::string_view(text));
  // The options carry a schema too, yet the load must not fall back to it.
  auto r = ManifestSnapshot::load_with_pointer(edited, storage, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ManifestLoadError::Kind::ListParse);
  EXPECT_NE(r.error().to_string().find("schema"), std::string::npos) << r.error().to_string();
}

TEST_F(SnapshotViews, CommitAssignsPartitions) {
  auto s = ManifestSnapshot::empty_with_vector_index_prefix(opts, std::nullopt);
  // Ingestion time: the day of the commit.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
  auto day = s.update({summary_entry(1)}, {});
  ASSERT_TRUE(day);
  // A reference into the snapshot held by day, which therefore has to stay alive while the key is
  // read.
  const std::string& key = day->first.superfile_list().superfiles[0]->partition_key;
  ASSERT_EQ(key.size(), 8u);
  int64_t bucket = 0;
  // The key is the raw bytes of a 64-bit bucket number, copied because the string data need not be
  // aligned for it.
  std::memcpy(&bucket, key.data(), 8);
  EXPECT_GE(bucket, before);
  // The commit may fall just after midnight UTC, one day later than the value taken before it.
  EXPECT_LE(bucket, before + 1);

  // Time range: the bucket of the column's statistics, the column found by name.
  auto e = std::make_shared<SuperfileEntry>(*summary_entry(2));
  list::ScalarStatsAgg st;
  st.min = i64(250);
  st.max = i64(260);
  // 3 is the field id of n. Both 250 and 260 divided by 100 give bucket 2, so the superfile lies
  // within one partition.
  e->scalar_stats.emplace(3, st);
  auto ranged = s.with_partition_strategy(list::TimeRange{"n", 100}).update({e}, {});
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  // The explicit length is needed because the key contains zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(ranged->first.superfile_list().superfiles[0]->partition_key, std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_TRUE(std::holds_alternative<list::TimeRange>(ranged->first.manifest()->partition_strategy));

  // Hash: the writer's pre-sharded bucket, checked against the bucket count.
  auto hinted = std::make_shared<SuperfileEntry>(*summary_entry(3));
  // Bucket 2 is within the 4 configured. A hash key takes four bytes, where the time-based keys
  // take eight.
  hinted->partition_hint = 2;
  auto hashed = s.with_partition_strategy(list::Hash{"n", 4});
  auto h = hashed.update({hinted}, {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first.superfile_list().superfiles[0]->partition_key, std::string("\x02\0\0\0", 4));
  // Without a hint the commit is refused instead of picking a bucket.
  auto unhinted = hashed.update({summary_entry(4)}, {});
  ASSERT_FALSE(unhinted);
  EXPECT_EQ(unhinted.error().kind(), error::ManifestError::Kind::PartitionBoundary);
  EXPECT_TRUE(unhinted.error().to_string().starts_with("superfile spans partition boundary: Hash{n_buckets:4}"));

  // An entry that arrives partitioned is refused.
  auto done = std::make_shared<SuperfileEntry>(*summary_entry(5));
  // The value itself does not matter. Any key that is already set is refused, not overwritten, and
  // the error names the superfile.
  done->partition_key = "x";
  auto refused = s.update({done}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "superfile entry already partitioned: superfile " +
                                             done->superfile_id.to_string() + " arrived with a partition_key already set");
}

}  // namespace
}  // namespace korvel::supertable::manifest
