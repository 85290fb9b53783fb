// Builds with full-text columns: the region is decoded back and checked against the
// documents tokenized directly.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "config/config.h"
#include "runtime_bridge.h"
#include "superfile/builder/footer_kvs.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/footer.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/positions.h"
#include "superfile/fts/region.h"
#include "superfile/fts/short.h"
#include "superfile/fts/term_body.h"
#include "test_support.h"
#include "utils/terms/term_blocks.h"

namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;
namespace rg = korvel::superfile::fts::region;
namespace tb = korvel::superfile::fts::term_body;
namespace terms = korvel::utils::terms;
using korvel::superfile::error::BuildError;
using U32s = std::vector<uint32_t>;

namespace {

// (doc, tf) postings and, for positional columns, each posting's positions.
struct Postings {
  std::vector<std::pair<uint32_t, uint32_t>> docs;
  // Runs parallel to docs, with as many positions in each entry as that posting's tf; stays empty
  // for columns without positions.
  std::vector<U32s> positions;
  // Lets a test compare a whole column's map in a single EXPECT_EQ.
  bool operator==(const Postings&) const = default;
};
using ColumnPostings = std::map<std::string, Postings>;

// Reads a column back through the dictionary, whose entries take one of three forms: inline, short
// or block. ASSERT macros need a void function, so a failed decode is recorded with EXPECT and its
// term left out, which makes the caller's comparison fail as well.
ColumnPostings decode_column(const rg::RegionView& v, const std::string& col, bool positional) {
  ColumnPostings out;
  auto dict = terms::TermBlocks::open(v.dict);
  EXPECT_TRUE(dict.has_value());
  if (!dict) return out;
  auto entries = dict->iter_prefix(terms::make_key(col, ""));
  EXPECT_TRUE(entries.has_value());
  if (!entries) return out;
  for (const auto& [key, e] : *entries) {
    // A key is the column name, one separator byte, then the term: for "title" the term starts at
    // index 6.
    std::string term = key.substr(col.size() + 1);
    Postings d;
    if (auto* in = std::get_if<terms::InlineEntry>(&e)) {
      // An inline entry holds one document and one number. In a positional column that number is
      // the position and tf is taken as 1; otherwise it is the tf itself.
      if (positional) {
        d.docs.emplace_back(in->doc, 1);
        d.positions.push_back({in->payload});
      } else {
        d.docs.emplace_back(in->doc, in->payload);
      }
    } else {
      const auto& p = std::get<terms::PostingsEntry>(e);
      auto body = v.postings.subspan(p.offset, p.len);
      if (p.short_form) {
        // Room for 128 postings; only the first s->count slots are filled, so the rest must not be
        // read.
        U32s docs(128), tfs(128);
        auto s = korvel::superfile::fts::short_form::decode_short(body, positional, docs, tfs);
        EXPECT_TRUE(s.has_value()) << term;
        if (!s) continue;
        for (uint32_t i = 0; i < s->count; ++i) d.docs.emplace_back(docs[i], tfs[i]);
        if (positional) {
          korvel::superfile::fts::positions::GroupIndex g;
          // Each document's tf is also the length of its run of positions, so the tfs tell where
          // one document's positions end and the next one's begin. locate has to come before
          // run_positions, which reads through the index it sets up.
          U32s runs(tfs.begin(), tfs.begin() + s->count);
          EXPECT_TRUE(g.locate(body, *s->positions_offset, runs));
          for (uint32_t i = 0; i < s->count; ++i) {
            U32s ps;
            EXPECT_TRUE(g.run_positions(body, i, runs[i], ps));
            d.positions.push_back(ps);
          }
        }
      } else {
        std::span<const uint8_t> stream;
        // The short form keeps positions inside its own body, but the block form keeps them in the
        // region's separate positions area. The body is parsed first just to learn which slice
        // belongs to this term; without positions an empty span is passed.
        if (positional) {
          auto parsed = tb::BlockBody::parse(body, true);
          EXPECT_TRUE(parsed.has_value()) << term;
          if (!parsed) continue;
          stream = v.positions.subspan(parsed->term_positions_offset, parsed->term_positions_length);
        }
        auto dt = tb::decode_block_body(body, positional, stream);
        EXPECT_TRUE(dt.has_value()) << term;
        if (!dt) continue;
        d.docs = dt->postings;
        d.positions = dt->positions;
      }
    }
    out[term] = d;
  }
  return out;
}

// What the region must hold for `texts` (one per document; none = null), and the
// documents' token counts.
ColumnPostings expected_column(const std::vector<std::optional<std::string>>& texts, const sb::FtsConfig& c,
                               U32s* lengths) {
  ColumnPostings out;
  // Uses the column's own stopword and stemmer settings, so the expected terms go through the same
  // kind of analysis as the built ones.
  auto analyzer = korvel::superfile::fts::analysis::chain_tokenizer(c.stopwords, c.stemmer);
  for (uint32_t d = 0; d < texts.size(); ++d) {
    // Groups one document's positions by term, so a term seen twice becomes one posting with tf 2,
    // not two postings.
    std::map<std::string, U32s> per;
    uint32_t n = 0;
    if (texts[d])
      analyzer->tokenize_each_positioned(*texts[d], [&](std::string_view t, uint64_t p) {
        // The token is only a view, so the map key takes its own copy.
        per[std::string(t)].push_back(static_cast<uint32_t>(p));
        ++n;
      });
    // Pushed for null texts too, with 0, so that index d stays the document number.
    lengths->push_back(n);
    for (auto& [t, ps] : per) {
      // d only grows, so each term's postings come out in ascending document order, ready to
      // compare with the decoded ones.
      out[t].docs.emplace_back(d, static_cast<uint32_t>(ps.size()));
      if (c.positions) out[t].positions.push_back(ps);
    }
  }
  return out;
}

std::shared_ptr<arrow::Schema> text_schema() {
  return arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("title", arrow::large_utf8()),
                        arrow::field("body", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

// Mixes stop words, inflected forms, a capital and accented letters so that analysis has work to
// do. The generators below index with % 20, so the number of words must stay 20 or those must
// change too.
const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "running", "ran",
                        "Runs", "kernel", "memory", "page", "cache", "and", "of", "écrit", "naïve", "x"};

// Row r's title and body; every seventh title is null.
std::optional<std::string> title_of(int64_t r) {
  if (r % 7 == 3) return std::nullopt;
  // Row 1 gives words 1 and 7: "quick dogs report 1".
  return std::string(kWords[r % 20]) + " " + kWords[(r * 7) % 20] + " report " + std::to_string(r % 5);
}
std::string body_of(int64_t r) {
  std::string s;
  // 3 to 11 words. Row 1 takes words 3, 4, 7 and 12: "fox jumps dogs memory". From 7 words on a
  // word repeats, as k = 4 and k = 6 both add 16 modulo 20, which gives tfs above 1.
  for (int64_t k = 0; k < 3 + r % 9; ++k) {
    if (!s.empty()) s += ' ';
    s += kWords[(r * 3 + k * k) % 20];
  }
  return s;
}

// Values depend on the row number alone, not on the batch, so the same rows can be cut into
// batches of different sizes and still be checked against title_of and body_of.
std::shared_ptr<arrow::RecordBatch> text_batch(int64_t first, int64_t rows) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles, bodies;
  arrow::Int64Builder ns;
  for (int64_t r = first; r < first + rows; ++r) {
    (void)ids.Append(arrow::Decimal128(r * 11));
    if (auto t = title_of(r)) (void)titles.Append(*t);
    else (void)titles.AppendNull();
    (void)bodies.Append(body_of(r));
    (void)ns.Append(r);
  }
  return arrow::RecordBatch::Make(text_schema(), rows,
                                  {*ids.Finish(), *titles.Finish(), *bodies.Finish(), *ns.Finish()});
}

// The two columns differ on purpose in each setting: title is analyzed with stop words and
// stemming and has no positions, body has positions and is not stored.
const sb::FtsConfig kTitle{.name = "title", .stopwords = true, .stemmer = true};
const sb::FtsConfig kBody{.name = "body", .positions = true, .stored = false};

sb::BuilderOptions text_opts() { return sb::BuilderOptions(text_schema(), "_id", {kTitle, kBody}, {}); }

// Builds rows [0, n): the first `ids_only` rows without indexing, the rest in batches.
std::vector<uint8_t> build_text(int64_t n, int64_t ids_only, int64_t batch_rows, sb::SpliceResult* res = nullptr) {
  auto b = sb::SuperfileBuilder::create(text_opts());
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  if (!b) return {};
  if (ids_only > 0) EXPECT_TRUE(b->add_batch_ids_only(text_batch(0, ids_only)).has_value());
  // The last batch may be short: with n = 90, ids_only = 20 and batch_rows = 25, batches start at
  // 20, 45 and 70 and hold 25, 25 and 20 rows.
  for (int64_t r = ids_only; r < n; r += batch_rows) {
    auto got = b->add_batch(text_batch(r, std::min(batch_rows, n - r)), {}, true);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  }
  std::vector<uint8_t> out;
  // dst writes into out, so out has to be declared first and outlive it.
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // res is filled only on success; after a failure it keeps what the caller put in.
  if (res && r) *res = *r;
  return out;
}

// Checks the full-text region of `file` against rows [0, n) of which the first
// `ids_only` were not indexed.
void check_region(const std::vector<uint8_t>& file, int64_t n, int64_t ids_only) {
  // Follows a reader's path: footer metadata, then the region's range, then the region parsed from
  // that slice alone. A failed ASSERT leaves just this function, not the test that called it.
  auto md = footer::read_file_metadata(file);
  ASSERT_TRUE(md.has_value());
  auto regions = footer::resolved_regions(*md);
  ASSERT_TRUE(regions && regions->fts && regions->ids);
  EXPECT_FALSE(regions->vec.has_value());
  auto view = rg::RegionView::parse(std::span<const uint8_t>(file).subspan(regions->fts->offset, regions->fts->length),
                                    true);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->header.n_docs, static_cast<uint32_t>(n));
  EXPECT_EQ(view->header.n_columns, 2u);
  EXPECT_FALSE(view->doc_map.has_value());
  std::vector<std::optional<std::string>> titles, bodies;
  for (int64_t r = 0; r < n; ++r) {
    // Rows taken in by id alone are expected as null in both columns, although text_batch did give
    // them text.
    titles.push_back(r < ids_only ? std::nullopt : title_of(r));
    bodies.push_back(r < ids_only ? std::nullopt : std::optional<std::string>(body_of(r)));
  }
  // Directory entries follow column ids (registration order: title 0, body 1).
  ASSERT_EQ(view->doc_lengths.size(), 2u);
  const std::pair<const sb::FtsConfig*, std::vector<std::optional<std::string>>*> cols[] = {{&kTitle, &titles},
                                                                                            {&kBody, &bodies}};
  // c indexes both cols and doc_lengths, so cols must keep the registration order.
  for (size_t c = 0; c < 2; ++c) {
    U32s lengths;
    auto expect = expected_column(*cols[c].second, *cols[c].first, &lengths);
    EXPECT_EQ(decode_column(*view, cols[c].first->name, cols[c].first->positions), expect) << cols[c].first->name;
    ASSERT_EQ(view->doc_lengths[c].size(), static_cast<size_t>(n));
    // ASSERT stops at the first wrong length instead of reporting one failure for each row.
    for (int64_t d = 0; d < n; ++d) ASSERT_EQ(view->doc_lengths[c][d], lengths[d]) << c << " doc " << d;
  }
}

}  // namespace

TEST(SuperfileFtsBuildTest, RegionHoldsPostingsOfEveryRow) {
  sb::SpliceResult res;
  // 300 rows: some terms pass 128 documents, so the block form is exercised too.
  auto file = build_text(300, 0, 64, &res);
  ASSERT_FALSE(file.empty());
  EXPECT_GT(res.fts.length, 0u);
  // Without vector columns the range stays at its default value.
  EXPECT_EQ(res.vec, (footer::RegionRange{}));
  // 43 of the rows 0 to 299 have a null title, so "report" occurs in 257 documents, well past 128.
  check_region(file, 300, 0);

  auto md = footer::read_file_metadata(file);
  auto kv = footer::extract_kv_map(*md);
  EXPECT_EQ(kv.at("krv.fts.offset"), std::to_string(res.fts.offset));
  // Compared as text, so key order counts. Settings a column does not use have no key: title lacks
  // "positions" and "stored", body lacks "stopwords" and "stemmer".
  EXPECT_EQ(kv.at("krv.fts.columns"),
            "[{\"name\":\"title\",\"field_id\":1,\"tokenizer\":\"standard\",\"k1\":1.2,\"b\":0.75,\"stopwords\":\"english\","
            "\"stemmer\":\"english\",\"analysis_revision\":1},{\"name\":\"body\",\"field_id\":2,\"tokenizer\":\"standard\",\"k1\":1.2,"
            "\"b\":0.75,\"positions\":true,\"stored\":false,\"analysis_revision\":1}]");
  EXPECT_EQ(kv.count("krv.vec.columns"), 0u);

  // The body leaves out the text that is not stored.
  auto buf = std::make_shared<arrow::Buffer>(file.data(), static_cast<int64_t>(file.size()));
  // The arrow::Buffer only points at file's bytes and does not copy them, so file must stay alive
  // and unchanged while the reader is used.
  auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buf), arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok());
  std::shared_ptr<arrow::Table> table;
  ASSERT_TRUE((*reader)->ReadTable(&table).ok());
  EXPECT_EQ(table->num_rows(), 300);
  // GetFieldIndex returns -1 for a name the schema does not have.
  EXPECT_EQ(table->schema()->GetFieldIndex("body"), -1);
  EXPECT_EQ(table->schema()->GetFieldByName("title")->type()->id(), arrow::Type::LARGE_STRING);
}

TEST(SuperfileFtsBuildTest, RowsTakenInWithoutIndexingAreEmptyDocuments) {
  // 20 ids-only rows, then indexed batches: their documents keep their row numbers.
  auto file = build_text(90, 20, 25);
  // Row 20, the first one indexed, must be document 20 and not 0, while documents 0 to 19 have
  // length 0.
  check_region(file, 90, 20);
}

TEST(SuperfileFtsBuildTest, FinishOnAOneThreadPoolMatchesCallerThread) {
  // The fork-join nests in the pool the caller runs on: a one-thread pool must not
  // deadlock, and the bytes are the same as a finish from outside the pools.
  auto outside = build_text(150, 0, 50);
  korvel::runtime_bridge::CpuPool pool("sf-test-writer", 1);
  // The pool's only worker runs the whole build, so any task the finish hands to this pool has no
  // second worker to pick it up.
  auto inside = korvel::runtime_bridge::run_on_pool(&pool, "finish", [&] { return build_text(150, 0, 50); });
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, outside);
  // Several builds at once on the default pool each get their own scratch state.
  std::vector<std::vector<uint8_t>> outs(3);
  std::vector<std::thread> ts;
  // Each thread writes to its own element by reference; outs already has its full size, so no
  // element moves while they run.
  for (auto& o : outs) ts.emplace_back([&o] { o = build_text(150, 0, 50); });
  // All threads must be joined before outs is read, and before ts is destroyed, since destroying a
  // joinable std::thread ends the program.
  for (auto& t : ts) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, outside);
}

TEST(SuperfileFtsBuildTest, AbsentNonStoredColumnAndCorpusStats) {
  // A non-stored column the schema lacks gets no documents; the region still counts
  // every row, and corpus statistics enter avgdl.
  auto schema = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false),
                               arrow::field("title", arrow::large_utf8())});
  // "ghost" is accepted without a schema field while marked as not stored.
  sb::BuilderOptions o(schema, "_id", {sb::FtsConfig{.name = "title"}, sb::FtsConfig{.name = "ghost", .stored = false}},
                       {});
  // These totals are added to the file's own before the average is taken. The result is stored in
  // thousandths, so 72.0 reads as 72000.
  o = std::move(o).with_fts_corpus_stats({{"title", sb::ColumnLengthStats{.total_tokens = 1000, .n_scored_docs = 10}}});
  auto b = sb::SuperfileBuilder::create(std::move(o));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  // Four rows of two tokens give the 8 tokens and 4 documents added to the statistics. "a" counts
  // because this title column does not turn on stop words.
  for (int i = 0; i < 4; ++i) {
    (void)ids.Append(arrow::Decimal128(i));
    (void)titles.Append("a b");
  }
  auto batch = arrow::RecordBatch::Make(schema, 4, {*ids.Finish(), *titles.Finish()});
  ASSERT_TRUE(b->add_batch(batch, {}, true).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto view = rg::RegionView::parse(std::span<const uint8_t>(out).subspan(r->fts.offset, r->fts.length), true);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->header.n_docs, 4u);
  // The column without data still has its directory entry and, below, one zero length for each
  // row.
  ASSERT_EQ(view->directory.size(), 2u);
  EXPECT_EQ(view->doc_lengths[0], (std::vector<uint16_t>{2, 2, 2, 2}));
  EXPECT_EQ(view->doc_lengths[1], (std::vector<uint16_t>{0, 0, 0, 0}));
  // (1000 + 8) / (10 + 4) = 72.0
  EXPECT_EQ(view->directory[0].avgdl_milli, 72000u);
}

namespace {
// A destination that fails once `limit` bytes were written.
class FailingWriter : public footer::ByteWriter {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  korvel::Result<void, korvel::utils::IoError> write(std::span<const uint8_t> b) override {
    // Checked before anything is counted, so a refused write adds nothing. With limit 100 and 60
    // written, 40 more bytes pass and 41 fail.
    if (written_ + b.size() > limit_) return korvel::unexpected(korvel::utils::IoError::other("disk full"));
    written_ += b.size();
    return {};
  }
  // Always succeeds, so a failed finish can only have got its error from write.
  korvel::Result<void, korvel::utils::IoError> flush() override { return {}; }

 private:
  size_t limit_;
  size_t written_ = 0;
};
}  // namespace

TEST(SuperfileFtsBuildTest, FailedFinishLeavesNoScratchFile) {
  korvel::superfile::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  // If the scratch root does not follow TMPDIR, counting files in dir would prove nothing.
  if (korvel::config::scratch_root() != dir.path) GTEST_SKIP() << "scratch root is configured elsewhere";
  {
    // The inner block destroys the builder and the writer before the files are counted again.
    auto b = sb::SuperfileBuilder::create(text_opts());
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(b->add_batch(text_batch(0, 40), {}, true).has_value());
    // Shows that scratch files do land in dir; without this the zero count at the end would hold
    // trivially.
    EXPECT_GT(dir.count_files(), 0u);  // the full-text builder's scratch directory
    FailingWriter dst(100);
    auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
    ASSERT_FALSE(r.has_value());
    // An error from the destination reaches the caller as a build error of kind Footer.
    EXPECT_EQ(r.error().kind, BuildError::Kind::Footer);
  }
  EXPECT_EQ(dir.count_files(), 0u);
  ::unsetenv("TMPDIR");
}

// Writes a superfile with a real full-text region for the pyarrow read-back test when
// KORVEL_SUPERFILE_SAMPLE_DIR names a directory.
TEST(SuperfileSampleTest, WriteFtsSampleForPyarrow) {
  const char* dir = std::getenv("KORVEL_SUPERFILE_SAMPLE_DIR");
  // Skips instead of failing, so ordinary runs without the variable write no sample.
  if (!dir) GTEST_SKIP() << "KORVEL_SUPERFILE_SAMPLE_DIR not set";
  auto bytes = build_text(300, 0, 100);
  // Binary mode keeps the bytes as they are, with no newline translation on platforms that do it.
  std::ofstream f(std::string(dir) + "/fts.sf.parquet", std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
