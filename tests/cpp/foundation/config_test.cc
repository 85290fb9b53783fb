/*
 * Tests how configuration is built from YAML layers: merged from lowest to highest over the
 * built-in document, converted to typed settings, then validated. Most tests pass text layers
 * through load_with and inspect the resulting Config or the kind and wording of the error.
 * Warnings are observed through a log callback that fills a global list, which LogCapture installs
 * and clears. The user file test goes through the real lookup instead, and therefore changes the
 * process environment and working directory and puts them back at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace cfg = korvel::config;
namespace fs = std::filesystem;

namespace {

std::mutex g_log_mu;
// Global because the log callback is a plain function with no object to write to. The callback and
// lines() reach it under g_log_mu.
std::vector<std::string> g_lines;

void capture(korvel::log::Level, std::string_view, std::string_view line) {
  std::lock_guard l(g_log_mu);
  // Stores a copy, as the view may not outlive the call.
  g_lines.emplace_back(line);
}

// Installs the callback for the lifetime of the object. The list is shared, so creating another
// capture drops the lines gathered so far, and destroying any capture switches the callback off.
struct LogCapture {
  LogCapture() {
    g_lines.clear();
    korvel::log::set_capture(capture);
  }
  ~LogCapture() { korvel::log::set_capture(nullptr); }
  std::vector<std::string> lines() {
    // The lock is held while the copy is made, so the caller can read the result without it.
    std::lock_guard l(g_log_mu);
    return g_lines;
  }
};

// Places the given texts above the built-in document, the last one being the highest. They are
// named layer0, layer1 and so on, and those names can appear in load errors.
korvel::Result<cfg::Config, cfg::ConfigError> load_with(std::vector<std::string> layers) {
  std::vector<cfg::Layer> ls{{"built-in defaults", cfg::builtin_document()}};
  int i = 0;
  for (auto& t : layers) ls.push_back({"layer" + std::to_string(i++), t});
  return cfg::Config::from_layers(ls);
}


}  // namespace

TEST(ConfigDefaults, BuiltinDocumentMatchesStructDefaults) {
  auto c = load_with({});
  ASSERT_TRUE(c) << c.error().to_string();
  // Built without any YAML. Comparing a loaded value with this object catches a default that was
  // changed in the document but not in the struct, or the other way round.
  cfg::Config d;  // member initialisers hold the documented defaults
  EXPECT_EQ(c->vector.fine_nprobe_floor, 4u);
  // The list of built-in vector keys in the next test does not contain this key, so the value
  // comes from the struct's initialiser, not from the document. The same holds for hnsw_ef_search.
  EXPECT_EQ(c->vector.admit_extension_mult, 3u);
  EXPECT_EQ(c->vector.hnsw_ef_search, 0u);
  EXPECT_FALSE(c->vector.inner_budget.has_value());
  EXPECT_FLOAT_EQ(c->vector.serve_near_tie_slack, 0.30f);
  EXPECT_EQ(c->vector.hnsw_plane, cfg::VectorHnswPlane::Sq8);
  EXPECT_EQ(c->vector.ivf_router, cfg::IvfRouter::Auto);
  EXPECT_TRUE(c->vector.maintenance_threads.is_auto());
  EXPECT_TRUE(c->vector.drain_graph_assign);
  EXPECT_TRUE(d.vector.drain_graph_assign);
  EXPECT_EQ(c->storage.cold_fetch_mode, cfg::StorageColdFetchMode::LazyForegroundWithBackgroundFill);
  EXPECT_EQ(c->storage.prefetch_concurrency, 8u);
  EXPECT_EQ(c->compaction.stale_seal_timeout_ms, 120000u);
  EXPECT_FALSE(c->memory.process_limit_bytes.has_value());
  EXPECT_FALSE(c->diagnostics.disable_fast_paths);
  EXPECT_EQ(c->supertable.id_column, d.supertable.id_column);
  EXPECT_EQ(c->storage.disk_budget_bytes, d.storage.disk_budget_bytes);
  EXPECT_EQ(c->vector.compaction_max_memory_mb, d.vector.compaction_max_memory_mb);
}

// Operators read the built-in document as the reference of the vector settings: its keys
// keep their documented order.
TEST(ConfigDefaults, BuiltinVectorKeysKeepTheirOrder) {
  // The whole list is compared, so adding or removing a key in the built-in document also needs a
  // change here.
  const std::vector<std::string> want = {
      "inner_budget", "target_recall", "fine_nprobe_floor", "fine_nprobe_pct", "serve_near_tie_slack",
      "kmeans_pts_per_centroid", "search_mode", "ivf_router", "global_fine_fanout", "global_fine_rerank_mult",
      "global_fine_coalesce", "global_fine_graph_ef", "centroid_graph_concentration_ratio",
      "centroid_graph_scale_floor_docs", "centroid_graph_max_fanout", "centroid_graph_parity_gap", "hnsw_ef_ceil",
      "hnsw_ef_construction", "hnsw_m0", "hnsw_register_floor", "flat_register_floor", "hnsw_plane", "hnsw_refine_k",
      "hnsw_max_docs", "flat_max_docs", "hnsw_probe_max_docs", "hnsw_retry_refused", "cell_split_doc_cap", "cell_split_modality_d",
      "user_centroids", "drain_batch_superfiles", "drain_replica_target_factor", "drain_consolidate",
      "drain_graph_assign", "drain_read_concurrency", "maintenance_threads", "user_cell_count", "hidden_cell_count",
      "compaction_target_mb", "compaction_min_superfiles_for_merge", "compaction_max_memory_mb"};
  std::vector<std::string> got;
  // Relies on yaml-cpp walking a mapping in document order.
  for (const auto& kv : YAML::Load(std::string(cfg::builtin_document()))["vector"]) got.push_back(kv.first.as<std::string>());
  EXPECT_EQ(got, want);
}

TEST(ConfigLayers, MergeKeyByKeyAndHigherWins) {
  auto c = load_with({"vector:\n  fine_nprobe_floor: 8\n", "vector:\n  fine_nprobe_floor: 16\n"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vector.fine_nprobe_floor, 16u);
  // Both layers bring a vector section of their own, yet this untouched key keeps its built-in
  // value: sections are merged, not replaced.
  EXPECT_EQ(c->vector.hnsw_ef_construction, 200u);

  // The same holds one level deeper: a survives from the lower layer while b is replaced.
  auto m = load_with({"storage:\n  storage_options:\n    a: '1'\n    b: x\n",
                      "storage:\n  storage_options:\n    b: y\n"});
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->storage.storage_options.at("a"), "1");
  EXPECT_EQ(m->storage.storage_options.at("b"), "y");

  // Unknown keys and sections do not fail the load. Removed keys are different and are refused, as
  // the validation test shows.
  auto unknown = load_with({"vector:\n  not_a_key: 3\nnot_a_section:\n  x: 1\n"});
  EXPECT_TRUE(unknown);
}

TEST(ConfigValues, AcceptedAndRefused) {
  // The needle is a fragment expected in the error text and is not looked at for accepted input.
  struct Case { const char* yaml; bool ok; const char* needle; };
  // Types are strict: a quoted number is not a number, and yes, True and a quoted 'true' are not
  // booleans. Null is accepted for the optional inner_budget but not for fine_nprobe_floor. Thread
  // counts are looser and also take text, which brings failures of their own: empty, negative, not
  // a number, or too large for the count. Broken YAML is reported with the name of its layer.
  std::vector<Case> cases = {
      {"vector:\n  fine_nprobe_floor: '8'\n", false, "expected u64"},  // quoted number
      {"vector:\n  global_fine_coalesce: yes\n", false, "expected a boolean"},
      {"vector:\n  global_fine_coalesce: True\n", false, "expected a boolean"},
      {"diagnostics:\n  disable_fast_paths: 'true'\n", false, "expected a boolean"},
      {"vector:\n  fine_nprobe_floor: -1\n", false, "expected u64"},
      {"vector:\n  fine_nprobe_floor: 1.5\n", false, "expected u64"},
      {"vector:\n  fine_nprobe_floor: ~\n", false, "vector.fine_nprobe_floor"},
      {"vector:\n  inner_budget: ~\n", true, ""},
      {"vector:\n  target_recall: 1\n", true, ""},  // integers are floats too
      {"compaction:\n  min_fill_percent: 300\n", false, "min_fill_percent"},
      {"vector:\n  search_mode: IVF\n", false, "unknown variant `IVF`"},
      {"vector:\n  hnsw_plane: sq2\n", false, "`sq16`, `sq8`, `sq4`, `sq4_residual`"},
      {"vector:\n  search_mode: hnsw_ivf\n  hnsw_plane: sq4_residual\n", true, ""},
      {"vector:\n  drain_batch_superfiles: -1\n  drain_consolidate: kmeans\n", true, ""},
      {"vector:\n  drain_consolidate: merge\n", false, "`kmeans`, `splice`"},
      {"storage:\n  backend: ftp\n", false, "unknown variant `ftp`"},
      {"storage:\n  backend: s3\n", true, ""},
      {"supertable:\n  reader_threads: many\n", false, "invalid digit"},
      {"supertable:\n  reader_threads: 2\n", true, ""},
      {"vector:\n  maintenance_threads: -1\n", false, "thread count must be ≥ 0"},
      {"vector:\n  maintenance_threads: '-3'\n", false, "got \"-3\""},
      {"vector:\n  maintenance_threads: true\n", false, "invalid type"},
      {"vector:\n  maintenance_threads: ''\n", false, "empty string"},
      {"vector:\n  maintenance_threads: '99999999999999999999'\n", false, "too large"},
      {"vector: 3\n", false, "expected a mapping"},
      {"- a\n- b\n", false, "top level must be a mapping"},
      {"vector: [\n", false, "layer0"},
  };
  for (const auto& c : cases) {
    auto r = load_with({c.yaml});
    EXPECT_EQ(r.has_value(), c.ok) << c.yaml;
    // The error is read only if there is one; a wrongly accepted value has already failed the
    // check above.
    if (!c.ok && !r) {
      // Load covers text that cannot be turned into a setting. Values that convert but break a
      // rule give Invalid instead.
      EXPECT_EQ(r.error().kind, cfg::ConfigError::Kind::Load) << c.yaml;
      EXPECT_NE(r.error().to_string().find(c.needle), std::string::npos) << c.yaml << " -> " << r.error().to_string();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().to_string().rfind("config load failed: ", 0), 0u);
    }
  }
}

TEST(ConfigValues, ThreadCounts) {
  // An empty count stands for automatic. The word is matched in any letter case, quoted or not,
  // and an explicit 0 stays 0 instead of turning into automatic.
  struct Case { const char* v; std::optional<uint64_t> count; };
  for (auto c : std::vector<Case>{{"AUTO", std::nullopt}, {"'Auto'", std::nullopt}, {"'+4'", 4}, {"0", 0}, {"7", 7}}) {
    auto r = load_with({std::string("vector:\n  maintenance_threads: ") + c.v + "\n"});
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(r->vector.maintenance_threads.count, c.count) << c.v;
  }
}

TEST(ConfigValidation, RemovedKeysAndChecks) {
  struct Case { const char* yaml; const char* message; };
  // Removed keys are refused even when their value is null, so their presence alone is enough. The
  // hnsw_m0 limit is derived from another setting: twice the default hnsw_ef_construction of 200
  // gives 400, and 401 fails. The merge factor 5000000000 does not fit in 32 bits, and the message
  // must show it in full, which it could not do if the value were narrowed before the check.
  std::vector<Case> cases = {
      {"vector:\n  hnsw_recall_slack: ~\n", "`vector.hnsw_recall_slack` was removed — use `vector.hnsw_register_floor"},
      {"vector:\n  hnsw_sq8_walk: true\n", "`vector.hnsw_sq8_walk` was removed — use `vector.hnsw_plane"},
      {"compaction:\n  max_concurrent_jobs: 2\n",
       "`compaction.max_concurrent_jobs` was removed — use `vector.maintenance_threads"},
      {"storage:\n  promotion_defer_timeout_secs: ~\n",
       "`storage.promotion_defer_timeout_secs` was removed: a finished background fill waits a fixed 10 s"},
      {"vector:\n  target_recall: 1.5\n", "vector.target_recall must be in (0.0, 1.0], got 1.5"},
      {"vector:\n  target_recall: .nan\n", "vector.target_recall must be in (0.0, 1.0], got nan"},
      // Numbers in messages never take exponent form.
      {"vector:\n  target_recall: 1.0e20\n", "vector.target_recall must be in (0.0, 1.0], got 100000000000000000000"},
      {"vector:\n  hnsw_register_floor: -0.00001\n", "vector.hnsw_register_floor must be in [0.0, 1.0], got -0.00001"},
      {"vector:\n  hnsw_ef_ceil: 127\n", "vector.hnsw_ef_ceil (127) must be >= 128"},
      {"vector:\n  admit_extension_mult: 0\n", "vector.admit_extension_mult (0) must be >= 1"},
      {"vector:\n  hnsw_register_floor: 1.5\n", "vector.hnsw_register_floor must be in [0.0, 1.0], got 1.5"},
      {"vector:\n  hnsw_m0: 401\n", "vector.hnsw_m0 (401) must be <= 400 (2× vector.hnsw_ef_construction = 200)"},
      {"vector:\n  hnsw_probe_max_docs: 0\n", "vector.hnsw_probe_max_docs must be >= 1"},
      // A cap below the smallest cell the modality test examines.
      {"vector:\n  cell_split_doc_cap: 127\n", "vector.cell_split_doc_cap (127) must be >= 128"},
      {"vector:\n  cell_split_doc_cap: 0\n", "vector.cell_split_doc_cap (0) must be >= 128"},
      {"supertable:\n  term_index_merge_factor: 1025\n", "supertable.term_index_merge_factor (1025) must be <= 1024"},
      {"supertable:\n  term_index_merge_factor: 5000000000\n",
       "supertable.term_index_merge_factor (5000000000) must be <= 1024"},
  };
  for (const auto& c : cases) {
    auto r = load_with({c.yaml});
    // Stops the test on an accepted value, because the lines below read the error.
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().kind, cfg::ConfigError::Kind::Invalid);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // Values exactly on their limits pass: 128, twice 200, and 128.
  EXPECT_TRUE(load_with({"vector:\n  hnsw_ef_ceil: 128\n  hnsw_m0: 400\n  cell_split_doc_cap: 128\n"}));
  // The merge factor has an upper limit but no lower one, so 0 and 1 load as well.
  for (const char* factor : {"0", "1", "2", "1024"})
    EXPECT_TRUE(load_with({std::string("supertable:\n  term_index_merge_factor: ") + factor + "\n"})) << factor;
  EXPECT_TRUE(load_with({"vector:\n  drain_replica_target_factor: 1.0\n  drain_graph_assign: false\n"}));
  auto replicas = load_with({"vector:\n  drain_replica_target_factor: 1.5\n"});
  ASSERT_TRUE(replicas);
  EXPECT_EQ(replicas->vector.drain_replica_target_factor, 1.5f);
  auto global = load_with({"vector:\n  user_centroids: global\n"});
  ASSERT_TRUE(global);
  EXPECT_EQ(global->vector.user_centroids, cfg::CentroidAlignment::Global);
  // An explicit false must win over the built-in true.
  auto shortlist = load_with({"vector:\n  drain_graph_assign: false\n"});
  ASSERT_TRUE(shortlist);
  EXPECT_FALSE(shortlist->vector.drain_graph_assign);
}

TEST(ConfigValidation, ClampAndFloorWarnings) {
  LogCapture cap;
  // Out-of-range values for these two keys do not fail the load. They are replaced, 1 by 0.03 and
  // 0 by 0.5, and each replacement logs a warning.
  auto r = load_with({"vector:\n  centroid_graph_parity_gap: 1\n  centroid_graph_concentration_ratio: 0\n"});
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->vector.centroid_graph_parity_gap, 0.03);
  EXPECT_DOUBLE_EQ(r->vector.centroid_graph_concentration_ratio, 0.5);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The ratio warning comes first although the YAML names the gap first, so the order is that of
  // the checks and not of the document.
  EXPECT_NE(lines[0].find("concentration_ratio must be finite"), std::string::npos);
  EXPECT_NE(lines[1].find("got=1"), std::string::npos);

  // Empties the shared list, so the single line expected below comes from the second load alone.
  LogCapture cap2;
  // Lowering the recall target below the default register floor of 0.98 is accepted with a
  // warning, because the two settings are checked against each other after merging.
  auto w = load_with({"vector:\n  target_recall: 0.9\n"});
  ASSERT_TRUE(w);
  auto l2 = cap2.lines();
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_NE(l2[0].find("vector.hnsw_register_floor = 0.98 is above vector.target_recall = 0.9"), std::string::npos);
}

TEST(ConfigValidation, ScratchRoot) {
  korvel::testing::TempDir t;
  // A regular file cannot have anything below it, so a scratch root at file/below cannot be
  // created and the load must fail with that path in its message.
  t.write("file", "x");
  auto bad = load_with({"storage:\n  scratch_root: " + (t.path() / "file/below").string() + "\n"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("storage.scratch_root " + (t.path() / "file/below").string() + ": "),
            std::string::npos);
  auto good = load_with({"storage:\n  scratch_root: " + (t.path() / "a/b").string() + "\n"});
  ASSERT_TRUE(good);
  // Loading a config has an effect on disk: both missing levels, a and b, now exist.
  EXPECT_TRUE(fs::is_directory(t.path() / "a/b"));
}

TEST(ConfigLayers, UserFileLocation) {
  korvel::testing::TempDir t;
  t.write("home/.config/korvel/config.yaml", "vector:\n  fine_nprobe_floor: 9\n");
  // Written just to make the xdg directory exist without a config file in it.
  t.write("xdg/unrelated", "");
  t.write("cwd/korvel.yaml", "vector:\n  fine_nprobe_floor: 10\n");
  auto old_cwd = fs::current_path();
  const char* old_home = std::getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", (t.path() / "home").c_str(), 1);
  // Must be unset for the first part, since a valid XDG_CONFIG_HOME would take the place of HOME.
  unsetenv("XDG_CONFIG_HOME");
  fs::current_path(t.path() / "cwd");

  auto paths = cfg::layer_paths();
  bool has_home = false, has_cwd = false;
  for (auto& p : paths) {
    has_home |= p == t.path() / "home/.config/korvel/config.yaml";
    // This entry is a relative path, so which file it means depends on the working directory when
    // the config is loaded.
    has_cwd |= p == "korvel.yaml";
  }
  EXPECT_TRUE(has_home);
  EXPECT_TRUE(has_cwd);
  auto loaded = cfg::Config::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->vector.fine_nprobe_floor, 10u);  // ./korvel.yaml is the highest layer

  // With XDG_CONFIG_HOME set, HOME is not consulted even when XDG holds no file.
  setenv("XDG_CONFIG_HOME", (t.path() / "xdg").c_str(), 1);
  for (auto& p : cfg::layer_paths()) EXPECT_NE(p, t.path() / "home/.config/korvel/config.yaml");
  // A value that is not UTF-8 counts as unset: XDG gives way to HOME, and HOME to nothing.
  setenv("XDG_CONFIG_HOME", "/tmp/\xff\xfe", 1);
  paths = cfg::layer_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), t.path() / "home/.config/korvel/config.yaml"), paths.end());
  // A real config file sits below the badly named home, so its absence from the paths can come
  // only from the name and not from a missing file.
  t.write("bad\xff/.config/korvel/config.yaml", "vector:\n  fine_nprobe_floor: 9\n");
  setenv("HOME", (t.path() / "bad\xff").c_str(), 1);
  for (auto& p : cfg::layer_paths()) EXPECT_EQ(p.string().find("bad"), std::string::npos) << p;

  // These settings belong to the whole process, so later tests would see them if they were not put
  // back.
  fs::current_path(old_cwd);
  unsetenv("XDG_CONFIG_HOME");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(ConfigValidation, FallbackDropsEveryLayerAndLogsOnce) {
  LogCapture cap;
  // The lower layer is valid by itself and the higher one is not. Falling back drops both, so
  // fine_nprobe_floor returns to 4 and not to 8.
  auto c = cfg::Config::or_fallback(load_with({"vector:\n  fine_nprobe_floor: 8\n", "vector:\n  target_recall: 1.5\n"}));
  EXPECT_EQ(c.vector.fine_nprobe_floor, 4u);  // the clean layer is not applied either
  EXPECT_DOUBLE_EQ(c.vector.target_recall, 0.99);
  auto lines = cap.lines();
  // One line carries both the reason and the fallback, so the failure is not reported twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("operator config failed to load (invalid config: vector.target_recall must be in "
                          "(0.0, 1.0], got 1.5); falling back to embedded defaults"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].rfind("korvel::config: ", 0), 0u);
}
