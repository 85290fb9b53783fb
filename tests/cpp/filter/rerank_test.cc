// The rerank work: exact distances for a superfile's shortlisted candidates, returned as
// hits with stable ids by dense arithmetic or, otherwise, read from the id column.
#include <gtest/gtest.h>

#include "fanout/fanout_support.h"
#include "sfreader/sf_support.h"
#include "supertable/query/filter/bitmap_works.h"
#include "supertable/schema/index_enums.h"
#include "vecreader/vr_support.h"
#include "utils/int128.h"

namespace korvel::filtertest {
namespace {

namespace fo = supertable::query::fanout;
namespace qf = supertable::query::filter;
namespace vr = korvel::testing::vr;
namespace mf = supertable::manifest;

// A superfile of `rows` rows (ids from sftest::id_of: every fourth negative) with a
// vector column "emb" of dimension 32.
std::vector<uint8_t> vector_superfile(int64_t rows, vr::BuiltRegion& region) {
  region = vr::build_region(vr::Metric::L2Sq, vr::RerankCodec::Sq8Residual, uint64_t(rows), 32, 11);
  sftest::sb::VectorConfig vc;
  vc.column = "emb";
  vc.dim = 32;
  vc.rot_seed = 11 * 1000 + 3;
  vc.metric = supertable::schema::Metric::L2Sq;
  vc.rerank_codec = supertable::schema::RerankCodec::Sq8Residual;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int64_t at = 0; at < rows; at += 300) batches.push_back(sftest::rows_batch(at, std::min<int64_t>(300, rows - at)));
  auto body = sftest::ft::encode_parquet_body(sftest::rows_schema(), batches, {}, 500, {{"_id", 8192}});
  EXPECT_TRUE(body.has_value());
  auto kv = sftest::sb::superfile_kvs(sftest::sb::BuilderOptions(sftest::rows_schema(), "_id", {}, {vc}),
                                      uint64_t(rows), std::nullopt);
  EXPECT_TRUE(kv.has_value());
  std::vector<uint8_t> raw = sftest::sb::stable_id_sidecar_bytes(batches, "_id");
  auto [packed, pairs] = sftest::sb::pack_id_sidecar(raw, *kv);
  std::vector<uint8_t> none, file;
  sftest::ft::SpanByteReader fr(none), vreader(region.bytes);
  sftest::ft::VectorByteWriter dst(file);
  auto r = sftest::ft::splice_index_streams_to(std::move(*body), fr, 0, vreader, region.bytes.size(), packed,
                                               packed.size(), pairs, dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return file;
}

TEST(QueryFilterRerank, HitsCarryStableIdsByArithmeticOrRead) {
  vr::BuiltRegion region;
  const auto file = vector_superfile(600, region);
  auto opened = superfile::reader::SuperfileReader::open_with(utils::Bytes::copy_of(std::span<const uint8_t>(file)), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  fo::ReaderPtr reader = *opened;
  std::vector<float> q(region.rows.begin() + 64, region.rows.begin() + 96);
  auto scan = reader->vector_reader()->search_clusters_scan({"emb", q, vr::all_clusters(*reader->vector_reader()), 10, 8},
                                                                  std::nullopt);
  ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
  ASSERT_FALSE(scan->candidates.empty());

  fanouttest::Table table;  // any table: the rerank reads only its own superfile
  auto ctx = fo::FanoutContext::make(table.reader(), {}, fo::FanoutOptions{});
  auto query = std::make_shared<qf::RerankQuery>();
  query->column = "emb";
  query->query = q;
  query->k = 5;
  query->stats = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
  auto work = qf::rerank_work(query);

  auto entry = std::make_shared<mf::SuperfileEntry>();
  entry->superfile_id.value = mf::Uuid::new_v4();
  entry->n_docs = 600;
  entry->id_min = -(600 + 1000);
  entry->id_max = 600 + 1000;
  auto read = work(reader, entry, scan->candidates, ctx);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->size(), 5u);
  for (size_t i = 0; i < read->size(); ++i) {
    const auto& h = (*read)[i];
    EXPECT_EQ(h.superfile_id, entry->superfile_id);
    EXPECT_EQ(h.stable_id, sftest::id_of(h.local_doc_id)) << "read from the id column";
    if (i) EXPECT_LE((*read)[i - 1].score, h.score) << "nearest first";
  }

  // A dense span gives each hit id_min + row without a read; a multi-cell layout never.
  auto dense = std::make_shared<mf::SuperfileEntry>(*entry);
  dense->id_min = 1000;
  dense->id_max = 1599;
  auto by_span = work(reader, dense, scan->candidates, ctx);
  ASSERT_TRUE(by_span.has_value());
  for (const auto& h : *by_span) EXPECT_EQ(h.stable_id, StableId{1000} + h.local_doc_id);
  auto cells = std::make_shared<mf::SuperfileEntry>(*dense);
  cells->vector_layout = mf::VectorLayout::MultiCellIvf;
  // Nor does a body read: a cell-packed hit names a vector row, and this region holds
  // no inline ids, so the id is left for the caller to resolve.
  auto by_read = work(reader, cells, scan->candidates, ctx);
  ASSERT_TRUE(by_read.has_value()) << by_read.error().to_string();
  for (const auto& h : *by_read) EXPECT_EQ(h.stable_id, std::nullopt);
}

}  // namespace
}  // namespace korvel::filtertest
