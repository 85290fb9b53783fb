// Opening a region of per-column subsections: a column whose directory entry, JSON entry
// or subsection header disagree is refused with its own text, and column lookups name
// what they could not find.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "utils/crc32c.h"
#include "utils/le_bytes.h"
#include "mc_support.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace column_open {
namespace {

namespace le = korvel::utils::le;

// 32 bytes of header, 64 of entry and 4 of checksum make 100, which holds only for a region with
// one column.
constexpr uint64_t kSub = 100;  // the one subsection: after the header, the 64-byte entry and its CRC

using Edit = std::function<void(std::vector<uint8_t>&)>;
// Overwrites a field of the directory entry, with `at` counted from the entry's start at byte 32.
// The directory checksum is recomputed afterwards, as otherwise the open would stop at the
// checksum and not reach the check the case is about.
Edit entry_u32(uint64_t at, uint32_t v) {
  return [=](auto& b) { le::store_u32(b.data() + 32 + at, v); fix_dir_crc(b, 64); };
}
// Here `at` counts from the subsection's start. No checksum is repaired, so these edits rely on
// `run` opening with verification off.
Edit sub_u64(uint64_t at, uint64_t v) {
  return [=](auto& b) { le::store_u64(b.data() + kSub + at, v); };
}
// The subsection's codec metadata size, and the directory's repeat of it.
Edit meta_size(uint32_t v) {
  // Both copies must change together: with only one edited, the two would disagree and the case
  // would no longer be about the size itself.
  return [=](auto& b) {
    le::store_u32(b.data() + kSub + 12, v);
    le::store_u32(b.data() + 32 + 60, v);
    fix_dir_crc(b, 64);
  };
}
// Unlike the edits above, `at` is an offset into the whole region, so callers add `kSub`
// themselves.
Edit float_at(uint64_t at, float v) {
  return [=](auto& b) { std::memcpy(b.data() + at, &v, 4); };
}

// One damaged or mismatched opening: `edit` changes the bytes, `json` replaces the column list,
// and `expect` is the complete error text, or "opened" when the region must be accepted.
struct Case {
  const char* name;
  Edit edit;
  std::string expect;
  std::string json = {};  // the region's own when empty
};

// Applies every case to its own copy of the region, so that edits do not add up from one case to
// the next. The whole text is compared, which pins down which check refused the region and not
// merely that one did.
void run(const BuiltRegion& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<uint8_t> b = r.bytes;
    c.edit(b);
    EXPECT_EQ(open_error(b, c.json.empty() ? r.columns_json : c.json, false), c.expect) << c.name;
  }
}

// Replaces the first occurrence of `from`, which must be present: if it is not found, `replace`
// gets `npos` and throws `std::out_of_range` instead of letting a case run with unchanged JSON.
std::string json_with(std::string json, const std::string& from, const std::string& to) {
  return json.replace(json.find(from), from.size(), to);
}

const std::string kMal = "read error: malformed superfile: ";

TEST(VectorColumnOpen, ConfigurationAndHeaderDisagreementsAreNamed) {
  // The cases work on an L2Sq column because the codec ids 3 and 4, put at entry offset 52, take
  // cosine only; the codec check can then refuse them on the metric alone.
  const BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  // The seed is taken from the directory entry, so the JSON text to replace can be built from it
  // and `seed + 1` is sure to disagree.
  const uint64_t seed = le::load_u64(r.bytes.data() + 32 + 16);
  // Leaves the bytes alone, so a refusal can come only from the JSON.
  auto keep = [](auto&) {};
  // A metric text that names no metric is let through and the directory's metric id stands,
  // whereas a known but different metric is a mismatch. Metric id 7 is the reverse case: the
  // directory itself is unreadable, so the open fails.
  run(r, {
             {"sound", keep, "opened"},
             {"metric text naming no metric", keep, "opened", json_with(r.columns_json, "\"l2sq\"", "\"euclid\"")},
             {"dimension", keep, kMal + "column 'emb' dim mismatch: dir=16 json=32",
              json_with(r.columns_json, "\"dim\":16", "\"dim\":32")},
             {"seed", keep, kMal + "column 'emb' rot_seed mismatch",
              json_with(r.columns_json, fmt::format("\"rot_seed\":{}", seed), fmt::format("\"rot_seed\":{}", seed + 1))},
             {"metric id 7", entry_u32(12, 7), kMal + "unknown metric_id 7 for column 'emb'"},
             {"sq16 under l2sq", [](auto& b) { b[32 + 52] = 4; fix_dir_crc(b, 64); },
              kMal + "column 'emb' codec sq16 supports cosine metric only"},
             {"sq8_fixed_residual under l2sq", [](auto& b) { b[32 + 52] = 3; fix_dir_crc(b, 64); },
              kMal + "column 'emb' codec sq8_fixed_residual supports cosine metric only"},
             {"subsection magic", [](auto& b) { b[kSub] = 'X'; },
              "read error: bad magic bytes for vector/subsection: expected [75, 82, 86, 86, 69, 67, 67, 49], got [88, 82, "
              "86, 86, 69, 67, 67, 49]"},
             {"layout 3", [](auto& b) { le::store_u32(b.data() + kSub + 8, 3); },
              "read error: unsupported format version subsection layout 3 in column 'emb'; this build reads 2"},
         });
}

TEST(VectorColumnOpen, SubsectionGeometryIsCheckedAgainstItsRows) {
  // fp32, dim 16: stride 2 + 64 + 4 = 70, no codec metadata.
  const BuiltRegion fp = build_region(Metric::L2Sq, RerankCodec::Fp32, 600, 16);
  // Offsets 40 (cluster index) and 48 (blocks) of the subsection header count from the
  // subsection's start. Entry offset 32 holds the subsection's length, whose last 4 bytes are its
  // checksum, and entry offset 8 the cluster count.
  const uint8_t* h = fp.bytes.data() + kSub;
  const uint64_t len = le::load_u64(fp.bytes.data() + 32 + 32), index = le::load_u64(h + 40),
                 blocks = le::load_u64(h + 48), k = le::load_u32(fp.bytes.data() + 32 + 8);
  // The index takes 8 bytes a cluster. The expected `preceding_end` below is computed as the
  // index's end, which is right only if nothing else lies between the index and the blocks.
  ASSERT_EQ(blocks, index + 8 * k) << "no stable ids before the blocks";
  // In the last case 600 rows of 70 bytes fill 42000 bytes, so starting one byte late leaves
  // 41999, which is 69 over a multiple of 70. The shift also opens a one-byte gap before the
  // blocks, but the stride is what gets reported.
  run(fp, {
              {"cluster index over the blocks", sub_u64(40, blocks),
               kMal + fmt::format("column 'emb' regions before per_cluster_blocks_off={} overrun it (preceding_end={})",
                                  blocks, blocks + 8 * k)},
              {"blocks past the crc", sub_u64(48, len - 3),
               kMal + fmt::format("column 'emb' per_cluster_blocks_off={} lies past the subsection CRC at {}", len - 3,
                                  len - 4)},
              {"blocks one byte late", sub_u64(48, blocks + 1),
               kMal + fmt::format("column 'emb' per_cluster_blocks region {} bytes not divisible by per-doc stride 70",
                                  len - 4 - blocks - 1)},
          });

  // sq8_residual, dim 16, l2sq: scales and offsets for every cluster, then 600 norms.
  const BuiltRegion sq = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  const uint64_t sk = le::load_u32(sq.bytes.data() + 32 + 8);
  // Scales and offsets are 16 floats each for a cluster, hence 8 * 16 bytes a cluster, and the
  // norms are one float a row, 2400 bytes in all.
  const uint32_t meta = le::load_u32(sq.bytes.data() + kSub + 12);
  ASSERT_EQ(meta, 8 * 16 * sk + 4 * 600);
  // A case below subtracts 9600 from this unsigned size, which would wrap if it were smaller. As
  // 128 * k + 2400 must reach 9600, the region needs at least 57 clusters.
  ASSERT_GE(meta, 9600u) << "k=" << sk;
  // The codec metadata starts right after the cluster index: the scales of all clusters first,
  // then all the offsets, 4 * 16 * sk bytes further on.
  const uint64_t scales = kSub + le::load_u64(sq.bytes.data() + kSub + 40) + 8 * sk;
  // Claiming less metadata leaves unexplained bytes before the blocks. A gap of 16 is refused at
  // once, but one of 9600 is just the room of 600 stable ids of 16 bytes, so it passes the gap
  // check and the codec's own size check has to catch it.
  run(sq, {
              {"16 bytes before the blocks", meta_size(meta - 16),
               kMal + "column 'emb' gap before per_cluster_blocks_off is 16 bytes; expected 0 or n_docs×16 = 9600"},
              {"metadata short by the stable ids' room", meta_size(meta - 9600),
               kMal + fmt::format("column 'emb' codec_meta_size={} on disk but codec sq8_residual / metric L2Sq expects {} "
                                  "bytes",
                                  meta - 9600, meta)},
              {"a NaN scale", float_at(scales + 4 * 5, std::nanf("")),
               kMal + "column \"emb\" has non-finite quantizer metadata"},
              {"an infinite offset", float_at(scales + 4 * 16 * sk + 4 * 7, INFINITY),
               kMal + "column \"emb\" has non-finite quantizer metadata"},
          });

  const BuiltRegion fixed = build_region(Metric::Cosine, RerankCodec::Sq8FixedResidual, 600, 16);
  const uint64_t fk = le::load_u32(fixed.bytes.data() + 32 + 8);
  const uint64_t fscales = kSub + le::load_u64(fixed.bytes.data() + kSub + 40) + 8 * fk;
  // Both replaced values are finite, so the non-finite check lets them through; they are refused
  // because this codec accepts only its fixed scales and offsets.
  run(fixed, {
                 {"sound", [](auto&) {}, "opened"},
                 {"a scale of 1/128", float_at(fscales + 4 * 3, 0.0078125f),
                  kMal + "column \"emb\" has non-fixed quantizer metadata for codec sq8_fixed_residual"},
                 {"an offset of -0.5", float_at(fscales + 4 * 16 * fk, -0.5f),
                  kMal + "column \"emb\" has non-fixed quantizer metadata for codec sq8_fixed_residual"},
             });
}

// Two columns that the JSON list names alike: the name is bound to the later one.
TEST(VectorColumnOpen, LookupsNameWhatTheyCannotFind) {
  // The columns are registered as "a" and "b", while the JSON used at opening calls both "x".
  // Lookups go by the JSON, which is why "a" is unknown below.
  VectorBuilder b;
  for (const char* name : {"a", "b"}) {
    VectorConfig cfg = column_config(name, 16, 11, Metric::L2Sq, RerankCodec::Fp32);
    ASSERT_TRUE(b.register_column(cfg));
  }
  const std::vector<float> rows = clustered_rows(300, 16, 5);
  for (uint32_t col = 0; col < 2; ++col)
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(b.add(col, std::span<const float>(rows).subspan(i * 16, 16)));
  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  // Dimension, metric and seed repeat what was registered, as the open would refuse a mismatch.
  // Only the second entry has a field id, which tells the two columns apart.
  const std::string json = R"([{"column":"x","dim":16,"metric":"l2sq","rot_seed":11},)"
                           R"({"column":"x","field_id":4,"dim":16,"metric":"l2sq","rot_seed":11}])";
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(sink.bytes))), json,
                                          true);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::vector<float> q(16, 0.5f);
  auto got = (*r)->resolve_column("x", q, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (*r)->columns()[1].get());
  EXPECT_EQ(got->first->field_id, std::optional<uint32_t>(4));
  EXPECT_FALSE(got->second);
  EXPECT_TRUE((*r)->resolve_column("x", q, 3)->second);
  EXPECT_EQ((*r)->resolve_column("a", q, std::nullopt).error().to_string(), "unknown vector index \"a\"");
  EXPECT_EQ((*r)->resolve_column("x", std::vector<float>(17, 0.5f), std::nullopt).error().to_string(),
            "query dimension 17 does not match column dimension 16");
  // Indexes 0 and 1 exist, so 2 is the first one past the end.
  EXPECT_TRUE((*r)->column_at(1));
  EXPECT_EQ((*r)->column_at(2).error().to_string(),
            "vector index inconsistency: cell resolved to column index 2, past the 2 this superfile carries");
}

// A query of the wrong length is refused by every search entry point, of a region of
// per-column subsections and of a packed-cell region alike, with the query's length
// first and the column's dimension second. The selected rerank is asked both where its
// rows are resident (the one-pass path must give way to the per-cell check) and where
// they are fetched.
TEST(VectorColumnOpen, EverySearchNamesTheQueryLengthAndTheColumnDimension) {
  const BuiltRegion one = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 400, 16);
  auto single = open_eager(one.bytes, one.columns_json);
  const MultiCell mc = build_multi_cell({300, 400}, 32, RerankCodec::Sq16, Metric::Cosine);
  auto cells = open_eager(mc.bytes, mc.json);
  auto lazy_cells =
      VectorReader::open_lazy(std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(mc.bytes))),
                              mc.json, false);
  ASSERT_TRUE(single && cells && lazy_cells);
  const std::vector<float> q16(one.rows.begin(), one.rows.begin() + 16);
  const std::vector<float> q32(mc.all.rows.begin(), mc.all.rows.begin() + 32);
  // One value too many for the first region and one too few for the second, so a check in just one
  // direction would not pass.
  const std::vector<float> long16(17, 0.25f), short32(31, 0.25f);
  const auto c16 = all_clusters(*single), c32 = all_clusters(*cells);
  // The rerank cases need rows selected by a query of the right length. The candidates also suit
  // the lazy reader, as both readers are opened on the same bytes.
  auto scan = cells->search_clusters_scan({"emb", q32, c32, 10, 8}, std::nullopt);
  ASSERT_TRUE(scan) << scan.error().to_string();
  ASSERT_FALSE(scan->candidates.empty());
  // Turns any result type into text, so a search that wrongly succeeds shows up as "answered" in
  // the failed comparison.
  auto why = [](const auto& r) { return r ? std::string("answered") : r.error().to_string(); };
  const std::string m16 = "query dimension 17 does not match column dimension 16";
  const std::string m32 = "query dimension 31 does not match column dimension 32";
  struct Case {
    const char* name;
    // Deferred until the loop at the end, so each search runs under its own case name; the lambdas
    // capture by reference and must not outlive the test's locals.
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"one column: cluster ranking", [&] { return why(single->rank_clusters("emb", long16, 4)); }, m16},
      {"one column: search", [&] { return why(single->search_clusters({"emb", long16, c16, 10, 4})); }, m16},
      {"one column: scan", [&] { return why(single->search_clusters_scan({"emb", long16, c16, 10, 4}, std::nullopt)); },
       m16},
      {"cells: cluster ranking", [&] { return why(cells->rank_clusters("emb", short32, 4)); }, m32},
      {"cells: search", [&] { return why(cells->search_clusters_multi_cell({"emb", short32, c32, 10, 4})); }, m32},
      {"cells: scan", [&] { return why(cells->search_clusters_scan({"emb", short32, c32, 10, 4}, std::nullopt)); },
       m32},
      {"cells: selected rerank, rows resident",
       [&] { return why(cells->rerank_selected({.column = "emb", .query = short32, .selected = scan->candidates, .k = 10})); },
       m32},
      {"cells: selected rerank, rows fetched",
       [&] {
         return why((*lazy_cells)->rerank_selected(
             {.column = "emb", .query = short32, .selected = scan->candidates, .k = 10}));
       },
       m32},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

}  // namespace
}  // namespace column_open
}  // namespace korvel::testing::vr
