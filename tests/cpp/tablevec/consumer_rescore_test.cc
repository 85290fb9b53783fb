// A handle opened in consumer memory mode loads the manifest's parts in their routing
// form, whose cell summaries carry no fp32 centroids. Its vector queries score those
// cells from the full parts instead, and answer as the writer's handle does; when the
// full parts cannot be loaded the query fails, naming the cell it could not score.
#include <gtest/gtest.h>

#include "commit/commit_support.h"
#include "cloud/cloud_test_util.h"
#include "support/random_vectors.h"
#include "supertable/query/vector/global_search.h"
#include "supertable/writer/append.h"

namespace korvel::consumerrescoretest {
namespace {

namespace qv = supertable::query::vector;
using supertable::table::Supertable;

constexpr int kRows = 600;

std::vector<float> row_vector(const std::vector<float>& noise, int i) {
  return std::vector<float>(noise.begin() + i * 16, noise.begin() + (i + 1) * 16);
}

std::shared_ptr<arrow::RecordBatch> rows(const std::vector<float>& noise, int first, int count) {
  std::vector<int64_t> ns;
  for (int i = first; i < first + count; ++i) ns.push_back(i);
  auto base = committest::rows_of(ns);
  arrow::FloatBuilder values;
  (void)values.AppendValues(noise.data() + first * 16, size_t(count) * 16);
  std::shared_ptr<arrow::Array> flat;
  (void)values.Finish(&flat);
  auto list = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), 16), count, flat);
  return *base->AddColumn(2, arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16)), list);
}

std::vector<StableId> ids_of(const qv::Hits& hits) {
  std::vector<StableId> out;
  for (const auto& h : hits) out.push_back(*h.stable_id);
  return out;
}

TEST(TableVectorConsumerRescore, StrippedCellsScoreFromTheFullPartsOrFail) {
  testing::TempDir d;
  auto disk = committest::local(d.path() / "t");
  const auto noise = testing::normal_floats(size_t(kRows) * 16, 31);
  {
    auto t = Supertable::create(committest::vector_options_on(disk));
    ASSERT_TRUE(t) << t.error().to_string();
    for (int first = 0; first < kRows; first += 200) ASSERT_TRUE(supertable::writer::append(*t, rows(noise, first, 200)));
  }
  auto writer = Supertable::open(committest::vector_options_on(disk));
  ASSERT_TRUE(writer);
  auto consumer_options = committest::vector_options_on(disk);
  consumer_options.summary_centroids_from_superfiles = true;
  auto consumer = Supertable::open(consumer_options);
  ASSERT_TRUE(consumer) << consumer.error().to_string();
  auto listed = consumer->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(listed);
  bool stripped = false;
  for (const auto& e : *listed)
    for (const auto& [field, summary] : e->vector_summary)
      for (const auto& cell : summary.cells) stripped = stripped || cell.clusters.stripped();
  ASSERT_TRUE(stripped) << "the consumer's summaries kept their centroids";

  for (int q : {3, 250, 599}) {
    SCOPED_TRACE(q);
    const auto query = row_vector(noise, q);
    auto want = qv::vector_search_global_index(writer->pinned_reader(), "emb", query, 10, {});
    ASSERT_TRUE(want) << want.error().to_string();
    auto got = qv::vector_search_global_index(consumer->pinned_reader(), "emb", query, 10, {});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got), ids_of(*want));
  }

  // Without the full parts the consumer has nothing to score its stripped cells from:
  // a warning says so, and the query fails rather than drop the cells.
  const auto& m = consumer->current()->manifest();
  ASSERT_TRUE(m);
  for (const auto& p : m->parts) {
    ASSERT_TRUE(p.routing) << "a part without a routing form";
    ASSERT_TRUE(disk->delete_object(p.uri).has_value()) << p.uri;
  }
  auto cold_options = committest::vector_options_on(disk);
  cold_options.summary_centroids_from_superfiles = true;
  auto cold = Supertable::open(cold_options);
  ASSERT_TRUE(cold) << cold.error().to_string();
  storage::testing::LogCapture logs;
  auto failed = qv::vector_search_global_index(cold->pinned_reader(), "emb", row_vector(noise, 3), 10, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), supertable::error::QueryError::Kind::Internal);
  EXPECT_TRUE(failed.error().text().starts_with("deferred admit rescore: no manifest-published fp32 covers superfile "))
      << failed.error().text();
  int warned = 0;
  for (const auto& line : logs.take())
    warned += line.find("[supertable] full-part centroid hydration unavailable (") != std::string::npos &&
              line.find("); falling back to per-superfile centroid reads") != std::string::npos;
  EXPECT_GE(warned, 1);
}

}  // namespace
}  // namespace korvel::consumerrescoretest
