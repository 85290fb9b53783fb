// The eager and the lazy open decode a vector region through the same checks: whatever
// damage one of them refuses, the other refuses too, and both accept a sound region.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "mc_support.h"
#include "utils/crc32c.h"
#include "superfile/vector/vector_region.h"
#include "utils/le_bytes.h"

namespace korvel::testing::vr {
namespace {

namespace le = korvel::utils::le;

using Mutation = std::function<void(std::vector<uint8_t>&)>;

// Builds an edit that runs `f` over the u32 at absolute position `at` and then repairs the
// directory checksum, so a refusal comes from a structural check and not from a stale CRC.
// `entry_len` is only handed on to the repair: 64 for a column region, 24 for a multi-cell one.
// The capture is by value because the edit outlives this call.
Mutation at_u32(uint64_t at, uint64_t entry_len, std::function<uint32_t(uint32_t)> f) {
  return [=](std::vector<uint8_t>& b) {
    le::store_u32(b.data() + at, f(le::load_u32(b.data() + at)));
    fix_dir_crc(b, entry_len);
  };
}
// The u64 twin of `at_u32`, for the offsets and lengths of the directory entries.
Mutation at_u64(uint64_t at, uint64_t entry_len, std::function<uint64_t(uint64_t)> f) {
  return [=](std::vector<uint8_t>& b) {
    le::store_u64(b.data() + at, f(le::load_u64(b.data() + at)));
    fix_dir_crc(b, entry_len);
  };
}

// Opens a resident copy with verification off, so the verdict rests on the checks an unverified
// open makes too.
bool eager_opens(const std::vector<uint8_t>& b, const std::string& json) {
  return bool(VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, false));
}
bool lazy_opens(const std::vector<uint8_t>& b, const std::string& json) {
  auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(b)));
  return bool(VectorReader::open_lazy(src, json, false));
}

// One edit and the verdict both opens must reach; `name` only labels a failed expectation.
struct Case {
  const char* name;
  Mutation mutate;
  bool opens;
};

// Each case starts from a fresh copy of `good`, so edits never add up. The first expectation
// catches two opens that differ; the second catches two that agree on the wrong verdict.
void expect_agreement(const std::vector<uint8_t>& good, const std::string& json, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.mutate(b);
    const bool eager = eager_opens(b, json), lazy = lazy_opens(b, json);
    EXPECT_EQ(eager, lazy) << c.name;
    EXPECT_EQ(eager, c.opens) << c.name;
  }
}

TEST(VectorReaderOpen, EagerAndLazyJudgeAColumnRegionAlike) {
  // One column: its 64-byte entry at 32; the directory CRC at 96.
  const BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  constexpr uint64_t E = 64;
  // Generic, so one helper serves u32 and u64 fields. The sum is cast back to the field's own
  // type, which makes a negative step work on unsigned values: plus(-4) turns a length of 1000
  // into 996.
  auto plus = [](int64_t d) { return [d](auto v) { return decltype(v)(v + d); }; };
  // Edits inside the 64-byte entry repair the directory checksum. The directory offset at 24 lies
  // in the outer header and the trailing byte lies after the region, so those two leave it alone.
  expect_agreement(r.bytes, r.columns_json,
                   {
                       {"sound", [](auto&) {}, true},
                       {"centroid row bytes", at_u32(32 + 48, E, plus(4)), false},
                       {"centroid offset", at_u64(32 + 40, E, plus(8)), false},
                       {"reserved byte", [](auto& b) { b[32 + 53] = 1; fix_dir_crc(b, E); }, false},
                       {"codec metadata moved", at_u32(32 + 56, E, plus(16)), false},
                       {"codec metadata longer", at_u32(32 + 60, E, plus(4)), false},
                       {"codec metadata dropped",
                        [](auto& b) {
                          // Offset and length both go to 0, the way an fp32 column declares that
                          // it has no metadata, while this column's codec still needs some.
                          le::store_u32(b.data() + 32 + 56, 0);
                          le::store_u32(b.data() + 32 + 60, 0);
                          fix_dir_crc(b, E);
                        },
                        false},
                       {"subsection shifted", at_u64(32 + 24, E, plus(1)), false},
                       {"subsection shorter", at_u64(32 + 32, E, plus(-4)), false},
                       {"directory offset", [](auto& b) { le::store_u64(b.data() + 24, 40); }, false},
                       {"trailing byte", [](auto& b) { b.push_back(0); }, false},
                   });
}

TEST(VectorReaderOpen, EagerAndLazyJudgeAMultiCellRegionAlike) {
  // Two cells: 24-byte entries at 32 and 56; the directory CRC at 80.
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  constexpr uint64_t E = 24;
  // A cell entry holds a u32 at +0, the cell's offset at +4, its length at +12 and its codec at
  // +20. Adding E reaches the second entry. Edits that ignore their argument write a fixed value;
  // the shifted cell moves by one byte, so it no longer starts where the first one ends.
  expect_agreement(mc.bytes, mc.json,
                   {
                       {"sound", [](auto&) {}, true},
                       {"cells out of order", at_u32(32 + E, E, [](uint32_t) { return 1u; }), false},
                       {"fp32 cell", at_u32(32 + 20, E, [](uint32_t) { return 0u; }), false},
                       {"mixed codecs", at_u32(32 + E + 20, E, [](uint32_t) { return 5u; }), false},
                       {"second cell shifted", at_u64(32 + E + 4, E, [](uint64_t v) { return v + 1; }), false},
                       {"trailing byte", [](auto& b) { b.push_back(0); }, false},
                   });
}

std::string eager_error(const std::vector<uint8_t>& b, const std::string& json) { return open_error(b, json, false); }
// Success becomes the word "opened", so that both outcomes can be compared as plain strings.
std::string lazy_error(const std::vector<uint8_t>& b, const std::string& json) {
  auto r = VectorReader::open_lazy(std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(b))), json,
                                   false);
  return r ? std::string("opened") : r.error().to_string();
}
// The eager and the lazy open of `b` end as given: "opened", or the error's text.
void expect_opens(const std::vector<uint8_t>& b, const std::string& json, const std::string& eager,
                  const std::string& lazy, const std::string& name = "") {
  EXPECT_EQ(eager_error(b, json), eager) << name;
  EXPECT_EQ(lazy_error(b, json), lazy) << name;
}
// Replaces the text from the first "dim" key up to the next comma, so that key must be present and
// must not be the last in its object. For 4097, `"dim":16,` becomes `"dim":4097,`. `json` is a
// copy; the caller's list stays as it was.
std::string with_dim(std::string json, uint64_t dim) {
  const size_t at = json.find("\"dim\":");
  const size_t end = json.find(',', at);
  return json.replace(at, end - at, "\"dim\":" + std::to_string(dim));
}

// The dimension is taken from the footer's column list (and, for a column region, the
// directory); the rotation and the buffers are sized by it. A damaged dimension is refused
// as malformed by both opens before anything is sized by it: a multi-cell region whose
// list says 2^63 + 1 (the rotation's size used to wrap and spin) or 2^40 (an allocation
// that failed), and a column region of no documents whose directory and list agree on a
// dimension just under 2^30 (every layout check passes; the rotation held 12 GiB).
TEST(VectorReaderOpen, DimensionsNoBuilderWritesAreRefusedBeforeAnythingIsSized) {
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  BuiltRegion empty = build_region(Metric::L2Sq, RerankCodec::Fp32, 0, 16);
  // Shows that the region without documents opens before it is edited, so the later refusal can
  // only come from the dimension.
  ASSERT_EQ(eager_error(empty.bytes, empty.columns_json), "opened");
  // Four bytes per dimension give 4 * (2^30 - 1) = 4294967292, just below 2^32; a dimension of
  // 2^30 would wrap the u32 field to 0.
  const uint64_t near30 = (uint64_t{1} << 30) - 1;  // its centroid row bytes still fit the directory's u32
  // The entry's dimension (+4) and centroid row bytes (+48) change together to stay consistent,
  // and the checksum is repaired after both writes.
  le::store_u32(empty.bytes.data() + 32 + 4, uint32_t(near30));
  le::store_u32(empty.bytes.data() + 32 + 48, uint32_t(near30 * 4));
  fix_dir_crc(empty.bytes, 64);
  // Hides the outer `Case` within this test. `bytes` is a reference, so the regions above must
  // outlive the table.
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    std::string json;
    uint64_t dim;
  };
  const Case cases[] = {
      {"multi-cell, 2^63 + 1", mc.bytes, mc.json, (uint64_t{1} << 63) + 1},
      {"multi-cell, 2^40", mc.bytes, mc.json, uint64_t{1} << 40},
      {"multi-cell, one past the widest", mc.bytes, mc.json, 4097},
      {"multi-cell, 0", mc.bytes, mc.json, 0},
      {"column of no documents, 2^30 - 1", empty.bytes, empty.columns_json, near30},
  };
  for (const auto& c : cases) {
    const std::string json = with_dim(c.json, c.dim);
    // One text serves both opens. `dim` is unsigned 64-bit throughout, so 2^63 + 1 is printed as
    // 9223372036854775809 and not as a negative number.
    const std::string want = fmt::format(
        "read error: malformed superfile: krv.vec.columns JSON: invalid value {} for `dim`, expected 16 to 4096", c.dim);
    expect_opens(c.bytes, json, want, want, c.name);
  }
}

// A region source whose read at one offset fails, as a dropped connection would.
class FailsAt final : public storage::LazyByteSource {
 public:
  FailsAt(const std::vector<uint8_t>& b, uint64_t at) : inner_(b), at_(at) {}
  uint64_t size() const override { return inner_.size(); }
  Result<utils::Bytes, storage::LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    // Only a read that starts exactly at `at_` fails; one that starts earlier and runs across it
    // succeeds. A test must therefore name the first byte of the fetch it wants to break.
    if (start == at_) return unexpected(storage::LazyByteSourceError::short_read(start, len, 0));
    return inner_.range(start, len);
  }
  Result<storage::TailResult, storage::LazyByteSourceError> tail(uint64_t n) const override { return inner_.tail(n); }

 private:
  CountingSource inner_;
  uint64_t at_;
};

// Each open names the damage it meets first, the lazy one with the sizes it read.
TEST(VectorReaderOpen, DamagedRegionsAreNamedByEachOpen) {
  const BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  const std::string mal = "read error: malformed superfile: ";
  // No checksum repair here: the fields edited this way, at 8 and 12, belong to the outer header
  // and not to the directory entries.
  auto set_u32 = [](uint64_t at, uint32_t v) { return [=](std::vector<uint8_t>& b) { le::store_u32(b.data() + at, v); }; };
  struct Case {
    const char* name;
    bool multi_cell;
    Mutation mutate;
    std::string eager, lazy;
  };
  const std::string v1_size = std::to_string(r.bytes.size()), v2_size = std::to_string(mc.bytes.size());
  // An edit of the first cell's subsection header (not covered by any checksum the opens
  // check unverified).
  auto cell0_header_u64 = [](uint64_t field, std::function<uint64_t(uint64_t)> f) {
    // `field` counts from the start of the first cell, whose position is read from its directory
    // entry at +4. Adding 4 to field 40 moves the cluster index and so lengthens the centroids by
    // 4 bytes, which is no whole row of 16 floats (64 bytes).
    return [=](std::vector<uint8_t>& b) {
      const uint64_t at = le::load_u64(b.data() + 32 + 4) + field;
      le::store_u64(b.data() + at, f(le::load_u64(b.data() + at)));
    };
  };
  // With 4000 entries the directory would end at 32 + 4000 * 64 + 4 = 256036 for columns and 32 +
  // 4000 * 24 + 4 = 96036 for cells, its checksum included. A length of 59 is one byte less than
  // the 56-byte subsection header and its 4-byte checksum need.
  const Case cases[] = {
      {"directory past the end", false, set_u32(12, 4000), mal + "vector directory runs past blob",
       mal + "lazy open: directory end 256036 exceeds blob size " + v1_size},
      {"subsection of 59 bytes", false, at_u64(32 + 32, 64, [](uint64_t) { return 59; }),
       mal + "subsection 0 too short", mal + "subsection 0 too short (59 bytes)"},
      {"short subsection far away",
       false,
       [](auto& b) {
         // Offset plus length wraps: (2^64 - 9) + 59 leaves 50, which would look like a position
         // inside the region. The entry is wrong in two ways, and the expected texts show the
         // order of checks: the eager open reports the bounds, the lazy one the length.
         le::store_u64(b.data() + 32 + 24, UINT64_MAX - 8);
         le::store_u64(b.data() + 32 + 32, 59);
         fix_dir_crc(b, 64);
       },
       mal + "subsection 0 runs past blob", mal + "subsection 0 too short (59 bytes)"},
      {"cell directory past the end", true, set_u32(12, 4000), mal + "multi-cell directory runs past blob",
       mal + "lazy multi-cell: directory end 96036 exceeds blob size " + v2_size},
      {"cell of 59 bytes", true, at_u64(32 + 12, 24, [](uint64_t) { return 59; }), mal + "cell subsection too short",
       mal + "multi-cell subsection 0 too short (59 bytes)"},
      {"version 0", false, set_u32(8, 0), "read error: unsupported format version vector blob version 0",
       "read error: unsupported format version vector blob version 0"},
      {"35 bytes", true, [](auto& b) { b.resize(35); },
       "read error: required KV metadata key \"vector blob header\" is missing",
       "read error: required KV metadata key \"vector blob header\" is missing"},
      {"cell's cluster index before its centroids", true,
       [](std::vector<uint8_t>& b) {
         // This edit needs two header fields: the cluster index offset (+40) is set 4 bytes below
         // the centroids offset (+32), so the centroids would have a negative length.
         const uint64_t sub = le::load_u64(b.data() + 32 + 4);
         le::store_u64(b.data() + sub + 40, le::load_u64(b.data() + sub + 32) - 4);
       },
       mal + "cell subsection offsets inverted: cluster_idx_off precedes centroids_off",
       mal + "multi-cell subsection 0: cluster_idx_off precedes centroids_off"},
      {"cell's centroids not whole rows", true, cell0_header_u64(40, [](uint64_t v) { return v + 4; }),
       mal + "cell subsection centroids region not divisible by dim*4",
       mal + "multi-cell subsection 0: centroids region not divisible by dim*4"},
  };
  for (const auto& c : cases) {
    // Region and column list must be picked by the same flag, since each list describes its own
    // region.
    std::vector<uint8_t> b = c.multi_cell ? mc.bytes : r.bytes;
    const std::string& json = c.multi_cell ? mc.json : r.columns_json;
    c.mutate(b);
    expect_opens(b, json, c.eager, c.lazy, c.name);
  }
  // A failed read names what the lazy open was fetching.
  auto lazy_failing = [](const std::vector<uint8_t>& b, const std::string& json, uint64_t at) {
    // The bytes are undamaged here; the one failing read is the only reason to refuse.
    auto got = VectorReader::open_lazy(std::make_shared<FailsAt>(b, at), json, false);
    return got ? std::string("opened") : got.error().to_string();
  };
  // Only the prefix is compared, because the source's own error text follows it. Both kinds of
  // region keep their directory at 32.
  EXPECT_TRUE(lazy_failing(mc.bytes, mc.json, 32).starts_with("lazy multi-cell: directory fetch: "))
      << lazy_failing(mc.bytes, mc.json, 32);
  EXPECT_TRUE(lazy_failing(r.bytes, r.columns_json, 32).starts_with("lazy open: directory fetch: "))
      << lazy_failing(r.bytes, r.columns_json, 32);
  // These positions are the exact starts of the lazy open's fetches: the column's subsection
  // (entry +24), the second cell (second entry +4), and that cell's cluster index, whose offset at
  // +40 counts from the cell's start.
  const uint64_t column_at = le::load_u64(r.bytes.data() + 32 + 24);
  const uint64_t cell1_at = le::load_u64(mc.bytes.data() + 32 + 24 + 4);
  const uint64_t cell1_index_at = cell1_at + le::load_u64(mc.bytes.data() + cell1_at + 40);
  const std::pair<std::string, std::string> fetches[] = {
      {lazy_failing(r.bytes, r.columns_json, 0), "lazy open: outer header fetch: "},
      {lazy_failing(r.bytes, r.columns_json, column_at), "lazy open: subsection 0 sub-header fetch: "},
      {lazy_failing(mc.bytes, mc.json, cell1_at), "lazy multi-cell: sub-header 1: "},
      {lazy_failing(mc.bytes, mc.json, cell1_index_at), "lazy multi-cell: cluster index 1: "},
  };
  for (const auto& [got, want] : fetches) EXPECT_TRUE(got.starts_with(want)) << got;
}

// The directory repeats where each subsection's codec metadata lies; both opens judge
// that repeat against the entry and then against the subsection header, and name the
// first disagreement. An fp32 column carries no metadata (its header's size is 0).
TEST(VectorReaderOpen, CodecMetadataRangesAreNamedByBothOpens) {
  const BuiltRegion q = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  const BuiltRegion f = build_region(Metric::L2Sq, RerankCodec::Fp32, 300, 16);
  const std::string mal = "read error: malformed superfile: ";
  constexpr uint64_t E = 64, kOff = 32 + 56, kLen = 32 + 60;
  // Metadata offsets count from the start of the subsection, not of the region. The subsection
  // length includes a 4-byte checksum, hence the `sub_len - 4` in the texts below.
  const uint64_t sub_at = le::load_u64(q.bytes.data() + 32 + 24), sub_len = le::load_u64(q.bytes.data() + 32 + 32);
  const uint32_t meta_off = le::load_u32(q.bytes.data() + kOff), meta_len = le::load_u32(q.bytes.data() + kLen);
  const uint64_t blocks_off = le::load_u64(q.bytes.data() + sub_at + 48);
  // The cases below need real metadata to misplace, and `meta_len - 15` would wrap if there were
  // none.
  ASSERT_GT(meta_len, 0u);
  ASSERT_EQ(le::load_u32(f.bytes.data() + kOff), 0u);
  ASSERT_EQ(le::load_u32(f.bytes.data() + kLen), 0u);
  auto dir_range = [](uint32_t off, uint32_t len) {
    return [=](std::vector<uint8_t>& b) {
      le::store_u32(b.data() + kOff, off);
      le::store_u32(b.data() + kLen, len);
      fix_dir_crc(b, E);
    };
  };
  // The last offset at which the metadata still fits: the range ends right before the subsection's
  // checksum. It passes the bounds check, so only the comparison with the subsection header can
  // refuse it.
  const uint32_t last_fit = uint32_t(sub_len - 4 - meta_len);
  struct Case {
    const char* name;
    bool fp32;
    Mutation mutate;
    std::string want;
  };
  // Offset 55 lies one byte inside the 56-byte header. For fp32, (0, 4) fails the bounds check,
  // while (4, 0) is refused for declaring an offset with no metadata. The edit at `sub_at + 12`
  // changes the subsection header, outside the directory checksum, and leaves 15 bytes that are no
  // whole number of ids.
  const Case cases[] = {
      {"starts at 55", false, dir_range(55, meta_len),
       mal + fmt::format("subsection 0 directory codec_meta range [55..{}) outside subsection body length {}",
                         55 + meta_len, sub_len - 4)},
      {"ends at the body's end, not where the header puts it", false, dir_range(last_fit, meta_len),
       mal + fmt::format("subsection 0 directory codec_meta range off={} len={} does not match subheader-derived "
                         "off={} len={}",
                         last_fit, meta_len, meta_off, meta_len)},
      {"15 bytes short of the blocks",
       false,
       [&](std::vector<uint8_t>& b) { le::store_u32(b.data() + sub_at + 12, meta_len - 15); },
       mal + fmt::format("subsection 0 codec_meta_size {} does not end at or a whole number of stable-`_id`s before "
                         "per_cluster_blocks_off {}",
                         meta_len - 15, blocks_off)},
      {"no metadata, none declared", true, dir_range(0, 0), "opened"},
      {"no metadata, an offset declared", true, dir_range(4, 0),
       mal + "subsection 0 has zero codec_meta_size but directory declares off=4 len=0"},
      {"no metadata, a length declared", true, dir_range(0, 4),
       mal + fmt::format("subsection 0 directory codec_meta range [0..4) outside subsection body length {}",
                         le::load_u64(f.bytes.data() + 32 + 32) - 4)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.fp32 ? f.bytes : q.bytes;
    const std::string& json = c.fp32 ? f.columns_json : q.columns_json;
    c.mutate(b);
    expect_opens(b, json, c.want, c.want, c.name);
  }
}

// A multi-cell region may hold no cells yet: it opens empty, and its header must then
// count no rows.
TEST(VectorReaderOpen, MultiCellRegionWithoutCellsOpensEmpty) {
  // Built only for its column list; the region's bytes are written by hand below.
  const MultiCell mc = build_multi_cell({300}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  // The smallest such region, 40 bytes: a 32-byte header, the checksum of an empty directory at 32
  // and the outer checksum at 36. The cell count at 12 stays 0 from the fill.
  auto region = [](uint64_t n_docs) {
    std::vector<uint8_t> b(40, 0);
    std::memcpy(b.data(), "KRVVEC01", 8);
    le::store_u32(b.data() + 8, 2);
    le::store_u64(b.data() + 16, n_docs);
    le::store_u64(b.data() + 24, 32);
    le::store_u32(b.data() + 32, korvel::utils::checksum::crc32c(std::span<const uint8_t>()));
    // Must be the last write: it covers the 36 bytes before it, the row count and the directory
    // checksum among them. A region claiming 5 rows thus has valid checksums and fails on the
    // count alone.
    le::store_u32(b.data() + 36, korvel::utils::checksum::crc32c(std::span<const uint8_t>(b).first(36)));
    return b;
  };
  const std::vector<uint8_t> empty = region(0);
  // The checksums are real, so the verifying open has to succeed as well.
  for (bool verify : {false, true}) {
    auto eager = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(empty))),
                                                mc.json, verify);
    auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(empty), mc.json, verify);
    for (const auto* got : {&eager, &lazy}) {
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_TRUE((**got)->columns().empty());
      // Without cells this list is not empty but holds a single 0, and asking for clusters that do
      // not exist resolves to nothing.
      EXPECT_EQ((**got)->cell_first_cluster(), std::vector<uint32_t>{0});
      EXPECT_TRUE((**got)->resolve_cells_for_clusters(std::vector<uint32_t>{0, 1}).empty());
    }
  }
  const std::string want = "read error: malformed superfile: multi-cell outer header n_docs=5 != summed cell docs 0";
  expect_opens(region(5), mc.json, want, want);
}

TEST(VectorReaderOpen, DirectoryBoundsRefuseWhatWraps) {
  using superfile::vector::checked_dir_bounds;
  // 2^58 entries of 64 bytes make exactly 2^64, which would wrap to a directory of length 0.
  EXPECT_EQ(checked_dir_bounds(32, uint64_t{1} << 58, 64).error(),
            "vector directory size overflow (entries=288230376151711744)");
  // The entry alone still fits, ending at 2^64 - 2; the 4 checksum bytes after it push the sum
  // past 2^64.
  EXPECT_EQ(checked_dir_bounds(UINT64_MAX - 65, 1, 64).error(),
            "vector directory offset+size overflow (dir_offset=18446744073709551550)");
  // The highest offset that fits one 64-byte entry and its checksum: 2^64 - 69 + 64 + 4 = 2^64 -
  // 1.
  auto fits = checked_dir_bounds(UINT64_MAX - 68, 1, 64);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->len, 64u);
  EXPECT_EQ(fits->end, UINT64_MAX);  // entries end at 2^64 - 5
  // `end` counts the checksum, which `len` leaves out: two 24-byte entries from 32 end at 80, and
  // the directory at 84.
  EXPECT_EQ(checked_dir_bounds(32, 2, 24)->end, 32u + 48 + 4);
}

}  // namespace
}  // namespace korvel::testing::vr
