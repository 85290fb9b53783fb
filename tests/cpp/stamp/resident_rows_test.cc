// Cell document counts of a hidden shard and the row gathering of the resident builds,
// over a real drained table: summaries of each shape, superseded cells, the strided
// gather and the adaptive row decode.
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/stamp/cell_counts.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/stamp/resident_rows.h"

namespace korvel::stamptest {
namespace {

namespace sv = superfile::vector;
using st::stamp::CellCounts;
using draintest::kDim;

// The fixture shared by most cases here. The member initialiser builds the table before the
// constructor body runs, and the body has to append before it drains, because the shards under
// test are the ones the drain writes into the hidden table.
struct Drained {
  VecTable t{8, sv::Metric::Cosine, settings(config::VectorSearchMode::Ivf, config::IvfRouter::Auto)};
  Drained() {
    t.append(0, 500);
    drain(t);
  }
  std::shared_ptr<st::table::SupertableInner> inner() { return t.hidden().inner(); }
  // Returns the list by value. A failed expectation falls through to an empty list because the
  // fatal gtest assertions cannot be used in a function that returns a value.
  mf::EntryList entries() {
    auto all = t.hidden().current()->get_all_superfiles_loaded();
    EXPECT_TRUE(all && !all->empty());
    return all ? *all : mf::EntryList{};
  }
  uint32_t field() { return *t.hidden().current()->field_id("emb"); }
};

// Builds one cell's clusters with the given document counts, one count per cluster. The centroids
// are all zero, since these cases look at counts alone. Their length is taken from `counts` before
// that vector is moved away.
mf::ClusterCentroids counts_of(std::vector<uint32_t> counts) {
  std::vector<float> centroids(counts.size() * kDim, 0.0f);
  auto c = mf::ClusterCentroids::make(std::move(centroids), std::move(counts), kDim);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? *c : mf::ClusterCentroids{};
}

// A copy of `e` whose summary of `field` holds the given cells.
mf::SuperfileEntry with_cells(const mf::SuperfileEntry& e, uint32_t field,
                              std::vector<std::pair<std::optional<uint32_t>, std::vector<uint32_t>>> cells) {
  // Id, document count and storage location stay those of the real shard, so a shard with an
  // invented summary can still be opened. Only the cells of this one column are replaced.
  mf::SuperfileEntry out = e;
  auto& summary = out.vector_summary[field];
  summary.cells.clear();
  for (auto& [id, counts] : cells) summary.cells.push_back({id, counts_of(std::move(counts))});
  return out;
}

TEST(StampCellCounts, SummaryShapes) {
  Drained d;
  auto& hidden = *d.inner();
  // Copied out of the list, because entries() returns a temporary and a reference into it would
  // dangle after this statement.
  const auto e = *d.entries().front();
  const uint32_t f = d.field();
  const std::set<uint32_t> sup3{3}, sup_all{1, 2};
  struct Case {
    const char* name;
    mf::SuperfileEntry entry;
    // Null means that nothing is superseded. The sets pointed to are declared before the cases and
    // so outlive them.
    const std::set<uint32_t>* superseded;
    CellCounts want;
  };
  // One cell with an id and one without. The missing id is enough to give up the per-cell split:
  // the expected answer is the single pair {3, n}, neither {1, 2} nor the summed 7.
  auto hinted = with_cells(e, f, {{1, {2}}, {std::nullopt, {5}}});
  hinted.partition_hint = 3;
  auto unhinted = hinted;
  unhinted.partition_hint.reset();
  // The shard's own document count, which the single-cell answers must report instead of the
  // invented cluster counts.
  const uint32_t n = static_cast<uint32_t>(e.n_docs);
  const std::vector<Case> cases{
      {"one pair per cell, in list order, zero kept", with_cells(e, f, {{7, {2, 3}}, {1, {0}}, {4, {9}}}), nullptr,
       {{7, 5}, {1, 0}, {4, 9}}},
      {"a cell without an id makes the shard its hint", hinted, nullptr, {{3, n}}},
      {"without a hint the single cell is 0", unhinted, nullptr, {{0, n}}},
      {"the single cell superseded", hinted, &sup3, {}},
      {"every cell superseded", with_cells(e, f, {{1, {4}}, {2, {4}}}), &sup_all, {}},
      {"a superseded cell is left out", with_cells(e, f, {{3, {4}}, {5, {6}}}), &sup3, {{5, 6}}},
  };
  for (const auto& c : cases) {
    auto got = st::stamp::cell_doc_counts_from_summary(hidden, c.entry, c.superseded);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // The invented counts do not describe the shard's real cells, so getting them back here shows
    // that the summary answered and the shard's directory was not consulted.
    auto opened = st::stamp::cell_doc_counts_for_entry(hidden, c.entry, c.superseded);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(*opened, c.want) << c.name;
  }
}

// A summary that cannot be trusted sends the count to the shard's cell directory,
// whose counts add up to the shard's documents.
TEST(StampCellCounts, UnusableSummaryOpensTheShard) {
  Drained d;
  auto& hidden = *d.inner();
  const auto e = *d.entries().front();
  const uint32_t f = d.field();
  auto no_summary = e;
  no_summary.vector_summary.clear();
  auto other_field = e;
  // The summary itself is intact but filed under another field id, so the lookup for the vector
  // column finds nothing.
  other_field.vector_summary = {{f + 100, e.vector_summary.at(f)}};
  // In the first entry 4294967295 + 1 is 4294967296, one more than a uint32_t holds. The summary
  // must then give no answer, not a count wrapped round to 0.
  const std::vector<std::pair<const char*, mf::SuperfileEntry>> unusable{
      {"overflowing cluster counts", with_cells(e, f, {{1, {4294967295u, 1}}})},
      {"no cells", with_cells(e, f, {})},
      {"no summary", no_summary},
      {"no summary for the column", other_field},
  };
  // The reference answer, obtained from an entry that has no summary at all. The entries below
  // must all lead to this same list.
  auto directory = st::stamp::cell_doc_counts_for_entry(hidden, no_summary, nullptr);
  ASSERT_TRUE(directory) << directory.error().to_string();
  // Summed in 64 bits, so the check itself cannot wrap.
  uint64_t sum = 0;
  for (auto [_, n] : *directory) sum += n;
  EXPECT_EQ(sum, e.n_docs);
  for (const auto& [name, entry] : unusable) {
    EXPECT_FALSE(st::stamp::cell_doc_counts_from_summary(hidden, entry, nullptr)) << name;
    // Created inside the loop so that lines of the previous entry are cleared, and before the call
    // so that its warning is caught. Its destructor turns capturing off, which is why captures
    // follow one another here and are not nested.
    Captured logs;
    auto got = st::stamp::cell_doc_counts_for_entry(hidden, entry, nullptr);
    ASSERT_TRUE(got) << name << ": " << got.error().to_string();
    EXPECT_EQ(*got, *directory) << name;
    EXPECT_TRUE(logs.has("cell doc counts: no usable vector summary; opening the superfile superfile=" +
                         e.superfile_id.to_string()))
        << name << ": " << logs.all();
  }
  // A usable summary reads nothing and says nothing.
  Captured quiet;
  ASSERT_TRUE(st::stamp::cell_doc_counts_for_entry(hidden, e, nullptr));
  EXPECT_FALSE(quiet.has("cell doc counts"));
  // The directory leaves superseded cells out too.
  const std::set<uint32_t> first{directory->front().first};
  // Superseding one listed cell must shorten the directory's answer by exactly one pair, with no
  // zero-count pair left in its place.
  auto without = st::stamp::cell_doc_counts_for_entry(hidden, no_summary, &first);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), directory->size() - 1);
}

// Without storage only a usable summary answers.
TEST(StampCellCounts, WithoutStorageOnlyTheSummaryAnswers) {
  Drained d;
  const auto e = *d.entries().front();
  // A null storage provider leaves this table nowhere to read a superfile from, so a count that
  // needs the shard opened cannot succeed.
  auto o = committest::vector_options_on(nullptr);
  o.reader_cache = st::reader_cache::InMemoryReaderCache::create();
  auto memory = st::table::Supertable::create(std::move(o));
  ASSERT_TRUE(memory) << memory.error().to_string();
  const auto& inner = *memory->inner();
  // The field id comes from the in-memory table, since that is the table asked for the count. Its
  // one cell has clusters of 3 and 4 documents, hence the expected {2, 7}.
  auto summarised = with_cells(e, *memory->current()->field_id("emb"), {{2, {3, 4}}});
  auto got = st::stamp::cell_doc_counts_for_entry(inner, summarised, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (CellCounts{{2, 7}}));
  auto bare = e;
  bare.vector_summary.clear();
  // With the summary gone the count would have to open the shard, and the missing storage is
  // reported as an error instead of an empty list.
  auto refused = st::stamp::cell_doc_counts_for_entry(inner, bare, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "superfile store: cell maintenance requires storage");
}

// A shard opened without a vector region is refused, by the counts and by the row loader
// alike, each with its own text.
TEST(StampCellCounts, AShardWithoutAVectorRegionIsRefused) {
  // Declared before the table, so the directory is removed after the table has been destroyed.
  testing::TempDir dir;
  auto t = st::table::Supertable::create(committest::options_on(committest::local(dir.path() / "t")));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(st::writer::append(*t, committest::rows_of({1, 2, 3})));
  auto all = t->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all && all->size() == 1u);
  // Asked of the user table itself, whose shard holds plain rows. With no vector summary to use,
  // the count goes on to open the shard and fails there.
  auto counts = st::stamp::cell_doc_counts_for_entry(*t->inner(), *all->front(), nullptr);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().to_string(), "superfile store: IVF entry missing vector index");
  auto rows = st::drain::load_cell_rows(*t->inner(), "emb", 0, *all, std::chrono::steady_clock::now());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "superfile store: IVF cell superfile missing vector index");
}

// The count leaves superseded cells out (an empty set changes nothing), and so does the
// gather; a stride keeps every s-th row of the plane and every id.
TEST(StampResidentRows, CountAndStridedGather) {
  Drained d;
  auto& hidden = *d.inner();
  // A copy of the snapshot, from which each variant below is derived separately. The supersessions
  // therefore do not add up from one check to the next.
  auto snap = *d.t.hidden().current();
  auto n = st::stamp::count_hnsw_rows(hidden, snap, "emb");
  ASSERT_TRUE(n) << n.error().to_string();
  uint64_t listed = 0;
  for (const auto& e : d.entries()) listed += e->n_docs;
  EXPECT_EQ(*n, listed);

  struct StrideCase {
    std::optional<uint64_t> stride;
    uint64_t plane_rows;
  };
  // The plane holds the row count divided by the stride, rounded up: 500 / 3 gives 167 rows, the
  // last stride being partial. A stride of 0 is accepted and leaves a single row. The 99 in the
  // failure message merely marks the case without a stride.
  for (auto c : {StrideCase{std::nullopt, 500}, StrideCase{1, 500}, StrideCase{3, 167}, StrideCase{0, 1}}) {
    auto g = st::stamp::gather_sq16_rows(hidden, c.stride, snap, "emb", kDim, *n, false);
    ASSERT_TRUE(g && *g);
    EXPECT_EQ((*g)->ids.size(), 500u);
    EXPECT_EQ((*g)->plane.rows(kDim), c.plane_rows) << "stride " << (c.stride ? *c.stride : 99);
  }

  // Supersede the first cell of the first shard.
  const auto e = d.entries().front();
  auto cells = st::stamp::cell_doc_counts_for_entry(hidden, *e, nullptr);
  ASSERT_TRUE(cells && !cells->empty());
  const auto [cell, in_cell] = cells->front();
  // With an empty cell the subtractions below would hold even if nothing were left out.
  ASSERT_GT(in_cell, 0u);
  auto empty_set = snap.with_superseded_cells_added({{e->superfile_id.value, {}}});
  EXPECT_EQ(*st::stamp::count_hnsw_rows(hidden, empty_set, "emb"), listed);
  auto gone = snap.with_superseded_cells_added({{e->superfile_id.value, {cell}}});
  EXPECT_EQ(*st::stamp::count_hnsw_rows(hidden, gone, "emb"), listed - in_cell);
  // The row count passed in is still the full one, although the superseded cell will not be
  // gathered. The ids must follow what was really gathered, not that number.
  auto g = st::stamp::gather_sq16_rows(hidden, std::nullopt, gone, "emb", kDim, listed, false);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->ids.size(), 500u - in_cell);

  // Adding no supersessions leaves the snapshot as it was, so the 0 below comes from the unknown
  // column name, which counts as no rows and not as an error.
  mf::ManifestSnapshot none = snap.with_superseded_cells_added({});
  EXPECT_EQ(*st::stamp::count_hnsw_rows(hidden, none, "nope"), 0u) << "a column the shards do not hold";
}

TEST(StampResidentRows, AdaptiveRowDecode) {
  sv::EncodedCellRow row;
  // Three dimensions of two bytes each, low byte first: 0x0000, 0x1234 and 0xffff. Each dimension
  // has its own scale and offset.
  row.codes = {0x00, 0x00, 0x34, 0x12, 0xff, 0xff};
  row.scale = std::make_shared<const std::vector<float>>(std::vector<float>{2.0f, 0.5f, 1.0f});
  row.offset = std::make_shared<const std::vector<float>>(std::vector<float>{-3.0f, -1.0f, 0.25f});
  // Sized by the caller, one float per dimension, before the decode writes into it.
  std::vector<float> out(3);
  st::stamp::decode_adaptive_row_into(row, out);
  EXPECT_EQ(out[0], -3.0f);     // code 0 is the offset
  // 0x1234 is 4660, and 4660 x 0.5 - 1 = 2329. This and the other two results are exactly
  // representable as floats, so plain equality is enough.
  EXPECT_EQ(out[1], 2329.0f);   // 0x1234 x 0.5 - 1
  EXPECT_EQ(out[2], 65535.25f);

  // A byte plane spends two bytes on each dimension, so 4 x kDim bytes are 2 rows, while a float
  // plane spends one element, so 3 x kDim floats are 3 rows.
  st::stamp::GatheredPlane codes{std::vector<uint8_t>(4 * kDim)};
  st::stamp::GatheredPlane floats{std::vector<float>(3 * kDim)};
  EXPECT_EQ(codes.rows(kDim), 2u);
  EXPECT_EQ(floats.rows(kDim), 3u);
}

}  // namespace
}  // namespace korvel::stamptest
