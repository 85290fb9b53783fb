// Publication of the centroid router: which settings ask for a router section, and how
// each failure is reported (a warning, no reference, never an error).
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/stamp/router_publish.h"
#include "supertable/stamp/stamp_step.h"

namespace korvel::stamptest {
namespace {

using config::IvfRouter;
using config::VectorSearchMode;

struct RouterSettings {
  VectorSearchMode mode = VectorSearchMode::Ivf;
  IvfRouter router = IvfRouter::CentroidGraph;
  uint64_t fanout = 1024;
  uint64_t floor = 10000000;
};

VecTable::Adjust router_settings(RouterSettings s) {
  return [s](st::options::SupertableOptions& o) {
    o.vector_settings.search_mode = s.mode;
    o.vector_settings.ivf_router = s.router;
    o.vector_settings.global_fine_fanout = s.fanout;
    o.vector_settings.centroid_graph_scale_floor_docs = s.floor;
  };
}

// What the slow-state stamp hands the publication: the hidden table, its committed
// snapshot, its listed superfiles and the centroid section its list names.
struct PublishInputs {
  std::shared_ptr<st::table::SupertableInner> hidden;
  std::shared_ptr<const mf::ManifestSnapshot> base;
  mf::EntryList entries;
  mf::list::RoutingRef section;

  std::optional<mf::list::RoutingRef> publish() const {
    return st::stamp::build_and_publish_centroid_router_section(*hidden, *base, entries, section);
  }
};

PublishInputs publish_inputs(VecTable& t) {
  PublishInputs in;
  auto m = hidden_list(t);
  EXPECT_TRUE(m && m->slow_vector_state_centroids);
  in.hidden = t.hidden().inner();
  in.base = in.hidden->current();
  auto entries = st::stamp::listed_entries(*in.base);
  EXPECT_TRUE(entries);
  in.entries = *entries;
  in.section = *m->slow_vector_state_centroids;
  return in;
}

uint64_t rows_of(const mf::EntryList& entries) {
  uint64_t n = 0;
  for (const auto& e : entries) n += e->n_docs;
  return n;
}

// A drained table of 300 rows; `floor_offset` moves the automatic rule's floor relative
// to the hidden table's row count.
struct GateCase {
  const char* name;
  RouterSettings settings;
  int64_t floor_offset;  // applied when set: floor = hidden rows + offset
  bool use_offset;
  bool published;
};

TEST(StampRouterPublish, OnlyTheSettingsThatRouteThroughTheGraphPublishOne) {
  const GateCase cases[] = {
      {"centroid_graph", {}, 0, false, true},
      {"centroid_graph ignores the floor", {}, 1, true, true},
      {"hnsw_ivf", {VectorSearchMode::HnswIvf}, 0, false, false},
      {"flat_ivf", {VectorSearchMode::FlatIvf}, 0, false, false},
      {"stamped", {VectorSearchMode::Ivf, IvfRouter::Stamped}, 0, false, false},
      {"no fan-out", {VectorSearchMode::Ivf, IvfRouter::CentroidGraph, 0}, 0, false, false},
      {"auto at the floor", {VectorSearchMode::Ivf, IvfRouter::Auto}, 0, true, true},
      {"auto one row below the floor", {VectorSearchMode::Ivf, IvfRouter::Auto}, 1, true, false},
      {"auto under the default floor", {VectorSearchMode::Ivf, IvfRouter::Auto}, 0, false, false},
  };
  // The hidden row count is fixed by the rows written; a first table tells it.
  uint64_t hidden_rows = 0;
  {
    VecTable probe(8, superfile::vector::Metric::Cosine, router_settings({}));
    probe.append(0, 300);
    drain(probe);
    hidden_rows = rows_of(publish_inputs(probe).entries);
    ASSERT_GT(hidden_rows, 0u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterSettings s = c.settings;
    if (c.use_offset) s.floor = uint64_t(int64_t(hidden_rows) + c.floor_offset);
    VecTable t(8, superfile::vector::Metric::Cosine, router_settings(s));
    t.append(0, 300);
    drain(t);
    const auto in = publish_inputs(t);
    ASSERT_EQ(rows_of(in.entries), hidden_rows);
    Captured log;
    const auto ref = in.publish();
    EXPECT_EQ(ref.has_value(), c.published);
    if (!c.published) {
      EXPECT_FALSE(log.has("centroid-router")) << log.all();
      continue;
    }
    EXPECT_TRUE(ref->uri.starts_with("slow-vector-state/state-")) << ref->uri;
    EXPECT_EQ(ref->uri, "slow-vector-state/state-" + ref->content_hash.to_hex() + ".bin");
    EXPECT_TRUE(log.has("centroid-router: published section uri=" + ref->uri)) << log.all();
    // The same router again names the same object, found already stored.
    EXPECT_EQ(in.publish(), ref);
  }
}

// Each failure is one warning with its error and no reference, under the component
// that failed: the fetch and the upload under the stamp, the reader opens under vector
// search.
TEST(StampRouterPublish, EachFailureWarnsAndPublishesNothing) {
  testing::TempDir dir;
  auto fault = std::make_shared<testing::FaultStorageProvider>(committest::local(dir.path() / "t"));
  VecTable t(8, superfile::vector::Metric::Cosine, router_settings({}), fault);
  t.append(0, 300);
  drain(t);
  // A fresh connection: no reader of the hidden cells is cached yet.
  auto other = t.reopen();
  PublishInputs in = publish_inputs(t);
  in.hidden = other.inner()->hidden_index()->inner();
  in.base = in.hidden->current();
  using Rule = testing::FaultStorageProvider::FailRule;
  const auto is_put = [](testing::StorageOp op) {
    return op == testing::StorageOp::PutAtomic || op == testing::StorageOp::PutMultipart ||
           op == testing::StorageOp::PutOverwrite;
  };
  std::vector<std::string> superfiles;
  for (const auto& e : in.entries) superfiles.push_back(e->storage_path());
  const struct {
    const char* name;
    bool wrong_digest;
    Rule rule;
    const char* line;
    const char* target;
  } cases[] = {
      {"section digest", true, {}, "centroid-router publish: centroid section fetch failed error=content hash mismatch",
       "korvel::supertable::stamp"},
      {"reader open", false,
       [superfiles](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
         for (const auto& p : superfiles)
           if (r.key.ends_with(p)) return storage::StorageError::permanent(std::string(r.key), "unreadable");
         return std::nullopt;
       },
       "centroid-router publish: reader open failed error=", "korvel::supertable::query::vector"},
      {"upload", false,
       [is_put](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
         if (is_put(r.op) && r.key.find("slow-vector-state/") != std::string_view::npos)
           return storage::StorageError::permanent(std::string(r.key), "refused");
         return std::nullopt;
       },
       "centroid-router publish: section write failed error=storage: ", "korvel::supertable::stamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = in;
    if (c.wrong_digest) run.section.content_hash = mf::part::ContentHash::of(std::span<const uint8_t>());
    fault->set_fail_rule(c.rule);
    Captured log;
    EXPECT_FALSE(run.publish());
    fault->set_fail_rule({});
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_EQ(log.target_of(c.line), c.target);
    EXPECT_FALSE(log.has("published section")) << log.all();
  }
  // Unbroken, the same inputs publish.
  EXPECT_TRUE(in.publish());
}

}  // namespace
}  // namespace korvel::stamptest
