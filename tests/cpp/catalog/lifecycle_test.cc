/*
 * Exercises the table catalog from first connect to final purge on memory, local-directory and
 * S3-style backends. A connection commits table names and storage locations to one catalog
 * document, and the tests check the effect both through its own calls and by reading that document
 * or listing keys under the root. The parameterised fixture runs the shared life cycle on each
 * backend; later tests cover refused locations, lost commits, racing processes and threads, cached
 * handles and purging. A location has to be read before a drop, because the drop removes the entry
 * that holds it.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/catalog_store.h"
#include "catalog/connection.h"
#include "catalog/names.h"
#include "memory/connection_memory_budget.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "support/fault_storage_provider.h"
#include "support/moto_storage.h"
#include "support/temp_dir.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::catalog {
namespace {

using index_spec::FtsField;
using index_spec::IndexSpec;
using index_spec::Metric;
using K = KorvelError::Kind;

// The vector width of 16 has to agree with docs_spec and with the 16-float rows the tests append.
// The title column gets no index there, yet predicates can still filter on it.
std::shared_ptr<arrow::Schema> docs_schema() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("body", arrow::large_utf8()),
                        arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16))});
}

IndexSpec docs_spec() { return IndexSpec{}.fts(FtsField::make("body")).vector("emb", 16, Metric::Cosine); }

// A failed listing is recorded as a test failure and then returned as an empty vector. A caller
// that expects no keys therefore cannot pass by accident when the listing itself broke.
std::vector<std::string> keys_below(storage::StorageProvider& p, const std::string& prefix) {
  auto keys = p.list_with_prefix(prefix);
  EXPECT_TRUE(keys) << keys.error().to_string();
  return keys ? *keys : std::vector<std::string>{};
}

// One catalog on each kind of backend: "memory", "local" or "s3" (moto).
class CatalogLifecycle : public ::testing::TestWithParam<std::string> {
 protected:
  // Connects to the backend named by the test parameter. For "local" and "s3", root_ ends up as a
  // direct view of the catalog's storage; for "memory" it stays null, so tests may use it only
  // behind has_storage().
  void SetUp() override {
    const std::string kind = GetParam();
    if (kind == "memory") {
      uri_ = "memory://";
    } else if (kind == "local") {
      uri_ = dir_.path().string() + "/cat";
    } else {
      // The process id and a clock reading give each fixture instance its own prefix, so parallel
      // or repeated runs in the shared bucket do not see each other's catalogs.
      prefix_ = "catalog-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
      root_ = testing::moto_storage(prefix_);
      // Skipping here leaves conn_ empty. GoogleTest does not run a test body whose SetUp skipped,
      // so the dereference at the top of each test is not reached.
      if (!root_) GTEST_SKIP() << "moto is not available";
      const char* ep = std::getenv("KORVEL_TEST_S3_ENDPOINT");
      uri_ = std::string("s3://") + testing::kMotoBucket + "/" + prefix_;
      // The connection builds its own provider from the URI and these options, separate from
      // root_. Both point at the same prefix, which is why keys listed through root_ can be
      // compared with locations in the catalog.
      options_ = ConnectOptions::make()
                     .with_storage_option("endpoint", ep)
                     .with_storage_option("allow_http", "true")
                     .with_storage_option("aws_access_key_id", "AKIDTEST")
                     .with_storage_option("aws_secret_access_key", "s3cr3t")
                     .with_storage_option("region", "us-east-1");
    }
    auto c = connect_with(uri_, options_);
    ASSERT_TRUE(c) << c.error().to_string();
    conn_.emplace(std::move(*c));
    // On a local catalog the provider comes into being with the connection, so it can be borrowed
    // only after conn_ is set.
    if (kind == "local") root_ = conn_->inner()->storage->provider;
  }

  bool has_storage() const { return GetParam() != "memory"; }
  // Reads the catalog document afresh from storage instead of asking the connection, so the answer
  // is what has been committed. The name must still be in the catalog, and the backend must have
  // storage.
  std::string location_of(const std::string& name) {
    auto read = manifest::read_catalog(*conn_->inner()->storage->provider);
    EXPECT_TRUE(read);
    return read->body.tables.at(name).location;
  }

  // Declared ahead of the connection so that it is destroyed after it, while nothing uses the
  // directory any more.
  testing::TempDir dir_;
  std::string uri_, prefix_;
  ConnectOptions options_;
  std::shared_ptr<storage::StorageProvider> root_;
  std::optional<Connection> conn_;
};

// Three tables are created so that the two kinds of drop can be told apart: "a" is dropped without
// purge, "docs" with it, and "B" stays to show that neither drop touched its neighbour.
TEST_P(CatalogLifecycle, CreateListOpenDropPurge) {
  Connection& c = *conn_;
  EXPECT_TRUE(c.list_tables()->empty());
  auto t = c.create_table("docs", docs_schema(), docs_spec());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->schema()->GetFieldIndex("body"), 1);
  ASSERT_TRUE(c.create_table("B", docs_schema(), IndexSpec{}));
  ASSERT_TRUE(c.create_table("a", docs_schema(), IndexSpec{}));
  // Names come back in byte order, not in order of creation: "B" (0x42) sorts before "a" (0x61),
  // and "docs" comes last.
  EXPECT_EQ(*c.list_tables(), (std::vector<std::string>{"B", "a", "docs"}));

  // The name alone decides the clash; passing a different index spec does not turn the call into
  // an update. The message has the form operation(name): detail, and here the detail is the name
  // again.
  auto again = c.create_table("docs", docs_schema(), IndexSpec{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::AlreadyExists);
  EXPECT_EQ(again.error().message(), "create_table(docs): docs");

  // One live handle per name: both opens see the same table state.
  auto h1 = c.open_table_handle("docs");
  auto h2 = c.open_table_handle("docs");
  ASSERT_TRUE(h1 && h2) << (h1 ? h2.error().to_string() : h1.error().to_string());
  EXPECT_EQ(h1->inner(), h2->inner());
  auto schema_doc = c.schema("docs");
  ASSERT_TRUE(schema_doc);
  ASSERT_NE(schema_doc->find("emb"), nullptr);
  EXPECT_TRUE(schema_doc->find("emb")->index->is_vector());

  // Saved now because dropping a table removes its entry, after which location_of has nothing to
  // look up.
  std::string kept, purged;
  if (has_storage()) {
    kept = location_of("a");
    purged = location_of("docs");
    EXPECT_FALSE(keys_below(*root_, purged).empty());
  }
  // Without purge only the catalog entry goes and the objects stay, as the listing of kept
  // confirms below.
  ASSERT_TRUE(c.drop_table("a", /*purge=*/false));
  ASSERT_TRUE(c.drop_table("docs", /*purge=*/true));
  // Dropping an unknown name succeeds, so a drop can be repeated without checking first.
  ASSERT_TRUE(c.drop_table("never-there", true));
  EXPECT_EQ(*c.list_tables(), (std::vector<std::string>{"B"}));
  auto gone = c.open_table("docs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::NotFound);
  EXPECT_EQ(gone.error().message(), "open_table(docs): docs");
  if (has_storage()) {
    EXPECT_FALSE(keys_below(*root_, kept).empty());
    EXPECT_TRUE(keys_below(*root_, purged).empty());
    // A re-created table never reuses a dropped location.
    ASSERT_TRUE(c.create_table("docs", docs_schema(), IndexSpec{}));
    EXPECT_NE(location_of("docs"), purged);
    // A new connection finds the tables through the catalog document.
    auto other = connect_with(uri_, options_);
    ASSERT_TRUE(other);
    auto reopened = other->open_table("docs");
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    // Table "a" is missing here as well, although its objects remain: a connection learns of
    // tables from the document, not by scanning storage.
    EXPECT_EQ(*other->list_tables(), (std::vector<std::string>{"B", "docs"}));
  }
}

// Runs each bad declaration through create_table on one connection. Several rows share the name
// "t", so if one of them had registered the table, the next would fail with AlreadyExists instead
// of its own error.
TEST_P(CatalogLifecycle, CreateRefusesBadDeclarationsBeforeTouchingStorage) {
  Connection& c = *conn_;
  struct Case {
    std::string name;
    std::shared_ptr<arrow::Schema> schema;
    IndexSpec spec;
    K kind;
    // A piece of the expected error text. Rows of kind Backend leave it empty, since the loop
    // checks them against the fixed "invalid table name" wording.
    std::string message;
  };
  auto analyzer = FtsField::make("body");
  analyzer.analyzer = "whitespace";
  auto dup = arrow::schema({arrow::field("x", arrow::utf8()), arrow::field("x", arrow::int64())});
  auto two_vectors = arrow::schema({arrow::field("body", arrow::utf8()),
                                    arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16)),
                                    arrow::field("emb2", arrow::fixed_size_list(arrow::float32(), 16))});
  // Rows with an empty message test the name, the others the schema or the index spec. The
  // explicit length 3 keeps the zero byte inside the name; as a plain C string it would shrink to
  // "a", which is valid. The last name ends in a two-byte UTF-8 letter and is refused like the
  // punctuation.
  std::vector<Case> cases = {
      {"", docs_schema(), {}, K::Backend, ""},
      {"_hidden", docs_schema(), {}, K::Backend, ""},
      {"a b", docs_schema(), {}, K::Backend, ""},
      {"a.b", docs_schema(), {}, K::Backend, ""},
      {"a/b", docs_schema(), {}, K::Backend, ""},
      {"..", docs_schema(), {}, K::Backend, ""},
      {std::string("a\0b", 3), docs_schema(), {}, K::Backend, ""},
      {"caf\xc3\xa9", docs_schema(), {}, K::Backend, ""},
      {"t", dup, {}, K::Schema, "duplicate column name: x"},
      {"t", docs_schema(), IndexSpec{}.fts(analyzer), K::Config,
       R"(create_table(t): FTS column "body": unsupported analyzer "whitespace"; the only analyzer is "standard")"},
      {"t", docs_schema(), IndexSpec{}.fts([] { auto f = FtsField::make("body"); f.bm25.k1 = -1; return f; }()),
       K::Schema, "BM25 k1 must be finite"},
      {"t", two_vectors, IndexSpec{}.vector("emb", 16, Metric::Cosine).vector("emb2", 16, Metric::L2Sq), K::Config,
       R"(create_table(t): a table holds at most one vector column; 2 are declared: "emb", "emb2")"},
  };
  for (const auto& cs : cases) {
    auto r = c.create_table(cs.name, cs.schema, cs.spec);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().kind(), cs.kind) << cs.name << ": " << r.error().to_string();
    if (cs.kind == K::Backend) {
      EXPECT_TRUE(r.error().message().starts_with("create_table(")) << r.error().message();
      EXPECT_NE(r.error().message().find("invalid table name \""), std::string::npos) << r.error().message();
    } else {
      EXPECT_NE(r.error().message().find(cs.message), std::string::npos) << r.error().message();
    }
  }
  // These names mark the edge of the allowed set: an underscore is fine inside a name, whereas
  // "_hidden" with a leading one was refused above.
  for (const char* ok : {"a", "A-1", "x_y"}) EXPECT_TRUE(c.create_table(ok, docs_schema(), IndexSpec{})) << ok;
  // Three tables for three accepted names, so none of the refused creates slipped an entry into
  // the catalog.
  EXPECT_EQ(c.list_tables()->size(), 3u);
  if (has_storage()) {
    // Only the three tables and the catalog document exist below the root.
    for (const auto& key : keys_below(*root_, ""))
      EXPECT_TRUE(key.starts_with("_catalog/") || key.starts_with("a-") || key.starts_with("A-1-") ||
                  key.starts_with("x_y-"))
          << key;
    // An empty directory may have no key in the listing above, so the local backend is also
    // checked on disk for leftovers.
    if (GetParam() == "local")
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "cat")) {
        const std::string n = entry.path().filename().string();
        EXPECT_TRUE(n == "_catalog" || n.starts_with("a-") || n.starts_with("A-1-") || n.starts_with("x_y-")) << n;
      }
  }
}

// Follows one table name through refused patches, creation by patch and a guarded merge. The
// refused cases come first because they depend on "notes" not existing yet.
TEST_P(CatalogLifecycle, SchemaPatchesMergeOrCreateTheTable) {
  Connection& c = *conn_;
  auto patch = [](const char* text) {
    auto p = supertable::schema::change::SchemaPatch::from_json(nlohmann::json::parse(text));
    EXPECT_TRUE(p) << text;
    return *p;
  };
  // A missing table with an expected version is a conflict and creates nothing.
  auto stale = c.apply_schema("notes", patch(R"({"fields":[{"name":"t","type":"large_utf8"}]})"), 3);
  ASSERT_FALSE(stale);
  // A table that does not exist counts as schema version 0, so the caller's expected 3 is a
  // mismatch like any other.
  EXPECT_EQ(stale.error().kind(), K::Conflict);
  EXPECT_EQ(stale.error().message(),
            "apply_schema(notes): the schema is at version 0, not 3; re-read it and resubmit");
  // Entries without a type, or a vector index on a plain column, create nothing either.
  auto untyped = c.apply_schema("notes", patch(R"({"fields":[{"name":"t"}]})"), std::nullopt);
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().message(), "column `t` is new and needs a type");
  auto bad_index = c.apply_schema(
      "notes", patch(R"({"fields":[{"name":"n","type":"i64","index":{"kind":"vector","metric":"cosine"}}]})"),
      std::nullopt);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().kind(), K::Schema);
  EXPECT_NE(bad_index.error().message().find("a vector index needs a vector column"), std::string::npos);
  // An l2sq column under the codec a patch gets when it names none could never be built.
  auto no_codec = c.apply_schema(
      "notes", patch(R"({"fields":[{"name":"e","type":"vector","dim":16,"index":{"kind":"vector","metric":"l2sq"}}]})"),
      std::nullopt);
  ASSERT_FALSE(no_codec);
  EXPECT_NE(no_codec.error().message().find("serves only the cosine metric"), std::string::npos);
  // Checked once for the four refused patches above. Each of them would have left "notes" behind
  // had it created the table before finding the problem.
  EXPECT_TRUE(c.list_tables()->empty());

  // Without one, the patch creates the table: its columns, its full-text and vector
  // declarations, and dropped entries skipped.
  auto made = c.apply_schema("notes", patch(R"({"fields":[
      {"name":"body","type":"large_utf8","index":{"kind":"fts"}},
      {"name":"emb","type":"vector","dim":16,
       "index":{"kind":"vector","metric":"l2sq","rerank_codec":"sq16_adaptive","rot_seed":7}},
      {"name":"gone","type":"i32","dropped":true}]})"),
                             std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(*c.list_tables(), std::vector<std::string>{"notes"});
  ASSERT_NE(made->find("body"), nullptr);
  EXPECT_TRUE(made->find("body")->index->is_fts());
  ASSERT_NE(made->find("emb"), nullptr);
  // The l2sq metric is accepted here because the patch names its own rerank codec; the same metric
  // without one was refused above.
  EXPECT_EQ(made->find("emb")->index->vector()->metric, Metric::L2Sq);
  EXPECT_EQ(made->find("emb")->index->vector()->rot_seed, 7u);
  EXPECT_EQ(made->find("gone"), nullptr);
  auto table = c.open_table("notes");
  ASSERT_TRUE(table);
  // The row carries just body and emb, the two columns that came into being; "gone" was marked
  // dropped and is not part of the table. Appending and then counting shows that the patch
  // produced a working full-text index, not merely a document that describes one.
  std::vector<nlohmann::json> rows = {nlohmann::json{{"body", "hello world"}, {"emb", std::vector<float>(16, 0.5f)}}};
  auto appended = table->append_rows(rows);
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(*table->count({"body", "hello", table::MatchMode::Or}), 1u);

  // On an existing table the patch merges, guarded by the expected version.
  const uint32_t version = made->schema_id;
  auto added = c.apply_schema("notes", patch(R"({"fields":[{"name":"tag","type":"large_utf8"}]})"), version);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(added->schema_id, version + 1);
  ASSERT_NE(added->find("tag"), nullptr);
  EXPECT_NE(c.schema("notes")->find("tag"), nullptr);
  auto lost = c.apply_schema("notes", patch(R"({"fields":[{"name":"x","type":"i32"}]})"), version);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("re-read it and resubmit"), std::string::npos);
}

// Each value becomes GetParam() and also the suffix of the test name, so a run can be filtered by
// backend.
INSTANTIATE_TEST_SUITE_P(Backends, CatalogLifecycle, ::testing::Values("memory", "local", "s3"),
                         [](const auto& info) { return info.param; });

// ---- a local catalog whose document was written by someone hostile

struct CatalogHostile : ::testing::Test {
  // Members are initialised in declaration order and each uses an earlier one: the directory, the
  // path in it, the connection to that path, and the provider inside that connection. Reordering
  // them would read a member before it is built.
  testing::TempDir dir;
  std::string root = (dir.path() / "cat").string();
  Connection conn = *connect(root);
  // Refers to an object the connection holds, so it is valid only while conn keeps this provider.
  storage::StorageProvider& provider = *conn.inner()->storage->provider;

  // Writes straight to disk, outside the storage provider, so a test can place files the catalog
  // knows nothing about. The parent directories are made first because opening an ofstream does
  // not create them.
  void write_file(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "keep";
  }
};

// Puts entries with unacceptable locations into the catalog document, then tries to open and purge
// each one. The same document holds a genuine table, "victim", whose data must survive.
TEST_F(CatalogHostile, UnsafeLocationsAreNeverOpenedOrPurged) {
  ASSERT_TRUE(conn.create_table("victim", docs_schema(), IndexSpec{}));
  // Needed before the list is built, since the entry "other" reuses this location under a
  // different table name. That pair shows that a well-formed location is still refused when it
  // does not belong to the entry's own name.
  const std::string victim = manifest::read_catalog(provider)->body.tables.at("victim").location;
  write_file(dir.path() / "outside" / "precious");
  // Each pair is a table name and its recorded location. Some locations start properly with the
  // table name and go wrong later: "slash" climbs back out, "ctl" contains a newline and "upper"
  // has a capital letter after the name. In the last pair the name itself contains a slash.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"up", "../outside"},       {"abs", "/tmp"},           {"empty", ""},
      {"slash", "slash-1-0/.."},  {"ctl", "ctl-1\n-0"},      {"other", victim},
      {"dots", ".."},             {"upper", "upper-1A-0"},   {"bad_name/x", "bad_name/x-1-0"},
  };
  // Commits the entries directly, since create_table chooses the location itself and offers no way
  // to supply one.
  ASSERT_TRUE(manifest::commit_catalog(provider, [&](manifest::CatalogBody& b) -> Result<void, KorvelError> {
    for (const auto& [name, loc] : hostile) b.tables[name] = manifest::TableEntry{.location = loc};
    return {};
  }));
  for (const auto& [name, loc] : hostile) {
    auto opened = conn.open_table(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().kind(), K::Backend) << name;
    EXPECT_NE(opened.error().message().find("unsafe location"), std::string::npos) << opened.error().message();
    // This drop reports the refusal to purge and still removes the catalog entry, as the final
    // listing shows. If the entry stayed, the name could be neither opened nor dropped.
    auto dropped = conn.drop_table(name, /*purge=*/true);
    ASSERT_FALSE(dropped) << name;
    EXPECT_NE(dropped.error().message().find("unsafe location"), std::string::npos) << dropped.error().message();
  }
  // The entries are gone, and nothing outside their own (refused) locations was touched.
  EXPECT_EQ(*conn.list_tables(), (std::vector<std::string>{"victim"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside" / "precious"));
  // Purging "other" was aimed at exactly these keys, so their presence shows that the refusal came
  // before the data was deleted.
  EXPECT_FALSE(keys_below(provider, victim).empty());
  EXPECT_TRUE(conn.open_table("victim"));
}

// A plain text prefix match is not enough for a purge. For a location L, both L0/x and L.bak begin
// with L yet lie outside the directory L/, and both must survive.
TEST_F(CatalogHostile, PurgeOfALocationDoesNotReachASiblingSharingItsPrefix) {
  ASSERT_TRUE(conn.create_table("t", docs_schema(), IndexSpec{}));
  const std::string loc = manifest::read_catalog(provider)->body.tables.at("t").location;
  // Objects whose keys merely begin with the location text belong to someone else.
  write_file(dir.path() / "cat" / (loc + "0") / "x");
  write_file(dir.path() / "cat" / (loc + ".bak"));
  ASSERT_TRUE(conn.drop_table("t", true));
  // The two neighbours are still on disk at this point, so an empty listing also shows that this
  // provider does not report keys which merely share the text of the prefix.
  EXPECT_TRUE(keys_below(provider, loc).empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cat" / (loc + "0") / "x"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cat" / (loc + ".bak")));
}

// ---- a create that loses its catalog commit leaves no storage behind

TEST(CatalogCreateFailure, StorageOfALostCreateIsRemoved) {
  // The create fails at its catalog commit, when files of the table may already be stored. The
  // create has to remove them itself, because no entry points to them and a later drop could not
  // find them.
  testing::TempDir dir;
  auto conn = connect((dir.path() / "cat").string());
  ASSERT_TRUE(conn);
  // Gives the catalog an existing document, so the second create has to commit by a conditional
  // replace, the operation that the fault below makes fail.
  ASSERT_TRUE(conn->create_table("first", docs_schema(), IndexSpec{}));
  // Wraps the real provider and is swapped in after the first create. That create is therefore
  // unaffected, and later listings still reach the same files.
  auto fault = std::make_shared<testing::FaultStorageProvider>(conn->inner()->storage->provider);
  conn->inner()->storage->provider = fault;
  // The 16 matches the number of losses armed below, so the retry budget runs out before a commit
  // can get through. The waits are in microseconds to keep the test short.
  conn->inner()->commit_policy = {16, std::chrono::microseconds(10), std::chrono::microseconds(100)};
  fault->lose_next_put_if_match(16);
  auto lost = conn->create_table("second", docs_schema(), docs_spec());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), K::Conflict);
  EXPECT_EQ(lost.error().message(), "create_table(second): catalog commit exceeded its retry budget under contention");
  for (const auto& key : keys_below(*fault, "")) EXPECT_FALSE(key.starts_with("second-")) << key;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "cat"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("second-")) << entry.path();
  EXPECT_EQ(*conn->list_tables(), (std::vector<std::string>{"first"}));
}

// ---- creates racing in several processes

TEST(CatalogRace, ChildCreates) {
  // race() starts this test in child processes, each with its own argument. In an ordinary run
  // there is none, and the test skips itself.
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs as a child of CatalogRace tests";
  // "<catalog dir>|<table name>|<result file>"
  const auto a = arg->find('|'), b = arg->rfind('|');
  auto conn = connect(arg->substr(0, a));
  ASSERT_TRUE(conn);
  auto made = conn->create_table(arg->substr(a + 1, b - a - 1), docs_schema(), docs_spec());
  // The text goes to a file so that the parent can tell a win from each kind of loss. Losing the
  // name is not a failure of the child, which is why made is not asserted.
  std::ofstream(arg->substr(b + 1)) << (made ? std::string("ok") : made.error().message());
}

// Starts one child per name, all on the same catalog, and returns their outcomes in the order of
// names. Every child is started before the first is waited for; waiting inside the first loop
// would run them one after another and remove the race.
std::vector<std::string> race(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::vector<pid_t> kids;
  for (size_t i = 0; i < names.size(); ++i)
    kids.push_back(testing::spawn_child("CatalogRace.ChildCreates", (dir / "cat").string() + "|" + names[i] + "|" +
                                                                        (dir / ("result" + std::to_string(i))).string()));
  std::vector<std::string> results;
  for (size_t i = 0; i < kids.size(); ++i) {
    EXPECT_TRUE(testing::wait_child(kids[i]));
    // Read only after the child has ended, when its file is complete. A file that was never
    // written reads as an empty string, which matches none of the expected outcomes.
    std::ifstream in(dir / ("result" + std::to_string(i)));
    results.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return results;
}

TEST(CatalogRace, SameNameInFourProcessesHasOneWinner) {
  testing::TempDir dir;
  auto results = race(dir.path(), {"t", "t", "t", "t"});
  // One win and three messages about the existing name add up to the four children, so none failed
  // in some other way, such as by using up its retries.
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), "create_table(t): t"), 3);
  auto conn = connect((dir.path() / "cat").string());
  EXPECT_EQ(*conn->list_tables(), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(conn->open_table("t"));
}

TEST(CatalogRace, DifferentNamesAllLand) {
  testing::TempDir dir;
  auto results = race(dir.path(), {"a", "b", "c"});
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 3);
  auto conn = connect((dir.path() / "cat").string());
  auto read = manifest::read_catalog(*conn->inner()->storage->provider);
  // Three creates on a new catalog give catalog_id 3, one step for each commit that landed.
  // Counting the tables as well shows that a create which had to retry kept the entries the others
  // had added.
  EXPECT_EQ(read->body.catalog_id, 3u);
  EXPECT_EQ(read->body.tables.size(), 3u);
}

// Four threads share one connection to an in-memory catalog. The counters are atomic because the
// threads update them together, and they are read only after the joins.
TEST(CatalogRace, MemoryCatalogThreadsHaveOneWinner) {
  auto conn = connect("memory");
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = conn->create_table("t", docs_schema(), IndexSpec{});
      (r ? ok : exists)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 3);
}

// ---- opening

TEST(CatalogOpen, RecordedVectorSeedAndCodecWinOverDefaults) {
  // Creates the table through one connection and opens it through another. The second has no
  // cached handle, so it must take the seed and the codec from what was recorded.
  testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  auto spec = IndexSpec{}.vector_as_recorded("emb", 16, Metric::L2Sq, 42, index_spec::RerankCodec::Fp32);
  ASSERT_TRUE(connect(root)->create_table("t", docs_schema(), spec));
  auto conn = connect(root);
  auto h = conn->open_table_handle("t");
  ASSERT_TRUE(h) << h.error().to_string();
  const auto* emb = h->current()->table_schema()->find("emb");
  ASSERT_TRUE(emb && emb->index && emb->index->vector());
  EXPECT_EQ(emb->index->vector()->rot_seed, 42u);
  EXPECT_EQ(emb->index->vector()->rerank_codec, index_spec::RerankCodec::Fp32);
  // The seed also appears in the options the open table runs with. Checking both catches a handle
  // whose schema shows the recorded value while its options fell back to a default.
  EXPECT_EQ(h->inner()->options()->vector_columns.at(0).rot_seed, 42u);
}

// Two connections use the same directory: mine holds a cached handle, while the other drops the
// table without mine being told.
TEST(CatalogOpen, DroppedBehindTheCachedHandleIsNotFoundAfterRefresh) {
  testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  auto mine = connect_with(root, ConnectOptions::make().with_refresh_policy({supertable::options::RefreshPolicy::Kind::Always}));
  ASSERT_TRUE(mine->create_table("t", docs_schema(), IndexSpec{}));
  ASSERT_TRUE(connect(root)->drop_table("t", true));
  auto h = mine->open_table_handle("t");  // still cached
  ASSERT_TRUE(h);
  (void)h->reader();  // the refresh notices the missing commit pointer
  // Once the loss is noticed, the cached handle is no longer handed out. Without the reader() call
  // this open could be answered from the cache, as the one above was.
  auto gone = mine->open_table("t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::NotFound);
}

TEST(CatalogConnect, ValidateReadsTheCatalogAtConnect) {
  testing::TempDir dir;
  // Rooted at the same directory that is connected to below, so the broken document lands exactly
  // where the catalog looks for its own.
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(dir.path(), runtime_metrics::io::UsageMeter::create());
  ASSERT_TRUE((*p)->put_overwrite(manifest::kCatalogKey, Bytes::copy_of(std::string_view("not json"))));
  auto lazy = connect(dir.path().string());
  ASSERT_TRUE(lazy);
  EXPECT_FALSE(lazy->list_tables());
  auto strict = connect_with(dir.path().string(), ConnectOptions::make().with_validate(true));
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("corrupt catalog: ")) << strict.error().message();
  // A directory without a catalog document passes validation: absence is the normal state of a new
  // catalog, not damage.
  EXPECT_TRUE(connect_with((dir.path() / "fresh").string(), ConnectOptions::make().with_validate(true)));
  // A hosted connect reads nothing, whatever validate says.
  EXPECT_TRUE(connect_with("https://h.example/db", ConnectOptions::make().with_api_key("k").with_validate(true)));
}

}  // namespace
}  // namespace korvel::catalog

namespace korvel::catalog {
namespace {

TEST(CatalogConnect, MemoryBudgetAndDiskCachesFollowTheOptions) {
  // A setting of 1000 bytes gives a limit of 900, a tenth less than asked for, so the limit must
  // not be read as the configured number.
  EXPECT_EQ(connect_with("memory", ConnectOptions::make().with_connection_memory_budget_bytes(1000))
                ->inner()->memory_budget->limit(),
            std::optional<uint64_t>(900));
  // Zero means no limit, the same as leaving the option out, not a budget that admits nothing.
  EXPECT_EQ(connect_with("memory", ConnectOptions::make().with_connection_memory_budget_bytes(0))
                ->inner()->memory_budget->limit(),
            std::nullopt);
  EXPECT_EQ(connect("memory")->inner()->memory_budget->limit(), std::nullopt);

  testing::TempDir dir;
  auto conn = connect_with((dir.path() / "cat").string(), ConnectOptions::make().with_cache_dir(dir.path() / "cache"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->create_table("t", docs_schema(), IndexSpec{}));
  // A second connection with the same cache directory opens the table. The handle is still used
  // after that temporary connection object is gone.
  auto h = connect_with((dir.path() / "cat").string(), ConnectOptions::make().with_cache_dir(dir.path() / "cache"))
               ->open_table_handle("t");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_TRUE(h->inner()->options()->disk_cache);
  EXPECT_TRUE(h->inner()->options()->manifest_disk_cache);
  // One directory per table name, not per location.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "cache" / "t" / "manifest-parts"));
}

}  // namespace
}  // namespace korvel::catalog

namespace korvel::catalog {
namespace {

TEST(CatalogPurge, DeletesEverythingBelowTheLocationABoundedNumberAtOnce) {
  testing::TempDir dir;
  auto conn = connect((dir.path() / "cat").string());
  ASSERT_TRUE(conn->create_table("t", docs_schema(), docs_spec()));
  // A reference to the connection's own pointer, not a copy. Assigning gauge to it further down
  // therefore changes the provider the connection uses.
  auto& provider = conn->inner()->storage->provider;
  const std::string loc = manifest::read_catalog(*provider)->body.tables.at("t").location;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(provider->put_overwrite(loc + "/extra/" + std::to_string(i), Bytes::copy_of(std::string_view("x"))));
  // Counted before the drop, and includes the table's own files besides the 100 extra ones. The
  // number of delete requests has to equal it, which leaves no room for skipped or repeated
  // deletes.
  const size_t objects = keys_below(*provider, loc).size();
  // Each request held a moment, so that overlapping deletes show.
  auto gauge = std::make_shared<testing::FaultStorageProvider>(provider);
  gauge->set_latency(std::chrono::milliseconds(2));
  provider = gauge;
  conn->inner()->purge_concurrency = 4;
  ASSERT_TRUE(conn->drop_table("t", true));
  EXPECT_TRUE(keys_below(*gauge, loc).empty());
  EXPECT_EQ(gauge->count(testing::StorageOp::Delete), objects);
  EXPECT_LE(gauge->max_concurrent_requests(), 4u);
  EXPECT_GE(gauge->max_concurrent_requests(), 2u);  // the deletes do overlap
}

// A purge on a local catalog leaves nothing of the table on disk: not the objects, not
// the lock files that conditional writes keep beside them (the commit pointer's, the
// sidecars'), not the staging file of a write that never finished, not a directory.
TEST(CatalogPurge, LeavesNothingOfTheTableOnLocalDisk) {
  testing::TempDir dir;
  const auto root = dir.path() / "cat";
  auto conn = connect(root.string());
  ASSERT_TRUE(conn);
  {
    // Two appends of four rows give eight rows, and each delete by title then hits two of them,
    // one per append. The block ends the lifetime of t before the purge.
    auto t = conn->create_table("t", docs_schema(), docs_spec());
    ASSERT_TRUE(t) << t.error().to_string();
    std::vector<nlohmann::json> rows;
    for (int i = 0; i < 4; ++i)
      rows.push_back(nlohmann::json{{"title", "t" + std::to_string(i)}, {"body", "word " + std::to_string(i)},
                                    {"emb", std::vector<float>(16, 0.25f * (i + 1))}});
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(t->append_rows(rows));
    ASSERT_TRUE(t->delete_where("title = 't1'"));
    ASSERT_TRUE(t->delete_where("title = 't2'"));
  }
  // Read while the entry still exists; after the drop the catalog no longer says which directory
  // to check.
  const auto table_dir = root / manifest::read_catalog(*conn->inner()->storage->provider)->body.tables.at("t").location;
  std::ofstream(table_dir / "data" / "seg-interrupted.sf.parquet#1") << "half";
  std::vector<std::string> locks;
  for (const auto& f : std::filesystem::recursive_directory_iterator(table_dir))
    if (f.path().filename() == ".lock") locks.push_back(std::filesystem::relative(f.path(), table_dir).string());
  // Confirms that a lock file was really there before the drop. Otherwise the final check would
  // prove nothing about lock files.
  EXPECT_NE(std::find(locks.begin(), locks.end(), "_supertable/.lock"), locks.end());

  ASSERT_TRUE(conn->drop_table("t", /*purge=*/true));
  EXPECT_FALSE(std::filesystem::exists(table_dir)) << table_dir;
  EXPECT_EQ(*conn->list_tables(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(root));  // the catalog itself stays
}

TEST(CatalogOpen, ConcurrentOpensOfOneNameShareOneHandle) {
  testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  ASSERT_TRUE(connect(root)->create_table("t", docs_schema(), docs_spec()));
  // A fresh connection has not opened the table yet, so the four threads race to be the first.
  auto conn = connect(root);
  // One slot per thread, sized in advance, so the threads write to separate elements and need no
  // lock. An open that fails leaves its slot null, which the loop after the joins reports.
  std::vector<std::shared_ptr<supertable::table::SupertableInner>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto h = conn->open_table_handle("t");
      if (h) seen[i] = h->inner();
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s, seen[0]);
  }
}

}  // namespace
}  // namespace korvel::catalog
