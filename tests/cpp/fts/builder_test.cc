/*
 * Checks the full-text region writer from single-term encoding up to whole builds. Helpers turn
 * literal or seeded random documents into region bytes, decode a column back through its
 * dictionary, and tokenize the same documents directly, so a build is compared with an expectation
 * that bypasses the builder. The builder tests then require in-memory, spilled and chunked builds
 * to give identical bytes. Columns are registered and limits set before documents go in, and
 * finishing consumes the builder, so its state has to be read before that.
 */
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <unistd.h>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

#include "utils/crc32c.h"
#include "support/temp_dir.h"
#include "superfile/builder/fts_intake.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/positions.h"
#include "superfile/fts/region.h"
#include "superfile/fts/short.h"
#include "superfile/fts/spill_sort.h"
#include "superfile/fts/term_body.h"
#include "utils/buffered_file.h"
#include "utils/terms/term_blocks.h"

namespace fs = std::filesystem;
namespace bd = korvel::superfile::fts::builder;
namespace sb = korvel::superfile::builder;
namespace rg = korvel::superfile::fts::region;
namespace tb = korvel::superfile::fts::term_body;
namespace sp = korvel::superfile::fts::spill;
namespace an = korvel::superfile::fts::analysis;
namespace terms = korvel::utils::terms;
namespace ck = korvel::utils::checksum;

using Bytes = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

namespace {

using korvel::testing::TempDir;

// Little-endian, low byte first: put32(b, 1500) appends DC 05 00 00. Expected bytes are built with
// these two helpers and not with the writer's own encoders.
void put32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
void put64(Bytes& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }

// A spec's index in its vector doubles as the column id, because ids are handed out in
// registration order from 0. The document tables use the same index, docs[row][column].
struct ColumnSpec {
  std::string name;
  bool positions;
  bool stop;
  bool stem;
};

// Builds a region from per-column document texts.
Bytes build_region(const std::vector<ColumnSpec>& cols, const std::vector<std::vector<std::string>>& docs,
                   const std::string& root, std::optional<std::pair<uint64_t, uint64_t>> limits = {},
                   std::vector<bool>* spilled = nullptr) {
  auto b = bd::FtsBuilder::create(root);
  // EXPECT rather than ASSERT: a fatal gtest assertion returns void, which a helper returning
  // bytes cannot do.
  EXPECT_TRUE(b.has_value());
  for (const auto& c : cols)
    EXPECT_TRUE(b->register_column_with_tokenizer(c.name, c.positions, an::chain_tokenizer(c.stop, c.stem), 1.2f, 0.75f).has_value());
  // The first value is the in-RAM limit, the second the sort budget, both in bytes. They are set
  // before any document so that they govern the whole intake.
  if (limits) b->set_limits_for_testing(limits->first, limits->second);
  for (uint32_t d = 0; d < docs.size(); ++d)
    for (uint32_t c = 0; c < cols.size(); ++c) {
      auto r = b->add_doc(c, d, docs[d][c]);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    }
  // Read here because the next step moves the builder away; a column that stayed in memory reports
  // false.
  if (spilled) for (uint32_t c = 0; c < cols.size(); ++c) spilled->push_back(b->is_spilled(c));
  rg::VectorByteSink out;
  // finish_to is called on an rvalue: the builder is used up by it and must not be touched
  // afterwards.
  auto r = std::move(*b).finish_to(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out.bytes;
}

// Every term of a column decoded back: term -> postings with absolute positions.
struct Decoded {
  // Pairs of document id and term frequency, in document order.
  std::vector<std::pair<uint32_t, uint32_t>> postings;
  // Parallel to postings: entry i holds the positions for posting i. It stays empty for a column
  // without positions, on the decoded and the expected side alike, so the defaulted equality works
  // for both kinds.
  std::vector<U32s> positions;
  bool operator==(const Decoded&) const = default;
};
// Walks the dictionary entries of one column and decodes each by its form: inline in the
// dictionary, short body, or block body. The caller has to pass the same positional flag the
// column was built with, since it changes how payloads and bodies are read.
std::map<std::string, Decoded> decode_column(const rg::RegionView& v, const std::string& col, bool positional) {
  std::map<std::string, Decoded> out;
  auto dict = terms::TermBlocks::open(v.dict);
  EXPECT_TRUE(dict.has_value());
  auto entries = dict->iter_prefix(terms::make_key(col, ""));
  EXPECT_TRUE(entries.has_value());
  for (const auto& [key, e] : *entries) {
    // Keys are column name, one separator byte, term. Skipping col.size() + 1 bytes leaves the
    // term: for column "t", "t\x1Fa" gives "a".
    std::string term = key.substr(col.size() + 1);
    Decoded d;
    // An inline entry has room for one number besides the document. In a positional column that
    // number is the position and the frequency is implied to be 1; otherwise it is the frequency.
    if (auto* in = std::get_if<terms::InlineEntry>(&e)) {
      if (positional) { d.postings.emplace_back(in->doc, 1); d.positions.push_back({in->payload}); }
      else d.postings.emplace_back(in->doc, in->payload);
    } else {
      const auto& p = std::get<terms::PostingsEntry>(e);
      auto body = v.postings.subspan(p.offset, p.len);
      if (p.short_form) {
        // 128 slots are enough because a term with more documents takes the block form.
        U32s docs(128), tfs(128);
        auto s = korvel::superfile::fts::short_form::decode_short(body, positional, docs, tfs);
        EXPECT_TRUE(s.has_value()) << term;
        // A body that fails to decode is left out of the map, so the caller's comparison reports
        // the term as missing while the remaining terms are still checked.
        if (!s) continue;
        for (uint32_t i = 0; i < s->count; ++i) d.postings.emplace_back(docs[i], tfs[i]);
        if (positional) {
          korvel::superfile::fts::positions::GroupIndex g;
          size_t at = *s->positions_offset;
          // A document has as many positions as the term occurs in it, so the frequencies serve as
          // run lengths. Only the first count slots are filled; the rest of tfs must not be passed
          // on.
          U32s runs(tfs.begin(), tfs.begin() + s->count);
          EXPECT_TRUE(g.locate(body, at, runs));
          for (uint32_t i = 0; i < s->count; ++i) {
            U32s ps;
            EXPECT_TRUE(g.run_positions(body, i, runs[i], ps));
            d.positions.push_back(ps);
          }
        }
      } else {
        auto parsed = tb::BlockBody::parse(body, positional);
        EXPECT_TRUE(parsed.has_value()) << term;
        if (!parsed) continue;
        // A block body records its own offset within the postings section, which has to agree with
        // the dictionary entry pointing at it.
        EXPECT_EQ(parsed->term_offset, p.offset);
        std::span<const uint8_t> stream;
        // Block-form positions live in the separate positions section, whereas short bodies carry
        // theirs inline. Offset and length come from the parsed body header.
        if (positional) stream = v.positions.subspan(parsed->term_positions_offset, parsed->term_positions_length);
        auto dt = tb::decode_block_body(body, positional, stream);
        EXPECT_TRUE(dt.has_value()) << term;
        if (!dt) continue;
        d.postings = dt->postings;
        d.positions = dt->positions;
      }
    }
    out[term] = d;
  }
  return out;
}

// The expected postings of a column by tokenizing every document directly.
std::map<std::string, Decoded> expected_column(const std::vector<std::vector<std::string>>& docs, uint32_t c,
                                               const ColumnSpec& spec) {
  std::map<std::string, Decoded> out;
  // Must be the same stop and stem settings the column was registered with, or the expectation
  // describes another column.
  auto analyzer = an::chain_tokenizer(spec.stop, spec.stem);
  for (uint32_t d = 0; d < docs.size(); ++d) {
    // Grouping per document first gives one posting per term with all its positions. Since
    // documents are visited in ascending order, each term's postings come out sorted by document.
    std::map<std::string, U32s> per;
    analyzer->tokenize_each_positioned(docs[d][c], [&](std::string_view t, uint64_t p) { per[std::string(t)].push_back(uint32_t(p)); });
    for (auto& [t, ps] : per) {
      out[t].postings.emplace_back(d, uint32_t(ps.size()));
      if (spec.positions) out[t].positions.push_back(ps);
    }
  }
  return out;
}

// Mixes stopwords, words sharing a stem, multi-byte text, digits and punctuation, so that the
// analyzer options make a difference to the result.
std::vector<std::string> corpus_words() {
  return {"alpha", "beta", "gamma", "delta", "the", "of", "running", "runs", "café", "日本",
          "x1", "3.14", "don't", "zeta", "eta", "theta", "iota", "kappa", "lambda", "mu"};
}

// The fixed seed makes a run repeatable: the same n, n_cols and seed give the same documents,
// which lets several builds be compared byte for byte.
std::vector<std::vector<std::string>> random_docs(uint32_t n, uint32_t n_cols, uint32_t seed) {
  std::mt19937 rng(seed);
  auto words = corpus_words();
  std::vector<std::vector<std::string>> docs(n, std::vector<std::string>(n_cols));
  for (auto& d : docs)
    for (auto& text : d) {
      // Lengths run from 0 to 11 words, so empty documents occur too and must still hold their
      // place in the row numbering.
      uint32_t len = rng() % 12;
      for (uint32_t i = 0; i < len; ++i) {
        // A long tail of rare words makes inline and short-form terms too.
        if (rng() % 4 == 0) text += "w" + std::to_string(rng() % 3000) + " ";
        else text += words[rng() % words.size()] + " ";
      }
    }
  return docs;
}

}  // namespace

// Spells out a complete region by hand, pinning the byte layout and not merely that the reader
// accepts what the writer wrote.
TEST(FtsRegion, GoldenSmallRegion) {
  TempDir tmp;
  Bytes region = build_region({{"t", false, false, false}}, {{"a b"}, {"b"}}, tmp.path().string());
  Bytes dict = {0x00, 0x03, 't', 0x1F, 'a', 0x00, 0x00, 0x01,   // "t\x1Fa" inline {0, 1}
                0x02, 0x01, 'b', 0x01, 0x00, 0x05,              // "t\x1Fb" short {0, 5}
                't', 0x1F, 'a'};
  put64(dict, 0); put32(dict, 0);
  put32(dict, 2); put32(dict, 1); put32(dict, 32); put64(dict, 14);
  Bytes postings = {0x02, 0x03, 0x00, 0x00, 0x01};
  Bytes want = {'K', 'R', 'V', 'F', 'T', 'S', '0', '1'};
  put32(want, 7); put32(want, 1); put32(want, 2); put32(want, 2);
  // Offsets follow from the section sizes, each section being trailed by a 4-byte CRC. The header
  // is 56 bytes and the dictionary 49, so postings start at 56 + 49 + 4 = 109; their 5 bytes put
  // positions at 109 + 5 + 4 = 118; the empty positions section puts the directory at 122. The
  // directory offset is stored ahead of the positions offset.
  put64(want, 56); put64(want, 109); put64(want, 122); put64(want, 118);
  want.insert(want.end(), dict.begin(), dict.end());
  put32(want, ck::crc32c(dict));
  want.insert(want.end(), postings.begin(), postings.end());
  put32(want, ck::crc32c(postings));
  put32(want, 0);  // empty positions section and its CRC
  Bytes dir;
  // The length array starts after the 16-byte directory and its CRC: 122 + 16 + 4 = 142. The
  // average length 1.5 is stored in thousandths.
  put32(dir, 0); put64(dir, 142); put32(dir, 1500);  // avgdl (2 + 1) / 2
  want.insert(want.end(), dir.begin(), dir.end());
  put32(want, ck::crc32c(dir));
  // Document lengths as 16-bit little-endian values: 2 for "a b", 1 for "b".
  Bytes arr = {0x02, 0x00, 0x01, 0x00};
  want.insert(want.end(), arr.begin(), arr.end());
  put32(want, ck::crc32c(arr));
  EXPECT_EQ(region, want);
  EXPECT_TRUE(rg::RegionView::parse(region, true).has_value());
  // The scratch directory is gone.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(FtsRegion, EmptyBuildsAndDocMap) {
  TempDir tmp;
  // No columns: empty dictionary, empty sections, empty directory.
  Bytes none = build_region({}, {}, tmp.path().string());
  auto v = rg::RegionView::parse(none, true);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->header.n_columns, 0u);
  // What remains is the fixed 20-byte trailer, the same size as the last four fields written in
  // the golden dictionary (4 + 4 + 4 + 8).
  EXPECT_EQ(v->dict.size(), 20u);
  EXPECT_TRUE(v->postings.empty());
  // An empty directory is nothing but its CRC, so the region ends 4 bytes after the directory
  // offset.
  EXPECT_EQ(none.size(), v->header.doc_lengths_offset + 4);

  // A doc-map gives version 8, placed right before the directory.
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  ASSERT_TRUE(b.register_column_with_tokenizer("body", true, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
  ASSERT_TRUE(b.add_doc(0, 0, "hello").has_value());
  ASSERT_TRUE(b.add_doc(0, 1, "").has_value());
  ASSERT_TRUE(b.add_doc(0, 2, "two words").has_value());
  b.set_doc_order({2, 0, 1});
  rg::VectorByteSink out;
  ASSERT_TRUE(std::move(b).finish_to(out).has_value());
  auto v8 = rg::RegionView::parse(out.bytes, true);
  ASSERT_TRUE(v8.has_value()) << v8.error();
  EXPECT_EQ(v8->header.version, 8u);
  EXPECT_EQ(*v8->doc_map, (U32s{2, 0, 1}));
  // Between positions and directory lie the positions CRC (4), three 32-bit map entries (12) and
  // the map's own CRC (4).
  EXPECT_EQ(v8->header.doc_lengths_offset, v8->header.positions_offset + v8->positions.size() + 4 + 3 * 4 + 4);
  // Lengths stay in the order the documents were added; the map does not permute them.
  EXPECT_EQ(v8->doc_lengths[0], (std::vector<uint16_t>{1, 0, 2}));

  // A corrupted byte is caught by the section CRCs.
  Bytes bad = out.bytes;
  // Byte 60 lies 4 bytes into the dictionary, which starts at 56. The header is untouched, so only
  // the parse that verifies checksums refuses the region.
  bad[60] ^= 0xFF;
  EXPECT_FALSE(rg::RegionView::parse(bad, true).has_value());
  EXPECT_TRUE(rg::RegionView::parse(bad, false).has_value());
}

TEST(FtsRegion, AvgdlMilliRounding) {
  EXPECT_EQ(rg::avgdl_milli(12.3456f), 12346u);
  EXPECT_EQ(rg::avgdl_milli(0.0f), 0u);
  EXPECT_EQ(rg::avgdl_milli(-3.0f), 0u);
  EXPECT_EQ(rg::avgdl_milli(std::nanf("")), 0u);
  EXPECT_EQ(rg::avgdl_milli(1e12f), 4294967295u);
  EXPECT_EQ(rg::avgdl_milli(0.0005f), 1u);  // halves away from zero
}

TEST(FtsTermBody, FormsAndLimits) {
  tb::TermScratch s;
  tb::FinishProfile prof;
  U32s lens(40000, 10);
  tb::ColumnStats st{lens, 1.2f, 0.75f, 10.0f, 40000};
  // Encodes one term and returns the result; body bytes land in the shared scratch s, so
  // s.term_bytes describes the latest call only and must be read before the next one.
  auto enc = [&](std::vector<tb::Posting> p, bool positional, U32s pos_values = {}) {
    U32s starts_u32;
    std::vector<uint64_t> starts;
    uint64_t at = 0;
    // starts[i] is the index of document i's first value in the flat position list, a running sum
    // of frequencies: 1, 2, 3 gives 0, 1, 3.
    for (auto& [d, t] : p) { starts.push_back(at); at += t; }
    if (positional && pos_values.empty()) pos_values.assign(at, 1);
    tb::TermPositions tp;
    if (positional) { tp.kind = tb::TermPositions::Kind::Decoded; tp.decoded = pos_values; tp.starts = starts; }
    auto r = tb::encode_term_timed(p, tp, st, positional, prof, s);
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  using K = tb::EncodedTerm::Kind;
  auto e = enc({{7, 5}}, false);
  EXPECT_EQ(e.kind, K::Entry);
  EXPECT_EQ(e.entry, terms::DictEntry(terms::InlineEntry{7, 5}));
  // 2^30 - 1 is the largest position that still fits inline; one more pushes the term into the
  // short form.
  EXPECT_EQ(enc({{7, 1}}, true, {1073741823}).entry, terms::DictEntry(terms::InlineEntry{7, 1073741823}));
  EXPECT_EQ(enc({{7, 1}}, true, {1073741824}).kind, K::Short);
  // Two occurrences need two positions, which an inline entry cannot hold, although without
  // positions a frequency of 5 was inlined above.
  EXPECT_EQ(enc({{7, 2}}, true, {1, 1}).kind, K::Short);
  auto docs = [](uint32_t n, uint32_t step) {
    std::vector<tb::Posting> p;
    for (uint32_t i = 0; i < n; ++i) p.emplace_back(i * step, 1 + i % 3);
    return p;
  };
  EXPECT_EQ(enc(docs(128, 3), false).kind, K::Short);
  // 128 documents is the last size for the short form. The 129th brings the block form with blocks
  // of 128 and 1.
  EXPECT_EQ(enc(docs(129, 3), false).kind, K::Blocks);
  auto body = tb::BlockBody::parse(s.term_bytes, false);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->block_count, 2u);
  EXPECT_EQ(body->coarse.size(), 1u);
  // The length adds up as header 20, two skip entries of 10, the two blocks, and one coarse entry
  // of 8. The first block therefore starts at 20 + 20 = 40, which is the offset the first coarse
  // group must carry.
  EXPECT_EQ(body->postings_length, 20u + 2 * 10 + body->skips[0].block_len + body->skips[1].block_len + 8);
  EXPECT_EQ(body->coarse[0].group_offset, 40u);
  EXPECT_EQ(tb::decode_block_body(s.term_bytes, false)->postings, docs(129, 3));

  enc(docs(4096, 3), false);
  EXPECT_EQ(tb::BlockBody::parse(s.term_bytes, false)->coarse.size(), 1u);
  // A coarse group spans 32 blocks of 128, or 4096 documents. One document more opens a second
  // group holding only block 32, so the group's offset and maximum equal that block's own.
  enc(docs(4097, 3), false);
  auto b33 = tb::BlockBody::parse(s.term_bytes, false).value();
  ASSERT_EQ(b33.coarse.size(), 2u);
  EXPECT_EQ(b33.coarse[1].group_offset, b33.block_offsets[32]);
  EXPECT_EQ(b33.coarse[1].group_max, b33.skips[32].block_max);

  // Patched blocks only up to df 16384: gaps of 3 with one wide gap per block.
  auto gappy = [](uint32_t n) {
    std::vector<tb::Posting> p;
    uint32_t d = 0;
    // One gap of 100000 among gaps of 3 in each block of 128: a single bit width for the whole
    // block would be set by that outlier, which is the case patching pays for.
    for (uint32_t i = 0; i < n; ++i) { d += (i % 128 == 5) ? 100000 : 3; p.emplace_back(d, 1); }
    return p;
  };
  auto kinds = [&](uint32_t n) {
    std::set<uint8_t> k;
    // The wide gaps drive document ids far beyond n: for 16384 postings the last id is 128 *
    // 100000 + 16256 * 3 = 12848768. The length table is indexed by document, so it is sized from
    // the last id.
    U32s big(gappy(n).back().first + 1, 10);
    tb::ColumnStats st2{big, 1.2f, 0.75f, 10.0f, n};
    auto r = tb::encode_term_timed(gappy(n), {}, st2, false, prof, s);
    EXPECT_TRUE(r.has_value());
    auto b = tb::BlockBody::parse(s.term_bytes, false).value();
    std::optional<uint32_t> prev;
    for (uint32_t i = 0; i < b.block_count; ++i) {
      k.insert(korvel::superfile::fts::posting::BlockHeader::parse(
                   std::span(s.term_bytes).subspan(b.block_offsets[i], b.skips[i].block_len), prev)->kind);
      // Each block header is parsed relative to the last document of the block before it; the
      // first block has no predecessor and gets an empty optional.
      prev = b.skips[i].last_doc;
    }
    return k;
  };
  EXPECT_TRUE(kinds(16384).count(2));
  EXPECT_FALSE(kinds(16385).count(2));
}

// The in-place layout reads what the copying parse reads, and both refuse the same
// damaged bodies (the cursor opens through the layout, the merge through the copy).
TEST(FtsTermBody, LayoutAgreesWithParse) {
  tb::TermScratch s;
  tb::FinishProfile prof;
  U32s lens(40000, 10);
  tb::ColumnStats st{lens, 1.2f, 0.75f, 10.0f, 40000};
  for (bool positional : {false, true}) {
    std::vector<tb::Posting> p;
    std::vector<uint64_t> starts;
    for (uint32_t i = 0; i < 4200; ++i) {
      // With a frequency of 1 throughout, the index of a posting is also the index of its only
      // position.
      starts.push_back(p.size());
      p.emplace_back(i * 7, 1);
    }
    U32s pos_values(p.size(), 3);
    tb::TermPositions tp;
    if (positional) { tp.kind = tb::TermPositions::Kind::Decoded; tp.decoded = pos_values; tp.starts = starts; }
    ASSERT_TRUE(tb::encode_term_timed(p, tp, st, positional, prof, s).has_value());
    // A copy of the scratch bytes, which serves as the intact original for each damaged variant
    // below.
    const Bytes body = s.term_bytes;
    auto full = tb::BlockBody::parse(body, positional).value();
    auto lay = tb::BlockBodyLayout::parse(body, positional).value();
    EXPECT_EQ(lay.df, full.df);
    EXPECT_EQ(lay.block_count, full.block_count);
    EXPECT_EQ(lay.term_positions_length, full.term_positions_length);
    ASSERT_GE(full.block_count, 33u);  // two coarse groups
    EXPECT_EQ(lay.blocks_at, full.block_offsets[0]);
    // The coarse table begins directly where the last block ends.
    EXPECT_EQ(lay.coarse_at, full.block_offsets.back() + full.skips.back().block_len);
    for (uint32_t k = 0; k < full.block_count; ++k) {
      const auto e = lay.skip(body, k);
      EXPECT_EQ(e.last_doc, full.skips[k].last_doc);
      EXPECT_EQ(e.block_len, full.skips[k].block_len);
      // Compared as bits: both readers must return the very same float, not one that is merely
      // close.
      EXPECT_EQ(std::bit_cast<uint32_t>(e.block_max), std::bit_cast<uint32_t>(full.skips[k].block_max));
      EXPECT_EQ(e.positions_at, full.skips[k].positions_at);
    }
    // Damage: a short header, a postings length off by one, a df whose block count
    // differs, a block length that no longer fills the body, a body cut short.
    const size_t skip0 = positional ? 32 : 20;
    // Each variant changes one thing, and both readers have to refuse it, in the positional and
    // the plain layout. The skip table follows the header, 32 bytes long with positions and 20
    // without.
    std::vector<std::pair<const char*, Bytes>> bad;
    bad.emplace_back("header", Bytes(body.begin(), body.begin() + 10));
    Bytes len = body;
    // Byte 12 is the low byte of the postings length, so flipping its lowest bit moves the length
    // by exactly one.
    len[12] ^= 1;
    bad.emplace_back("postings length", len);
    Bytes df = body;
    // 4200 is 0x1068, so bit 1 of the second byte is clear and flipping it adds 512. 4712
    // documents need 37 blocks where the table has 33.
    df[1] ^= 2;  // df + 512: four more blocks than the table holds
    bad.emplace_back("df", df);
    Bytes blk = body;
    // In a skip entry the block length comes after the 4-byte last document id.
    blk[skip0 + 4] ^= 1;
    bad.emplace_back("block length", blk);
    bad.emplace_back("cut", Bytes(body.begin(), body.end() - 3));
    for (const auto& [what, b] : bad) {
      EXPECT_FALSE(tb::BlockBodyLayout::parse(b, positional).has_value()) << what;
      EXPECT_FALSE(tb::BlockBody::parse(b, positional).has_value()) << what;
    }
  }
}

TEST(FtsTermBody, ScoresAndQuantisation) {
  // Keeps the four highest significant bits and clears the rest: 100 is 1100100 in binary and
  // becomes 1100000, or 96. Lengths up to 15 fit in four bits and stay exact.
  for (auto [in, out] : std::vector<std::pair<uint32_t, uint32_t>>{{15, 15}, {16, 16}, {17, 16}, {20, 20}, {31, 30}, {100, 96}, {1000, 960}})
    EXPECT_EQ(tb::quantize_length(in), out) << in;
  U32s lens = {100};
  tb::ColumnStats st{lens, 1.2f, 0.75f, 50.0f, 10};
  float idf = tb::term_idf(10, 3);
  EXPECT_FLOAT_EQ(idf, float(std::log((10 - 3 + 0.5) / (3 + 0.5) + 1)));
  // The bound uses the quantized length 96 for a real length of 100. Rounding the length down can
  // only raise the score, so the result remains an upper bound.
  float want = (2.0f * idf) / (2.0f + 1.2f * ((1.0f - 0.75f) + (96.0f * 0.75f) / 50.0f));
  EXPECT_EQ(tb::posting_score_bound(2, 100, idf, st), want);
  // With an average of 0 the length ratio would divide by zero; the length normalisation drops out
  // and only k1 = 1.2 remains in the denominator.
  st.avgdl = 0;
  EXPECT_EQ(tb::posting_score_bound(2, 100, idf, st), (2.0f * idf) / (2.0f + 1.2f));
  // A block-form term in a positional column: 32-byte header, 14-byte skips, first
  // positions_at 0, and its positions round-trip.
  tb::TermScratch s;
  tb::FinishProfile prof;
  std::vector<tb::Posting> p;
  U32s values;
  std::vector<uint64_t> starts;
  std::vector<U32s> absolute;
  for (uint32_t i = 0; i < 300; ++i) {
    p.emplace_back(i * 2, 1 + i % 4);
    starts.push_back(values.size());
    U32s abs;
    // The encoder takes the first position as it is and later ones as gaps, while decoding returns
    // absolute positions. Document 3 feeds in 3, 2, 2, 2 and reads back 3, 5, 7, 9.
    for (uint32_t k = 0; k < 1 + i % 4; ++k) { values.push_back(k == 0 ? i : 2); abs.push_back(i + 2 * k); }
    absolute.push_back(abs);
  }
  // Document ids reach 598, so 600 lengths cover them all although there are only 300 postings.
  U32s big(600, 7);
  tb::ColumnStats st2{big, 1.2f, 0.75f, 7.0f, 300};
  tb::TermPositions tp{tb::TermPositions::Kind::Decoded, {}, values, starts};
  ASSERT_TRUE(tb::encode_term_timed(p, tp, st2, true, prof, s).has_value());
  auto b = tb::BlockBody::parse(s.term_bytes, true).value();
  EXPECT_EQ(b.term_positions_length, s.positions_bytes.size());
  EXPECT_EQ(b.skips[0].positions_at, 0u);
  // 300 postings make three blocks of 128, 128 and 44, hence three skip entries after the header.
  EXPECT_EQ(b.block_offsets[0], 32u + 3 * 14);
  auto dt = tb::decode_block_body(s.term_bytes, true, s.positions_bytes).value();
  EXPECT_EQ(dt.postings, p);
  EXPECT_EQ(dt.positions, absolute);
}

TEST(FtsBuilder, RegistrationAndAddDocErrors) {
  TempDir tmp;
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  auto an0 = an::chain_tokenizer(false, false);
  EXPECT_EQ(b.register_column_with_tokenizer("a", false, an0, 1.2f, 0.75f).value(), 0u);
  // Returns the message, or "ok" when the name was accepted. An accepted name stays registered,
  // which the column count further down relies on.
  auto err = [&](std::string name) {
    auto r = b.register_column_with_tokenizer(name, false, an0, 1.2f, 0.75f);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(err("krv."), "user column name \"krv.\" starts with reserved prefix 'krv.'");
  // This name breaks two rules at once; the separator is reported, so that check takes precedence.
  // The separator has to stay out of names because dictionary keys use it to divide column from
  // term.
  EXPECT_EQ(err("krv.\x1F"), "user column name \"krv.\\u{1f}\" contains reserved \\x1F separator");
  EXPECT_EQ(err("a"), "duplicate column name \"a\"");
  EXPECT_EQ(err("krv"), "ok");
  EXPECT_EQ(err("xkrv."), "ok");
  EXPECT_EQ(err("A"), "ok");
  EXPECT_EQ(err(""), "ok");
  // The first "a" plus the four names that returned "ok"; refused names leave no column behind.
  EXPECT_EQ(b.n_columns(), 5u);
  auto r = b.add_doc(5, 0, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "FTS column \"(unregistered column_id 5)\" has invalid type \"n/a\"");
  // Copied out so that the path can still be checked after the builder is gone.
  std::string scratch = b.scratch_path();
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_EQ(fs::path(scratch).filename().string().rfind("korvel-fts-", 0), 0u);
  // The prefix has 11 characters, leaving 6 for the part that varies.
  EXPECT_EQ(fs::path(scratch).filename().string().size(), 17u);
  { auto moved = std::move(b); }
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(FtsBuilder, LengthsPositionsAndStopwordGaps) {
  TempDir tmp;
  std::vector<ColumnSpec> cols = {{"body", true, true, false}, {"plain", false, false, true}};
  std::string long_doc;
  // 70000 tokens exceed the 16-bit range of stored lengths.
  for (int i = 0; i < 70000; ++i) long_doc += "w ";
  std::vector<std::vector<std::string>> docs = {
      {"the cat sat on the cat", "Running runs"}, {"", ""}, {long_doc, "x"}};
  Bytes region = build_region(cols, docs, tmp.path().string());
  auto v = rg::RegionView::parse(region, true).value();
  // The stored length is clamped to 65535, but the posting for "w" keeps its frequency of 70000,
  // which the comparison with the expected column at the end confirms.
  EXPECT_EQ(v.doc_lengths[0], (std::vector<uint16_t>{3, 0, 65535}));  // stopwords not counted
  EXPECT_EQ(v.doc_lengths[1], (std::vector<uint16_t>{2, 0, 1}));
  auto body = decode_column(v, "body", true);
  EXPECT_EQ(body["cat"].postings, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
  // Removed stopwords still use up a position: the, cat, sat, on, the, cat are numbered 0 to 5, so
  // "cat" sits at 1 and 5.
  EXPECT_EQ(body["cat"].positions, (std::vector<U32s>{{1, 5}}));
  EXPECT_EQ(body["sat"].positions, (std::vector<U32s>{{2}}));
  // count and not operator[], which would insert an empty "the" into the map and break the full
  // comparison below.
  EXPECT_EQ(body.count("the"), 0u);
  EXPECT_EQ(decode_column(v, "plain", false)["run"].postings, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
  EXPECT_EQ(body, expected_column(docs, 0, cols[0]));
}

// The spill path (tiny in-RAM limit, tiny sort budget forcing chunked sorts) writes the
// same region as the in-memory path, and both decode to the documents' postings.
TEST(FtsBuilder, SpilledBuildMatchesInMemoryBuild) {
  TempDir tmp;
  // The names "a" and "a\x05" test key order: byte 0x05 sorts before the separator 0x1F, so the
  // terms of "a\x05" come before those of "a", the reverse of the order of the bare names.
  std::vector<ColumnSpec> cols = {{"title", false, false, false}, {"body", true, true, true},
                                  {"a", false, false, false}, {"a\x05", true, false, false}};
  auto docs = random_docs(700, uint32_t(cols.size()), 11);
  // One very common word so some terms take the block form (df > 128).
  for (auto& d : docs) d[1] += " common common";
  std::vector<bool> spilled_a, spilled_b, spilled_c;
  Bytes mem = build_region(cols, docs, tmp.path().string(), std::nullopt, &spilled_a);
  // A budget of 240 bytes holds 20 plain 12-byte records, so larger partitions have to be sorted
  // in pieces and merged.
  Bytes spill = build_region(cols, docs, tmp.path().string(), std::make_pair(uint64_t{2000}, uint64_t{240}), &spilled_b);
  // A limit of 0 with a budget of 1 GiB takes the spill path while leaving ample room to sort a
  // partition in one go.
  Bytes spill0 = build_region(cols, docs, tmp.path().string(), std::make_pair(uint64_t{0}, uint64_t{1} << 30), &spilled_c);
  EXPECT_EQ(spilled_a, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(spilled_b, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(mem, spill);
  EXPECT_EQ(mem, spill0);
  auto v = rg::RegionView::parse(spill, true);
  ASSERT_TRUE(v.has_value()) << v.error();
  for (uint32_t c = 0; c < cols.size(); ++c)
    EXPECT_EQ(decode_column(*v, cols[c].name, cols[c].positions), expected_column(docs, c, cols[c])) << cols[c].name;
  EXPECT_GT(v->positions.size(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Postings carried from inputs whose rows interleave in the output (every other
// document here) arrive below a term's earlier documents: they end up in document order,
// in memory and spilled alike, and a document carried twice fails the finish.
TEST(FtsBuilder, CarriedPostingsBelowEarlierDocumentsAreMerged) {
  TempDir tmp;
  std::vector<ColumnSpec> cols = {{"body", true, false, false}, {"title", false, false, false}};
  auto docs = random_docs(300, uint32_t(cols.size()), 5);
  for (auto& d : docs) d[0] += " common";
  for (auto limits : {std::optional<std::pair<uint64_t, uint64_t>>{},
                      std::optional<std::pair<uint64_t, uint64_t>>{{2000, 240}}}) {
    auto b = bd::FtsBuilder::create(tmp.path().string());
    ASSERT_TRUE(b.has_value());
    for (const auto& c : cols)
      ASSERT_TRUE(b->register_column_with_tokenizer(c.name, c.positions, an::chain_tokenizer(c.stop, c.stem), 1.2f, 0.75f));
    if (limits) b->set_limits_for_testing(limits->first, limits->second);
    // Carried postings bring no text, so the number of documents has to be stated separately.
    b->extend_docs_to(uint32_t(docs.size()));
    // All odd documents go in first, then the even ones, so the second pass reaches back below ids
    // a term already has.
    for (uint32_t parity : {1u, 0u})
      for (uint32_t c = 0; c < cols.size(); ++c)
        for (const auto& [term, d] : expected_column(docs, c, cols[c])) {
          std::vector<std::pair<uint32_t, uint32_t>> postings;
          U32s positions;
          for (size_t i = 0; i < d.postings.size(); ++i) {
            // A term found only in rows of the other parity is passed with empty lists, which the
            // builder has to accept.
            if (d.postings[i].first % 2 != parity) continue;
            postings.push_back(d.postings[i]);
            // Positions are handed over as one flat list in posting order; the frequencies tell
            // where one document's run ends.
            if (cols[c].positions) positions.insert(positions.end(), d.positions[i].begin(), d.positions[i].end());
          }
          auto r = b->add_carried_postings(c, term, postings, positions);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
    rg::VectorByteSink out;
    ASSERT_TRUE(std::move(*b).finish_to(out).has_value());
    auto v = rg::RegionView::parse(out.bytes, true);
    ASSERT_TRUE(v.has_value()) << v.error();
    for (uint32_t c = 0; c < cols.size(); ++c)
      EXPECT_EQ(decode_column(*v, cols[c].name, cols[c].positions), expected_column(docs, c, cols[c])) << cols[c].name;
  }
  auto b = bd::FtsBuilder::create(tmp.path().string());
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->register_column_with_tokenizer("t", false, an::chain_tokenizer(false, false), 1.2f, 0.75f));
  // Document 3 is in both lists. Each call succeeds by itself, and the clash shows up only when
  // the finish brings the postings together.
  const std::vector<std::pair<uint32_t, uint32_t>> first = {{3, 1}, {9, 1}}, again = {{1, 1}, {3, 2}};
  ASSERT_TRUE(b->add_carried_postings(0, "x", first, {}));
  ASSERT_TRUE(b->add_carried_postings(0, "x", again, {}));
  b->extend_docs_to(10);
  rg::VectorByteSink out;
  EXPECT_FALSE(std::move(*b).finish_to(out).has_value());
}

// The chunked intake: rows in batches of `batch`, each batch's columns cut by `plan` and
// indexed on the pool.
Bytes build_region_chunked(const std::vector<ColumnSpec>& cols, const std::vector<std::vector<std::string>>& docs,
                           const std::string& root, std::optional<std::pair<uint64_t, uint64_t>> limits, size_t batch,
                           sb::ChunkPlan plan) {
  auto b = bd::FtsBuilder::create(root);
  EXPECT_TRUE(b.has_value());
  for (const auto& c : cols)
    EXPECT_TRUE(b->register_column_with_tokenizer(c.name, c.positions, an::chain_tokenizer(c.stop, c.stem), 1.2f, 0.75f).has_value());
  if (limits) b->set_limits_for_testing(limits->first, limits->second);
  // The last batch may be shorter: 700 rows in batches of 250 give 250, 250 and 200.
  for (size_t first = 0; first < docs.size(); first += batch) {
    std::vector<sb::TextColumn> tcs(cols.size());
    for (uint32_t c = 0; c < cols.size(); ++c) {
      tcs[c].column = c;
      for (size_t d = first; d < std::min(docs.size(), first + batch); ++d) tcs[c].texts.push_back(docs[d][c]);
    }
    // The batch's first row number is passed along so that its rows continue the document ids of
    // the previous batch.
    auto r = sb::index_text_columns(*b, uint32_t(first), tcs, plan);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  }
  rg::VectorByteSink out;
  auto r = std::move(*b).finish_to(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out.bytes;
}

// However the rows are cut into chunks, and whether the columns spill before, during or
// after the intake, the region is byte for byte the document-by-document one.
TEST(FtsBuilder, ChunkedIntakeWritesTheSameRegion) {
  TempDir tmp;
  std::vector<ColumnSpec> cols = {{"title", false, false, false}, {"body", true, true, true}, {"tag", true, false, false}};
  auto docs = random_docs(700, uint32_t(cols.size()), 23);
  for (size_t d = 0; d < docs.size(); d += 3) docs[d][1] += " common common";
  using Limits = std::optional<std::pair<uint64_t, uint64_t>>;
  // One way of cutting the intake. The window is set apart only in the last two cases; elsewhere
  // its 1 GiB default is far larger than this corpus.
  struct Case {
    size_t batch;
    size_t max_chunks;
    Limits limits;
    size_t window = size_t{1} << 30;
  };
  const Limits spill_midway = std::make_pair(uint64_t{6000}, uint64_t{240});
  const Limits spill_at_once = std::make_pair(uint64_t{0}, uint64_t{1} << 30);
  // Ranges from a single chunk to as many chunks as rows, and from one batch to eight (700 rows in
  // batches of 90).
  const Case cases[] = {{700, 1, {}},          {700, 7, {}},           {250, 4, {}},
                        {700, 700, {}},        {700, 6, spill_midway}, {90, 3, spill_midway},
                        {100, 5, spill_at_once}, {700, 4, {}, 3000}, {700, 3, spill_midway, 1}};
  // Keyed by whether limits are set. A case that spills at once is compared with the build that
  // spills midway, which is sound because the two serial regions are first shown to be equal.
  std::map<bool, Bytes> serial;
  serial[false] = build_region(cols, docs, tmp.path().string());
  serial[true] = build_region(cols, docs, tmp.path().string(), spill_midway);
  EXPECT_EQ(serial[false], serial[true]);
  for (const auto& c : cases) {
    Bytes got = build_region_chunked(cols, docs, tmp.path().string(), c.limits, c.batch, sb::ChunkPlan{c.max_chunks, 1, c.window});
    EXPECT_EQ(got, serial[c.limits.has_value()]) << "batch " << c.batch << " chunks " << c.max_chunks << " window " << c.window;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(FtsBuilder, ChunkErrors) {
  TempDir tmp;
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  ASSERT_TRUE(b.register_column_with_tokenizer("body", false, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
  const std::vector<std::string_view> texts = {"a b", "c"};
  EXPECT_FALSE(b.index_chunk(1, 0, texts).has_value());
  // A chunk that does not follow the column's last document would misnumber rows.
  auto late = b.index_chunk(0, 5, texts);
  ASSERT_TRUE(late.has_value());
  // Indexing a chunk does not look at the column's state, so the wrong first document is noticed
  // only at the merge.
  auto r = b.merge_chunk(std::move(*late));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("document order"), std::string::npos) << r.error().to_string();
  // The refused merge must leave the column as it was: the chunk for document 0 still fits, and
  // the lengths contain its two rows alone.
  ASSERT_TRUE(b.merge_chunk(b.index_chunk(0, 0, texts).value()).has_value());
  EXPECT_EQ(b.n_docs(), 2u);
  EXPECT_EQ(b.column(0).doc_lengths, (std::vector<uint32_t>{2, 1}));
}

TEST(FtsBuilder, OnlyOneColumnSpills) {
  TempDir tmp;
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  ASSERT_TRUE(b.register_column_with_tokenizer("title", false, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
  ASSERT_TRUE(b.register_column_with_tokenizer("body", false, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
  // Sixteen distinct terms go past 200 bytes while a single one does not, so the limit acts on
  // each column separately.
  b.set_limits_for_testing(200, 1 << 20);
  ASSERT_TRUE(b.add_doc(0, 0, "a b c d e f g h i j k l m n o p").has_value());
  ASSERT_TRUE(b.add_doc(1, 0, "x").has_value());
  EXPECT_TRUE(b.is_spilled(0));
  EXPECT_FALSE(b.is_spilled(1));
  // The first column has only 16 postings, so most partitions receive nothing, yet a file has to
  // exist for each of the 128.
  for (int p = 0; p < 128; ++p)
    EXPECT_TRUE(fs::exists(fs::path(b.scratch_path()) / ("fts_col0_part" + std::to_string(p) + ".bin")));
  rg::VectorByteSink out;
  ASSERT_TRUE(std::move(b).finish_to(out).has_value());
  auto v = rg::RegionView::parse(out.bytes, true).value();
  auto dict = terms::TermBlocks::open(v.dict).value();
  // The outer value is the success of the lookup, the inner one whether the term was found. Terms
  // of the spilled and the in-memory column must both end up in the one dictionary.
  EXPECT_TRUE(dict.lookup(terms::make_key("body", "x")).value().has_value());
  EXPECT_TRUE(dict.lookup(terms::make_key("title", "p")).value().has_value());
}

TEST(FtsSpillSort, ChunksBudgetsAndErrors) {
  TempDir tmp;
  std::string dir = tmp.path().string();
  // Terms by id: "b", "a", "ab"  ->  order a, ab, b.
  std::vector<std::string_view> term_table = {"b", "a", "ab"};
  auto lr = sp::build_lex_rank(term_table);
  // order lists term ids in sorted order and rank is its inverse: "a" (id 1) has rank 0, "ab" (id
  // 2) rank 1, "b" (id 0) rank 2.
  EXPECT_EQ(lr.order, (U32s{1, 2, 0}));
  std::vector<sp::SpillRecord> recs;
  std::mt19937 rng(5);
  // Documents count down while term ids cycle, so the input is unsorted in both keys. No document
  // occurs twice, which leaves exactly one valid order.
  for (uint32_t i = 0; i < 25; ++i) recs.push_back({i % 3, 100 - i, i + 1});
  auto write = [&](const std::string& name, const void* p, size_t n) {
    auto w = korvel::utils::BufferedFileWriter::create(dir + "/" + name, 64);
    EXPECT_TRUE(w->write(p, n).has_value());
    EXPECT_TRUE(w->close().has_value());
    return dir + "/" + name;
  };
  auto read = [&](const std::string& path) {
    auto b = korvel::utils::read_file(path).value();
    std::vector<sp::SpillRecord> out(b.size() / 12);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  };
  auto sorted = recs;
  // The reference order: by the term's rank, not its id, then by document.
  std::sort(sorted.begin(), sorted.end(), [&](auto& x, auto& y) {
    return std::make_pair(lr.rank[x.term_id], x.doc) < std::make_pair(lr.rank[y.term_id], y.doc);
  });
  auto part = write("fts_col0_part5.bin", recs.data(), recs.size() * 12);
  // Budget 120 bytes: chunks of 10, 10 and 5 records.
  ASSERT_TRUE(sp::sort_partition_to_file<sp::SpillRecord>(part, dir + "/out.bin", 120, dir, "c0_p5", lr.rank).has_value());
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(fs::exists(dir + "/c0_p5_sorted" + std::to_string(k) + ".bin"));
  EXPECT_FALSE(fs::exists(dir + "/c0_p5_sorted3.bin"));
  // The third chunk holds the 5 records left over after 10 and 10, at 12 bytes each.
  EXPECT_EQ(fs::file_size(dir + "/c0_p5_sorted2.bin"), 60u);
  auto got = read(dir + "/out.bin");
  ASSERT_EQ(got.size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(std::tie(got[i].term_id, got[i].doc, got[i].tf), std::tie(sorted[i].term_id, sorted[i].doc, sorted[i].tf));
  // Exactly the budget: in memory, no chunk files.
  ASSERT_TRUE(sp::sort_partition_to_file<sp::SpillRecord>(part, dir + "/out2.bin", 300, dir, "mem", lr.rank).has_value());
  // 25 records of 12 bytes are exactly 300, so the budget is inclusive. The output must equal that
  // of the chunked sort.
  EXPECT_FALSE(fs::exists(dir + "/mem_sorted0.bin"));
  EXPECT_EQ(korvel::utils::read_file(dir + "/out2.bin").value(), korvel::utils::read_file(dir + "/out.bin").value());
  // Empty partition -> empty output.
  auto empty = write("empty.bin", nullptr, 0);
  ASSERT_TRUE(sp::sort_partition_to_file<sp::SpillRecord>(empty, dir + "/out3.bin", 120, dir, "e", lr.rank).has_value());
  EXPECT_EQ(fs::file_size(dir + "/out3.bin"), 0u);
  // A truncated trailing record is refused on both paths.
  Bytes thirteen(13, 0);
  auto trunc = write("trunc.bin", thirteen.data(), 13);
  // 1000 bytes would hold the whole file, 12 bytes only one record, so the length check has to
  // come before either way of sorting.
  for (uint64_t budget : {uint64_t{1000}, uint64_t{12}}) {
    auto r = sp::sort_partition_to_file<sp::SpillRecord>(trunc, dir + "/out4.bin", budget, dir, "t", lr.rank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, korvel::utils::IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "spill partition \"" + trunc + "\" length 13 not a multiple of 12");
  }
}

TEST(FtsSpillSort, ComparisonAndCountingSortsAgree) {
  U32s rank(50);
  // 7 and 50 share no factor, so this is a permutation of 0 to 49. It differs from id order: term
  // 8 has rank 6 and sorts before term 1 with rank 7.
  for (uint32_t i = 0; i < 50; ++i) rank[i] = (i * 7) % 50;
  std::mt19937 rng(9);
  // Neighbouring sizes around 256 and a larger one must meet the same conditions, whichever sort a
  // size leads to.
  for (size_t n : {255u, 256u, 1000u}) {
    std::vector<sp::PositionalSpillRecord> recs;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    while (recs.size() < n) {
      uint32_t t = rng() % 50, d = rng() % 100;
      // Keys are kept distinct so that the strict comparison below can hold. There are 5000
      // possible pairs for at most 1000 records, so the loop ends.
      if (!seen.insert({t, d}).second) continue;
      sp::PositionalSpillRecord r{t, d, 1, 0, 0};
      // An offset derived from the record's own key, and beyond 32 bits for any term above 0. It
      // shows afterwards that the payload moved with its key and that no high bits were lost.
      r.set_run_offset((uint64_t{t} << 33) + d);
      recs.push_back(r);
    }
    ASSERT_TRUE(sp::radix_sort_records_by_lex_rank(recs, rank).has_value());
    for (size_t i = 1; i < recs.size(); ++i)
      EXPECT_LT(std::make_pair(rank[recs[i - 1].term_id], recs[i - 1].doc), std::make_pair(rank[recs[i].term_id], recs[i].doc));
    for (const auto& r : recs) EXPECT_EQ(r.run_offset(), (uint64_t{r.term_id} << 33) + r.doc);
  }
  // Term id 60 has no entry in a rank table of 50; the sort must return an error instead of
  // reading past the table.
  std::vector<sp::SpillRecord> bad = {{60, 0, 1}};
  EXPECT_FALSE(sp::radix_sort_records_by_lex_rank(bad, rank).has_value());
}
