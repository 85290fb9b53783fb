// Merge helpers, statistics and the document order of a full-text merge, over real
// superfiles built by the builder and opened with the full-text reader.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <roaring/roaring.hh>

#include <map>
#include <random>
#include <set>

#include "superfile/builder/merge_doc_order.h"
#include "superfile/builder/merge_support.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/footer.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/region.h"
#include "superfile/stats/superfile_stats.h"
#include "supertable/schema/table_schema.h"
#include "test_support.h"
#include "utils/terms/term_blocks.h"
#include "utils/int128.h"

namespace sb = korvel::superfile::builder;
namespace st = korvel::superfile::stats;
namespace footer = korvel::superfile::format::footer;
namespace fr = korvel::superfile::fts::reader;
namespace fb = korvel::superfile::fts::builder;
namespace rg = korvel::superfile::fts::region;
using korvel::superfile::error::BuildError;
using K = BuildError::Kind;

namespace {

// The builder options and the record batch in build_docs both take their schema from here, so the
// two agree on field order and types. The id field is declared non-nullable; the text field may
// hold nulls.
std::shared_ptr<arrow::Schema> doc_schema() {
  return arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("text", arrow::large_utf8())});
}

// Documents of 6 to 11 words from a vocabulary of 300 with a skewed frequency, fixed seed.
std::vector<std::string> make_docs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t d = 0; d < n; ++d) {
    std::string s;
    const int words = 6 + static_cast<int>(rng() % 6);
    const uint32_t topic = rng() % 10;  // documents of one topic share their rare words
    for (int k = 0; k < words; ++k) {
      // Even positions draw from the topic's own block of 30 words: topic 2 gives w60 to w89, and
      // the ten topics together cover w0 to w299. Odd positions draw below a bound that is itself
      // random, which favours low numbers: w0 is possible under every bound, w299 only when the
      // bound is 300.
      uint32_t w = (k % 2 == 0) ? topic * 30 + rng() % 30 : rng() % (1 + rng() % 300);
      if (!s.empty()) s += ' ';
      s += "w" + std::to_string(w);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// One input as the tests use it: the whole file, the source texts by row number, and a reader over
// the full-text region. The texts are kept so that merged lengths and postings can be checked
// against what was indexed.
struct Built {
  std::vector<uint8_t> file;
  std::vector<std::string> texts;
  std::shared_ptr<const fr::FtsReader> reader;
};

// Runs the whole write path for one batch and opens the result: build, finish into memory, cut out
// the full-text region, read the column description from the footer, open the reader. Row i gets
// the id first_id + i, so two inputs have distinct ids as long as their ranges do not overlap.
Built build_docs(const std::vector<std::string>& texts, int64_t first_id) {
  Built out;
  out.texts = texts;
  sb::BuilderOptions o(doc_schema(), "_id", {sb::FtsConfig{.name = "text"}}, {});
  auto b = sb::SuperfileBuilder::create(std::move(o));
  EXPECT_TRUE(b.has_value());
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder tx;
  for (size_t i = 0; i < texts.size(); ++i) {
    (void)ids.Append(arrow::Decimal128(first_id + static_cast<int64_t>(i)));
    (void)tx.Append(texts[i]);
  }
  auto batch = arrow::RecordBatch::Make(doc_schema(), static_cast<int64_t>(texts.size()), {*ids.Finish(), *tx.Finish()});
  EXPECT_TRUE(b->add_batch(batch, {}, true).has_value());
  footer::VectorByteWriter dst(out.file);
  // Finishing consumes the builder. The result carries the offset and length of the full-text
  // region within the file, which the slice below relies on.
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  auto md = footer::read_file_metadata(out.file);
  auto kv = footer::extract_kv_map(*md);
  // The reader gets its own copy of the region, so its offsets start at zero and it does not
  // depend on the file vector, which moves along with the returned struct.
  std::vector<uint8_t> region(out.file.begin() + static_cast<std::ptrdiff_t>(r->fts.offset),
                              out.file.begin() + static_cast<std::ptrdiff_t>(r->fts.offset + r->fts.length));
  auto reader = fr::FtsReader::open_with_source(
      fr::Source::resident(korvel::utils::Bytes::from_vector(std::move(region))),
      kv.at("krv.fts.columns"), true);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  out.reader = std::make_shared<const fr::FtsReader>(std::move(*reader));
  return out;
}

// Counts with the same tokenizer settings that the merge tests register on their FtsBuilder. With
// other settings the expected lengths could differ from the stored ones although the merge is
// correct.
uint32_t token_count(const std::string& text) {
  uint32_t n = 0;
  korvel::superfile::fts::analysis::chain_tokenizer(false, false)->tokenize_each(text, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace

// A remap is indexed by old row and holds the new number, or nothing for a deleted row.
// survivor_rows numbers the remaining rows without gaps from a base; remap_by_doc_map then
// re-indexes such a list by an input's document numbers.
TEST(SuperfileMergeSupportTest, SurvivorsAndBlobRemaps) {
  Roaring del;
  del.add(1);
  del.add(3);
  auto s = sb::survivor_rows(5, &del, 10);
  ASSERT_TRUE(s.has_value());
  // Rows 1 and 3 of five are deleted, so rows 0, 2 and 4 take 10, 11 and 12. A deleted row keeps
  // its slot as an empty entry, which leaves the list indexable by old row.
  EXPECT_EQ(s->remap, (sb::Remap{10, std::nullopt, 11, std::nullopt, 12}));
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(sb::survivor_rows(3, nullptr, 0)->remap, (sb::Remap{0, 1, 2}));
  // The last representable number passes; one more fails.
  EXPECT_TRUE(sb::survivor_rows(1, nullptr, 4294967295u).has_value());
  // The second row would need 4294967296, which does not fit in 32 bits. The call must report that
  // instead of wrapping round to 0.
  EXPECT_FALSE(sb::survivor_rows(2, nullptr, 4294967295u).has_value());

  std::vector<uint32_t> dm{2, 0, 1};
  // Document d belongs to row dm[d]: document 0 is row 2 and gets 6, document 1 is row 0, which
  // was deleted, and document 2 is row 1 and gets 5.
  EXPECT_EQ(sb::remap_by_doc_map(&dm, 3, {std::nullopt, 5, 6}), (sb::Remap{6, std::nullopt, 5}));
  // Beyond the map a document stands for itself; beyond the remap it is dropped.
  std::vector<uint32_t> short_map{1};
  // Document 0 maps to row 1 and gets 8. Document 1 lies past the map, stands for row 1 itself and
  // also gets 8. Document 2 stands for row 2, for which the remap has no entry.
  EXPECT_EQ(sb::remap_by_doc_map(&short_map, 3, {7, 8}), (sb::Remap{8, 8, std::nullopt}));
  // Without a doc-map the remap comes back as it is, with its two entries and not padded to the
  // three documents asked for.
  EXPECT_EQ(sb::remap_by_doc_map(nullptr, 3, {7, 8}), (sb::Remap{7, 8}));
}

TEST(SuperfileMergeSupportTest, ScatterDocLengthsChecksEveryPosition) {
  // The token counts are 3, 1, 2 and 4. Row 1 is deleted below, so the surviving lengths are 3, 2
  // and 4, all different, and a swapped position would show.
  auto in = build_docs({"a b c", "d", "e f", "g h i j"}, 0);
  Roaring del;
  del.add(1);
  auto s = sb::survivor_rows(4, &del, 100);
  auto blob = sb::remap_by_blob_id(*in.reader, s->remap);
  // There is one inner list per column and one slot per surviving document. The filler 99 is no
  // real length here, so a slot that was never written would fail the comparison.
  std::vector<std::vector<uint32_t>> out(1, std::vector<uint32_t>(3, 99));
  ASSERT_TRUE(sb::scatter_doc_lengths(*in.reader, blob, 100, "fts merge", out).has_value());
  EXPECT_EQ(out[0], (std::vector<uint32_t>{3, 2, 4}));
  // A list too short for the numbers it receives is refused, not written past its end.
  std::vector<std::vector<uint32_t>> small(1, std::vector<uint32_t>(2, 0));
  // The survivors are numbered 100 to 102. Less the base of 100, the last one needs slot 2, while
  // the list has only slots 0 and 1. The label passed in must appear in the message, so that a
  // failure names its input.
  auto r = sb::scatter_doc_lengths(*in.reader, blob, 100, "fts merge input 3", small);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("invariant: fts merge input 3 column 0: new document 102"), std::string::npos)
      << r.error().to_string();
  // So is a number below the base.
  auto below = sb::scatter_doc_lengths(*in.reader, blob, 101, "fts merge", out);
  EXPECT_FALSE(below.has_value());
  // A column the region lacks is a read failure with the fixed text.
  std::vector<std::vector<uint32_t>> two(2, std::vector<uint32_t>(3, 0));
  auto missing = sb::scatter_doc_lengths(*in.reader, blob, 100, "fts merge", two);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, K::Io);
  EXPECT_NE(missing.error().to_string().find("fts merge column 1: read doc-lengths failed: "), std::string::npos);
}

// The stored length of a document stops at 65535, but the column total adds the full count: 3 +
// 70000 + 0 = 70003. Summing the capped values would give 65538 instead. The empty document still
// counts as a document.
TEST(SuperfileMergeSupportTest, AppendDocLengthsCapsButCountsEveryToken) {
  auto b = fb::FtsBuilder::create();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->register_column_with_tokenizer("t", false, korvel::superfile::fts::analysis::chain_tokenizer(false, false),
                                                1.2f, 0.75f));
  sb::append_doc_lengths(*b, {{3, 70000, 0}});
  EXPECT_EQ(b->column(0).doc_lengths, (std::vector<uint32_t>{3, 65535, 0}));
  EXPECT_EQ(b->column(0).total_tokens, 70003u);
  EXPECT_EQ(b->n_docs(), 3u);
}

TEST(SuperfileMergeSupportTest, MergeBuilderOptions) {
  namespace sch = korvel::supertable::schema;
  auto schema = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("title", arrow::large_utf8()),
                               arrow::field("body", arrow::large_utf8())});
  // Gives each call below a fresh set of options, so that nothing one merge changes can reach the
  // next.
  auto make = [&] {
    return sb::BuilderOptions(schema, "_id", {sb::FtsConfig{.name = "title"}, sb::FtsConfig{.name = "body", .stored = false}},
                              {});
  };
  // A merge needs at least one input; an empty list is an error, not a set of default options.
  EXPECT_EQ(sb::merge_builder_opts({}, make()).error().kind, K::BatchReadError);

  auto col = [](std::string name, std::optional<uint32_t> rev) {
    fr::FtsColumnConfig c;
    c.name = std::move(name);
    c.analysis_revision = rev;
    return c;
  };
  std::vector<sb::MergeOptionsInput> inputs(2);
  // Columns are matched by name and the lowest revision wins, so the result never claims a newer
  // analysis than its oldest input. For "title" that is the lowest of 1, 3 and 0. The second input
  // has no "body" and so has no say in that column's revision.
  inputs[0].fts_columns = {col("title", 3), col("body", 2)};
  inputs[1].fts_columns = {col("title", std::nullopt), col("other", 0)};
  auto m = sb::merge_builder_opts(inputs, make());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->fts_columns[0].analysis_revision, 0u);  // an input without a revision counts 0
  EXPECT_EQ(m->fts_columns[1].analysis_revision, 1u);  // unset counts 1, input says 2
  EXPECT_EQ(m->schema->num_fields(), 2);
  EXPECT_EQ(m->schema->GetFieldIndex("body"), -1);
  // "body" is not stored, so it leaves the schema, and the merge records its original position:
  // _id is 0, title 1, body 2. field_id_of_column must still find it there, although the reduced
  // schema has only fields 0 and 1.
  EXPECT_EQ(m->field_ids_outside_schema.at("body"), 2u);
  EXPECT_EQ(m->field_id_of_column("body"), 2u);
  EXPECT_EQ(m->vector_layout, sb::VectorLayout::Ivf);

  // One multi-cell input is enough to switch the layout of the whole merge. With the second
  // input's columns gone, "title" sees only revision 3, and the unset option, counted as 1, is the
  // lower of the two.
  inputs[0].multi_cell = true;
  inputs[1].fts_columns.clear();
  auto mc = sb::merge_builder_opts(inputs, make());
  EXPECT_EQ(mc->vector_layout, sb::VectorLayout::MultiCellIvf);
  EXPECT_EQ(mc->fts_columns[0].analysis_revision, 1u);
}

// The rows in id order, written in chunks of `chunk` rows and joined again.
korvel::Result<std::shared_ptr<arrow::RecordBatch>, korvel::superfile::error::BuildError> in_id_order(
    const std::shared_ptr<arrow::Schema>& schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
    std::vector<korvel::StableId> ids, size_t chunk, size_t* chunks = nullptr) {
  arrow::RecordBatchVector got;
  auto r = sb::write_in_stable_id_order(schema, "_id", batches, ids, chunk,
                                        [&](const arrow::RecordBatch& b) -> korvel::Result<void, korvel::superfile::error::BuildError> {
                                          EXPECT_LE(static_cast<size_t>(b.num_rows()), chunk);
                                          // The sink gets the batch by reference only. Building a
                                          // new batch from its columns shares ownership of the
                                          // arrays, so the chunks can still be joined after the
                                          // writer has returned.
                                          got.push_back(arrow::RecordBatch::Make(b.schema(), b.num_rows(), b.columns()));
                                          return {};
                                        });
  if (!r) return korvel::unexpected(r.error());
  if (chunks) *chunks = got.size();
  return *arrow::ConcatenateRecordBatches(got);
}

// Checks both the order and the refusals. Column n holds ten times the row number, so it shows
// which row came out even where the stored id is negative: id -3 is row 3 and has n = 30.
TEST(SuperfileMergeSupportTest, RowsInStableIdOrder) {
  auto schema = korvel::superfile::testing::rows_schema();
  auto a = korvel::superfile::testing::rows_batch(0, 3);  // ids 0, 1, 2
  auto b = korvel::superfile::testing::rows_batch(3, 2);  // ids -3, 4
  std::vector<korvel::StableId> order{4, 0, -3, 2, 1};
  // Chunks of one row, chunks that cut across the inputs, one chunk of all rows.
  for (size_t chunk : {1, 2, 3, 8}) {
    size_t chunks = 0;
    auto r = in_id_order(schema, {a, b}, order, chunk, &chunks);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Rounds up: five rows in chunks of two make (5 + 1) / 2 = 3 batches, the last with a single
    // row, and chunks of eight make one.
    EXPECT_EQ(chunks, (order.size() + chunk - 1) / chunk);
    const auto& ns = static_cast<const arrow::Int64Array&>(*(*r)->GetColumnByName("n"));
    EXPECT_EQ((std::vector<int64_t>{ns.Value(0), ns.Value(1), ns.Value(2), ns.Value(3), ns.Value(4)}),
              (std::vector<int64_t>{40, 0, 30, 20, 10}))
        << "chunk " << chunk;
  }

  auto msg = [&](std::vector<korvel::StableId> ids, std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
    auto res = in_id_order(schema, batches, ids, 2);
    return res ? std::string("ok") : res.error().to_string();
  };
  EXPECT_EQ(msg({0, 1}, {a}), "vector schema mismatch \"multi-cell merge: 2 ordered ids for 3 visible scalar rows\"");
  // Here the count is right, three ids for three rows, so the check of the number of ids passes
  // and the lookup of each id has to catch the stranger.
  EXPECT_EQ(msg({0, 1, 9}, {a}), "vector schema mismatch \"multi-cell merge: stable_id 9 missing from scalar batches\"");
  // Six ids match the six rows of the batch given twice, so only the check for repeated ids can
  // refuse this input.
  EXPECT_EQ(msg({0, 1, 2, 0, 1, 2}, {a, a}),
            "vector schema mismatch \"multi-cell merge: duplicate stable_id 0 in scalar batches\"");
  // An empty input list is reported as a read error before the counts are compared; otherwise the
  // message would speak of 1 id for 0 rows.
  EXPECT_EQ(msg({0}, {}), "RecordBatch could not be read");

  // A schema of the id column alone is built from the ids; the batches are not read.
  auto only = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false)});
  // 2^100 does not fit in 64 bits, so this id shows that the full 128-bit value reaches the
  // column. The negative id checks the sign, and three ids in chunks of two also cross a chunk
  // border.
  auto ids = in_id_order(only, {}, {(korvel::StableId{1} << 100), -7, 5}, 2);
  ASSERT_TRUE(ids.has_value());
  const auto& col = static_cast<const arrow::Decimal128Array&>(*(*ids)->column(0));
  EXPECT_EQ(col.FormatValue(0), "1267650600228229401496703205376");
  EXPECT_EQ(col.FormatValue(1), "-7");
  EXPECT_EQ(col.FormatValue(2), "5");
}

// Inputs of every column kind, nulls and sliced arrays included, come out row for row as
// one take of all their rows in the asked order would give them (a boolean column takes
// the general path, the others are gathered directly).
TEST(SuperfileMergeSupportTest, RowsInStableIdOrderKeepEveryColumnKind) {
  std::mt19937 rng(11);
  for (bool with_bool : {false, true}) {
    arrow::FieldVector fields{arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("s", arrow::large_utf8()),
                              arrow::field("u", arrow::utf8()),         arrow::field("b", arrow::binary()),
                              arrow::field("f", arrow::float64()),      arrow::field("i", arrow::int32())};
    // The boolean field goes last, so the other columns keep their indexes and the flag array can
    // be finished into slot 6 only when it is wanted.
    if (with_bool) fields.push_back(arrow::field("flag", arrow::boolean()));
    auto schema = arrow::schema(fields);
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::vector<korvel::StableId> ids;
    int64_t next_id = 0;
    for (int input = 0; input < 3; ++input) {
      const int64_t n = 40 + input * 7;
      arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
      arrow::LargeStringBuilder sb_;
      arrow::StringBuilder ub;
      arrow::BinaryBuilder bb;
      arrow::DoubleBuilder fb_;
      arrow::Int32Builder ib;
      arrow::BooleanBuilder flag;
      for (int64_t r = 0; r < n; ++r, ++next_id) {
        (void)idb.Append(arrow::Decimal128(next_id));
        // Lengths run from 0 to 8, so empty strings occur beside nulls, and a gather that confuses
        // the two fails the comparison.
        const std::string text(rng() % 9, static_cast<char>('a' + rng() % 26));
        (void)(rng() % 5 == 0 ? sb_.AppendNull() : sb_.Append(text));
        (void)ub.Append(text + "u");
        (void)(rng() % 7 == 0 ? bb.AppendNull() : bb.Append(text));
        (void)(rng() % 4 == 0 ? fb_.AppendNull() : fb_.Append(static_cast<double>(rng() % 1000) / 7));
        (void)ib.Append(static_cast<int32_t>(rng()));
        (void)(rng() % 6 == 0 ? flag.AppendNull() : flag.Append(rng() % 2 == 0));
      }
      arrow::ArrayVector cols(fields.size());
      (void)idb.Finish(&cols[0]);
      (void)sb_.Finish(&cols[1]);
      (void)ub.Finish(&cols[2]);
      (void)bb.Finish(&cols[3]);
      (void)fb_.Finish(&cols[4]);
      (void)ib.Finish(&cols[5]);
      if (with_bool) (void)flag.Finish(&cols[6]);
      // Sliced: the arrays' offsets are not zero.
      auto batch = arrow::RecordBatch::Make(schema, n, cols)->Slice(3);
      batches.push_back(batch);
      // next_id has already moved past this input, so next_id - n is its first id. Starting at r =
      // 3 leaves out the rows the slice dropped: the first input has n = 40 and contributes ids 3
      // to 39.
      for (int64_t r = 3; r < n; ++r) ids.push_back(next_id - n + r);
    }
    std::vector<korvel::StableId> order = ids;
    std::shuffle(order.begin(), order.end(), rng);
    // The expected rows: all inputs side by side, then one take in the asked order.
    auto all = *arrow::ConcatenateRecordBatches(batches);
    std::map<korvel::StableId, int64_t> at;
    // Gives each id its row in the joined batch. This works because ids were collected in the same
    // order as the batches.
    for (size_t k = 0; k < ids.size(); ++k) at[ids[k]] = static_cast<int64_t>(k);
    arrow::Int64Builder idx;
    for (auto id : order) (void)idx.Append(at[id]);
    std::shared_ptr<arrow::Array> indices;
    (void)idx.Finish(&indices);
    auto want = (*arrow::compute::Take(all, indices)).record_batch();
    // The 132 rows are written once in chunks of 16, which makes nine batches with some spanning
    // two inputs, and once as a single batch. Both must give the same columns.
    for (size_t chunk : {size_t{16}, order.size()}) {
      auto got = in_id_order(schema, batches, order, chunk);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ((*got)->num_rows(), want->num_rows());
      for (int c = 0; c < schema->num_fields(); ++c)
        EXPECT_TRUE((*got)->column(c)->Equals(*want->column(c)))
            << schema->field(c)->name() << " chunk " << chunk << " bool " << with_bool;
    }
  }
}

TEST(SuperfileMergeSupportTest, RowsInStableIdOrderDecodeEachInputOnlyWhileItsRowsAreWritten) {
  using BE = korvel::superfile::error::BuildError;
  auto schema = korvel::superfile::testing::rows_schema();
  // Three inputs whose id ranges follow one another, written two rows at a time: ids
  // 0-2, then 3-4, then 5-7 (ids of the form 4k + 3 are stored negative).
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{korvel::superfile::testing::rows_batch(0, 3),
                                                           korvel::superfile::testing::rows_batch(3, 2),
                                                           korvel::superfile::testing::rows_batch(5, 3)};
  std::vector<std::vector<korvel::StableId>> ids{{0, 1, 2}, {-3, 4}, {5, 6, -7}};
  std::vector<korvel::StableId> order{0, 1, 2, -3, 4, 5, 6, -7};
  std::vector<int> loads(3, 0);
  // Weak pointers watch the decoded columns without keeping them alive, so an expired one proves
  // that the writer has let go of that input.
  std::vector<std::weak_ptr<arrow::Array>> alive(3);
  std::vector<sb::RowsOfInput> inputs(3);
  for (size_t i = 0; i < 3; ++i) {
    inputs[i].ids = ids[i];
    inputs[i].load = [&, i]() -> korvel::Result<std::shared_ptr<arrow::RecordBatch>, BE> {
      ++loads[i];
      // Columns of their own, so that they live only as long as the writer holds them.
      arrow::ArrayVector cols;
      // Slice(0) makes a new array object over the same buffers. The original arrays stay owned by
      // `batches` for the whole test, so a weak pointer to one of them would never expire.
      for (const auto& c : batches[i]->columns()) cols.push_back(c->Slice(0));
      alive[i] = cols[2];  // "n"
      return arrow::RecordBatch::Make(batches[i]->schema(), batches[i]->num_rows(), std::move(cols));
    };
  }
  std::vector<int> held_per_chunk;
  std::vector<int64_t> ns;
  // Runs while a chunk is being written, so it counts the inputs that are decoded at that moment.
  auto sink = [&](const arrow::RecordBatch& b) -> korvel::Result<void, BE> {
    int held = 0;
    for (const auto& w : alive) held += !w.expired();
    held_per_chunk.push_back(held);
    const auto& n = static_cast<const arrow::Int64Array&>(*b.GetColumnByName("n"));
    for (int64_t r = 0; r < n.length(); ++r) ns.push_back(n.Value(r));
    return {};
  };
  auto r = sb::write_in_stable_id_order(schema, "_id", std::span(inputs), order, 2, sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(ns, (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
  // Inputs 0 and 1 each supply rows to two chunks but are loaded once: the writer keeps a decoded
  // input until its last row is out rather than loading it again.
  EXPECT_EQ(loads, (std::vector<int>{1, 1, 1}));
  // Chunks {0,1} {2,-3} {4,5} {6,-7}: never more than the two inputs a chunk spans, and
  // none once written.
  EXPECT_EQ(held_per_chunk, (std::vector<int>{1, 2, 2, 1}));
  for (const auto& w : alive) EXPECT_TRUE(w.expired());

  // An input whose decoded rows are not the ids it declared is refused.
  inputs[1].ids = {4, -3};
  auto wrong = sb::write_in_stable_id_order(schema, "_id", std::span(inputs), order, 2, sink);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "vector schema mismatch \"multi-cell merge: input 1 rows differ from its stable ids\"");
}

// A null id adds to the row count but not to the extremes: the four rows give min -5, max 3 and
// count 4.
TEST(SuperfileStatsTest, IdExtremesByNameAndMerge) {
  // The id column is found by name, not by position.
  auto schema = arrow::schema({arrow::field("n", arrow::int64()), arrow::field("_id", arrow::decimal128(38, 0))});
  arrow::Int64Builder nb;
  arrow::Decimal128Builder ib(arrow::decimal128(38, 0));
  for (int64_t v : {-5, 3, 2}) {
    (void)nb.Append(v);
    (void)ib.Append(arrow::Decimal128(v));
  }
  (void)nb.Append(0);
  (void)ib.AppendNull();
  auto batch = arrow::RecordBatch::Make(schema, 4, {*nb.Finish(), *ib.Finish()});
  auto s = st::SuperfileStats::try_compute_from_record_batch(*batch, "_id");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->min_id == -5 && s->max_id == 3);
  EXPECT_EQ(s->row_count, 4u);

  // A column that exists but has the wrong type and a column that does not exist are separate
  // errors; the name "id" below matches no field.
  auto wrong = st::SuperfileStats::try_compute_from_record_batch(*batch, "n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "id_column \"n\" must be Decimal128(38, 0); found \"<id column not Decimal128 at runtime>\"");
  EXPECT_EQ(st::SuperfileStats::try_compute_from_record_batch(*batch, "id").error().kind, K::MissingIdColumn);

  // With no rows, min starts at the largest id and max at the smallest. These values are neutral
  // in a merge, so an empty child cannot change the extremes of the others.
  auto empty = st::SuperfileStats::try_compute_from_record_batch(*batch->Slice(0, 0), "_id");
  EXPECT_TRUE(empty->min_id == st::kMaxStableId && empty->max_id == st::kMinStableId);
  st::SuperfileStats big;
  big.min_id = 10;
  big.max_id = korvel::StableId{1} << 90;
  big.row_count = 2;
  std::vector<st::SuperfileStats> kids{*s, *empty, big};
  // The merged min is the lowest of -5, the neutral value and 10, the max is 2^90, and the rows
  // add up to 4 + 0 + 2 = 6.
  auto all = st::SuperfileStats::from_children(kids);
  EXPECT_TRUE(all.min_id == -5 && all.max_id == (korvel::StableId{1} << 90));
  EXPECT_EQ(all.row_count, 6u);
  auto none = st::SuperfileStats::from_children({});
  EXPECT_TRUE(none.min_id == st::kMaxStableId && none.row_count == 0);
}

TEST(SuperfileMergeDocOrderTest, ThresholdAndMissingRegions) {
  auto in = build_docs(make_docs(50, 1), 0);
  std::vector<std::shared_ptr<const fr::FtsReader>> readers{in.reader};
  std::vector<sb::Remap> remaps{sb::survivor_rows(50, nullptr, 0)->remap};
  // The document count is an argument of its own, so a small input can test the threshold. The
  // result has two layers: the outer one tells whether the call failed, the inner one whether
  // there is an order, and no order is a normal outcome.
  auto none = sb::merge_doc_order(readers, 1, 4096, remaps);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // One input without a reader is enough to give up the order for the whole merge, even with a
  // count above the threshold.
  std::vector<std::shared_ptr<const fr::FtsReader>> with_null{in.reader, nullptr};
  std::vector<sb::Remap> two{remaps[0], {}};
  EXPECT_FALSE(sb::merge_doc_order(with_null, 1, 5000, two)->has_value());
  // Every term in more than half of the documents (or in one only): no useful term, no
  // order.
  std::vector<std::string> unique;
  // "common" is in all 4200 documents and "once" in a single one. The count is above 4096, so the
  // missing order comes from the terms and not from the size.
  for (int i = 0; i < 4200; ++i) unique.push_back(i == 5 ? "common once" : "common");
  auto u = build_docs(unique, 0);
  std::vector<std::shared_ptr<const fr::FtsReader>> ur{u.reader};
  std::vector<sb::Remap> urm{sb::survivor_rows(4200, nullptr, 0)->remap};
  EXPECT_FALSE(sb::merge_doc_order(ur, 1, 4200, urm)->has_value());
}

// The full-text half of a merge build: two inputs (one with deletions), the document
// order, lengths scattered by full-text number and the sorted merge. The merged region's
// doc-map is the order, and every posting maps back to the row that holds the term.
TEST(SuperfileMergeDocOrderTest, OrderedMergeKeepsEveryPostingOnItsRow) {
  std::vector<Built> ins;
  ins.push_back(build_docs(make_docs(2300, 7), 0));
  ins.push_back(build_docs(make_docs(2100, 8), 100000));
  Roaring del;
  // Deletes rows 0, 9, ... 2295, which is 256 of them. That leaves 2044 rows, and with the 2100 of
  // the second input the merge has 4144, just enough to pass the threshold asserted below.
  for (uint32_t r = 0; r < 2300; r += 9) del.add(r);
  std::vector<sb::Remap> remaps;
  uint32_t n = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    // The running total is the base for the next input, so merged rows are dense across inputs:
    // the first takes 0 to 2043, the second starts at 2044.
    auto s = sb::survivor_rows(static_cast<uint32_t>(ins[i].texts.size()), i == 0 ? &del : nullptr, n);
    ASSERT_TRUE(s.has_value());
    remaps.push_back(s->remap);
    n += s->count;
  }
  ASSERT_GT(n, 4096u);
  std::vector<std::shared_ptr<const fr::FtsReader>> readers{ins[0].reader, ins[1].reader};
  auto order = sb::merge_doc_order(readers, 1, n, remaps);
  ASSERT_TRUE(order.has_value()) << order.error().to_string();
  ASSERT_TRUE(order->has_value());
  const auto& ord = **order;
  ASSERT_EQ(ord.size(), n);
  // ord[k] is the merged row at full-text number k, and inverse leads from the row back to k.
  // UINT32_MAX marks a row not seen yet, so the loop also proves that ord is a permutation: every
  // value is in range and none occurs twice.
  std::vector<uint32_t> inverse(n, UINT32_MAX);
  for (uint32_t k = 0; k < n; ++k) {
    ASSERT_LT(ord[k], n);
    ASSERT_EQ(inverse[ord[k]], UINT32_MAX);
    inverse[ord[k]] = k;
  }
  // An identity order would let the rest of the test pass without any renumbering, so at least one
  // row must have moved.
  bool moved = false;
  for (uint32_t k = 0; k < n && !moved; ++k) moved = ord[k] != k;
  EXPECT_TRUE(moved);

  auto fts = fb::FtsBuilder::create();
  ASSERT_TRUE(fts.has_value());
  ASSERT_TRUE(fts->register_column_with_tokenizer("text", false,
                                                  korvel::superfile::fts::analysis::chain_tokenizer(false, false), 1.2f,
                                                  0.75f));
  std::vector<std::vector<uint32_t>> lengths(1, std::vector<uint32_t>(n, 0));
  std::vector<fb::SortedInput> sorted;
  for (size_t i = 0; i < ins.size(); ++i) {
    // Two steps lead from an input row to its full-text number: the remap gives the merged row,
    // inverse gives that row's place in the order. remap_by_blob_id then re-indexes the list by
    // the input's own document numbers, the form that both the lengths and the sorted merge take.
    sb::Remap mapped = remaps[i];
    for (auto& m : mapped)
      if (m) m = inverse[*m];
    auto blob = sb::remap_by_blob_id(*ins[i].reader, mapped);
    // The base is 0 because the numbers already count over the whole merge. Both inputs fill the
    // same list, each at its own positions.
    ASSERT_TRUE(sb::scatter_doc_lengths(*ins[i].reader, blob, 0, "fts merge input " + std::to_string(i), lengths));
    sorted.push_back(fb::SortedInput{ins[i].reader, blob});
  }
  // Lengths, order and inputs must all be in place before finish_to, which consumes the builder.
  // The lengths and the input remaps already use full-text numbers, so they agree with the order
  // only if it is the same `ord`.
  fts->set_merged_doc_lengths(0, lengths[0]);
  fts->set_doc_order(ord);
  fts->set_sorted_merge_inputs(std::move(sorted));
  rg::VectorByteSink sink;
  auto fin = std::move(*fts).finish_to(sink);
  ASSERT_TRUE(fin.has_value()) << fin.error().to_string();
  auto view = rg::RegionView::parse(sink.bytes, true);
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_TRUE(view->doc_map.has_value());
  EXPECT_EQ(*view->doc_map, ord);

  // Expected: merged row -> its text.
  std::vector<const std::string*> row_text(n, nullptr);
  // Uses the remaps from before the renumbering, so the index is the merged row. The pointers
  // refer to the texts inside `ins`, which must not change from here on.
  for (size_t i = 0; i < ins.size(); ++i)
    for (size_t r = 0; r < ins[i].texts.size(); ++r)
      if (remaps[i][r]) row_text[*remaps[i][r]] = &ins[i].texts[r];
  // Stored lengths are indexed by full-text number, the texts by merged row, so ord[k] translates
  // between them.
  for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(view->doc_lengths[0][k], token_count(*row_text[ord[k]])) << k;

  // Every posting of a few terms lands on a row whose text holds the term, and every
  // such row is found.
  auto merged = fr::FtsReader::open_with_source(
      fr::Source::resident(korvel::utils::Bytes::copy_of(std::span<const uint8_t>(sink.bytes))),
      "[{\"name\":\"text\",\"tokenizer\":\"standard\",\"k1\":1.2,\"b\":0.75}]", true);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  std::map<std::string, std::set<uint32_t>> got;
  // The reader reports full-text numbers; ord[f] turns them into merged rows, so that they compare
  // directly with the texts.
  ASSERT_TRUE(sb::for_each_term_doc(*merged, 0, [&](std::string_view t, uint32_t f) {
                if (t == "w5" || t == "w77" || t == "w299") got[std::string(t)].insert(ord[f]);
              }).has_value());
  // The three words come from the blocks of topics 0, 2 and 9. Comparing whole sets catches a
  // posting on a wrong row as well as one that was lost.
  for (const char* t : {"w5", "w77", "w299"}) {
    std::set<uint32_t> want;
    for (uint32_t m = 0; m < n; ++m)
      korvel::superfile::fts::analysis::chain_tokenizer(false, false)->tokenize_each(*row_text[m], [&](std::string_view x) {
        if (x == t) want.insert(m);
      });
    EXPECT_EQ(got[t], want) << t;
  }
}
