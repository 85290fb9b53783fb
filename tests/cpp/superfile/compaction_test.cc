// Vector intake and finishing, the carried-body rewrite and the compaction builds, all
// read back through the superfile reader: a merge of superfiles with deletions must hold
// exactly what a build from the surviving rows holds.
#include <gtest/gtest.h>

#include <bit>

#include <arrow/api.h>
#include <roaring/roaring.hh>

#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <tuple>

#include "superfile/builder/compaction.h"
#include "superfile/builder/merge_vectors.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/search.h"
#include "superfile/ids/packed_ids.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/cell_posting.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/spill.h"
#include "superfile/vector/vector_builder.h"
#include "supertable/schema/table_schema.h"
#include "support/footer_edit.h"
#include "test_support.h"
#include "utils/int128.h"

namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;
namespace fr = korvel::superfile::fts::reader;
namespace vec = korvel::superfile::vector;
using korvel::superfile::error::BuildError;
using korvel::superfile::reader::SuperfileReader;
using korvel::utils::Bytes;
using K = BuildError::Kind;
using SchemaMetric = korvel::supertable::schema::Metric;
using SchemaCodec = korvel::supertable::schema::RerankCodec;

namespace {

// The top `k` rows of an OR of `terms` over the title column.
korvel::superfile::reader::RowHits title_should(const SuperfileReader& r, const std::vector<std::string>& terms,
                                                size_t k) {
  fr::ClauseInputs in;
  in.column = "title";
  in.should_terms = terms;
  in.k = k;
  auto view = r.fts_scored(std::nullopt);
  EXPECT_TRUE(view.has_value());
  if (!view) return {};
  auto prepared = fr::prepare_clauses(**view, in);
  EXPECT_TRUE(prepared.has_value());
  if (!prepared) return {};
  auto hits = r.run_prepared(std::move(*prepared), std::nullopt);
  EXPECT_TRUE(hits.has_value());
  return hits ? *hits : korvel::superfile::reader::RowHits{};
}

constexpr uint64_t kDimA = 16, kDimB = 24;

std::shared_ptr<arrow::Schema> schema() {
  return sb::stamp_ids_by_position(arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false),
                                                  arrow::field("title", arrow::large_utf8()),
                                                  arrow::field("n", arrow::int64())}));
}

// Text of row `id`: words from a skewed vocabulary, so terms have every frequency.
std::string text_of(int64_t id) {
  std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 1);
  std::string t;
  const int words = 3 + static_cast<int>(rng() % 9);
  for (int w = 0; w < words; ++w) {
    const uint64_t r = rng() % 1000;
    const uint64_t k = r < 500 ? r % 8 : r < 900 ? 8 + r % 60 : 68 + r % 900;
    t += (w ? " w" : "w") + std::to_string(k);
  }
  return t;
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<int64_t>& ids) {
  arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder tb;
  arrow::Int64Builder nb;
  for (int64_t id : ids) {
    (void)idb.Append(arrow::Decimal128(id % 5 == 4 ? -id : id));
    if (id % 13 == 6) (void)tb.AppendNull();
    else (void)tb.Append(text_of(id));
    (void)nb.Append(id * 3);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)idb.Finish(&a);
  (void)tb.Finish(&b);
  (void)nb.Finish(&c);
  return arrow::RecordBatch::Make(schema(), static_cast<int64_t>(ids.size()), {a, b, c});
}

std::vector<float> vectors_of(const std::vector<int64_t>& ids, uint64_t dim, uint64_t salt) {
  std::vector<float> out;
  for (int64_t id : ids) {
    std::mt19937_64 rng(static_cast<uint64_t>(id) * 31 + salt);
    std::normal_distribution<float> g;
    for (uint64_t d = 0; d < dim; ++d) out.push_back(g(rng) * 0.3f);
  }
  return out;
}

sb::BuilderOptions options(bool with_vectors, bool positions = true) {
  sb::FtsConfig fc;
  fc.name = "title";
  fc.positions = positions;
  std::vector<sb::VectorConfig> vc;
  if (with_vectors) {
    vc.push_back(sb::VectorConfig{.column = "emb", .dim = kDimA, .metric = SchemaMetric::L2Sq,
                                  .rerank_codec = SchemaCodec::Fp32});
    vc.push_back(sb::VectorConfig{.column = "emb2", .dim = kDimB, .metric = SchemaMetric::Cosine,
                                  .rerank_codec = SchemaCodec::Sq16});
  }
  sb::BuilderOptions o(schema(), "_id", {fc}, vc);
  o.max_rows_per_row_group = 256;
  return o;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// One superfile from rows `ids` (in batches of at most 150 rows).
std::vector<uint8_t> build(const std::vector<int64_t>& ids, bool with_vectors, sb::SpliceResult* res = nullptr,
                           std::optional<sb::BuilderOptions> opts = std::nullopt) {
  auto b = sb::SuperfileBuilder::create(opts ? *opts : options(with_vectors));
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  for (size_t at = 0; at < ids.size(); at += 150) {
    std::vector<int64_t> part(ids.begin() + static_cast<ptrdiff_t>(at),
                              ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + 150)));
    std::vector<float> a = vectors_of(part, kDimA, 1), c = vectors_of(part, kDimB, 2);
    std::vector<std::span<const float>> spans;
    if (with_vectors) spans = {a, c};
    auto r = b->add_batch(batch_of(part), spans, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  if (res && r) *res = *r;
  return out;
}

std::shared_ptr<SuperfileReader> open(const std::vector<uint8_t>& bytes) {
  auto r = SuperfileReader::open_with(Bytes::copy_of(bytes), true);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : nullptr;
}

std::shared_ptr<const Roaring> bitmap(std::initializer_list<uint32_t> rows) {
  auto r = std::make_shared<Roaring>();
  for (uint32_t x : rows) r->add(x);
  return r;
}

const std::vector<std::string> kTerms = {"w0", "w1", "w5", "w9", "w33", "w67", "w70", "w500", "w901", "nothing"};

// Everything a reader answers that a merge must keep: rows (ids included), term and
// phrase matches, BM25 top hits with their scores.
void expect_same_content(const SuperfileReader& got, const SuperfileReader& want) {
  ASSERT_EQ(got.n_docs(), want.n_docs());
  auto gb = got.get_record_batch(nullptr), wb = want.get_record_batch(nullptr);
  ASSERT_TRUE(gb && wb);
  ASSERT_EQ((*gb)->num_columns(), (*wb)->num_columns());
  for (int c = 0; c < (*wb)->num_columns(); ++c)
    EXPECT_TRUE((*gb)->column(c)->Equals(*(*wb)->column(c))) << (*wb)->schema()->field(c)->name();
  for (const auto& t : kTerms) {
    auto g = got.atoms_match_ids("title", {t}, {}, true);
    auto w = want.atoms_match_ids("title", {t}, {}, true);
    ASSERT_TRUE(g && w) << t;
    EXPECT_EQ(g->first, w->first) << t;
  }
  korvel::superfile::fts::query::Phrase ph;
  ph.push("w0", 0);
  ph.push("w1", 1);
  auto gp = got.atoms_match_ids("title", {}, {ph}, true), wp = want.atoms_match_ids("title", {}, {ph}, true);
  ASSERT_TRUE(gp && wp);
  EXPECT_EQ(gp->first, wp->first);
  for (const auto& pair : std::vector<std::vector<std::string>>{{"w5", "w33"}, {"w67", "w901", "w1"}}) {
    auto top = [&](const SuperfileReader& r) { return title_should(r, pair, 10); };
    // Equal scores; rows equal except for the order of ties (a doc-map changes the
    // order documents are visited in) and which tied rows make the cut at the k-th score.
    auto g = top(got), w = top(want);
    ASSERT_EQ(g.size(), w.size());
    std::vector<std::pair<float, uint32_t>> gs, ws;
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].second, w[i].second);
      if (g[i].second > w.back().second) gs.emplace_back(g[i].second, g[i].first);
      if (w[i].second > w.back().second) ws.emplace_back(w[i].second, w[i].first);
    }
    std::sort(gs.begin(), gs.end());
    std::sort(ws.begin(), ws.end());
    EXPECT_EQ(gs, ws);
  }
}

// Vector hits of both columns for a few queries, probing every cluster with a shortlist
// wide enough to rerank every row: the same rows (ids and vectors) give the same hits.
void expect_same_vectors(const SuperfileReader& got, const SuperfileReader& want) {
  for (const auto& [column, dim, salt] : std::vector<std::tuple<std::string, uint64_t, uint64_t>>{
           {"emb", kDimA, 1}, {"emb2", kDimB, 2}}) {
    for (int64_t qid : {3, 77, 250, 9999}) {
      auto q = vectors_of({qid}, dim, salt);
      auto g = got.vector_search({.column = column, .query = q, .k = 10, .nprobe = 100000, .rerank_mult = 100000});
      auto w = want.vector_search({.column = column, .query = q, .k = 10, .nprobe = 100000, .rerank_mult = 100000});
      ASSERT_TRUE(g.has_value()) << g.error().to_string();
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
      ASSERT_EQ(g->size(), w->size()) << column;
      for (size_t i = 0; i < w->size(); ++i) {
        EXPECT_EQ((*g)[i].first, (*w)[i].first) << column << " query " << qid << " hit " << i;
        EXPECT_NEAR((*g)[i].second, (*w)[i].second, 1e-4) << column;
      }
    }
  }
}

std::vector<int64_t> surviving(const std::vector<int64_t>& ids, const Roaring* deleted) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!deleted || !deleted->contains(static_cast<uint32_t>(i))) out.push_back(ids[i]);
  return out;
}

// One full-text input per part with its deletions; `kept` gets the surviving ids in order.
std::vector<sb::MergeInput> fts_inputs(const std::vector<std::vector<int64_t>>& parts,
                                       const std::vector<std::shared_ptr<const Roaring>>& dels,
                                       std::vector<int64_t>& kept) {
  std::vector<sb::MergeInput> inputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    inputs.push_back(sb::MergeInput{std::nullopt, open(build(parts[i], false)), dels[i]});
    auto s = surviving(parts[i], dels[i].get());
    kept.insert(kept.end(), s.begin(), s.end());
  }
  return inputs;
}

}  // namespace

TEST(SuperfileVectorBuildTest, VectorsRoundTripAndIntakeChecks) {
  sb::SpliceResult res;
  const auto ids = range(0, 400);
  auto file = build(ids, true, &res);
  EXPECT_GT(res.vec.length, 0u);
  EXPECT_EQ(res.vec.offset, res.fts.offset + res.fts.length);
  auto kv = footer::read_kv_metadata(file);
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->at("krv.vec.columns").rfind("[{\"column\":\"emb\",", 0), 0u);
  EXPECT_EQ(kv->count("krv.vec.layout"), 0u);
  auto r = open(file);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->vector_region());
  auto v = sb::input_vector_columns(*r);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].name, "emb");
  auto fp = sb::read_vectors_for_merge(*r, (*v)[0]);
  ASSERT_TRUE(fp.has_value()) << fp.error().to_string();
  EXPECT_EQ(*fp, vectors_of(ids, kDimA, 1));
  // Quantised rows are merged as codes, never read back as floats.
  auto q16 = sb::read_vectors_for_merge(*r, (*v)[1]);
  ASSERT_FALSE(q16.has_value());
  EXPECT_EQ(q16.error().kind, K::VectorReadError);
  // Each stored row is its own nearest neighbour.
  for (int64_t id : {0, 123, 399}) {
    const auto q2 = vectors_of({id}, kDimB, 2);
    auto hits = r->vector_search({.column = "emb2", .query = q2, .k = 1, .nprobe = 1000, .rerank_mult = 1000});
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].first, static_cast<uint32_t>(id));
  }

  auto b = sb::SuperfileBuilder::create(options(true));
  ASSERT_TRUE(b.has_value());
  std::vector<float> a(300), c(3 * kDimB);
  std::vector<std::span<const float>> spans = {a, c};
  auto e = b->add_batch(batch_of({0, 1, 2}), spans, true);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, K::VectorDimMismatch);
  EXPECT_NE(e.error().to_string().find("dim 300 does not match declared dim 48"), std::string::npos)
      << e.error().to_string();
  auto b2 = sb::SuperfileBuilder::create(options(true));
  auto e2 = b2->add_batch(batch_of({0}), {}, true);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().kind, K::VectorCountMismatch);
  // Rows without their vectors would leave the region short of the body.
  auto b3 = sb::SuperfileBuilder::create(options(true));
  ASSERT_TRUE(b3->add_batch_ids_only(batch_of({0, 1})).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto f3 = sb::SuperfileBuilder::finish_to(std::move(*b3), dst);
  ASSERT_FALSE(f3.has_value());
  EXPECT_EQ(f3.error().kind, K::VectorSchemaMismatch);
  EXPECT_TRUE(out.empty());
  // Without a vector builder a prebuilt subsection has nowhere to go.
  auto b4 = sb::SuperfileBuilder::create(options(false));
  auto p4 = b4->set_prebuilt_ivf_subsection(vec::MergedIvfSubsection{});
  ASSERT_FALSE(p4.has_value());
  EXPECT_NE(p4.error().to_string().find("no vector builder"), std::string::npos);
}

TEST(SuperfileVectorBuildTest, MultiCellInstallAndFinish) {
  auto o = [] {
    auto x = options(false);
    x.fts_columns.clear();
    x.vector_columns = {sb::VectorConfig{.column = "emb", .dim = kDimA, .metric = SchemaMetric::L2Sq,
                                         .rerank_codec = SchemaCodec::Fp32}};
    x.vector_layout = sb::VectorLayout::MultiCellIvf;
    return x;
  };
  vec::VectorConfig cfg{"emb", kDimA, 7, nullptr, vec::Metric::L2Sq, vec::RerankCodec::Sq8Residual};
  std::vector<int64_t> all;
  sb::PrebuiltCells cells;
  for (uint32_t cell : {9u, 2u, 5u}) {
    auto ids = range(cell * 100, cell * 100 + 40);
    std::vector<korvel::UInt128> sids;
    for (int64_t id : ids) sids.push_back(static_cast<korvel::UInt128>(id % 5 == 4 ? -id : id));
    auto rows = std::make_shared<const std::vector<float>>(vectors_of(ids, kDimA, 1));
    auto sub = vec::build_cell_subsection_in_memory(cfg, 4, vec::CellPackSource::from_fp32(rows, sids));
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    cells.emplace_back(cell, std::move(*sub));
  }
  for (uint32_t cell : {2u, 5u, 9u})
    for (int64_t id : range(cell * 100, cell * 100 + 40)) all.push_back(id);

  auto b = sb::SuperfileBuilder::create(o());
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  auto dup = cells;
  dup[0].first = 2;
  auto d = b->set_prebuilt_multi_cell_ivfs(std::move(dup));
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().to_string().find("duplicate cell_id 2 in multi-cell pack"), std::string::npos);
  auto wrong = cells;
  wrong[1].second.codec = vec::RerankCodec::Sq16;
  EXPECT_FALSE(b->set_prebuilt_multi_cell_ivfs(std::move(wrong)).has_value());
  EXPECT_FALSE(b->set_prebuilt_multi_cell_ivfs({}).has_value());
  auto plain = sb::SuperfileBuilder::create(options(true));
  auto p = plain->set_prebuilt_multi_cell_ivfs(cells);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().to_string().find("requires MultiCellIvf layout"), std::string::npos);

  // Without cells a multi-cell build would drop its vectors: refused.
  auto none = sb::SuperfileBuilder::create(o());
  ASSERT_TRUE(none->add_batch_ids_only(batch_of(all)).has_value());
  std::vector<uint8_t> sink;
  footer::VectorByteWriter sdst(sink);
  EXPECT_FALSE(sb::SuperfileBuilder::finish_to(std::move(*none), sdst).has_value());

  ASSERT_TRUE(b->set_prebuilt_multi_cell_ivfs(std::move(cells)).has_value());
  ASSERT_TRUE(b->add_batch_ids_only(batch_of(all)).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto kv = footer::read_kv_metadata(out);
  EXPECT_EQ(kv->at("krv.vec.cells"), "[2,5,9]");
  EXPECT_EQ(kv->at("krv.vec.layout"), "multi_cell_ivf");
  auto reader = open(out);
  ASSERT_TRUE(reader->vector_reader());
  EXPECT_EQ(reader->vector_reader()->n_docs(), all.size());
  auto rows = reader->vector_reader()->fetch_materialized_index_rows("emb");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), all.size());
  // A general merge build cannot re-add the rows of a multi-cell region: refused.
  EXPECT_FALSE(sb::vectors_for_merge(*reader).has_value());
}

// The Done-when case: merging superfiles with deletions gives what a build from the
// surviving rows gives: rows, ids, full-text matches and scores, vectors of every column.
TEST(SuperfileCompactionTest, MergeWithDeletionsEqualsBuildFromSurvivors) {
  const std::vector<std::vector<int64_t>> parts = {range(0, 200), range(200, 350), range(350, 500), range(500, 520)};
  const std::vector<std::shared_ptr<const Roaring>> dels = {bitmap({0, 5, 17, 199}), std::make_shared<Roaring>(),
                                                            bitmap({1, 2, 3, 100, 149}), nullptr};
  std::vector<sb::MergeInput> inputs;
  std::vector<int64_t> kept;
  for (size_t i = 0; i < parts.size(); ++i) {
    inputs.push_back(sb::MergeInput{std::nullopt, open(build(parts[i], true)), dels[i]});
    auto s = surviving(parts[i], dels[i].get());
    kept.insert(kept.end(), s.begin(), s.end());
  }
  // The last input is taken in by re-tokenising: it records no full-text columns.
  {
    auto o = options(true);
    o.fts_columns.clear();
    auto b = sb::SuperfileBuilder::create(o);
    auto a = vectors_of(parts[3], kDimA, 1), c = vectors_of(parts[3], kDimB, 2);
    std::vector<std::span<const float>> spans = {a, c};
    ASSERT_TRUE(b->add_batch(batch_of(parts[3]), spans, false).has_value());
    std::vector<uint8_t> f;
    footer::VectorByteWriter dst(f);
    ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*b), dst).has_value());
    inputs[3].reader = open(f);
  }
  std::vector<uint8_t> merged;
  footer::VectorByteWriter dst(merged);
  auto stats = sb::build_from_readers_to(inputs, options(true), dst);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->row_count, kept.size());
  EXPECT_EQ(stats->min_id, -519);
  EXPECT_EQ(stats->max_id, 518);
  // Scalar statistics of "n" (field id 2) cover the surviving rows.
  ASSERT_EQ(stats->scalar.count(2), 1u);
  EXPECT_EQ(stats->scalar.at(2).min->ToString(), arrow::MakeArrayFromScalar(arrow::Int64Scalar(3), 1).ValueOrDie()->ToString());

  auto got = open(merged);
  auto want = open(build(kept, true));
  ASSERT_TRUE(got && want);
  expect_same_content(*got, *want);
  expect_same_vectors(*got, *want);

  // An input whose vector region lacks a column of the build is refused, never narrowed.
  auto o1 = options(true);
  o1.vector_columns.pop_back();
  auto one_col = sb::SuperfileBuilder::create(o1);
  auto e = one_col->add_batch_from_reader_scoped(*inputs[0].reader, nullptr, nullptr, sb::FtsCarryMode::CarryAll);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().to_string().find("vector index count mismatch: expected 1, got 2"), std::string::npos);
  EXPECT_TRUE(one_col->poisoned());

  // Everything deleted: nothing written, zero rows.
  std::vector<sb::MergeInput> gone = {sb::MergeInput{std::nullopt, inputs[3].reader, bitmap({})}};
  auto all = std::make_shared<Roaring>();
  all->addRange(0, 20);
  gone[0].deleted = all;
  std::vector<uint8_t> nothing;
  footer::VectorByteWriter ndst(nothing);
  auto z = sb::build_from_readers_to(gone, options(true), ndst);
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  EXPECT_EQ(z->row_count, 0u);
  EXPECT_TRUE(nothing.empty());
  std::vector<sb::MergeInput> empty;
  auto ne = sb::build_from_readers_to(empty, options(true), ndst);
  ASSERT_FALSE(ne.has_value());
  EXPECT_EQ(ne.error().kind, K::BatchReadError);
}

// The full-text merge build above 4096 documents writes a doc-map; carrying that
// superfile again walks its postings in doc-map order, which must still reach the
// builder ascending (the carry sorts each term's postings).
TEST(SuperfileCompactionTest, FtsMergeWithDocOrderAndCarryOfItsDocMap) {
  const std::vector<std::vector<int64_t>> parts = {range(0, 2500), range(2500, 4400), range(4400, 5000)};
  const std::vector<std::shared_ptr<const Roaring>> dels = {bitmap({3, 4, 2499}), nullptr, bitmap({0, 599})};
  std::vector<int64_t> kept;
  std::vector<sb::MergeInput> inputs = fts_inputs(parts, dels, kept);
  ASSERT_GT(kept.size(), 4096u);
  std::vector<uint8_t> merged;
  footer::VectorByteWriter dst(merged);
  auto stats = sb::build_from_readers_fts_merge_to(inputs, options(false), dst);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->row_count, kept.size());
  auto got = open(merged);
  ASSERT_TRUE(got && got->fts());
  ASSERT_TRUE(got->fts()->doc_map) << "a bisection order above 4096 documents";
  auto want = open(build(kept, false));
  expect_same_content(*got, *want);

  // Second generation: the doc-mapped superfile carried (CarryAll) with a fresh input.
  std::vector<sb::MergeInput> again = {sb::MergeInput{std::nullopt, got, bitmap({10, 11, 4000})},
                                       sb::MergeInput{std::nullopt, open(build(range(6000, 6100), false)), nullptr}};
  std::vector<int64_t> kept2 = surviving(kept, again[0].deleted.get());
  for (int64_t id : range(6000, 6100)) kept2.push_back(id);
  std::vector<uint8_t> merged2;
  footer::VectorByteWriter dst2(merged2);
  auto s2 = sb::build_from_readers_to(again, options(false), dst2);
  ASSERT_TRUE(s2.has_value()) << s2.error().to_string();
  expect_same_content(*open(merged2), *open(build(kept2, false)));
}

// Below the document-order size the lengths are carried input by input while the body
// is encoded beside: documents must still land at their body rows. With every row
// deleted nothing is written.
TEST(SuperfileCompactionTest, FtsMergeWithoutDocOrderAndWithNothingLeft) {
  const std::vector<std::vector<int64_t>> parts = {range(0, 120), range(120, 130), range(130, 300)};
  const std::vector<std::shared_ptr<const Roaring>> dels = {bitmap({0, 5, 119}), bitmap({}), bitmap({1, 169})};
  std::vector<int64_t> kept;
  std::vector<sb::MergeInput> inputs = fts_inputs(parts, dels, kept);
  std::vector<uint8_t> merged;
  footer::VectorByteWriter dst(merged);
  auto stats = sb::build_from_readers_fts_merge_to(inputs, options(false), dst);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->row_count, kept.size());
  auto got = open(merged);
  ASSERT_TRUE(got && got->fts());
  EXPECT_FALSE(got->fts()->doc_map);
  expect_same_content(*got, *open(build(kept, false)));

  for (auto& in : inputs) {
    auto all = std::make_shared<Roaring>();
    all->addRange(0, in.reader->n_docs());
    in.deleted = all;
  }
  std::vector<uint8_t> nothing;
  footer::VectorByteWriter ndst(nothing);
  auto z = sb::build_from_readers_fts_merge_to(inputs, options(false), ndst);
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  EXPECT_EQ(z->row_count, 0u);
  EXPECT_TRUE(nothing.empty());
}

// Both vector columns quantised over shared centroid tables: the quantised IVF build
// merges the inputs' clusters (no new clustering) and still answers exactly what a
// build from the surviving rows answers.
TEST(SuperfileCompactionTest, QuantisedIvfBuildMergesSharedClusters) {
  auto table = [](uint64_t dim, uint64_t k, uint64_t salt) {
    std::vector<int64_t> seeds;
    for (uint64_t i = 0; i < k; ++i) seeds.push_back(static_cast<int64_t>(i * 37 + 5));
    return std::make_shared<const std::vector<float>>(vectors_of(seeds, dim, salt));
  };
  auto opts = [&] {
    auto o = options(true);
    o.vector_columns[0].rerank_codec = SchemaCodec::Sq16;
    o.vector_columns[0].metric = SchemaMetric::Cosine;
    o.vector_columns[0].centroids = table(kDimA, 8, 1);
    o.vector_columns[1].centroids = table(kDimB, 6, 2);
    return o;
  };
  const std::vector<std::vector<int64_t>> parts = {range(0, 180), range(180, 300), range(300, 420)};
  const std::vector<std::shared_ptr<const Roaring>> dels = {bitmap({0, 7, 179}), nullptr, bitmap({1, 2, 50, 119})};
  std::vector<sb::MergeInput> inputs;
  std::vector<int64_t> kept;
  for (size_t i = 0; i < parts.size(); ++i) {
    inputs.push_back(sb::MergeInput{std::nullopt, open(build(parts[i], true, nullptr, opts())), dels[i]});
    auto sv = surviving(parts[i], dels[i].get());
    kept.insert(kept.end(), sv.begin(), sv.end());
  }
  std::vector<uint8_t> merged;
  footer::VectorByteWriter dst(merged);
  auto stats = sb::build_from_sq8_ivf_readers_to(inputs, opts(), dst);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->row_count, kept.size());
  auto got = open(merged);
  auto want = open(build(kept, true, nullptr, opts()));
  ASSERT_TRUE(got && want);
  expect_same_content(*got, *want);
  expect_same_vectors(*got, *want);
  // Merged, not re-clustered: the clusters are the shared tables'.
  const auto& vr = *got->vector_reader();
  EXPECT_EQ(vr.columns()[0]->n_clusters, 8u);
  EXPECT_EQ(vr.columns()[1]->n_clusters, 6u);

  // The general build takes the same inputs the same way.
  std::vector<uint8_t> general;
  footer::VectorByteWriter gdst(general);
  ASSERT_TRUE(sb::build_from_readers_to(inputs, opts(), gdst).has_value());
  expect_same_vectors(*open(general), *want);

  // A first column that is not quantised is not this build's.
  std::vector<sb::MergeInput> fp = {sb::MergeInput{std::nullopt, open(build(range(0, 50), true)), nullptr}};
  std::vector<uint8_t> none;
  footer::VectorByteWriter ndst(none);
  auto e = sb::build_from_sq8_ivf_readers_to(fp, options(true), ndst);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, K::VectorReadError);
  EXPECT_TRUE(none.empty());
}

namespace {
// The carried-body rewrite of `source` by a builder that re-analysed `analysed`.
korvel::Result<sb::SpliceResult, BuildError> carry(const SuperfileReader& analysed, const SuperfileReader& source,
                                                   bool with_vectors, std::vector<uint8_t>& out) {
  auto b = sb::SuperfileBuilder::create(options(with_vectors));
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(b->reanalyze_fts_from_reader(analysed).has_value());
  footer::VectorByteWriter dst(out);
  return sb::SuperfileBuilder::finish_carrying_body_to(std::move(*b), source, dst);
}
}  // namespace

TEST(SuperfileCompactionTest, CarriedBodyRewriteKeepsBodyVectorsAndPageIndex) {
  const auto ids = range(0, 300);
  auto src_bytes = build(ids, true);
  auto src = open(src_bytes);
  std::vector<uint8_t> out;
  auto r = carry(*src, *src, true, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto got = open(out);
  ASSERT_TRUE(got);
  expect_same_content(*got, *src);
  expect_same_vectors(*got, *src);
  // The body, page indexes included, is the source's up to its first region, and the
  // footer follows the stable ids directly: nothing is re-emitted after the regions.
  auto kv = footer::read_kv_metadata(src_bytes);
  const uint64_t body_len = std::stoull(kv->at("krv.fts.offset"));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(body_len), src_bytes.begin()));
  const uint32_t footer_len = out[out.size() - 8] | out[out.size() - 7] << 8 | out[out.size() - 6] << 16 |
                              static_cast<uint32_t>(out[out.size() - 5]) << 24;
  EXPECT_EQ(r->ids.offset + r->ids.length + footer_len + 8, out.size());
  auto pi = got->parquet_metadata_with_page_index();
  ASSERT_TRUE(pi.has_value()) << pi.error().to_string();
  ASSERT_FALSE((*pi)->offset_index.empty());
  EXPECT_TRUE((*pi)->offset_index[0][0] != nullptr);

  // A row count other than the body's is refused.
  auto c = sb::SuperfileBuilder::create(options(true));
  c->set_doc_count(299);
  std::vector<uint8_t> bad;
  footer::VectorByteWriter bdst(bad);
  auto e = sb::SuperfileBuilder::finish_carrying_body_to(std::move(*c), *src, bdst);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().to_string().find("carried body holds 300 rows, builder counted 299"), std::string::npos);
  EXPECT_TRUE(bad.empty());
  // A source without a full-text region cannot be rewritten.
  auto o = options(false);
  o.fts_columns.clear();
  auto plain = sb::SuperfileBuilder::create(o);
  ASSERT_TRUE(plain->add_batch_ids_only(batch_of(range(0, 5))).has_value());
  std::vector<uint8_t> pbytes;
  footer::VectorByteWriter pdst(pbytes);
  ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*plain), pdst).has_value());
  auto nofts = sb::SuperfileBuilder::finish_carrying_body_to(*sb::SuperfileBuilder::create(options(false)),
                                                             *open(pbytes), bdst);
  ASSERT_FALSE(nofts.has_value());
  EXPECT_NE(nofts.error().to_string().find("carried body needs an FTS region"), std::string::npos);
}

TEST(SuperfileCompactionTest, BodyOnlyBuild) {
  auto o = options(false);
  o.fts_columns.clear();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {batch_of(range(0, 10)), batch_of(range(10, 15))};
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::build_no_blob_from_batches_to(o, batches, dst);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->fts, footer::RegionRange{});
  EXPECT_EQ(r->vec, footer::RegionRange{});
  auto kv = footer::read_kv_metadata(out);
  EXPECT_EQ(kv->at("krv.n_docs"), "15");
  auto got = open(out);
  auto rows = got->get_record_batch(nullptr);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)->num_rows(), 15);
}

// Writes a superfile with a full-text and two vector columns, and the merge of two such
// superfiles with deletions, for the pyarrow read-back test when
// KORVEL_SUPERFILE_SAMPLE_DIR names a directory.
TEST(SuperfileSampleTest, WriteVectorSamplesForPyarrow) {
  const char* dir = std::getenv("KORVEL_SUPERFILE_SAMPLE_DIR");
  if (!dir) GTEST_SKIP() << "KORVEL_SUPERFILE_SAMPLE_DIR not set";
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream f(std::string(dir) + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("vectors.sf.parquet", build(range(0, 300), true));
  std::vector<sb::MergeInput> inputs = {sb::MergeInput{std::nullopt, open(build(range(0, 200), true)), bitmap({0, 1})},
                                        sb::MergeInput{std::nullopt, open(build(range(200, 300), true)), nullptr}};
  std::vector<uint8_t> merged;
  footer::VectorByteWriter dst(merged);
  ASSERT_TRUE(sb::build_from_readers_to(inputs, options(true), dst).has_value());
  write("merged.sf.parquet", merged);
}

namespace {

// A multi-cell superfile (the hidden vector index's shard shape): one packed cell per
// entry, body rows cell by cell in ascending cell id, full-text indexed.
sb::BuilderOptions multi_cell_options() {
  auto x = options(false);
  x.vector_columns = {sb::VectorConfig{.column = "emb", .dim = kDimA, .metric = SchemaMetric::L2Sq,
                                       .rerank_codec = SchemaCodec::Sq8Residual}};
  x.vector_layout = sb::VectorLayout::MultiCellIvf;
  return x;
}

std::vector<uint8_t> multi_cell_file(const std::map<uint32_t, std::vector<int64_t>>& cells) {
  auto o = multi_cell_options();
  const vec::VectorConfig cfg = sb::writer_config(o.vector_columns[0], o);
  sb::PrebuiltCells prebuilt;
  std::vector<int64_t> all;
  for (const auto& [cell, ids] : cells) {
    std::vector<korvel::UInt128> sids;
    for (int64_t id : ids) sids.push_back(static_cast<korvel::UInt128>(id % 5 == 4 ? -id : id));
    auto rows = std::make_shared<const std::vector<float>>(vectors_of(ids, kDimA, 1));
    auto sub = vec::build_cell_subsection_in_memory(cfg, 4, vec::CellPackSource::from_fp32(rows, sids));
    EXPECT_TRUE(sub.has_value()) << sub.error().to_string();
    prebuilt.emplace_back(cell, std::move(*sub));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  // Body row r is local row r of the cells in order; the cell builder picks the order
  // of its rows, so read it back from a first finish.
  auto finish = [&](sb::PrebuiltCells cells, const std::vector<int64_t>& rows) {
    auto b = sb::SuperfileBuilder::create(o);
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_TRUE(b->set_prebuilt_multi_cell_ivfs(std::move(cells)).has_value());
    auto batch = batch_of(rows);
    EXPECT_TRUE(b->index_fts_batch(*batch).has_value());
    EXPECT_TRUE(b->add_batch_ids_only(batch).has_value());
    std::vector<uint8_t> out;
    footer::VectorByteWriter dst(out);
    auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return out;
  };
  auto first = open(finish(prebuilt, all));
  std::vector<int64_t> ordered;
  const auto& vr = *first->vector_reader();
  for (size_t j = 0; j < vr.cell_ids().size(); ++j) {
    auto rows = vr.materialized_cell_rows_at(j);
    EXPECT_TRUE(rows.has_value());
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.local_row_id < b.local_row_id; });
    for (const auto& r : *rows) {
      const auto v = static_cast<korvel::StableId>(r.stable_id);
      ordered.push_back(static_cast<int64_t>(v < 0 ? -v : v));
    }
  }
  return finish(std::move(prebuilt), ordered);
}

}  // namespace

// Shards of the multi-cell index merged with and without deleted rows hold what a build
// of the surviving rows holds: rows in cell order, ids, full-text hits, vector hits.
TEST(SuperfileCompactionTest, MultiCellBuildEqualsBuildFromSurvivors) {
  const std::vector<std::map<uint32_t, std::vector<int64_t>>> shards = {
      {{2, range(200, 240)}, {5, range(500, 540)}}, {{5, range(560, 590)}, {9, range(900, 940)}}};
  std::vector<sb::MergeInput> inputs;
  for (const auto& s : shards) inputs.push_back(sb::MergeInput{std::nullopt, open(multi_cell_file(s)), nullptr});

  auto merge = [&](const std::vector<sb::MergeInput>& in, std::vector<uint8_t>& out,
                   const std::vector<std::vector<uint32_t>>& superseded = {}) {
    footer::VectorByteWriter dst(out);
    return sb::build_from_multi_cell_sq8_ivf_readers_to(in, superseded, multi_cell_options(), dst);
  };
  auto check = [&](const std::vector<uint8_t>& merged, const std::map<uint32_t, std::vector<int64_t>>& kept,
                   std::string cells = "[2,5,9]") {
    auto got = open(merged);
    auto want = open(multi_cell_file(kept));
    ASSERT_TRUE(got && want);
    EXPECT_EQ(footer::read_kv_metadata(merged)->at("krv.vec.cells"), cells);
    // Cells rebuilt by k-means order their rows their own way: compare by stable id.
    auto ids_of = [](const SuperfileReader& r) {
      auto rb = r.get_record_batch(nullptr);
      EXPECT_TRUE(rb.has_value());
      const auto& d = static_cast<const arrow::Decimal128Array&>(*(*rb)->GetColumnByName("_id"));
      std::vector<std::string> out;
      for (int64_t i = 0; i < d.length(); ++i) {
        const auto& t = static_cast<const arrow::LargeStringArray&>(*(*rb)->GetColumnByName("title"));
        out.push_back(d.FormatValue(i) + "|" + (t.IsNull(i) ? "<null>" : t.GetString(i)));
      }
      return out;
    };
    const auto gids = ids_of(*got), wids = ids_of(*want);
    auto sorted_of = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
    ASSERT_EQ(sorted_of(gids), sorted_of(wids));
    auto named = [](const std::vector<std::string>& ids, const auto& rows) {
      std::vector<std::string> out;
      for (auto r : rows) out.push_back(ids.at(r));
      std::sort(out.begin(), out.end());
      return out;
    };
    for (const auto& t : kTerms) {
      auto g = got->atoms_match_ids("title", {t}, {}, true);
      auto w = want->atoms_match_ids("title", {t}, {}, true);
      ASSERT_TRUE(g && w) << t;
      EXPECT_EQ(named(gids, g->first), named(wids, w->first)) << t;
    }
    // Every matching row's BM25 score, by id: the same bits as the direct build's.
    for (const auto& query : std::vector<std::vector<std::string>>{{"w0"}, {"w5", "w33"}, {"w67", "w901", "w1"}}) {
      auto scored = [&](const SuperfileReader& r, const std::vector<std::string>& ids) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const auto& [row, score] : title_should(r, query, 1000))
          out.emplace_back(ids.at(row), std::bit_cast<uint32_t>(score));
        std::sort(out.begin(), out.end());
        return out;
      };
      const auto g = scored(*got, gids), w = scored(*want, wids);
      EXPECT_FALSE(w.empty()) << query.front();
      EXPECT_EQ(g, w) << query.front();
    }
    for (int64_t qid : {3, 207, 512, 575, 933}) {
      auto q = vectors_of({qid}, kDimA, 1);
      auto g = got->vector_search({.column = "emb", .query = q, .k = 10, .nprobe = 100000, .rerank_mult = 100000});
      auto w = want->vector_search({.column = "emb", .query = q, .k = 10, .nprobe = 100000, .rerank_mult = 100000});
      ASSERT_TRUE(g.has_value()) << g.error().to_string();
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
      ASSERT_EQ(g->size(), w->size());
      // Cells may be quantised on other grids than the direct build's: the same rows
      // with scores close, the nearest row exact.
      std::vector<uint32_t> gi, wi;
      for (size_t i = 0; i < w->size(); ++i) {
        gi.push_back((*g)[i].first);
        wi.push_back((*w)[i].first);
        EXPECT_NEAR((*g)[i].second, (*w)[i].second, 0.05) << "query " << qid << " hit " << i;
      }
      EXPECT_EQ(gids.at(gi.front()), wids.at(wi.front())) << "query " << qid;
      EXPECT_EQ(named(gids, gi), named(wids, wi)) << "query " << qid;
    }
  };

  std::vector<uint8_t> plain;
  auto s = merge(inputs, plain);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->row_count, 150u);
  auto five = range(500, 540);
  auto tail = range(560, 590);
  five.insert(five.end(), tail.begin(), tail.end());
  check(plain, {{2, range(200, 240)}, {5, five}, {9, range(900, 940)}});

  // Local rows 3 (id 203, cell 2) and 45 (id 505, cell 5) of the first shard deleted.
  auto with_del = inputs;
  with_del[0].deleted = bitmap({3, 45});
  std::vector<uint8_t> pruned;
  s = merge(with_del, pruned);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->row_count, 148u);
  auto two = range(200, 240);
  two.erase(two.begin() + 3);
  five.erase(five.begin() + 5);
  check(pruned, {{2, two}, {5, five}, {9, range(900, 940)}});

  // Cell 2 superseded for the first shard, whose rows there are deleted: the cell leaves
  // the output with its postings.
  auto gone = inputs;
  auto all_of_two = std::make_shared<Roaring>();
  all_of_two->addRange(0, 40);
  gone[0].deleted = all_of_two;
  std::vector<uint8_t> without_two;
  s = merge(gone, without_two, {{2}});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto full_five = range(500, 540);
  full_five.insert(full_five.end(), tail.begin(), tail.end());
  check(without_two, {{5, full_five}, {9, range(900, 940)}}, "[5,9]");
  // Superseded rows that are still live would leave body rows without ids: refused.
  std::vector<uint8_t> refused;
  EXPECT_FALSE(merge(inputs, refused, {{2}}).has_value());
  EXPECT_TRUE(refused.empty());
  // Every cell superseded: nothing written, empty statistics.
  std::vector<uint8_t> empty;
  s = merge(inputs, empty, {{2, 5}, {5, 9}});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->row_count, 0u);
  EXPECT_TRUE(empty.empty());

  // An input without a vector region is refused before anything is written.
  std::vector<sb::MergeInput> single = {sb::MergeInput{std::nullopt, open(build(range(0, 50), false)), nullptr}};
  std::vector<uint8_t> none;
  auto e = merge(single, none);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, K::VectorReadError);
  EXPECT_TRUE(none.empty());
}

// A multi-cell shard streamed from cell subsection files on disk holds what the same
// cells installed in memory give; the streamed finish refuses builds that carry anything
// but ids-only rows of the multi-cell layout.
TEST(SuperfileVectorBuildTest, StreamedMultiCellFinishAndItsRefusals) {
  auto o = multi_cell_options();
  o.fts_columns.clear();
  const vec::VectorConfig cfg = sb::writer_config(o.vector_columns[0], o);
  sb::PrebuiltCells cells;
  std::vector<int64_t> all;
  for (uint32_t cell : {2u, 5u, 9u}) {
    auto ids = range(cell * 100, cell * 100 + 30);
    std::vector<korvel::UInt128> sids(ids.begin(), ids.end());
    auto rows = std::make_shared<const std::vector<float>>(vectors_of(ids, kDimA, 1));
    auto sub = vec::build_cell_subsection_in_memory(cfg, 4, vec::CellPackSource::from_fp32(rows, sids));
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    cells.emplace_back(cell, std::move(*sub));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  korvel::superfile::testing::TempDir dir;
  std::vector<std::unique_ptr<vec::FileSubsectionSource>> files;
  std::vector<const vec::MultiCellSubsectionSource*> sources;
  for (const auto& [cell, sub] : cells) {
    const auto path = dir.path / ("cell-" + std::to_string(cell));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sub.bytes.data()),
                                                static_cast<std::streamsize>(sub.bytes.size()));
    files.push_back(std::make_unique<vec::FileSubsectionSource>(path, sub.length(), cell, sub.n_docs, sub.codec));
    sources.push_back(files.back().get());
  }
  auto finished = [&](sb::SuperfileBuilder b, std::vector<uint8_t>& out) {
    footer::VectorByteWriter dst(out);
    return sb::SuperfileBuilder::finish_multi_cell_sources_to(std::move(b), sources, dst);
  };
  auto streamed_builder = sb::SuperfileBuilder::create(o);
  ASSERT_TRUE(streamed_builder.has_value());
  ASSERT_TRUE(streamed_builder->add_batch_ids_only(batch_of(all)).has_value());
  std::vector<uint8_t> streamed;
  auto s = finished(std::move(*streamed_builder), streamed);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto in_memory = sb::SuperfileBuilder::create(o);
  ASSERT_TRUE(in_memory->set_prebuilt_multi_cell_ivfs(cells).has_value());
  ASSERT_TRUE(in_memory->add_batch_ids_only(batch_of(all)).has_value());
  std::vector<uint8_t> installed;
  footer::VectorByteWriter idst(installed);
  ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*in_memory), idst).has_value());
  EXPECT_EQ(footer::read_kv_metadata(streamed)->at("krv.vec.cells"), "[2,5,9]");
  auto got = open(streamed), want = open(installed);
  ASSERT_TRUE(got && want && got->vector_reader());
  EXPECT_EQ(got->n_docs(), all.size());
  EXPECT_EQ(got->vector_reader()->cluster_centroids("emb")->counts,
            want->vector_reader()->cluster_centroids("emb")->counts);
  for (int64_t qid : {205, 512, 917}) {
    auto q = vectors_of({qid}, kDimA, 1);
    const korvel::superfile::reader::VectorSearch search{.column = "emb", .query = q, .k = 5, .nprobe = 100000, .rerank_mult = 100000};
    auto g = got->vector_search(search), w = want->vector_search(search);
    ASSERT_TRUE(g && w);
    EXPECT_EQ(*g, *w) << qid;
  }

  struct Case {
    const char* what;
    std::function<sb::SuperfileBuilder()> make;
    std::string message;
  };
  auto with_rows = [&](sb::BuilderOptions x) {
    auto b = sb::SuperfileBuilder::create(std::move(x));
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_TRUE(b->add_batch_ids_only(batch_of(all)).has_value());
    return std::move(*b);
  };
  const std::string ids_only = "streamed multi-cell finish requires ids-only batches and disk-backed cell IVFs";
  const std::vector<Case> cases = {
      {"no rows", [&] { return std::move(*sb::SuperfileBuilder::create(o)); },
       "streamed multi-cell finish requires at least one row"},
      {"full-text column", [&] { return with_rows(multi_cell_options()); }, ids_only},
      {"installed cells",
       [&] {
         auto b = with_rows(o);
         EXPECT_TRUE(b.set_prebuilt_multi_cell_ivfs(cells).has_value());
         return b;
       },
       ids_only},
      {"ivf layout",
       [&] {
         auto x = o;
         x.vector_layout = sb::VectorLayout::Ivf;
         return with_rows(x);
       },
       "streamed multi-cell finish requires MultiCellIvf layout"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    auto r = finished(c.make(), out);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, K::VectorSchemaMismatch) << c.what;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.what << ": " << r.error().to_string();
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

// At most one kind of vector index writer finishes into a build's vector region.
TEST(SuperfileVectorBuildTest, MixedVectorWritersAreRefused) {
  auto ivf = [] { return std::make_unique<vec::VectorBuilder>(); };
  auto cell_posting = [] { return std::make_unique<vec::CellPostingBuilder>(); };
  for (int mix = 0; mix < 3; ++mix) {
    auto r = mix == 0   ? sb::stream_index_blobs_to_scratch(nullptr, ivf(), cell_posting(), std::nullopt)
             : mix == 1 ? sb::stream_index_blobs_to_scratch(nullptr, ivf(), nullptr, sb::PrebuiltCells{})
                        : sb::stream_index_blobs_to_scratch(nullptr, nullptr, cell_posting(), sb::PrebuiltCells{});
    ASSERT_FALSE(r.has_value()) << mix;
    EXPECT_EQ(r.error().kind, K::VectorSchemaMismatch);
    EXPECT_EQ(r.error().to_string(), "vector schema mismatch \"mixed ivf, cell_posting, and multi-cell builders\"");
  }
}

// A source without a vector region is rewritten without one: no vector keys appear and
// the rows, ids and full-text answers are the source's.
TEST(SuperfileCompactionTest, CarriedBodyRewriteOfASourceWithoutVectors) {
  const auto src_bytes = build(range(0, 120), false);
  auto src = open(src_bytes);
  ASSERT_TRUE(src);
  std::vector<uint8_t> out;
  auto r = carry(*src, *src, false, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->vec, footer::RegionRange{});
  auto kv = footer::read_kv_metadata(out);
  ASSERT_TRUE(kv.has_value());
  for (const auto& [k, v] : *kv) EXPECT_FALSE(k.starts_with("krv.vec.")) << k;
  EXPECT_EQ(kv->at("krv.ids.layout"), "packed");
  auto got = open(out);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->vector_reader());
  expect_same_content(*got, *src);
}

// Stable ids in the raw layout (16 little-endian bytes per row, no layout key) are read
// as such by lookups, and a carried-body rewrite packs them.
TEST(SuperfileCompactionTest, RawStableIdsAreReadAndRewrittenPacked) {
  const uint64_t n = 120;
  const auto packed_bytes = build(range(0, int64_t(n)), false);
  auto kv = footer::read_kv_metadata(packed_bytes);
  ASSERT_TRUE(kv.has_value());
  const uint64_t off = std::stoull(kv->at("krv.ids.offset")), len = std::stoull(kv->at("krv.ids.length"));
  auto packed_ids = korvel::superfile::ids::PackedIds::parse(std::span(packed_bytes).subspan(off, len), n);
  ASSERT_TRUE(packed_ids.has_value());
  std::vector<uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<korvel::StableId> ids;
  ASSERT_TRUE(packed_ids->get_many(all, ids));

  // Same body and footer entries, the id region replaced by the raw one.
  const std::string raw_len = std::to_string(16 * n);
  const auto edited = korvel::testing::with_kv(packed_bytes, [&](auto& e) {
    korvel::testing::set_kv(e, "krv.ids.layout", nullptr);
    korvel::testing::set_kv(e, "krv.ids.length", raw_len.c_str());
  });
  const size_t footer_at = off + len;  // the id region ends where the footer begins
  std::vector<uint8_t> raw(packed_bytes.begin(), packed_bytes.begin() + static_cast<ptrdiff_t>(off));
  for (auto id : ids)
    for (int b = 0; b < 16; ++b) raw.push_back(static_cast<uint8_t>(static_cast<korvel::UInt128>(id) >> (8 * b)));
  raw.insert(raw.end(), edited.begin() + static_cast<ptrdiff_t>(footer_at), edited.end());

  // Takes read the id column from the stable-id region, in either layout.
  auto src = open(raw);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->ids_packed());
  const std::vector<uint32_t> rows = {119, 0, 57, 57, 3};
  auto taken = [&](const SuperfileReader& r) {
    auto b = r.take_by_local_doc_ids(rows, {"_id"});
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    return b ? (*b)->column(0) : nullptr;
  };
  const auto want = taken(*open(packed_bytes));
  ASSERT_TRUE(want);
  EXPECT_TRUE(taken(*src)->Equals(*want));

  std::vector<uint8_t> out;
  auto r = carry(*src, *src, false, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto rewritten = footer::read_kv_metadata(out);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->at("krv.ids.layout"), "packed");
  auto again = open(out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ids_packed());
  EXPECT_TRUE(taken(*again)->Equals(*want));
  expect_same_content(*again, *src);
}

// The carried regions are read from the source's own footer: a pair with one key missing
// or a value that is not a plain decimal is refused naming its offset key, a zero length
// means no region, and a leading "+" is a plain decimal.
TEST(SuperfileCompactionTest, CarriedRegionKeysAreCheckedStrictly) {
  const auto good = build(range(0, 80), false);
  const auto src = open(good);
  ASSERT_TRUE(src);
  const std::string fts_len = footer::read_kv_metadata(good)->at("krv.fts.length");
  struct Case {
    const char* key;
    std::optional<std::string> value;  // none: the key is removed
    std::string error;                 // empty: the rewrite succeeds
  };
  const std::vector<Case> cases = {
      {"krv.fts.length", std::nullopt, "carried footer: malformed krv.fts.offset"},
      {"krv.fts.length", "0", "carried body needs an FTS region"},
      {"krv.fts.length", "-" + fts_len, "carried footer: malformed krv.fts.offset"},
      {"krv.fts.length", " " + fts_len, "carried footer: malformed krv.fts.offset"},
      {"krv.fts.length", "+" + fts_len, ""},
      {"krv.ids.offset", std::nullopt, "carried footer: malformed krv.ids.offset"},
      {"krv.ids.length", "99999999999", "carried footer: malformed krv.ids.offset"},
  };
  for (const auto& c : cases) {
    // The edited bytes stand behind a lazily opened reader of the good file, as a cached
    // copy of the file would.
    auto edited = korvel::testing::with_kv(good, [&](footer::KeyValueList& kv) {
      korvel::testing::set_kv(kv, c.key, c.value ? c.value->c_str() : nullptr);
    });
    auto lazy = SuperfileReader::open_lazy_with(
        std::make_shared<korvel::superfile::lazy_source::BytesLazyByteSource>(Bytes::copy_of(good)));
    ASSERT_TRUE(lazy.has_value());
    ASSERT_TRUE((*lazy)->install_resident_parquet(Bytes::copy_of(edited)).has_value()) << c.key;
    std::vector<uint8_t> out;
    auto r = carry(*src, **lazy, false, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().to_string();
      expect_same_content(*open(out), *src);
    } else {
      ASSERT_FALSE(r.has_value()) << c.key << " " << c.value.value_or("<removed>");
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}
