// Region open and its refusals, norms, corrupt regions, unranked matching, ranged OR
// search and the cursor contracts, on regions made by the index builder.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <roaring/roaring.hh>

#include "corpus.h"
#include "support/counting_source.h"
#include "utils/crc32c.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/match.h"
#include "superfile/fts/reader/search.h"

using namespace ftstest;
using korvel::testing::TempDir;
namespace ck = korvel::utils::checksum;

namespace {

// Overwrites 8 bytes in place in the host's byte order and does not grow the vector, so at + 8
// must not pass its end. The tests use it to plant a single bad header field in an otherwise valid
// region.
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Returns the Result as it comes, so a test can look at a refusal as well as at a reader. The
// bytes are copied into the source, which lets a caller change or drop its vector afterwards. With
// verify off, damage that a checksum would catch gets through to the code behind it.
korvel::Result<rd::FtsReader, rd::FtsError> open_raw(const std::vector<uint8_t>& b, const std::string& json, bool verify) {
  return rd::FtsReader::open_with_source(
      korvel::superfile::lazy_source::Source::resident(korvel::utils::Bytes::copy_of(b)), json, verify);
}

// A built region together with the documents and column JSON it came from. The generator restarts
// from the same seed each time and does not see the options, so two instances of equal n hold the
// same documents even when their build options differ.
struct Small {
  TempDir tmp;
  std::vector<std::string> docs;
  std::string json;
  std::vector<uint8_t> bytes;
  explicit Small(BuildOptions o = {}, size_t n = 600) {
    // Tests name words of this corpus directly, such as kax and lox. Another seed, vocabulary size
    // or length limit could take those words away and leave the tests searching for nothing.
    std::mt19937 rng(7);
    docs = random_corpus(rng, n, 120, 20);
    bytes = build_region_bytes(docs, o, tmp.path().string(), &json);
  }
};

// From 16 up, a code keeps the leading bit's place and the three bits after it: 100 is 1100100 in
// binary, leading bit 6, next bits 100, so 16 + (6 - 4) * 8 + 4 = 36. Decoding gives the shortest
// length of the bucket: both 30 and 31 have code 23, which reads back as 30.
TEST(FtsReaderNorms, LengthCodesAndTable) {
  const std::pair<uint32_t, uint8_t> codes[] = {{0, 0},   {15, 15},  {16, 16},   {17, 16},  {31, 23},
                                                {32, 24}, {33, 24},  {100, 36},  {1000, 63}, {65535, 111}};
  for (auto [len, code] : codes) EXPECT_EQ(rd::length_code(len), code) << len;
  EXPECT_EQ(rd::code_length(23), 30u);
  EXPECT_EQ(rd::code_length(40), 128u);
  auto t = rd::build_norm_table(1.2f, 0.75f, 100.0f);
  // Compared exactly, so the expression repeats the order of operations the table must use;
  // regrouping the terms could change the last bit of the float.
  EXPECT_EQ(t[0], ((0.0f * 0.75f) / 100.0f + (1.0f - 0.75f)) * 1.2f);
  // Code 16 stands for length 16: (16 * 0.75 / 100 + 0.25) * 1.2 = 0.444. Code 40 stands for 128:
  // (0.96 + 0.25) * 1.2 = 1.452.
  EXPECT_NEAR(t[16], 0.444f, 1e-6);
  EXPECT_NEAR(t[40], 1.452f, 1e-6);
  // An average length of zero must not turn into a division by zero: the length part drops out and
  // the norm is plain k1.
  auto z = rd::build_norm_table(1.2f, 0.75f, 0.0f);
  EXPECT_EQ(z[77], 1.2f);
  // The step goes to the neighbouring float, so from zero it reaches the smallest subnormal, whose
  // bit pattern is 1. The infinities stay where they are, which keeps a floor of -INFINITY usable
  // as no floor.
  EXPECT_EQ(std::bit_cast<uint32_t>(rd::next_up(0.0f)), 1u);
  EXPECT_EQ(rd::next_up(INFINITY), INFINITY);
  EXPECT_EQ(rd::next_down(-INFINITY), -INFINITY);
}

// Score bounds stored for the old parameters are too low once norms shrink, because a smaller norm
// raises a term's score. A bound left unscaled could make a ranked search pass over a real hit.
TEST(FtsReaderNorms, OverrideRescoresAndScalesBounds) {
  Small s;
  auto r = open_bytes(s.bytes, s.json);
  auto base = r.columns[0].norms().value();
  EXPECT_EQ(base->bound_scale, 1.0f);
  auto same = r.with_bm25_override(1.2f, 0.75f);
  EXPECT_EQ(same.columns[0].norms().value().get(), base.get());  // shares the base cell
  auto o = r.with_bm25_override(0.5f, 0.75f);
  auto n = o.columns[0].norms().value();
  EXPECT_GT(n->bound_scale, 1.0f);  // every norm shrank
  // Length codes depend on the documents alone, not on k1 or b, so the override needs a new norm
  // table but can share the code array.
  EXPECT_EQ(n->table.codes.get(), base->table.codes.get());
  // Scores under the override still match the exhaustive scorer (bounds rescaled).
  auto a = analyze(s.docs, *o.columns[0].tokenizer);
  auto oracle = make_oracle(o, a);
  // The scorer is given the overriding k1 by hand; b is 0.75 on both sides and needs no change.
  oracle.k1 = 0.5f;
  rd::ClauseInputs in;
  in.column = "body";
  in.k = 7;
  in.should_terms = {"kax", "lox", "mix"};
  auto got = rd::run_prepared_in_blob_ids(o, rd::prepare_clauses(o, in).value()).value();
  std::vector<RefAtom> should;
  for (auto& t : in.should_terms) should.push_back(RefAtom{{t}, {0}, 1, false});
  EXPECT_EQ(got, oracle.top_k({}, should, {}, 7, -INFINITY));
}

TEST(FtsReaderOpen, ColumnsAndDocMap) {
  BuildOptions o;
  std::vector<uint32_t> order(600);
  // The map is the reverse order, so document 0 is row 599. Its length has to equal the default
  // document count of Small.
  for (uint32_t i = 0; i < 600; ++i) order[i] = 599 - i;
  o.doc_order = order;
  Small s(o);
  auto r = open_bytes(s.bytes, s.json);
  EXPECT_EQ(r.version, 8u);
  ASSERT_TRUE(r.doc_map);
  EXPECT_EQ(*r.doc_map, order);
  EXPECT_EQ(r.row_of(0), 599u);
  EXPECT_EQ(r.resolve_column_id("body").value(), 0u);
  auto bad = r.resolve_column_id("title");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "unknown FTS column \"title\"");
  // The same documents without a document order: the region is then written as version 7 and
  // carries no map, where the one above is version 8.
  Small v7;
  EXPECT_EQ(open_bytes(v7.bytes, v7.json).version, 7u);
  EXPECT_FALSE(open_bytes(v7.bytes, v7.json).doc_map);
}

// Over a lazy source the document map is read on first use, not by the open; a damaged
// map is then refused by the search instead of leaving documents unmapped.
TEST(FtsReaderOpen, LazyDocMapIsReadOnUseAndChecked) {
  BuildOptions o;
  std::vector<uint32_t> order(600);
  for (uint32_t i = 0; i < 600; ++i) order[i] = 599 - i;
  o.doc_order = order;
  Small s(o);
  // The offset is found by decoding the region's own header, so the test follows the layout
  // instead of fixing a number.
  const auto map_at = [&] {
    namespace rg = korvel::superfile::fts::region;
    const auto where = rg::locate_sections(*rg::RegionHeader::decode(std::span(s.bytes).first(rg::kHeaderLen)),
                                           s.bytes.size());
    return where.value().doc_map_start;
  }();
  rd::ClauseInputs in;
  in.column = "body";
  in.k = 5;
  in.should_terms = {"kax"};
  const auto resident = open_bytes(s.bytes, s.json);
  // Searches answer in blob ids. Turning them into rows brings the map into the comparison, so a
  // map read wrongly shows up even when the ranking is right.
  const auto rows = [](const rd::FtsReader& r, rd::Hits hits) {
    for (auto& h : hits) h.first = r.row_of(h.first);
    return hits;
  };
  const auto want = rows(resident, rd::run_prepared_in_blob_ids(resident, rd::prepare_clauses(resident, in).value()).value());
  ASSERT_FALSE(want.empty());
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged map" : "sound map");
    auto bytes = s.bytes;
    // One bit is flipped inside the map section. The open below must still succeed with
    // verification on, since it has not read these bytes yet.
    if (damaged) bytes[map_at + 8] ^= 0x40;
    auto counting = std::make_shared<korvel::testing::CountingSource>(bytes);
    auto r = rd::FtsReader::open_with_source(korvel::superfile::lazy_source::Source::lazy(counting), s.json, true);
    ASSERT_TRUE(r) << r.error().to_string();
    // The map converts to true as soon as the region has one, while is_held tells whether its
    // contents were read. Preparing the clauses is the step that reads and checks it.
    ASSERT_TRUE(r->doc_map);
    EXPECT_FALSE(r->doc_map.is_held());
    auto prepared = rd::prepare_clauses(*r, in);
    if (damaged) {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().to_string().find("fts/doc-map"), std::string::npos) << prepared.error().to_string();
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_TRUE(r->doc_map.is_held());
    EXPECT_EQ(*r->doc_map, order);
    EXPECT_EQ(rows(*r, rd::run_prepared_in_blob_ids(*r, std::move(*prepared)).value()), want);
  }
}

TEST(FtsReaderOpen, RefusalsHaveTheirTexts) {
  Small s;
  // Gives the error text, or "opened" on success, so both outcomes are compared as strings. An
  // empty json argument selects the sound column JSON, so an empty document cannot be tested
  // through this helper.
  auto err = [&](std::vector<uint8_t> b, std::string json = "", bool verify = true) {
    auto r = open_raw(b, json.empty() ? s.json : json, verify);
    return r ? std::string("opened") : r.error().to_string();
  };
  // The dictionary starts at byte 56, right after the header, so 55 bytes are one short of a whole
  // header.
  EXPECT_EQ(err(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 55)),
            "read error: required KV metadata key \"fts header\" is missing");
  auto magic = s.bytes;
  magic[0] = 'X';
  EXPECT_EQ(err(magic), "read error: bad magic bytes for fts: expected [75, 82, 86, 70, 84, 83, 48, 49], got [88, 82, "
                        "86, 70, 84, 83, 48, 49]");
  auto v6 = s.bytes;
  put32(v6, 8, 6);
  EXPECT_TRUE(err(v6).starts_with("full-text index (blob version 6) was written by korvel < 0.8.4"));
  auto v9 = s.bytes;
  // Both ends of the version range are refused, each with its own text: 6 is reported as an older
  // blob, 9 as an unsupported version.
  put32(v9, 8, 9);
  EXPECT_EQ(err(v9), "read error: unsupported format version fts section version 9");
  auto wrap = s.bytes;
  // The value is 18446744073709551614. Adding a length of 2 or more would wrap to a small number
  // and slip past a plain end check.
  put64(wrap, 32, UINT64_MAX - 1);  // postings_offset near 2^64: no wrap-around
  EXPECT_TRUE(err(wrap).starts_with("read error: malformed superfile: fts header offsets out of range: dict=56, "
                                    "postings=18446744073709551614"));
  auto d55 = s.bytes;
  // Offset 55 would place the dictionary's first byte inside the header.
  put64(d55, 24, 55);
  EXPECT_TRUE(err(d55).find("fts header offsets out of range: dict=55") != std::string::npos);
  auto dl = s.bytes;
  put64(dl, 40, UINT64_MAX);
  EXPECT_TRUE(err(dl).find("fts header offsets out of range") != std::string::npos);
  auto flip = s.bytes;
  flip[60] ^= 0x40;  // inside the dictionary
  EXPECT_EQ(err(flip), "read error: CRC32C mismatch in section fts/dict");
  // The same flipped byte opens when verification is off: the checksum is what finds it, not the
  // structure checks of the open.
  EXPECT_EQ(err(flip, "", false), "opened");
  EXPECT_EQ(err(s.bytes, "[]"), "read error: malformed superfile: krv.fts.columns has 0 entries, header says 1");
  EXPECT_EQ(err(s.bytes, R"([{"name":"body","b":0.75}])"),
            "read error: malformed superfile: krv.fts.columns JSON: missing field `k1`");
  EXPECT_EQ(err(s.bytes, R"([{"name":"body","k1":1.2,"k1":1.3,"b":0.75}])"),
            "read error: malformed superfile: krv.fts.columns JSON: duplicate field `k1`");
  EXPECT_EQ(err(s.bytes, R"([{"name":"body","k1":1.2,"b":0.75,"stopwords":"german"}])"),
            "read error: malformed superfile: krv.fts.columns: unknown stopwords \"german\" for column \"body\"");
  // 4294967296 is 2^32, one more than 32 bits can hold. Only the first 52 characters are compared,
  // which leaves the parser's own wording out of the test.
  EXPECT_EQ(err(s.bytes, R"([{"name":"body","k1":1.2,"b":0.75,"field_id":4294967296}])").substr(0, 52),
            "read error: malformed superfile: krv.fts.columns JSO");
  // A column may also be written as an array of its field values in order, without names.
  EXPECT_EQ(err(s.bytes, R"([["body",null,"standard",true,true,1.2,0.75]])"), "opened");
  EXPECT_NE(err(s.bytes, R"([{"name":"body","k1":1.2,"b":0.75,"tokenizer":"ascii_lower"}])"), "opened");
  // A directory entry naming the wrong column.
  auto dir = s.bytes;
  // The doc-lengths directory offset is read from the header at byte 40; the first entry begins
  // with its column id, which is overwritten with 3.
  uint64_t dl_off;
  std::memcpy(&dl_off, dir.data() + 40, 8);
  put32(dir, dl_off, 3);
  // Verification has to be off for the column id check to be reached. With it on, the directory's
  // checksum fails first, as the next line expects.
  EXPECT_EQ(err(dir, "", false), "read error: malformed superfile: doc-lengths directory entry 0 has column_id 3");
  EXPECT_EQ(err(dir), "read error: CRC32C mismatch in section fts/doc_lengths_dir");
}

TEST(FtsReaderOpen, CorruptDocLengthsFailScoringInsteadOfEmptyNorms) {
  Small s;
  auto b = s.bytes;
  b[b.size() - 10] ^= 0xFF;  // inside the last doc-length array
  auto r = open_raw(b, s.json, false).value();
  auto ok = r.columns[0].norms();
  EXPECT_TRUE(ok.has_value());  // unverified: used as read
  auto verified = open_raw(b, s.json, true);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().to_string(), "read error: CRC32C mismatch in section fts/doc_lengths_array (column 'body')");
  // A source that cannot serve the array: the search fails rather than scoring with norm 0.
  auto cut = s.bytes;
  auto good = open_raw(cut, s.json, false).value();
  // The range is moved past the end of the source after the open, so the open succeeds and the
  // first fetch of the lengths fails.
  good.columns[0].lengths_range = {cut.size() + 10, cut.size() + 20};
  rd::ClauseInputs in;
  in.column = "body";
  in.should_terms = {"kax", "lox"};
  auto p = rd::prepare_clauses(good, in);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().to_string().starts_with("fts/doc_lengths_array range fetch failed"));
  // One term: an absent one answers no hits before the lengths are read; a present one
  // still reports them.
  for (const char* term : {"kax", "absentxx"}) {
    // A fresh reader for each term, so neither case can be answered from lengths the other one
    // loaded.
    auto one = open_raw(cut, s.json, false).value();
    one.columns[0].lengths_range = {cut.size() + 10, cut.size() + 20};
    in.should_terms = {term};
    auto q = rd::prepare_clauses(one, in);
    if (std::string_view(term) == "kax") {
      ASSERT_FALSE(q);
      EXPECT_TRUE(q.error().to_string().starts_with("fts/doc_lengths_array range fetch failed"));
    } else {
      ASSERT_TRUE(q.has_value()) << q.error().to_string();
      EXPECT_TRUE(q->hits.empty());
    }
  }
}

// Flipping bytes of the postings and positions sections (CRC unchecked) never crashes:
// every search either answers or reports a malformed region.
TEST(FtsReaderCorrupt, FlippedPostingsGiveErrorsNotCrashes) {
  Small s({true, false}, 1500);
  uint64_t post_off, pos_off;
  std::memcpy(&post_off, s.bytes.data() + 32, 8);
  std::memcpy(&pos_off, s.bytes.data() + 48, 8);
  std::mt19937 rng(99);
  size_t errors = 0;
  for (int round = 0; round < 300; ++round) {
    auto b = s.bytes;
    // The range runs from the first postings byte to the last byte of the region, so sections
    // stored after the postings are hit too.
    std::uniform_int_distribution<uint64_t> at(post_off, b.size() - 1);
    // Each step flips one bit of one byte. The generator's seed is fixed, so a failing round can
    // be repeated.
    for (int i = 0; i < 3; ++i) b[at(rng)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto r = open_raw(b, s.json, false);
    if (!r) {
      ++errors;
      continue;
    }
    rd::ClauseInputs in;
    in.column = "body";
    in.k = 20;
    in.should_terms = {"kax", "lox", "mix", "nex"};
    // The round number varies the query: every third round adds a required term and every fourth
    // an optional phrase, so rounds 0, 12, 24 and so on have both.
    if (round % 3 == 0) in.must_terms = {"rux"};
    if (round % 4 == 0) {
      q::Phrase p;
      p.push("kax", 0);
      p.push("lox", 1);
      in.should_phrases = {p};
    }
    auto p = rd::prepare_clauses(*r, in);
    if (!p) {
      ++errors;
      continue;
    }
    auto h = rd::run_prepared_in_blob_ids(*r, std::move(*p));
    if (!h) {
      // Damage must be reported as a read error. Hits are not compared, because a flipped bit may
      // give a well-formed but different answer.
      EXPECT_EQ(h.error().kind, rd::FtsError::Kind::Read) << h.error().to_string();
      ++errors;
    }
  }
  // Guards the test itself: if no round had failed, the flips would not have reached anything that
  // is checked.
  EXPECT_GT(errors, 0u);
}

TEST(FtsReaderPostings, FetchRangesAreCheckedAndOrdered) {
  Small s;
  auto r = open_bytes(s.bytes, s.json);
  EXPECT_TRUE(r.fetch_term_postings({}).value().empty());
  const uint64_t R = r.postings_range.second - r.postings_range.first;
  // Ranges are pairs of offset and length, counted from the start of the postings. They are asked
  // for out of order on purpose: results must come back in the order of the request, not of the
  // file.
  auto three = r.fetch_term_postings({{R - 10, 10}, {0, 10}, {20, 10}}).value();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(std::memcmp(three[1].data(), s.bytes.data() + r.postings_range.first, 10), 0);
  EXPECT_EQ(std::memcmp(three[0].data(), s.bytes.data() + r.postings_range.first + R - 10, 10), 0);
  // R - 10 + 11 is R + 1, a single byte too far.
  EXPECT_EQ(r.fetch_term_postings({{R - 10, 11}}).error().to_string(),
            "read error: malformed superfile: term postings range runs past postings region");
  EXPECT_FALSE(r.fetch_term_postings({{0, 0}}));
  // The end of this range wraps around to 1, which a check of offset plus length against the
  // section size would accept.
  EXPECT_FALSE(r.fetch_term_postings({{UINT64_MAX, 2}}));
}

// Bodies cut from bytes the reader holds are the batch's bytes; a range the batch would
// refuse, or bytes that must be read, give none (the caller then reads them in a batch).
TEST(FtsReaderPostings, HeldBodiesAreCutWithoutARead) {
  Small s;
  auto r = open_bytes(s.bytes, s.json);
  const uint64_t R = r.postings_range.second - r.postings_range.first;
  // The last two ranges end exactly at R, the furthest end that is still allowed.
  for (const auto& [off, len] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {R - 10, 10}, {3, R - 3}}) {
    auto now = r.term_postings_now(off, len);
    ASSERT_TRUE(now) << off << "+" << len;
    auto batch = r.fetch_term_postings({{off, len}}).value();
    ASSERT_EQ(now->size(), len);
    EXPECT_EQ(std::memcmp(now->data(), batch[0].data(), len), 0);
  }
  for (const auto& [off, len] : std::vector<std::pair<uint64_t, uint64_t>>{{R - 10, 11}, {0, 0}, {UINT64_MAX, 2}, {R, 1}})
    EXPECT_FALSE(r.term_postings_now(off, len)) << off << "+" << len;

  auto counting = std::make_shared<korvel::testing::CountingSource>(s.bytes);
  auto lazy = rd::FtsReader::open_with_source(korvel::superfile::lazy_source::Source::lazy(counting), s.json, true);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  // Drops the reads the open made, so the counts below belong to the two calls under test alone.
  counting->reset();
  EXPECT_FALSE(lazy->term_postings_now(0, 10));
  EXPECT_EQ(counting->reads(), 0u);
  EXPECT_EQ(lazy->fetch_term_postings({{0, 10}}).value()[0].size(), 10u);
  EXPECT_EQ(counting->reads(), 1u);
}

TEST(FtsReaderQuery, PreparationShapesAndErrors) {
  Small s({false, false});
  auto r = open_bytes(s.bytes, s.json);
  rd::ClauseInputs in;
  in.column = "nope";
  EXPECT_EQ(rd::prepare_clauses(r, in).error().kind, rd::FtsError::Kind::UnknownColumn);
  in.column = "body";
  in.must_not_terms = {"kax"};
  EXPECT_EQ(rd::prepare_clauses(r, in).error().to_string(),
            "query has only negated terms; at least one positive term is required");
  // A k of zero is answered before the clauses are judged: the same negated-only query that was
  // just refused now gives an empty result.
  in.k = 0;
  EXPECT_TRUE(rd::prepare_clauses(r, in).value().hits.empty());
  in.k = 10;
  in.must_not_terms.clear();
  // A repeated term becomes one cursor whose weight is doubled, not two cursors over the same
  // list.
  in.should_terms = {"kax", "kax"};
  auto p = rd::prepare_clauses(r, in).value();
  EXPECT_EQ(p.shape, rd::PreparedClauses::Shape::Or);
  ASSERT_EQ(p.cursors.size(), 1u);
  EXPECT_FLOAT_EQ(p.cursors[0].weight(), 2 * rd::local_idf(r.columns[0].norms().value()->docs_with_tokens,
                                                             p.cursors[0].df()));
  // An optional term found in no document is dropped, so what remains is a plain AND. With mix
  // beside it one optional term survives, and the shape becomes MustShould.
  in.should_terms = {"absentxx"};
  in.must_terms = {"lox", "kax"};
  EXPECT_EQ(rd::prepare_clauses(r, in).value().shape, rd::PreparedClauses::Shape::And);
  in.should_terms = {"absentxx", "mix"};
  EXPECT_EQ(rd::prepare_clauses(r, in).value().shape, rd::PreparedClauses::Shape::MustShould);
  // A required term found in no document leaves nothing to match, so preparation already gives the
  // finished, empty answer instead of cursors.
  in.must_terms = {"absentxx"};
  EXPECT_EQ(rd::prepare_clauses(r, in).value().shape, rd::PreparedClauses::Shape::Hits);
  q::Phrase ph;
  ph.push("kax", 0);
  ph.push("lox", 1);
  in.must_terms = {"lox"};
  // Even an optional phrase is refused on a column without positions; it is not quietly left out
  // of the query.
  in.should_phrases = {ph};
  EXPECT_TRUE(rd::prepare_clauses(r, in).error().to_string().starts_with("phrase query on column \"body\", which was indexed without token positions"));
}

TEST(FtsReaderQuery, RangedOrMatchesScorerPerRange) {
  Small s({false, false}, 2000);
  auto r = open_bytes(s.bytes, s.json);
  auto a = analyze(s.docs, *r.columns[0].tokenizer);
  auto oracle = make_oracle(r, a);
  std::vector<std::string> terms = {"kax", "mix", "zux", "kax"};
  // One prebuilt set serves all the calls below. The second range starts at 0 again after a full
  // pass, so a call must not depend on where the one before it stopped.
  auto set = rd::build_or_cursor_set(r, "body", terms, nullptr, nullptr).value();
  // The repeated term is one atom of double weight, as whole-superfile search scores it.
  const std::vector<RefAtom> should = {RefAtom{{"kax"}, {0}, 2, false}, RefAtom{{"mix"}, {0}, 1, false},
                                       RefAtom{{"zux"}, {0}, 1, false}};
  // Three ranges meet at 700 and 1500 and together cover the corpus, so a border document lost or
  // taken twice shows up. The range 5..5 is empty.
  for (auto [lo, hi] : {std::pair<uint32_t, uint32_t>{0, 2000}, {0, 700}, {700, 1500}, {1500, 2000}, {5, 5}}) {
    auto got = rd::search_or_range_prebuilt(r, *set, 25, lo, hi, -INFINITY).value();
    EXPECT_EQ(got, oracle.top_k({}, should, {}, 25, -INFINITY, nullptr, lo, hi)) << lo << ".." << hi;
  }
  // A threshold equal to a hit's score keeps it.
  auto all = rd::search_or_range_prebuilt(r, *set, 25, 0, 2000, -INFINITY).value();
  auto cut = rd::search_or_range_prebuilt(r, *set, 25, 0, 2000, all[9].second).value();
  // The tenth score is the threshold, so at least ten hits remain; others tying it may follow.
  EXPECT_GE(cut.size(), 10u);
  EXPECT_EQ(cut.back().second, all[9].second);
}

TEST(FtsReaderMatch, UnrankedMatchesAndCounts) {
  Small s({true, false}, 1500);
  auto r = open_bytes(s.bytes, s.json);
  auto a = analyze(s.docs, *r.columns[0].tokenizer);
  std::vector<std::string> terms = {"kax", "ruox", "lox", "absentxx"};
  // Each check builds its own cursors, so none starts from where another walk left off.
  auto cursors = [&](std::vector<std::string> t) {
    rd::CursorBuildInputs in;
    in.mode = rd::CursorMode::Unscored;
    return rd::build_term_cursors(r, 0, t, in).value();
  };
  std::vector<uint32_t> any, all3;
  for (uint32_t d = 0; d < s.docs.size(); ++d) {
    bool k = a.docs[d].contains("kax"), l = a.docs[d].contains("lox"), ru = a.docs[d].contains("ruox");
    if (k || l || ru) any.push_back(d);
    if (k && l) all3.push_back(d);
  }
  auto c1 = cursors(terms);
  EXPECT_EQ(rd::token_match(c1, rd::MatchMode::Or, 4).value(), any);
  auto c2 = cursors({"kax", "lox"});
  EXPECT_EQ(rd::token_match(c2, rd::MatchMode::And, 2).value(), all3);
  auto c3 = cursors(terms);
  // The count passed is the number of terms asked for. As absentxx is in no document, AND over all
  // four must be empty even where the other three meet.
  EXPECT_TRUE(rd::token_match(c3, rd::MatchMode::And, 4).value().empty());
  auto c4 = cursors(terms);
  EXPECT_EQ(rd::or_count_unranked(c4).value(), any.size());
  auto c5 = cursors({"kax", "zuzuzux"});  // a dominant term
  // A document holding both terms counts once, so the union is counted here and the two list
  // lengths are not added up.
  uint64_t n5 = 0;
  for (auto& d : a.docs) n5 += d.contains("kax") || d.contains("zuzuzux");
  EXPECT_EQ(rd::or_count_unranked(c5).value(), n5);

  // Atoms: a phrase AND a term, with a deny set.
  q::Phrase ph;
  ph.push("kax", 0);
  ph.push("lox", 1);
  auto atoms = rd::build_atom_cursors(r, 0, {"mix"}, {ph}, nullptr, nullptr, true).value();
  std::vector<rd::AnyCursor> list;
  for (auto& x : atoms.atoms) list.push_back(std::move(*x));
  EXPECT_EQ(atoms.lookup_groups, 2u);
  auto deny = std::make_shared<Roaring>();
  deny->add(3);
  rd::AtomExcludeFilter ex;
  ex.deny = deny;
  std::vector<uint32_t> ids;
  uint64_t count = 0;
  // The same walk fills the ids and the count, and both must agree with the scorer's frequencies.
  ASSERT_TRUE(rd::walk_atoms_match(list, rd::MatchMode::And, &ex, &ids, &count).has_value());
  Oracle o = make_oracle(r, a);
  RefAtom pa{ph.terms, ph.offsets, 1, true}, ma{{"mix"}, {0}, 1, false};
  // The expected set asks for a nonzero frequency of both the phrase and the term, with document 3
  // left out whether it matches or not.
  std::vector<uint32_t> want;
  for (uint32_t d = 0; d < s.docs.size(); ++d)
    if (d != 3 && o.freq(pa, d) && o.freq(ma, d)) want.push_back(d);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(count, want.size());
}

}  // namespace
