// Superfiles with vector regions: the stored-codec check of every fan-out open, and the
// inline stable ids, used only when the region covers exactly the superfile's rows.
#include "fanout_support.h"
#include "sfreader/sf_support.h"
#include "supertable/query/fanout/fanout_context.h"
#include "supertable/query/fanout/stable_ids.h"
#include "vecreader/mc_support.h"
#include "utils/int128.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
namespace vr = korvel::testing::vr;
namespace sch = korvel::supertable::schema;
using korvel::supertable::query::SuperfileHit;

// Writes whole superfiles into memory, each a Parquet body with a vector region spliced onto it,
// and runs two pieces of fan-out code on the readers opened from those bytes. with_region does the
// splicing for both superfile builders and takes the row count of the body apart from the region,
// so a test can make the two disagree. The codec test hands its readers straight to the check and
// needs no table. The stable id test also adds the same bytes to a Table, because the functions it
// calls want a manifest entry beside the superfile.
constexpr uint64_t kDim = 16;

sftest::sb::VectorConfig emb(sch::Metric m, sch::RerankCodec c, uint64_t rot_seed) {
  sftest::sb::VectorConfig vc;
  vc.rot_seed = rot_seed;
  vc.column = "emb";
  vc.dim = kDim;
  vc.metric = m;
  vc.rerank_codec = c;
  return vc;
}

// A superfile of `rows` body rows (ids sftest::id_of) spliced with `region`.
std::vector<uint8_t> with_region(int64_t rows, const std::vector<uint8_t>& region, const sftest::sb::VectorConfig& vc,
                                 sftest::sb::VectorLayout layout) {
  // The same batches feed the body and the stable id sidecar below, so both hold the ids of rows 0
  // to rows - 1.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{sftest::rows_batch(0, rows)};
  auto body = sftest::ft::encode_parquet_body(sftest::rows_schema(), batches, {}, 500, {{"_id", 8192}});
  EXPECT_TRUE(body.has_value());
  sftest::sb::BuilderOptions o(sftest::rows_schema(), "_id", {}, {vc});
  o.vector_layout = layout;
  auto kv = sftest::sb::superfile_kvs(o, uint64_t(rows), std::nullopt);
  EXPECT_TRUE(kv.has_value());
  std::vector<uint8_t> raw = sftest::sb::stable_id_sidecar_bytes(batches, "_id");
  auto [packed, pairs] = sftest::sb::pack_id_sidecar(raw, *kv);
  std::vector<uint8_t> none, out;
  // An empty reader with length 0 takes the place of the full-text stream, since these files carry
  // a vector region but no full-text index.
  sftest::ft::SpanByteReader fr(none), vreg(region);
  sftest::ft::VectorByteWriter dst(out);
  auto r = sftest::ft::splice_index_streams_to(std::move(*body), fr, 0, vreg, region.size(), packed, packed.size(),
                                               pairs, dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

// Body and region both have 40 rows here. The codec and the metric each come twice, once in the
// enum of the region builder and once in that of the schema, and a caller has to pass matching
// pairs, because the first pair shapes the bytes and the second the metadata that describes them.
std::vector<uint8_t> single_region_superfile(vr::RerankCodec codec, vr::Metric m, sch::RerankCodec sc, sch::Metric sm) {
  auto region = vr::build_region(m, codec, 40, kDim, 7);
  return with_region(40, region.bytes, emb(sm, sc, 7 * 1000 + 3), sftest::sb::VectorLayout::Ivf);
}

// body_rows is independent of the cell sizes. Cells {4, 6} hold ten vectors, so 10 body rows are
// covered in full and 12 leave two rows without a vector.
std::vector<uint8_t> multi_cell_superfile(int64_t body_rows, std::vector<uint64_t> cells, vr::RerankCodec codec,
                                          sch::RerankCodec sc, vr::Metric m = vr::Metric::L2Sq,
                                          sch::Metric sm = sch::Metric::L2Sq) {
  auto mc = vr::build_multi_cell(cells, kDim, codec, m);
  return with_region(body_rows, mc.bytes, emb(sm, sc, 77), sftest::sb::VectorLayout::MultiCellIvf);
}

fo::ReaderPtr open_bytes(const std::vector<uint8_t>& file) {
  auto r = korvel::superfile::reader::SuperfileReader::open_with(korvel::utils::Bytes::copy_of(std::span<const uint8_t>(file)), true);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? fo::ReaderPtr(*r) : nullptr;
}

std::vector<sch::VectorConfig> table_config(sch::Metric m, std::string column = "emb") {
  sch::VectorConfig c;
  c.column = std::move(column);
  c.dim = kDim;
  c.metric = m;
  return {c};
}

TEST(QueryFanoutCodecCheck, StoredCodecMustServeTheTable) {
  auto sq16 = open_bytes(single_region_superfile(vr::RerankCodec::Sq16, vr::Metric::Cosine, sch::RerankCodec::Sq16,
                                                 sch::Metric::Cosine));
  auto sq8 = open_bytes(multi_cell_superfile(10, {4, 6}, vr::RerankCodec::Sq8Residual, sch::RerankCodec::Sq8Residual));
  auto fp32 = open_bytes(single_region_superfile(vr::RerankCodec::Fp32, vr::Metric::L2Sq, sch::RerankCodec::Fp32,
                                                 sch::Metric::L2Sq));
  auto sq16_cells = open_bytes(multi_cell_superfile(10, {4, 6}, vr::RerankCodec::Sq16, sch::RerankCodec::Sq16,
                                                    vr::Metric::Cosine, sch::Metric::Cosine));
  // The cases share these readers and dereference them in the loop, so a superfile that failed to
  // open has to end the test here.
  ASSERT_TRUE(sq16 && sq8 && fp32 && sq16_cells);
  struct Case {
    const char* name;
    fo::ReaderPtr reader;
    std::vector<sch::VectorConfig> configs;
    std::string error;  // empty: passes
  };
  // Sq16 passes for a cosine table and is refused for L2Sq, and the message gains a second reason
  // when the superfile has cells. The check looks at columns the table configures, so the same
  // sq16 file passes once the table names another column or none.
  const std::vector<Case> cases = {
      {"sq16 under l2sq", sq16, table_config(sch::Metric::L2Sq),
       "failed to run the query: vector codec sq16 stored for \"emb\" cannot serve this table (metric L2Sq)"},
      {"sq16 under cosine", sq16, table_config(sch::Metric::Cosine), ""},
      {"column the table does not configure", sq16, table_config(sch::Metric::L2Sq, "other"), ""},
      {"no vector columns", sq16, {}, ""},
      {"mergeable codec in cells", sq8, table_config(sch::Metric::L2Sq), ""},
      {"fp32 outside cells", fp32, table_config(sch::Metric::L2Sq), ""},
      {"sq16 cells under l2sq", sq16_cells, table_config(sch::Metric::L2Sq),
       "failed to run the query: vector codec sq16 stored for \"emb\" cannot serve this table (metric L2Sq; a "
       "multi-cell unit requires an IVF-mergeable codec)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fo::verify_superfile_vector_codecs(*c.reader, c.configs);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(QueryFanoutStableIds, InlineIdsOnlyWhenTheRegionCoversEveryRow) {
  Table t;
  // Inline ids of the cells are 3l + 1; the id column holds sftest::id_of(l).
  auto covering = multi_cell_superfile(10, {4, 6}, vr::RerankCodec::Sq8Residual, sch::RerankCodec::Sq8Residual);
  auto short_region = multi_cell_superfile(12, {4, 6}, vr::RerankCodec::Sq8Residual, sch::RerankCodec::Sq8Residual);
  auto a = t.add_bytes(covering, 10, 1, 10, mf::VectorLayout::MultiCellIvf);  // never dense: multi-cell
  auto b = t.add_bytes(short_region, 12, 1, 12, mf::VectorLayout::MultiCellIvf);
  auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  auto hits_of = [](const mf::SuperfileEntry& e, std::vector<uint32_t> rows) {
    std::vector<SuperfileHit> out;
    for (uint32_t r : rows) out.push_back(SuperfileHit{std::nullopt, e.superfile_id, r, 0});
    return out;
  };
  auto ra = open_bytes(covering);
  // Rows go in descending order to show that each hit gets the id of its own row: 3 * 5 + 1 = 16
  // first, then 3 * 0 + 1 = 1.
  auto hits = hits_of(*a, {5, 0});
  ASSERT_TRUE(fo::attach_stable_ids(hits, *ra, *a, stats).has_value());
  EXPECT_EQ(hits[0].stable_id, korvel::StableId{16});
  EXPECT_EQ(hits[1].stable_id, korvel::StableId{1});

  // Ten vector rows for twelve documents: a cell-packed hit still names a vector row,
  // never a body row, so its id comes from the inline region and not the id column.
  auto rb = open_bytes(short_region);
  auto other = hits_of(*b, {5, 9});
  ASSERT_TRUE(fo::attach_stable_ids(other, *rb, *b, stats).has_value());
  EXPECT_EQ(other[0].stable_id, korvel::StableId{16});
  EXPECT_EQ(other[1].stable_id, korvel::StableId{28});

  auto reader = t.reader();
  auto rows = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{5});
  // The last argument picks the source. For row 5 of the same superfile, true gives the inline id
  // 16 and false gives the value of the id column.
  auto inl = fo::read_ids_for_locals(reader, "_id", *a, rows, stats, true);
  ASSERT_TRUE(inl.has_value()) << inl.error().to_string();
  EXPECT_EQ(inl->at(0), korvel::StableId{16});
  auto col = fo::read_ids_for_locals(reader, "_id", *a, rows, stats, false);
  ASSERT_TRUE(col.has_value());
  EXPECT_EQ(col->at(0), sftest::id_of(5));
  // Routing wants an id for each of the 12 body rows. Row 11 lies past the ten vector rows, so its
  // id can come from the column but not from the region.
  auto by_local = fo::stable_ids_by_local_for_routing(reader, *b, *rb, stats);
  ASSERT_TRUE(by_local.has_value());
  ASSERT_EQ(by_local->size(), 12u);
  EXPECT_EQ(by_local->at(11), sftest::id_of(11));
}

}  // namespace
}  // namespace fanouttest
