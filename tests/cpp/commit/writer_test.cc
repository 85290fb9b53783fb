/*
 * These tests append rows to tables, commit them and check the outcome, including refusals: a
 * second writer, a clashing column name, an exceeded memory budget, a stale schema id. Rows go in
 * through wr::append, which needs the handle's single writer for itself, or through an acquired
 * SupertableWriter when a test has to look at the buffer between append and commit. Reading back
 * usually goes through a newly opened handle on the same storage, so it shows what was stored and
 * not what the writing handle remembers. The split test needs no table and calls the piece-cutting
 * functions directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "commit_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/writer/commit_appends.h"
#include "supertable/writer/supertable_writer.h"
#include "utils/int128.h"

namespace korvel::committest {
namespace {

using supertable::error::BuildError;
using supertable::writer::BufferedBatch;
using supertable::writer::SupertableWriter;
namespace wr = supertable::writer;

// The directory must be declared before the provider: members initialize in declaration order and
// `disk` takes its path from `dir`. Destruction runs in reverse, so the fixture lets go of its
// provider before the directory object is destroyed.
struct Table {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> disk = local(dir.path() / "t");

  // Each call makes new options over the same `disk`, so a later handle finds what earlier ones
  // committed. `tweak` runs before the table is created and affects this handle's options alone.
  Supertable open(std::function<void(supertable::options::SupertableOptions&)> tweak = {}) {
    auto o = options_on(disk);
    if (tweak) tweak(o);
    auto t = Supertable::create(o);
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
};

TEST(WriterCommitWriter, OneWriterPerHandleAndItIsGivenBack) {
  Table d;
  Supertable t = d.open();
  {
    // `held` lives until the end of this block, and its destruction gives the writer back. The
    // append after the block depends on that.
    auto held = SupertableWriter::acquire(t.inner());
    ASSERT_TRUE(held);
    auto second = SupertableWriter::acquire(t.inner());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), BuildError::Kind::WriterOutstanding);
    // The one-shot append meets the same one-writer rule, but reports it as a Conflict with its
    // own "append: " prefix.
    auto refused = wr::append(t, rows_of({1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::KorvelError::Kind::Conflict);
    EXPECT_EQ(refused.error().message(),
              "append: another SupertableWriter is already outstanding for this Supertable; drop it before acquiring "
              "a new one");
    // Buffered but never committed: dropped with the writer.
    ASSERT_TRUE(held->append_labelled(rows_of({99}), std::nullopt));
  }
  ASSERT_TRUE(wr::append(t, rows_of({1, 2})));
  // Each pair holds a stable id and the row's value. Two rows, not three, show that destroying the
  // writer did not flush row 99.
  auto rows = committed_rows(d.open(), *d.disk);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, 1);

  Supertable consumer = d.open([](auto& o) { o.summary_centroids_from_superfiles = true; });
  auto no = SupertableWriter::acquire(consumer.inner());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().kind(), BuildError::Kind::Store);
  EXPECT_TRUE(SupertableWriter::acquire(t.inner()));  // the refusal took no flag
}

TEST(WriterCommitAppend, BufferedRowsCarryIncreasingIdsFirstAndAStem) {
  Table d;
  // A threshold of 0 does not mean "flush at once": the batches below stay buffered until commit()
  // is called.
  Supertable t = d.open([](auto& o) { o.commit_threshold_size_mb = 0; });
  auto w = SupertableWriter::acquire(t.inner());
  ASSERT_TRUE(w);
  // A batch without rows leaves no trace, neither a buffer entry nor its label. Otherwise
  // "ignored" would disagree with the labels that follow.
  ASSERT_TRUE(w->append_labelled(rows_of({}), std::string("ignored")));
  EXPECT_TRUE(w->buffer().empty());
  EXPECT_FALSE(w->stem());

  ASSERT_TRUE(w->append_labelled(rows_of({1, 2, 3}), std::string("Docs: A")));
  ASSERT_TRUE(w->append_labelled(rows_of({4}), std::string("docs--a")));
  // The two labels differ as text but reduce to the same stem: letters are lowered, and ": " and
  // "--" each become one underscore.
  EXPECT_EQ(w->stem(), "docs_a");
  ASSERT_EQ(w->buffer().size(), 2u);
  // `last` is carried across batches, so the ids must also rise from the end of one batch to the
  // start of the next. Starting at -1 admits 0 as a first id.
  StableId last = -1;
  for (const auto& b : w->buffer()) {
    const auto& f = b.batch->schema()->field(0);
    EXPECT_EQ(f->name(), "_id");
    EXPECT_TRUE(f->type()->Equals(arrow::decimal128(38, 0)));
    EXPECT_FALSE(f->nullable());
    auto& ids = static_cast<const arrow::Decimal128Array&>(*b.batch->column(0));
    for (int64_t i = 0; i < ids.length(); ++i) {
      arrow::Decimal128 v(ids.GetValue(i));
      // The decimal has scale 0, so its 128 bits are the integer itself. High word 1 and low word
      // 5 give 2^64 + 5.
      const StableId id = (static_cast<StableId>(v.high_bits()) << 64) | v.low_bits();
      EXPECT_GT(id, last);
      last = id;
    }
  }
  ASSERT_TRUE(w->append_labelled(rows_of({5}), std::nullopt));
  // One unlabelled batch is enough to clear the stem, even though the earlier batches agreed on
  // theirs.
  EXPECT_FALSE(w->stem());

  // A column named like the id column is refused before anything is buffered.
  auto bad = arrow::RecordBatch::Make(arrow::schema({arrow::field("_id", arrow::int64())}), 1,
                                      {rows_of({7})->column(1)});
  auto refused = w->append_labelled(bad, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BuildError::Kind::Schema);
  EXPECT_EQ(w->buffer().size(), 3u);

  ASSERT_TRUE(w->commit());
  EXPECT_TRUE(w->buffer().empty());
  EXPECT_EQ(committed_rows(d.open(), *d.disk).size(), 5u);
}

TEST(WriterCommitAppend, RefusedFlushKeepsTheBufferForALaterCommit) {
  Table d;
  // The int64 values of 500 rows alone take 4000 bytes, well over this budget. Buffering them
  // still succeeds; the refusal comes from commit().
  auto budget = memory::ConnectionMemoryBudget::from_budget_bytes(1000);
  Supertable t = d.open([&](auto& o) { o.memory_budget = budget; });
  auto w = SupertableWriter::acquire(t.inner());
  ASSERT_TRUE(w);
  std::vector<int64_t> many(500);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i);
  ASSERT_TRUE(w->append_labelled(rows_of(many), std::nullopt));
  auto refused = w->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BuildError::Kind::OverBudget);
  EXPECT_TRUE(refused.error().to_string().starts_with("during ingest, over connection memory budget: requested "))
      << refused.error().to_string();
  ASSERT_EQ(w->buffer().size(), 1u);
  EXPECT_EQ(committed_rows(d.open(), *d.disk).size(), 0u);
}

TEST(WriterCommitAppend, NewColumnsWidenTheSchemaAtCommit) {
  Table d;
  Supertable t = d.open();
  auto base = rows_of({1});
  // The table's schema has no "tag" yet. The array is made with length 1 because a column must
  // match the batch's row count.
  auto extra = base->AddColumn(2, arrow::field("tag", arrow::utf8()), *arrow::MakeArrayFromScalar(arrow::StringScalar("x"), 1));
  ASSERT_TRUE(extra.ok());
  auto r = wr::append(t, *extra);
  ASSERT_TRUE(r) << r.error().to_string();
  Supertable reopened = d.open();
  EXPECT_TRUE(reopened.current()->table_schema()->find("tag"));
  ASSERT_TRUE(wr::append(reopened, rows_of({2})));  // the old shape still fits
  EXPECT_EQ(committed_rows(d.open(), *d.disk).size(), 2u);
}

TEST(WriterCommitAppend, FlushesOnItsOwnAtTheThreshold) {
  Table d;
  Supertable t = d.open([](auto& o) { o.commit_threshold_size_mb = 1; });
  auto w = SupertableWriter::acquire(t.inner());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append_labelled(rows_of({1, 2}), std::string("first")));
  EXPECT_EQ(w->buffer().size(), 1u);
  // A batch that brings the buffer to a mebibyte is committed inside the append.
  std::vector<int64_t> many(40000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i + 10);
  ASSERT_TRUE(w->append_labelled(rows_of(many), std::string("first")));
  EXPECT_TRUE(w->buffer().empty());
  // The flush inside the append clears the stem together with the buffer, just as it takes the
  // earlier two-row batch along: 2 + 40000 rows are committed.
  EXPECT_FALSE(w->stem());
  auto committed = d.open().current()->superfile_list().superfiles;
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.front()->stem, "first");  // the label named the data objects
  EXPECT_EQ(committed_rows(d.open(), *d.disk).size(), 40002u);
}

TEST(WriterCommitAppend, SchemaChangesCommitTheirOwnMetadata) {
  Table d;
  Supertable t = d.open();
  const uint32_t id = t.current()->table_schema()->schema_id;
  supertable::schema::change::SchemaPatch nothing;
  // An empty patch succeeds without a commit: schema id and table version both stay as they were,
  // so `id` is still current for the calls below.
  auto same = wr::apply_schema(t, nothing, std::nullopt);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ((*same)->schema_id, id);
  EXPECT_EQ(d.open().current()->version(), t.current()->version());  // nothing written

  supertable::schema::change::SchemaPatch add;
  supertable::schema::change::FieldPatch f;
  f.name = "tag";
  f.type = arrow::utf8();
  add.fields.push_back(f);
  // The last argument is the schema id the caller expects to be current. A mismatch is a Conflict,
  // while std::nullopt above skips the expectation.
  auto stale = wr::apply_schema(t, add, id + 5);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), error::KorvelError::Kind::Conflict);
  auto added = wr::apply_schema(t, add, id);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_TRUE(d.open().current()->table_schema()->find("tag"));
}

// An append's ids are one run, so its superfile spans a dense id range and hits' ids are
// its first id plus the row; drawn one clock reading per id, a batch this size crossed
// milliseconds and left gaps.
TEST(WriterCommitAppend, OneAppendSpansADenseIdRange) {
  Table d;
  Supertable t = d.open();
  std::vector<int64_t> ns(300000);
  for (size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<int64_t>(i);
  ASSERT_TRUE(wr::append(t, rows_of(ns)));
  auto all = t.current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& e = *all->front();
  // With distinct ids, this equality holds only if there are no gaps: ids 100 to 102 span 3 and
  // need 3 rows.
  EXPECT_EQ(static_cast<uint64_t>(e.id_max - e.id_min) + 1, e.n_docs);
  auto rows = committed_rows(t, *d.disk);
  ASSERT_EQ(rows.size(), ns.size());
  // Row i must hold the first id plus i, which also checks the order. ASSERT stops at the first
  // mismatch instead of reporting up to 300000.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].first, e.id_min + static_cast<StableId>(i));
}

TEST(WriterCommitSplit, NearEqualPiecesInRowOrder) {
  auto batch = [](int64_t first, size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int64_t>(i);
    return BufferedBatch{rows_of(v), n, {}};
  };
  // Sizes differ by at most one, with the larger pieces first: 10 rows in 3 give 4, 3, 3. A piece
  // may span batches: {3, 0, 4} in 2 is 7 rows, so the first piece takes 3 rows and then 1 from
  // the last batch, and the empty batch yields no cut. Without rows there are no pieces at all.
  struct Case {
    std::vector<size_t> batches;
    size_t n;
    std::vector<std::vector<size_t>> pieces;  // rows of each cut, per piece
  } cases[] = {
      {{10}, 3, {{4}, {3}, {3}}},
      {{100}, 2, {{50}, {50}}},
      {{3, 0, 4}, 2, {{3, 1}, {3}}},
      {{5}, 5, {{1}, {1}, {1}, {1}, {1}}},
      {{0}, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<BufferedBatch> in;
    // Values are numbered on across batches, and `expect` counts on across pieces, so a lost,
    // repeated or reordered row breaks the comparison.
    int64_t next = 0;
    for (size_t rows : c.batches) {
      in.push_back(batch(next, rows));
      next += static_cast<int64_t>(rows);
    }
    auto pieces = wr::split_buffer_into_superfile_inputs(in, c.n, {});
    ASSERT_EQ(pieces.size(), c.pieces.size());
    int64_t expect = 0;
    for (size_t p = 0; p < pieces.size(); ++p) {
      ASSERT_EQ(pieces[p].size(), c.pieces[p].size());
      for (size_t k = 0; k < pieces[p].size(); ++k) {
        EXPECT_EQ(pieces[p][k].n_rows, c.pieces[p][k]);
        auto& ns = static_cast<const arrow::Int64Array&>(*pieces[p][k].batch->column(1));
        for (int64_t i = 0; i < ns.length(); ++i) EXPECT_EQ(ns.Value(i), expect++);
      }
    }
  }
  // Piece counts: by buffered memory in split-size steps, capped by threads and rows.
  constexpr uint64_t MiB = 1048576;
  // 1024 MiB in steps of 64 MiB asks for 16 pieces, which 8 threads cut to 8; with 32 threads all
  // 16 remain.
  EXPECT_EQ(wr::plain_piece_count(1024 * MiB, 64, 8, 1u << 20), 8u);
  EXPECT_EQ(wr::plain_piece_count(1024 * MiB, 64, 32, 1u << 20), 16u);
  EXPECT_EQ(wr::plain_piece_count(64 * MiB, 64, 4, 5000), 1u);
  // A single byte over one step rounds up to a second piece.
  EXPECT_EQ(wr::plain_piece_count(64 * MiB + 1, 64, 4, 5000), 2u);
  // A split size of 0 must not lead to a division by zero; here the 5 rows set the limit, below
  // the 8 threads.
  EXPECT_EQ(wr::plain_piece_count(10, 0, 8, 5), 5u);
  // 2^44 MiB is 2^64 bytes, one more than uint64_t holds. The step must not wrap to 0, and the
  // answer is a single piece.
  EXPECT_EQ(wr::plain_piece_count(1024 * MiB, uint64_t{1} << 44, 8, 100), 1u);
  // The largest input must yield a capped reservation, not a small wrapped sum.
  EXPECT_EQ(wr::flush_reservation_bytes(UINT64_MAX, 1, 1), UINT64_MAX / 2);
}

// Without storage the reader cache is where new superfiles live; with neither, the
// commit fails instead of listing superfiles nobody can read.
TEST(WriterCommitAppend, TablesWithoutStorageKeepTheirSuperfilesInTheReaderCache) {
  for (bool with_cache : {true, false}) {
    auto o = options_on(nullptr);
    if (with_cache) o.reader_cache = supertable::reader_cache::InMemoryReaderCache::create();
    auto t = Supertable::create(o);
    ASSERT_TRUE(t) << t.error().to_string();
    auto r = wr::append(*t, rows_of({1, 2, 3}));
    EXPECT_EQ(r.has_value(), with_cache) << (r ? "" : r.error().to_string());
    // This looks at the writing handle itself, as there is no storage to reopen from. After the
    // failed append its snapshot must still list nothing.
    EXPECT_EQ(t->current()->superfile_list().superfiles.size(), with_cache ? 1u : 0u);
    if (!with_cache) EXPECT_NE(r.error().message().find("neither storage nor a reader cache"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::committest
