/*
 * Splices full-text, vector and stable-id regions behind an encoded parquet body and checks that
 * the footer records where they lie while Arrow can still read the file as a table. Most tests
 * encode a small batch, pass the body to a splice function with a sink and the key/value pairs,
 * then re-read the footer or compare bytes. The comparison tests build a reference superfile in
 * memory and require the other routes (a file sink, a vector region written by the caller, region
 * files) to give the same bytes. Tests that watch scratch files point TMPDIR at a temporary
 * directory first and skip when the configured scratch root differs.
 */
#include <gtest/gtest.h>

#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <sys/stat.h>

#include <cstring>

#include "config/config.h"
#include "superfile/format/footer/body_encoder.h"
#include "superfile/format/footer/splice.h"
#include "test_support.h"
#include "utils/buffered_file.h"

namespace footer = korvel::superfile::format::footer;
using korvel::superfile::testing::rows_batch;
using korvel::superfile::testing::rows_schema;

namespace {

// Encodes afresh on each call because a splice takes the body by move. Tests that need the same
// body twice call this again with equal batches and rely on equal bytes coming out.
footer::EncodedBody encode(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                           uint64_t rows_per_group = 65536) {
  auto body = footer::encode_parquet_body(rows_schema(), batches, {}, rows_per_group, {{"_id", 8192}});
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().to_string());
  return std::move(*body);
}

// The buffer wraps `file` without copying, so the vector must stay alive and unchanged while the
// reader works on it.
std::shared_ptr<arrow::Table> read_back(const std::vector<uint8_t>& file) {
  auto buf = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::Wrap(file.data(), file.size()));
  auto reader = parquet::arrow::OpenFile(buf, arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  std::shared_ptr<arrow::Table> t;
  EXPECT_TRUE((*reader)->ReadTable(&t).ok());
  return t;
}

// A splice's destination: memory, or the file at `path`, read back once closed.
struct SpliceDestination {
  // The file is created in both modes, even when the splice goes to memory. `this->path` is needed
  // in the last initializer because the parameter of the same name has already been moved from.
  SpliceDestination(bool to_file, std::string path)
      : to_file(to_file), path(std::move(path)), in_memory(memory),
        file(korvel::utils::BufferedFileWriter::create(this->path, 4096)) {}
  // The cast gives both arms of the conditional one type, the base sink. The reference points into
  // this object, so it must not outlive it.
  korvel::utils::ByteSink& sink() { return to_file ? static_cast<korvel::utils::ByteSink&>(*file) : in_memory; }
  // Call it once, after the splice has finished: it closes the file in both modes, and the file is
  // read back only after the close has pushed out what the writer still buffered.
  std::vector<uint8_t> bytes() {
    EXPECT_TRUE(file->close());
    if (!to_file) return memory;
    auto back = korvel::utils::read_file(path);
    EXPECT_TRUE(back);
    return back ? std::move(*back) : std::vector<uint8_t>{};
  }

  // Members are initialized in this order, whatever the constructor's list says. `path` must come
  // before `file`, which is created from it, and `memory` before `in_memory`, which is bound to
  // it.
  bool to_file;
  std::string path;
  std::vector<uint8_t> memory;
  footer::VectorByteWriter in_memory;
  // Takes whatever type `create` returns. The operand of decltype is not evaluated, so no file is
  // opened here.
  decltype(korvel::utils::BufferedFileWriter::create("", 0)) file;
};

// The offset 999 is a stale region key on purpose: a splice must drop it and write the real one.
// The document count is passed through as text and not compared with the body, which has 0 or 5
// rows in some of the tests.
const footer::KvPairs kPairs = {{"krv.format", "korvel-superfile"}, {"krv.fts.offset", "999"}, {"krv.n_docs", "3"}};

}  // namespace

TEST(SuperfileSpliceTest, RegionsLandWhereTheFooterSays) {
  auto body = encode({rows_batch(0, 3)});
  const uint64_t B = body.length;
  // Copied before the body is moved into the splice, since the footer comparisons below still need
  // the original metadata.
  const auto body_md = body.metadata;
  std::vector<uint8_t> fts(100, 0xF1), vec(37, 0xEC), ids(21, 0x1D);
  footer::SpanByteReader fr(fts), vr(vec);
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = footer::splice_index_streams_to(std::move(body), fr, fts.size(), vr, vec.size(), ids, ids.size(), kPairs, dst);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Regions follow the body without gaps, in the order full-text, vector, stable ids: lengths 100,
  // 37 and 21 start at B, B + 100 and B + 137. The total also counts the footer behind them.
  EXPECT_EQ(r->fts, (footer::RegionRange{B, 100}));
  EXPECT_EQ(r->vec, (footer::RegionRange{B + 100, 37}));
  EXPECT_EQ(r->ids, (footer::RegionRange{B + 137, 21}));
  EXPECT_EQ(r->total, out.size());
  EXPECT_EQ(std::memcmp(out.data() + B, fts.data(), fts.size()), 0);
  EXPECT_EQ(std::memcmp(out.data() + B + 137, ids.data(), ids.size()), 0);

  auto md = footer::read_file_metadata(out);
  ASSERT_TRUE(md.has_value());
  auto regions = footer::resolved_regions(*md);
  ASSERT_TRUE(regions.has_value());
  EXPECT_EQ(regions->fts, r->fts);
  EXPECT_EQ(regions->vec, r->vec);
  EXPECT_EQ(regions->ids, r->ids);
  // Key order: the body's own entries first, the given pairs without region keys, then
  // the counted region keys.
  std::vector<std::string> keys;
  for (const auto& e : *md->key_values()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ARROW:schema", "krv.format", "krv.n_docs", "krv.fts.offset",
                                            "krv.fts.length", "krv.vec.offset", "krv.vec.length", "krv.ids.offset",
                                            "krv.ids.length"}));
  // Offsets are stored as decimal text, and the value is B, not the 999 passed in.
  EXPECT_EQ(footer::extract_kv_map(*md).at("krv.fts.offset"), std::to_string(B));

  // Every field of the footer other than the key/value list is the body's own, byte for byte.
  auto a = footer::thrift::walk_struct(body_md.thrift_bytes());
  // Both footers are split into their top-level thrift fields so that they can be compared piece
  // by piece. Field 5 of parquet's FileMetaData is the key/value list, the one part a splice may
  // change, so it is left out on both sides.
  auto b = footer::thrift::walk_struct(md->thrift_bytes());
  ASSERT_TRUE(a && b);
  std::vector<std::vector<uint8_t>> fa, fb;
  for (const auto& f : a->fields)
    if (f.id != 5) fa.emplace_back(body_md.thrift_bytes().begin() + f.value_begin, body_md.thrift_bytes().begin() + f.end);
  for (const auto& f : b->fields)
    if (f.id != 5) fb.emplace_back(md->thrift_bytes().begin() + f.value_begin, md->thrift_bytes().begin() + f.end);
  EXPECT_EQ(fa, fb);
  // Rewriting with the body's own list reproduces the body's footer exactly.
  auto same = footer::rewrite_footer(body_md, *body_md.key_values());
  ASSERT_TRUE(same.has_value());
  // The rewritten footer ends with 8 bytes that the thrift bytes lack: the 4-byte metadata length
  // and the closing "PAR1".
  EXPECT_EQ(std::vector<uint8_t>(same->begin(), same->end() - 8),
            std::vector<uint8_t>(body_md.thrift_bytes().begin(), body_md.thrift_bytes().end()));

  auto t = read_back(out);
  EXPECT_EQ(t->num_rows(), 3);
  // Parquet itself has one string type, so large_utf8 comes back only if the body's ARROW:schema
  // entry survived the splice.
  EXPECT_TRUE(t->schema()->field(1)->type()->Equals(arrow::large_utf8()));
  EXPECT_TRUE(t->schema()->field(0)->type()->Equals(arrow::decimal128(38, 0)));
}

TEST(SuperfileSpliceTest, EmptyRegionsAndEmptyBody) {
  auto body = footer::encode_parquet_body(rows_schema(), {}, {}, 65536, {});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->length, 4u);  // just "PAR1"
  EXPECT_EQ(body->metadata.num_rows(), 0);
  // Fails the test on any read, so a declared length of 0 must mean the stream is never touched,
  // not even to check that it is at its end.
  struct Unread : footer::ByteReader {
    korvel::Result<size_t, korvel::utils::IoError> read(uint8_t*, size_t) override {
      ADD_FAILURE() << "a stream of declared length 0 was read";
      return 0;
    }
  } unread;
  std::vector<uint8_t> ids(16, 1), out;
  footer::VectorByteWriter dst(out);
  auto r = footer::splice_index_streams_to(std::move(*body), unread, 0, unread, 0, ids, ids.size(), kPairs, dst);
  ASSERT_TRUE(r.has_value());
  // An absent region comes back as a default range and gets no keys in the footer. With the first
  // two absent, the ids start right behind the 4-byte body, at offset 4.
  EXPECT_EQ(r->fts, (footer::RegionRange{}));
  EXPECT_EQ(r->ids, (footer::RegionRange{4, 16}));
  auto kv = footer::read_kv_metadata(out);
  ASSERT_TRUE(kv.has_value());
  EXPECT_FALSE(kv->count("krv.fts.offset") || kv->count("krv.vec.offset") || kv->count("krv.fts.length"));
  EXPECT_EQ(read_back(out)->num_rows(), 0);
}

TEST(SuperfileSpliceTest, LengthMismatchesAreMalformed) {
  struct Case {
    uint64_t fts_decl, vec_decl, ids_decl;
    const char* message;
  };
  // The streams hold 10, 5 and 3 bytes. A region declared as 0 is skipped unread, so in the
  // second-last case the 10 unread full-text bytes raise no error and the vector region, 5 bytes
  // against 4, is the one reported.
  const Case cases[] = {
      {9, 0, 0, "malformed parquet: FTS stream length mismatch"},   // stream longer than declared
      {11, 0, 0, "malformed parquet: FTS stream length mismatch"},  // stream shorter
      {0, 4, 0, "malformed parquet: vector stream length mismatch"},
      {0, 0, 2, "malformed parquet: stable-id stream length mismatch"},
  };
  std::vector<uint8_t> fts(10, 1), vec(5, 2), ids(3, 3);
  for (const auto& c : cases) {
    footer::SpanByteReader fr(fts), vr(vec);
    std::vector<uint8_t> out;
    footer::VectorByteWriter dst(out);
    auto r = footer::splice_index_streams_to(encode({rows_batch(0, 2)}), fr, c.fts_decl, vr, c.vec_decl, ids,
                                             c.ids_decl, kPairs, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(SuperfileSpliceTest, CarriedBodyDropsStaleKeys) {
  // First superfile: full-text and stable-id regions.
  std::vector<uint8_t> first;
  {
    std::vector<uint8_t> fts(50, 7), ids(16 * 2, 9);
    // `vr` only fills the parameter: its declared length is 0, so this superfile has no vector
    // region although its pairs carry a vector key.
    footer::SpanByteReader fr(fts), vr(fts);
    footer::VectorByteWriter dst(first);
    footer::KvPairs pairs = {{"krv.format", "korvel-superfile"}, {"krv.vec.columns", "[old]"}};
    ASSERT_TRUE(footer::splice_index_streams_to(encode({rows_batch(0, 2)}), fr, fts.size(), vr, 0, ids, ids.size(),
                                                pairs, dst));
  }
  auto md = footer::read_file_metadata(first);
  ASSERT_TRUE(md.has_value());
  auto regions = *footer::resolved_regions(*md);
  // The full-text region is the first one behind the body, so its offset is also the body's
  // length.
  const uint64_t B = regions.fts->offset;
  // Rewrite around the same body with a new full-text region and a vector region.
  std::vector<uint8_t> fts2(30, 5), vec(12, 6), ids(8, 4), out;
  footer::SpanByteReader fr(fts2);
  footer::VectorByteWriter dst(out);
  auto r = footer::splice_carried_body_to(std::span(first).first(B), B, *md, fr, fts2.size(), vec, vec.size(), ids,
                                          ids.size(), {{"krv.format", "korvel-superfile"}}, dst);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto md2 = footer::read_file_metadata(out);
  ASSERT_TRUE(md2.has_value());
  std::vector<std::string> keys;
  for (const auto& e : *md2->key_values()) keys.push_back(e.key);
  // The old krv.vec.columns entry is gone, though the carried footer had it, and krv.format
  // appears once, though both the carried footer and the new pairs supply it. The body's own
  // ARROW:schema stays in front.
  EXPECT_EQ(keys, (std::vector<std::string>{"ARROW:schema", "krv.format", "krv.fts.offset", "krv.fts.length",
                                            "krv.vec.offset", "krv.vec.length", "krv.ids.offset", "krv.ids.length"}));
  EXPECT_EQ(*footer::resolved_regions(*md2)->fts, (footer::RegionRange{B, 30}));
  EXPECT_EQ(read_back(out)->num_rows(), 2);

  // Declares one byte more than the span holds. The region lengths are all 0, so the body's length
  // is the only thing that can fail.
  auto bad = footer::splice_carried_body_to(std::span(first).first(B), B + 1, *md, fr, 0, vec, 0, ids, 0, {}, dst);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "malformed parquet: body stream length mismatch");
}

TEST(SuperfileSpliceTest, RowGroupsAndPageIndexStayInTheBody) {
  auto body = encode({rows_batch(0, 5), rows_batch(5, 5)}, /*rows_per_group=*/4);
  const uint64_t B = body.length;
  std::vector<uint8_t> fts(64, 3), out;
  footer::SpanByteReader fr(fts), vr(fts);
  footer::VectorByteWriter dst(out);
  ASSERT_TRUE(footer::splice_index_streams_to(std::move(body), fr, fts.size(), vr, 0, {}, 0, kPairs, dst));
  auto md = footer::read_file_metadata(out);
  ASSERT_TRUE(md.has_value());
  const auto& pmd = *md->parquet();
  // Ten rows at 4 per group give groups of 4, 4 and 2. The second takes the last row of the first
  // batch and three rows of the second.
  ASSERT_EQ(pmd.num_row_groups(), 3);  // a batch straddles a row-group boundary
  for (int g = 0; g < pmd.num_row_groups(); ++g) {
    auto rg = pmd.RowGroup(g);
    for (int c = 0; c < rg->num_columns(); ++c) {
      auto cc = rg->ColumnChunk(c);
      auto ci = cc->GetColumnIndexLocation();
      auto oi = cc->GetOffsetIndexLocation();
      ASSERT_TRUE(ci.has_value() && oi.has_value());
      // Both page indexes must end within the first B bytes. The body keeps its place at the start
      // of the file, so the offsets in its metadata hold after the splice.
      EXPECT_LE(static_cast<uint64_t>(ci->offset + ci->length), B);
      EXPECT_LE(static_cast<uint64_t>(oi->offset + oi->length), B);
    }
  }
  auto t = read_back(out);
  EXPECT_EQ(t->num_rows(), 10);
}

TEST(SuperfileSpliceTest, AFileDestinationTakesTheBodyFileOver) {
  korvel::superfile::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  if (korvel::config::scratch_root() != dir.path) GTEST_SKIP() << "scratch root is configured elsewhere";
  std::vector<uint8_t> fts(100, 0xF1), vec(37, 0xEC), ids(21, 0x1D);
  std::vector<uint8_t> copied;
  {
    footer::SpanByteReader fr(fts), vr(vec);
    footer::VectorByteWriter dst(copied);
    ASSERT_TRUE(footer::splice_index_streams_to(encode({rows_batch(0, 5)}), fr, fts.size(), vr, vec.size(), ids,
                                                ids.size(), kPairs, dst));
  }
  const std::string out = (dir.path / "out").string();
  // The output exists before the body's scratch file does, so the two start as different inodes.
  // Equal inodes afterwards mean the output path now names the body's file.
  auto file = korvel::utils::BufferedFileWriter::create(out, 16);
  ASSERT_TRUE(file);
  auto body = encode({rows_batch(0, 5)});
  struct stat scratch;
  // Must run before the body is moved into the splice, while its scratch path still names the
  // file.
  ASSERT_EQ(::stat(body.file.path().c_str(), &scratch), 0);
  footer::SpanByteReader fr(fts), vr(vec);
  auto r = footer::splice_index_streams_to(std::move(body), fr, fts.size(), vr, vec.size(), ids, ids.size(), kPairs,
                                           *file);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(file->close());
  struct stat spliced;
  ASSERT_EQ(::stat(out.c_str(), &spliced), 0);
  EXPECT_EQ(spliced.st_ino, scratch.st_ino);  // the body was not copied
  // Only the output is left: the scratch name is gone and the file first created at the output
  // path has been replaced.
  EXPECT_EQ(dir.count_files(), 1u);
  auto bytes = korvel::utils::read_file(out);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, copied);  // the same superfile as a copying destination gets
  EXPECT_EQ(r->total, copied.size());
  ::unsetenv("TMPDIR");
}

// A vector region the caller streams behind the body makes the same superfile as one
// spliced in from a stream, whether the destination copies the body or takes it over.
TEST(SuperfileSpliceTest, AStreamedVectorRegionMatchesASplicedOne) {
  korvel::superfile::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  if (korvel::config::scratch_root() != dir.path) GTEST_SKIP() << "scratch root is configured elsewhere";
  const std::vector<uint8_t> vec(20000, 0xEC), none;
  const std::vector<uint8_t> ids(21, 0x1D);
  // Runs once with ids and once without, so the finishing step is checked with the vector region
  // as the last one too.
  for (const auto* id_bytes : {&ids, &none}) {
    std::vector<uint8_t> spliced;
    footer::SpliceResult expected;
    {
      footer::SpanByteReader fr(none), vr(vec);
      footer::VectorByteWriter dst(spliced);
      auto r = footer::splice_index_streams_to(encode({rows_batch(0, 5)}), fr, 0, vr, vec.size(), *id_bytes,
                                               id_bytes->size(), kPairs, dst);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      expected = *r;
    }
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ids " << id_bytes->size() << " file " << to_file);
      SpliceDestination dest(to_file, (dir.path / "out").string());
      ASSERT_TRUE(dest.file);
      korvel::utils::ByteSink& dst = dest.sink();
      auto body = encode({rows_batch(0, 5)});
      footer::CountingWriter out(dst);
      // Takes the body without consuming it, as its metadata is needed again to write the footer.
      ASSERT_TRUE(footer::splice_body_to(body, out).has_value());
      // Read after the body and before the first vector byte, this is the region's offset. The
      // growth of the count since then is its length: pieces of 7000, 7000 and 6000 bytes give
      // 20000.
      const uint64_t at = out.count();
      for (size_t i = 0; i < vec.size(); i += 7000)  // in pieces, as a region writer would
        ASSERT_TRUE(out.write(std::span<const uint8_t>(vec).subspan(i, std::min<size_t>(7000, vec.size() - i))));
      auto r = footer::finish_splice_after_vector(out, body.metadata, {at, out.count() - at}, *id_bytes, kPairs);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, expected);
      EXPECT_EQ(dest.bytes(), spliced);
    }
  }
  ::unsetenv("TMPDIR");
}

// Regions spliced from their files make the same superfile as regions streamed in,
// whether the destination copies them through a buffer or takes them by a kernel copy;
// a region file shorter than declared fails the splice.
TEST(SuperfileSpliceTest, RegionFilesSpliceAsRegionStreams) {
  korvel::superfile::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  if (korvel::config::scratch_root() != dir.path) GTEST_SKIP() << "scratch root is configured elsewhere";
  std::vector<uint8_t> fts(30011), vec(70003);
  // Neighbouring bytes differ and the two files follow different patterns, so a small shift or a
  // swap of the files shows up in the comparison, which a constant fill would hide.
  for (size_t i = 0; i < fts.size(); ++i) fts[i] = uint8_t(i * 7);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = uint8_t(i * 13 + 1);
  const std::vector<uint8_t> ids(21, 0x1D), none;
  const std::string fts_path = (dir.path / "fts").string(), vec_path = (dir.path / "vec").string();
  auto put = [](const std::string& p, const std::vector<uint8_t>& b) {
    auto f = korvel::utils::BufferedFileWriter::create(p, 64);
    ASSERT_TRUE(f && f->write(b) && f->close());
  };
  put(fts_path, fts);
  put(vec_path, vec);
  struct Case {
    const std::vector<uint8_t>* fts;
    const std::vector<uint8_t>* vec;
  };
  // Where a case uses `none`, the path still names a full file on disk, but the declared length is
  // 0. The region must then be left out, just as with an empty stream.
  for (const Case c : {Case{&fts, &vec}, Case{&none, &vec}, Case{&fts, &none}}) {
    std::vector<uint8_t> streamed;
    footer::SpliceResult expected;
    {
      footer::SpanByteReader fr(*c.fts), vr(*c.vec);
      footer::VectorByteWriter dst(streamed);
      auto r = footer::splice_index_streams_to(encode({rows_batch(0, 5)}), fr, c.fts->size(), vr, c.vec->size(), ids,
                                               ids.size(), kPairs, dst);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      expected = *r;
    }
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "fts " << c.fts->size() << " vec " << c.vec->size() << " file " << to_file);
      SpliceDestination dest(to_file, (dir.path / "out").string());
      ASSERT_TRUE(dest.file);
      korvel::utils::ByteSink& dst = dest.sink();
      auto r = footer::splice_index_files_to(encode({rows_batch(0, 5)}), fts_path, c.fts->size(), vec_path,
                                             c.vec->size(), ids, kPairs, dst);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, expected);
      EXPECT_EQ(dest.bytes(), streamed);
    }
  }
  for (const bool to_file : {false, true}) {
    SpliceDestination dest(to_file, (dir.path / "out").string());
    ASSERT_TRUE(dest.file);
    korvel::utils::ByteSink& dst = dest.sink();
    // The vector file holds 70003 bytes and 70004 are declared. Both destinations must report the
    // shortfall, however they copy.
    auto r = footer::splice_index_files_to(encode({rows_batch(0, 5)}), fts_path, fts.size(), vec_path,
                                           vec.size() + 1, none, kPairs, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("vector stream length mismatch"), std::string::npos) << r.error().to_string();
  }
  ::unsetenv("TMPDIR");
}

TEST(SuperfileSpliceTest, FailuresLeaveNoScratchFile) {
  korvel::superfile::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  if (korvel::config::scratch_root() != dir.path) GTEST_SKIP() << "scratch root is configured elsewhere";
  {
    auto enc = footer::ParquetBodyEncoder::create(rows_schema(), {}, 65536, {});
    ASSERT_TRUE(enc.has_value());
    // The encoder opens its scratch file on creation, before any batch is written.
    EXPECT_EQ(dir.count_files(), 1u);
    auto other = arrow::schema({arrow::field("x", arrow::int32())});
    arrow::Int32Builder xb;
    (void)xb.Append(1);
    auto bad = arrow::RecordBatch::Make(other, 1, {*xb.Finish()});
    EXPECT_FALSE(enc->write(*bad).has_value());
  }
  // Counted after the block ends, because the encoder's destruction is what removes the scratch
  // file, even after a write refused for its schema.
  EXPECT_EQ(dir.count_files(), 0u);
  {
    std::vector<uint8_t> fts(3, 1), out;
    footer::SpanByteReader fr(fts), vr(fts);
    footer::VectorByteWriter dst(out);
    // The body's scratch file now belongs to the splice, which fails on 3 bytes against 5
    // declared. The destination is memory, so any file left in the directory would be that scratch
    // file.
    auto r = footer::splice_index_streams_to(encode({rows_batch(0, 2)}), fr, 5, vr, 0, {}, 0, {}, dst);
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(dir.count_files(), 0u);
  ::unsetenv("TMPDIR");
}
