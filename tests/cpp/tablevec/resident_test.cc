// Resident serving of hidden-index queries from indexes published the way maintenance
// publishes them (the real graph and flat builders, the resident envelope, a
// content-addressed blob named in the index's manifest): recall against the live rows,
// every reason an index cannot serve, and a broken blob fetched once, not per query.
#include <gtest/gtest.h>

#include <cmath>

#include "cell_table_support.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/resident_envelope.h"
#include "superfile/vector/sq4_flat_index.h"
#include "support/fault_storage_provider.h"
#include "supertable/query/vector/resident_serving.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/slow_vector_state/blob_store.h"

namespace {

namespace qv = korvel::supertable::query::vector;
namespace sv = korvel::superfile::vector;
namespace svs = korvel::supertable::slow_vector_state;
using tvtest::sch::Metric;
using Kind = qv::IndexUnavailable::Kind;

// The rows of a table as a resident index sees them: unit vectors in fixed-range SQ16
// codes, and their stable ids.
struct Plane {
  // Row i takes 2 * kDim bytes from offset i * 2 * kDim, each component as a 16-bit code with its
  // low byte first. The graph extension test cuts the plane by this layout.
  std::vector<uint8_t> sq16;
  // Parallel to the rows of sq16: entry i is the id of row i, so both must be filled in the same
  // pass.
  std::vector<korvel::UInt128> ids;
  uint64_t n = 0;
};

// Scales each row to unit length whatever the table's metric, then moves each component from [-1,
// 1] to [0, 2] and counts it in steps of kSq16Step. A row needs a non-zero length, because the
// norm is a divisor.
Plane plane_of(const tvtest::CellTable& t) {
  Plane p;
  for (const auto& [id, v] : t.vectors()) {
    float s = 0;
    for (float x : v) s += x * x;
    for (float x : v) {
      // A component of -1 gives code 0. The clamp comes before the cast because rounding can leave
      // a component slightly outside [-1, 1], and the code has to fit 16 bits.
      auto c = uint16_t(std::clamp(std::round((x / std::sqrt(s) + 1.0f) / sv::kSq16Step), 0.0f, 65535.0f));
      p.sq16.push_back(uint8_t(c));
      p.sq16.push_back(uint8_t(c >> 8));
    }
    p.ids.push_back(static_cast<korvel::UInt128>(id));
    ++p.n;
  }
  return p;
}

// Wraps the payload in an envelope, stores it through the table's own storage and returns the key
// and hash a manifest needs to name it. In these tests kind 1 goes with a graph payload and kind 2
// with a flat one; the caller must pair them correctly.
tvtest::mf::list::RoutingRef publish(const tvtest::CellTable& t, uint8_t kind, const std::vector<uint8_t>& payload) {
  auto env = sv::encode_resident_envelope(7, 0, 0, {}, std::make_pair(kind, std::span<const uint8_t>(payload)));
  auto stored = svs::write_bytes(t.storage(), korvel::utils::Bytes::from_vector(std::move(env)));
  EXPECT_TRUE(stored.has_value());
  return {stored->key, stored->hash};
}

// Builds the graph over the same codes that go into the section, so node numbers, codes and ids
// all follow the plane's row order. The column name is a parameter so that a test can publish an
// index for a column the query does not ask for.
std::vector<uint8_t> graph_payload(const Plane& p, std::string column = "emb") {
  auto scorer = *sv::Sq16Scorer::fixed(sv::SharedBytes(p.sq16), tvtest::kDim, p.n);
  auto g = *sv::Hnsw::build_impl(scorer, {8, 16, 64, 5}, false);
  sv::HnswSectionInput in;
  in.sq16 = p.sq16;
  in.ids = p.ids;
  // This borrows the local graph, so the encoding has to finish before the function returns.
  in.graph = &g;
  in.dim = tvtest::kDim;
  in.ef = 64;
  // Pairs of k and search width, read as in the SearchWidth test: the k = 10 queries here fall on
  // the first pair, width 64.
  in.ef_by_k = {{10, 64}, {100, 256}};
  in.column = std::move(column);
  in.walk_kind = 1;
  return *sv::encode_hnsw(in);
}

std::vector<uint8_t> flat_payload(const Plane& p) {
  auto f = sv::Sq4FlatIndex::from_sq16_plane(p.sq16, p.ids, "emb", tvtest::kDim, true, 11);
  EXPECT_TRUE(f.has_value());
  return *f->encode();
}

// Share of the wanted ids that were hit: 9 of 10 found gives 0.9. Every hit must carry a stable
// id, since it is dereferenced unchecked, and want must not be empty, since its size is the
// divisor.
double recall(const qv::Hits& hits, const std::vector<korvel::StableId>& want) {
  size_t found = 0;
  for (const auto& h : hits) found += std::count(want.begin(), want.end(), *h.stable_id) > 0;
  return double(found) / double(want.size());
}

struct ResidentFixture {
  ResidentFixture() : t(Metric::Cosine) {
    t.append(tvtest::mixture_rows(0, 900, 8));
    // Has to follow the append: the plane is a copy of the rows at this moment and does not follow
    // later changes to the table.
    plane = plane_of(t);
    routing.nprobe_max = 4;
    routing.fine_nprobe = 8;
  }
  // Readers from one fixture share rows and routing and differ only in the blob reference and
  // options, so a different outcome comes from those. With nullopt the index names no blob.
  korvel::supertable::table::SupertableReader hidden_reader(std::optional<tvtest::mf::list::RoutingRef> graphs,
                                                            tvtest::mf::OptionsPtr options = nullptr) const {
    return t.as_hidden_index(t.snapshot(), routing, {}, graphs, options).pinned_reader();
  }
  tvtest::CellTable t;
  Plane plane;
  tvtest::mf::list::CellRoutingParams routing;
};

// Under Cosine, calibrated_query scales the vector to unit length, which matches the unit vectors
// coded in the plane.
std::vector<float> unit_query(uint32_t i) {
  auto q = tvtest::mixture_rows(0, 1, 500 + i)[0].emb;
  return qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = Metric::Cosine}, q);
}

TEST(TableVectorResident, GraphAndFlatServeWithRecall) {
  ResidentFixture f;
  auto graph = f.hidden_reader(publish(f.t, 1, graph_payload(f.plane)));
  auto flat = f.hidden_reader(publish(f.t, 2, flat_payload(f.plane)));
  double g_total = 0, f_total = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    const auto q = unit_query(i);
    const auto want = f.t.brute_force(q, 10);
    auto g = qv::hnsw_search(graph, "emb", q, 10, std::nullopt);
    // Two layers are checked in turn: has_value rules out a query error, is_ready rules out an
    // index that declined to serve. Only then may value() be read.
    ASSERT_TRUE(g.has_value() && g->is_ready());
    ASSERT_EQ(g->value().size(), 10u);
    EXPECT_TRUE(std::is_sorted(g->value().begin(), g->value().end(), qv::hit_before));
    // Cosine distances, not negated inner products.
    EXPECT_GE(g->value().front().score, -1e-3f);
    g_total += recall(g->value(), want);
    auto fl = qv::flat_search(flat, "emb", q, 10);
    ASSERT_TRUE(fl.has_value() && fl->is_ready());
    f_total += recall(fl->value(), want);
  }
  // The floors apply to the mean of ten queries, so a single query may fall below them.
  EXPECT_GE(g_total / 10, 0.9);
  EXPECT_GE(f_total / 10, 0.8);
}

// Each case breaks just one condition and keeps the others valid, so the expected reason does not
// depend on the order in which the search makes its checks.
TEST(TableVectorResident, ReasonsAnIndexCannotServe) {
  ResidentFixture f;
  auto graph = f.hidden_reader(publish(f.t, 1, graph_payload(f.plane)));
  auto other_column = f.hidden_reader(publish(f.t, 1, graph_payload(f.plane, "other")));
  auto flat = f.hidden_reader(publish(f.t, 2, flat_payload(f.plane)));
  auto none = f.hidden_reader(std::nullopt);
  const auto q = unit_query(0);
  const std::vector<float> short_q(4, 0.5f);
  struct Case {
    const char* name;
    korvel::Result<qv::IndexOutcome<qv::Hits>, korvel::supertable::error::QueryError> got;
    Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"no blob", qv::hnsw_search(none, "emb", q, 10, {}), Kind::NoResidentIndex,
                   "no resident index for this generation"});
  cases.push_back({"flat asked of a graph", qv::flat_search(graph, "emb", q, 10), Kind::WrongKind,
                   "the resident index is not a flat index (built under a different search_mode)"});
  cases.push_back({"graph asked of a flat", qv::hnsw_search(flat, "emb", q, 10, {}), Kind::WrongKind,
                   "the resident index is not a hnsw index (built under a different search_mode)"});
  cases.push_back({"other column", qv::hnsw_search(other_column, "emb", q, 10, {}), Kind::WrongColumn,
                   "the resident index was built for column `other`, not `emb`"});
  cases.push_back({"other dimension", qv::hnsw_search(graph, "emb", short_q, 10, {}), Kind::DimMismatch,
                   "the resident index has dim 16, the query has dim 4"});
  for (auto& c : cases) {
    // An index that cannot serve is still a successful Result; the reason sits in the outcome
    // inside it, not in a QueryError.
    ASSERT_TRUE(c.got.has_value()) << c.name;
    ASSERT_FALSE(c.got->is_ready()) << c.name;
    EXPECT_EQ(c.got->reason().kind, c.kind) << c.name;
    EXPECT_EQ(c.got->reason().to_string(), c.text) << c.name;
  }
  // k = 0 answers at once, whatever the index.
  auto zero = qv::hnsw_search(none, "emb", q, 0, {});
  // The same reader, which has no blob, gave NoResidentIndex for k = 10 above.
  ASSERT_TRUE(zero && zero->is_ready());
  EXPECT_TRUE(zero->value().empty());
  // An unavailable outcome is nothing; a ready one is its value.
  EXPECT_EQ(std::move(*cases[0].got).or_warn("hnsw search"), std::nullopt);
  // warn_once remembers texts between calls, so the literal must not be used elsewhere in the
  // process before this line.
  EXPECT_TRUE(qv::warn_once("a text never seen before"));
  EXPECT_FALSE(qv::warn_once("a text never seen before"));
}

TEST(TableVectorResident, MetricChecks) {
  tvtest::CellTable l2(Metric::L2Sq);
  l2.append(tvtest::mixture_rows(0, 50, 9));
  auto why = qv::metric_supported(*l2.snapshot(), "emb");
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->to_string(),
            "column `emb` uses metric L2Sq; the resident scorers rank by inner product, which orders neighbours "
            "correctly only under Cosine");
  // A column the manifest does not declare yields no metric complaint; nullopt here does not mean
  // that the column exists.
  EXPECT_FALSE(qv::metric_supported(*l2.snapshot(), "undeclared").has_value());
  // A graph built for cosine (no fitted ruler) refuses a column now declared L2Sq.
  auto p = plane_of(l2);
  auto reader = l2.as_hidden_index(l2.snapshot(), {}, {}, publish(l2, 1, graph_payload(p))).pinned_reader();
  // Column, kind and dimension all match, and sixteen components of 0.25 have length 1, so the
  // metric is the only thing left to refuse.
  auto got = qv::hnsw_search(reader, "emb", std::vector<float>(tvtest::kDim, 0.25f), 5, {});
  ASSERT_TRUE(got && !got->is_ready());
  EXPECT_EQ(got->reason().to_string(), "the resident graph for `emb` was built for metric Cosine, but the column now "
                                       "declares L2Sq");
  // Declared names are printed in quotes with inner quotes escaped, so b"c appears as "b\"c".
  EXPECT_EQ(qv::IndexUnavailable::unknown_column("x", {"a", "b\"c"}).to_string(),
            "no vector column `x` on this manifest (declared: [\"a\", \"b\\\"c\"])");
  EXPECT_EQ(qv::IndexUnavailable::unknown_column("x", {}).to_string(),
            "no vector column `x` on this manifest (declared: [])");
  EXPECT_EQ(qv::IndexUnavailable::below_register_floor(0.5, 1.0).to_string(),
            "measured recall 0.5000 is below the register floor 1.0000");
  // Both figures are printed with four decimals: 0.97344 becomes 0.9734 and 0.98 becomes 0.9800.
  EXPECT_EQ(qv::IndexUnavailable::below_register_floor(0.97344, 0.98).to_string(),
            "measured recall 0.9734 is below the register floor 0.9800");
}

TEST(TableVectorResident, SearchWidth) {
  const std::vector<std::pair<uint32_t, uint32_t>> table{{10, 128}, {100, 512}};
  // A table pair covers every k up to its own: k = 5 falls under 10 and gets 128, while k = 50
  // passes 10, falls under 100 and gets 512.
  EXPECT_EQ(qv::hnsw_search_width(std::nullopt, 0, table, 64, 5, 5), 128u);
  EXPECT_EQ(qv::hnsw_search_width(std::nullopt, 0, table, 64, 50, 50), 512u);
  // Here k lies beyond the last pair and above its width of 512, so the width rises to k itself; a
  // narrower search could not hold 1000 results.
  EXPECT_EQ(qv::hnsw_search_width(std::nullopt, 0, table, 64, 1000, 1000), 1000u);
  // A zero in either of the first two arguments counts as not set, and with an empty table the
  // default of 64 remains.
  EXPECT_EQ(qv::hnsw_search_width(0, 0, {}, 64, 5, 5), 64u);
  EXPECT_EQ(qv::hnsw_search_width(300, 200, table, 64, 5, 5), 300u);
  EXPECT_EQ(qv::hnsw_search_width(std::nullopt, 200, table, 64, 5, 5), 200u);
}

TEST(TableVectorResident, BrokenBlobIsFetchedOnceNotPerQuery) {
  ResidentFixture f;
  auto fault = std::make_shared<korvel::testing::FaultStorageProvider>(f.t.storage());
  // A copy, so that replacing the storage and the slot leaves the fixture table's own options as
  // they were.
  auto opts = std::make_shared<korvel::supertable::options::SupertableOptions>(*f.t.options());
  opts->storage = fault;
  opts->resident_index = std::make_shared<korvel::supertable::options::ResidentIndexSlot>();
  // A reference whose digest is not the stored bytes' one.
  auto ref = publish(f.t, 1, graph_payload(f.plane));
  // XOR with 0xff changes the byte whatever its value, so the digest is sure to differ. The key
  // stays intact, so the blob is still found and it is the hash check that fails.
  ref.content_hash.bytes[0] ^= 0xff;
  auto reader = f.hidden_reader(ref, opts);
  auto reads = [&] {
    using korvel::testing::StorageOp;
    // Adds up three kinds of read, so a second fetch shows whichever of them it uses.
    return fault->count(StorageOp::Get) + fault->count(StorageOp::GetRange) + fault->count(StorageOp::Head);
  };
  auto first = qv::hnsw_search(reader, "emb", unit_query(0), 10, {});
  ASSERT_TRUE(first && !first->is_ready());
  EXPECT_EQ(first->reason().kind, Kind::NoResidentIndex);
  // Taken after the first query, because that one is allowed to fetch; from here on the count must
  // not move.
  const auto after_first = reads();
  for (int i = 0; i < 3; ++i) {
    auto again = qv::hnsw_search(reader, "emb", unit_query(0), 10, {});
    ASSERT_TRUE(again && !again->is_ready());
  }
  EXPECT_EQ(reads(), after_first) << "a blob that failed its hash is not fetched again";

  // A good blob under another uri still hydrates with the same slot.
  auto good = f.hidden_reader(publish(f.t, 1, graph_payload(f.plane)), opts);
  auto served = qv::hnsw_search(good, "emb", unit_query(0), 10, {});
  ASSERT_TRUE(served && served->is_ready());
}

}  // namespace

#include "supertable/query/vector/graph_extend.h"
#include "utils/int128.h"

namespace {

TEST(TableVectorGraphExtend, ExtendsThePriorGraphAndMeasuresTheExtendedOne) {
  ResidentFixture f;
  const uint64_t prior_rows = f.plane.n / 2;
  // Half of the 900 rows is 450, at 2 * 16 bytes each: the first 14400 bytes. It must be a prefix,
  // so that the prior graph's node numbers still name the same rows in the full plane.
  std::vector<uint8_t> prior_codes(f.plane.sq16.begin(), f.plane.sq16.begin() + prior_rows * 2 * tvtest::kDim);
  auto prior_scorer = *sv::Sq16Scorer::fixed(sv::SharedBytes(prior_codes), tvtest::kDim, prior_rows);
  auto prior = *sv::Hnsw::build_impl(prior_scorer, {16, 32, 100, 0x51ed270b2e676da5ull}, false);
  qv::GraphExtendInput in{std::nullopt,
                          prior,
                          *sv::Sq16Scorer::fixed(sv::SharedBytes(f.plane.sq16), tvtest::kDim, f.plane.n),
                          100,
                          32,
                          f.plane.n,
                          100000,
                          tvtest::kDim,
                          64};
  auto out = qv::extend_and_recheck(nullptr, in);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Counts all rows, not just the added half: the result is the whole graph, prior nodes included.
  EXPECT_EQ(out->graph.node_count, f.plane.n);
  EXPECT_GE(out->recall, 0.9);

  // Above the probe cap the same extended graph is measured, over fewer queries.
  in.probe_cap = f.plane.n / 4;
  // By the rule checked at the end of this test, 900 rows under a cap of 225 get 200 * 225 / 900 =
  // 50 queries instead of 200.
  auto capped = qv::extend_and_recheck(nullptr, in);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->graph.node_count, f.plane.n);
  EXPECT_GE(capped->recall, 0.85);

  // Up to the cap the count is 200; above it, it shrinks as 200 * cap / rows, so 250 rows with a
  // cap of 100 give 80.
  EXPECT_EQ(qv::extend_recheck_queries(100, 100), 200u);
  EXPECT_EQ(qv::extend_recheck_queries(250, 100), 80u);
  EXPECT_EQ(qv::extend_recheck_queries(200000, 100000), 100u);
  // The quotient would round down to 0 here; the count is held at 1 so that a recall can still be
  // measured.
  EXPECT_EQ(qv::extend_recheck_queries(uint64_t(1) << 40, 1), 1u);
}

}  // namespace
