/*
 * Checks the binary layouts of the smaller pieces inside a manifest entry: bloom filters, fts
 * summaries, vector summaries and subsection offsets, plus the rule that turns a name into a stem.
 * Most tests encode a value, compare its size or bytes, decode it and then try damaged input.
 * Small lambdas and little-endian put calls build wire bytes by hand where the encoder would not
 * produce them. The layouts nest: an fts summary holds a bloom filter, and the two summary maps
 * use text keys that must be valid UTF-8.
 */
#include <gtest/gtest.h>

#include "centroids_fixture.h"
#include <xxhash.h>

#include <atomic>
#include <thread>

#include "supertable/manifest/bloom/bloom.h"
#include "supertable/manifest/encoding/fts_summary_codec.h"
#include "supertable/manifest/encoding/vector_summary_codec.h"
#include "supertable/manifest/subsection_offsets.h"
#include "test_util.h"

using namespace korvel::supertable::manifest;
using namespace manifest_test;
using encoding::DecodeError;

TEST(ManifestBloom, HashSizingInsertFoldAndBytes) {
  // Filter bits are derived from this hash, so its value for the empty string is pinned here and
  // used again in the bit check below.
  EXPECT_EQ(XXH3_64bits("", 0), 0x2D06800538D394C2ull);
  // The block counts are powers of two, and zero terms still get one block.
  EXPECT_EQ(bloom::BloomBuilder::blocks_for_terms(0), 1u);
  EXPECT_EQ(bloom::BloomBuilder::blocks_for_terms(100), 1u);
  EXPECT_EQ(bloom::BloomBuilder::blocks_for_terms(250), 4u);
  EXPECT_EQ(bloom::BloomBuilder::blocks_for_terms(200000), 1024u);

  bloom::BloomBuilder b(8);
  std::vector<std::string> terms;
  for (int i = 0; i < 500; ++i) terms.push_back("term" + std::to_string(i));
  for (const auto& t : terms) b.insert(t);
  // freeze consumes the builder, so nothing can be inserted after this point. Eight blocks of 64
  // bytes give the 512 bytes checked below.
  auto f = std::move(b).freeze();
  auto bytes = f.to_bytes();
  EXPECT_EQ(bytes.size(), 8u * 64);
  auto back = bloom::Bloom::from_bytes(sp(bytes));
  ASSERT_TRUE(back);
  // Folding may add false positives but must not lose a term, so the loop checks that all 500
  // terms are still found in the original, the decoded and the folded filter.
  auto folded = f.folded_to(2);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->blocks(), 2u);
  for (const auto& t : terms) {
    EXPECT_TRUE(f.contains(t));
    EXPECT_TRUE(back->contains(t));
    EXPECT_TRUE(folded->contains(t));
  }
  // Three is not a power of two, 16 is more than the 8 blocks available, and zero blocks is not a
  // filter.
  EXPECT_FALSE(f.folded_to(3));
  EXPECT_FALSE(f.folded_to(16));
  EXPECT_FALSE(f.folded_to(0));
  auto same = f.folded_to(8);
  ASSERT_TRUE(same);
  EXPECT_EQ(&same->words(), &f.words());  // shares the words

  // The bit layout: one term in a one-block filter sets bits that its hash dictates.
  bloom::BloomBuilder one(1);
  // With a single block there is no choice of block to account for, so the probe positions can be
  // worked out directly.
  one.insert(std::string_view(""));
  auto ob = std::move(one).freeze().to_bytes();
  // The product wraps at 64 bits. Each of the four probes adds the upper half of d once more, and
  // & 511 keeps the position inside the 512-bit block. Position 130 would be byte 16, bit 2,
  // counting from the low bit.
  uint64_t d = 0x2D06800538D394C2ull * 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t p = (d + i * (d >> 32)) & 511;
    EXPECT_TRUE(ob[p / 8] & (1u << (p % 8))) << p;
  }
  // 100 is not a multiple of 64, and 192 is three blocks, which is not a power of two; 128 is two
  // blocks and passes.
  for (size_t len : {0u, 100u, 192u}) EXPECT_FALSE(bloom::Bloom::from_bytes(std::vector<uint8_t>(len))) << len;
  EXPECT_TRUE(bloom::Bloom::from_bytes(std::vector<uint8_t>(128)));
}

// The layout is four 32-bit fields, for the bloom length, the distinct-term count and the lengths
// of the lowest and highest term, followed by two 64-bit totals. All are little-endian, so 10
// appears as 0a first.
TEST(ManifestFtsSummary, GoldenBytesAndRefusals) {
  list::FtsSummaryAgg s;
  s.length_totals = list::LengthTotals{10, 2};
  auto enc = encoding::encode_fts_summary(s);
  EXPECT_EQ(hex(enc), "00000000" "00000000" "00000000" "00000000" "0a00000000000000" "0200000000000000");
  auto dec = encoding::decode_fts_summary(sp(enc));
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, s);

  // Sixteen bytes end just before the two totals. That shape gets its own error kind and is not
  // reported as plain truncation.
  auto old = enc.substr(0, 16);
  EXPECT_EQ(encoding::decode_fts_summary(sp(old)).error().kind(), DecodeError::Kind::FtsSummaryTooOld);

  // Five billion does not fit in 32 bits, so the stored count stops at the largest value instead
  // of wrapping.
  s.n_terms_distinct = 5000000000ull;
  EXPECT_EQ(hex(encoding::encode_fts_summary(s).substr(4, 4)), "ffffffff");

  // Writes a summary field by field with a zero-filled bloom of the given length, so lengths and
  // term ranges can be set to values the codec refuses.
  auto with = [](uint32_t blen, std::string mn, std::string mx) {
    std::string out;
    korvel::utils::le::put_u32(out, blen);
    out += std::string(blen, '\0');
    korvel::utils::le::put_u32(out, 0);
    korvel::utils::le::put_u32(out, static_cast<uint32_t>(mn.size()));
    out += mn;
    korvel::utils::le::put_u32(out, static_cast<uint32_t>(mx.size()));
    out += mx;
    korvel::utils::le::put_u64(out, 1);
    korvel::utils::le::put_u64(out, 1);
    return out;
  };
  EXPECT_EQ(encoding::decode_fts_summary(sp(with(100, "", ""))).error().to_string(), "invalid bloom layout: 100 bytes");
  EXPECT_EQ(encoding::decode_fts_summary(sp(with(192, "", ""))).error().kind(), DecodeError::Kind::InvalidBloomLayout);
  EXPECT_TRUE(encoding::decode_fts_summary(sp(with(128, "", ""))));
  // A lowest term above the highest is refused, while a lies below ab because a prefix sorts
  // first. An empty lowest term is still a range as long as the highest is not empty; when both
  // are empty there is no range.
  EXPECT_EQ(encoding::decode_fts_summary(sp(with(0, "b", "a"))).error().kind(), DecodeError::Kind::InvalidTermRange);
  auto ok = encoding::decode_fts_summary(sp(with(0, "a", "ab")));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->term_range);
  EXPECT_TRUE(encoding::decode_fts_summary(sp(with(0, "", "z")))->term_range);
  EXPECT_FALSE(encoding::decode_fts_summary(sp(with(0, "", "")))->term_range);
  EXPECT_EQ(encoding::decode_fts_summary(sp(std::string(3, '\0'))).error().to_string(),
            "truncated input: needed 4 bytes for bloom_len, had 3");
  // A bloom length larger than the input is a shortfall, never a read past the end.
  std::string huge;
  // This length is a multiple of 64 but makes 67,108,863 blocks, which is not a power of two. The
  // truncation text shows that the length is compared with the input before the bloom layout is
  // judged.
  korvel::utils::le::put_u32(huge, 0xFFFFFFC0u);
  EXPECT_EQ(encoding::decode_fts_summary(sp(huge)).error().to_string(),
            "truncated input: needed 4294967232 bytes for bloom_bytes, had 0");
}

TEST(ManifestFtsSummary, MapRoundTripSkipsAndRefusals) {
  list::FtsSummaryMap m;
  bloom::BloomBuilder b(2);
  b.insert(std::string_view("hello"));
  m[10].bloom = std::move(b).freeze();
  m[10].n_terms_distinct = 1;
  m[10].term_range = list::TermRange{{'h'}, {'h', 'i'}};
  m[10].length_totals = list::LengthTotals{5, 1};
  // Totals of zero are still totals: the entry for field 2 must come back as present and equal.
  m[2].length_totals = list::LengthTotals{0, 0};
  auto enc = encoding::encode_fts_summary_map(m);
  auto dec = encoding::decode_fts_summary_map(sp(enc), nullptr);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, m);
  // The first four bytes are the entry count, then come the key length 1 and the key text. Numeric
  // order puts 2 before 10.
  EXPECT_EQ(enc.substr(4, 5), std::string("\x01\x00\x00\x00" "2", 5));  // id 2 first

  // Unlike the scalar statistics map, an empty map here takes four bytes, so empty input is an
  // error.
  EXPECT_EQ(hex(encoding::encode_fts_summary_map({})), "00000000");
  EXPECT_EQ(encoding::decode_fts_summary_map({}, nullptr).error().to_string(),
            "truncated input: needed 4 bytes for fts_map_n, had 0");

  auto entry = [](std::string key, std::string val) {
    std::string out;
    korvel::utils::le::put_u32(out, 1);
    korvel::utils::le::put_u32(out, static_cast<uint32_t>(key.size()));
    out += key;
    korvel::utils::le::put_u32(out, static_cast<uint32_t>(val.size()));
    out += val;
    return out;
  };
  // The key is neither a number nor found in a name table, so its entry is passed over by length.
  // The value would not decode as a summary, and the lack of an error shows that it is not looked
  // at.
  auto skipped = encoding::decode_fts_summary_map(sp(entry("abc", "garbage")), nullptr);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  // A key that is not UTF-8 fails the decode, while a readable but unknown key is skipped.
  auto bad = encoding::decode_fts_summary_map(sp(entry("\xff", "")), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("arrow ipc parse failed: fts key utf-8: ")) << bad.error().to_string();
  // A million entries are claimed with no bytes behind the count, which must end as truncation.
  std::string lying;
  korvel::utils::le::put_u32(lying, 1000000);
  EXPECT_EQ(encoding::decode_fts_summary_map(sp(lying), nullptr).error().kind(), DecodeError::Kind::Truncated);
}

namespace {
ClusterCentroids two_by_three(bool with_codes) {
  return make_centroids(3, {5, 7}, {1, 2, 3, 4, 5, 6},
                        with_codes ? std::optional<AdmitCodes>(AdmitCodes{99, 1, {0xAA, 0x55}, {1.5f, 2.5f}})
                                   : std::nullopt);
}
}  // namespace

TEST(ManifestVectorSummary, CentroidFormsSizesAndRefusals) {
  auto full = encoding::encode_cluster_centroids(two_by_three(false));
  ASSERT_TRUE(full);
  // 44 is 12 bytes for the cluster count, dimension and tag, 8 for two counts and 24 for six
  // floats. The routing form has the same first 12 bytes, then 4 for words_per_code, 8 for a
  // 64-bit field, 8 for the counts, 16 for two one-word codes and 8 for two floats, 56 in all.
  EXPECT_EQ(full->size(), 44u);
  EXPECT_EQ(full->substr(8, 4), "CF32");
  auto routing = encoding::encode_cluster_centroids_routing(two_by_three(true));
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->size(), 56u);
  EXPECT_EQ(routing->substr(8, 4), "CFR0");
  auto back = encoding::decode_cluster_centroids(sp(*routing));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->centroids().empty());
  ASSERT_TRUE(back->admit_codes());
  EXPECT_EQ(*back->admit_codes(), *two_by_three(true).admit_codes());
  auto fb = encoding::decode_cluster_centroids(sp(*full));
  ASSERT_TRUE(fb);
  EXPECT_EQ(*fb, two_by_three(false));

  // With zero clusters the stated dimension 77 is dropped and reported as 0, and bytes after the
  // header are ignored.
  std::string empty;
  korvel::utils::le::put_u32(empty, 0);
  korvel::utils::le::put_u32(empty, 77);
  auto e = encoding::decode_cluster_centroids(sp(empty));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dim(), 0u);
  EXPECT_TRUE(encoding::decode_cluster_centroids(sp(empty + "junk")));

  std::string tag = *full;
  tag.replace(8, 4, "XXXX");
  EXPECT_EQ(encoding::decode_cluster_centroids(sp(tag)).error().to_string(),
            "invalid vector summary: cluster centroids wire tag 0x58585858, want 0x32334643 or 0x30524643");

  // A code has one bit per dimension in 64-bit words, so dimension 65 needs two words and a slab
  // that claims one is refused.
  std::string wpc;
  korvel::utils::le::put_u32(wpc, 1);
  korvel::utils::le::put_u32(wpc, 65);
  wpc += "CFR0";
  korvel::utils::le::put_u32(wpc, 1);
  korvel::utils::le::put_u64(wpc, 0);
  korvel::utils::le::put_u32(wpc, 1);
  EXPECT_EQ(encoding::decode_cluster_centroids(sp(wpc)).error().to_string(),
            "invalid vector summary: admit slab words_per_code 1, want 2 for dim 65");

  std::string huge;  // n*d beyond 2^62-1: refused before any allocation
  korvel::utils::le::put_u32(huge, 0xFFFFFFFF);
  korvel::utils::le::put_u32(huge, 0xFFFFFFFF);
  huge += "CF32";
  // The padding is 262,140 bytes, while the counts for that many clusters would alone need about
  // 17 GB.
  huge += std::string(size_t{4} * 0xFFFF, '\0');
  EXPECT_EQ(encoding::decode_cluster_centroids(sp(huge)).error().kind(), DecodeError::Kind::Truncated);

  // Without floats there is nothing for the full form to write: 2 clusters of dimension 3 need 6
  // values and 0 are present. The encoder refuses instead of writing a short block.
  ClusterCentroids stripped = make_centroids(3, {5, 7}, {});
  auto s = encoding::encode_cluster_centroids(stripped);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("invariant: encode_cluster_centroids on a stripped summary (0 of 6"));
}

TEST(ManifestVectorSummary, SummaryAndMapRoundTrip) {
  VectorSummary empty;
  auto e = encoding::encode_vector_summary(empty, false);
  EXPECT_EQ(hex(*e), "0000000000000000");

  VectorSummary s;
  s.centroid = {0.5f, -1.0f, 2.0f};
  // The first cell has codes but no id, the second an id but no codes, so one summary covers both
  // block forms. A missing id must come back as missing, not as 0.
  s.cells.push_back(CellVectorSummary{std::nullopt, two_by_three(true)});
  s.cells.push_back(CellVectorSummary{3, two_by_three(false)});
  VectorSummaryMap m{{7, s}};
  auto full = encoding::encode_vector_summary_map(m, false);
  auto routing = encoding::encode_vector_summary_map(m, true);
  ASSERT_TRUE(full && routing);
  auto fd = encoding::decode_vector_summary_map(sp(*full), nullptr);
  ASSERT_TRUE(fd);
  ASSERT_EQ(fd->count(7), 1u);
  EXPECT_FALSE(fd->at(7).cells[0].cell_id);
  EXPECT_EQ(fd->at(7).cells[1].cell_id, 3u);
  // The floats are compared alone, because the full form does not carry the hand-made codes.
  EXPECT_EQ(fd->at(7).cells[0].clusters.centroids(), two_by_three(false).centroids());
  auto rd = encoding::decode_vector_summary_map(sp(*routing), nullptr);
  ASSERT_TRUE(rd);
  EXPECT_TRUE(rd->at(7).cells[0].clusters.centroids().empty());  // routing block
  EXPECT_EQ(rd->at(7).cells[1].clusters.centroids().size(), 6u);  // no codes: full block
  std::string bad;
  korvel::utils::le::put_u32(bad, 1);
  korvel::utils::le::put_u32(bad, 1);
  bad += "\xfe";
  korvel::utils::le::put_u32(bad, 0);
  EXPECT_TRUE(encoding::decode_vector_summary_map(sp(bad), nullptr).error().to_string().starts_with(
      "arrow ipc parse failed: vec key utf-8: "));
}

TEST(ManifestSubsectionOffsets, GoldenSizesVersionsAndErrors) {
  BlobBudget unlimited{UINT64_MAX};
  SubsectionOffsets o;
  o.total_size = 1000;
  auto enc = part::encode_subsection_offsets(o);
  // 23 is 1 byte for the version, 8 for total_size, 2 presence flags and three 32-bit list counts.
  // Each range that is present adds two 64-bit numbers, so two of them give 55.
  EXPECT_EQ(enc.size(), 23u);
  EXPECT_EQ(*part::decode_subsection_offsets(sp(enc), unlimited), o);
  o.vec = ByteRange{10, 20};
  o.fts = ByteRange{30, 40};
  enc = part::encode_subsection_offsets(o);
  EXPECT_EQ(enc.size(), 55u);
  EXPECT_EQ(*part::decode_subsection_offsets(sp(enc), unlimited), o);

  o.vec_open_ranges = {{1, 2}, {3, 4}};
  o.fts_open_ranges = {{5, 6}};
  o.open_blob = {{990, {1, 2, 3}}, {0, {}}};
  enc = part::encode_subsection_offsets(o);
  EXPECT_EQ(*part::decode_subsection_offsets(sp(enc), unlimited), o);

  SubsectionOffsets plain;
  plain.total_size = 5;
  std::string v2 = part::encode_subsection_offsets(plain);
  // Version 2 has no open_blob list, so cutting its four-byte count gives a valid version 2 input.
  // The same bytes marked as version 3 are short by that count.
  v2.resize(v2.size() - 4);
  v2[0] = 2;
  auto d2 = part::decode_subsection_offsets(sp(v2), unlimited);
  ASSERT_TRUE(d2);
  EXPECT_TRUE(d2->open_blob.empty());
  v2[0] = 3;
  EXPECT_EQ(part::decode_subsection_offsets(sp(v2), unlimited).error(), "subsection_offsets truncated");

  std::string flag2 = part::encode_subsection_offsets(plain);
  // Byte 9 follows the version and total_size and is the vec presence flag. A value of 2 is read
  // as absent.
  flag2[9] = 2;
  EXPECT_FALSE(part::decode_subsection_offsets(sp(flag2), unlimited)->vec);

  for (uint8_t v : {1, 4}) {
    std::string bad = part::encode_subsection_offsets(plain);
    bad[0] = static_cast<char>(v);
    EXPECT_EQ(part::decode_subsection_offsets(sp(bad), unlimited).error(),
              "subsection_offsets unknown version " + std::to_string(v));
  }
  EXPECT_EQ(part::decode_subsection_offsets({}, unlimited).error(), "subsection_offsets truncated");
  EXPECT_EQ(part::decode_subsection_offsets(sp(part::encode_subsection_offsets(plain) + "x"), unlimited).error(),
            "subsection_offsets has trailing bytes");
  std::string lying = part::encode_subsection_offsets(plain);
  lying[11] = '\x7f';  // vec_open_ranges count far beyond the bytes
  EXPECT_EQ(part::decode_subsection_offsets(sp(lying), unlimited).error(), "subsection_offsets truncated");
}

// Payloads of 100, 10 and 0 bytes meet a budget of 50. The first does not fit and is skipped
// without charge, the second takes 10 and leaves 40, and the empty one costs nothing. A payload
// that is too big does not stop later ones, and even a zero budget keeps the empty payload.
TEST(ManifestSubsectionOffsets, BlobBudget) {
  SubsectionOffsets o;
  o.open_blob = {{0, std::vector<uint8_t>(100, 1)}, {200, std::vector<uint8_t>(10, 2)}, {300, {}}};
  auto enc = part::encode_subsection_offsets(o);
  BlobBudget small{50};
  auto d = part::decode_subsection_offsets(sp(enc), small);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->open_blob.size(), 2u);
  EXPECT_EQ(d->open_blob[0].offset, 200u);
  EXPECT_EQ(small.load(), 40u);

  BlobBudget zero{0};
  d = part::decode_subsection_offsets(sp(enc), zero);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->open_blob.size(), 1u);
  EXPECT_EQ(d->open_blob[0].offset, 300u);
  // A payload that runs past the input is refused even when the budget would skip it,
  // and it charges nothing.
  std::string cut = enc.substr(0, 50);  // inside the first payload
  BlobBudget some{1000};
  EXPECT_EQ(part::decode_subsection_offsets(sp(cut), zero).error(), "open_blob payload runs past the buffer");
  EXPECT_EQ(part::decode_subsection_offsets(sp(cut), some).error(), "open_blob payload runs past the buffer");
  EXPECT_EQ(some.load(), 1000u);

  // The 200 decodes want 110 bytes each, far more than 1000, so the threads compete for the
  // budget. The bytes kept plus the bytes left must equal the start value, which would fail if two
  // threads spent the same bytes or a charge were lost.
  BlobBudget shared{1000};
  std::atomic<uint64_t> kept{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = part::decode_subsection_offsets(sp(enc), shared);
        for (const auto& p : r->open_blob) kept += p.bytes.size();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(kept.load(), 1000u);
  EXPECT_EQ(kept.load() + shared.load(), 1000u);
}

// Letters are lowered, each run of other characters becomes one underscore, and underscores at the
// ends are removed. The limit is 64 characters, with the trim applied after the cut: 63 b's and a
// separator fill 64, then the underscore goes and 63 remain. The accented letters count as
// separators, so nothing is left and there is no stem.
TEST(ManifestStem, Normalisation) {
  EXPECT_EQ(superfile_stem("Sales Q3/2024 (EU)"), "sales_q3_2024_eu");
  EXPECT_EQ(superfile_stem(std::string(70, 'A')), std::string(64, 'a'));
  EXPECT_EQ(superfile_stem(std::string(63, 'b') + " more"), std::string(63, 'b'));
  EXPECT_EQ(superfile_stem("--__!!"), std::nullopt);
  EXPECT_EQ(superfile_stem("\xc3\xa9\xc3\xa8"), std::nullopt);
  EXPECT_EQ(superfile_stem("__a  b__"), "a_b");
  EXPECT_EQ(superfile_stem(""), std::nullopt);
}
