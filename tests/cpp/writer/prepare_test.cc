/*
 * Builds small superfiles through the writer and checks what is derived from them ahead of a
 * commit: the manifest entry, the upload, the cache copies, the ranges and inline bytes used to
 * open a file, and the term contribution. A table's snapshot supplies the schema, a shard is built
 * against it, and the shard goes to the function under test. Results are compared with the shard's
 * own bytes, with a reader opened over them, or with a second route to the same answer. Whether
 * the table has storage decides much: it brings the upload and the contribution, while a memory
 * table gets a reader-cache copy and blooms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "support/fault_storage_provider.h"
#include "support/footer_edit.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/writer/open_ranges.h"
#include "supertable/writer/prepared_superfile.h"
#include "supertable/writer/term_contribution.h"
#include "writer_support.h"
#include "utils/int128.h"

namespace korvel::writertest {
namespace {

using mf::ByteRange;
using supertable::error::BuildError;

// Builds one shard from a single buffered batch with the given ids, laid out for the schema of
// `snap`.
wr::ShardOutput shard_of(const mf::ManifestSnapshot& snap, const std::vector<StableId>& ids) {
  std::vector<wr::BufferedBatch> batches{buffered(snap, ids)};
  wr::ShardBuildRequest r;
  r.batches = batches;
  // A plain pointer: the snapshot has to stay alive until the build returns.
  r.snapshot = &snap;
  auto out = wr::build_one_shard_with_layout(r);
  EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
  return std::move(*out);
}

// A view only, valid for as long as `b` keeps its bytes.
std::span<const uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

// The first snapshot of a stored table of `fields` with the full-text columns `configs`
// under `root`; null (with a test failure) when it cannot be made.
mf::SnapshotPtr fts_table_snapshot(const arrow::FieldVector& fields, std::vector<superfile::builder::FtsConfig> configs,
                               const std::filesystem::path& root) {
  auto o = SupertableOptions::make(arrow::schema(fields), std::move(configs), {});
  if (!o) {
    ADD_FAILURE() << o.error().to_string();
    return nullptr;
  }
  // Storage has to be in the options before the table is created, since that is what makes it a
  // stored table.
  o->storage = testing::local_provider(root);
  auto table = Supertable::create(*o);
  if (!table) {
    ADD_FAILURE() << "create failed";
    return nullptr;
  }
  return table->current();
}

// One shard built from `cols` (the id column first) of `snap`'s scalar schema.
Result<wr::ShardOutput, BuildError> shard_from(const mf::SnapshotPtr& snap, int64_t n,
                                              std::vector<std::shared_ptr<arrow::Array>> cols) {
  // The last member, the vector runs, stays empty: the tables this helper serves have no vector
  // columns. The arrays must follow the order of the scalar schema, and each must hold `n` values.
  wr::BufferedBatch bb{arrow::RecordBatch::Make(snap->scalar_schema(), n, std::move(cols)), static_cast<uint64_t>(n), {}};
  std::vector<wr::BufferedBatch> batches{bb};
  wr::ShardBuildRequest req;
  req.batches = batches;
  req.snapshot = snap.get();
  return wr::build_one_shard_with_layout(req);
}

// A stored table of two full-text columns: `plain` (with `plain`'s settings) and a
// positional `pos`.
mf::SnapshotPtr plain_and_pos_snapshot(superfile::builder::FtsConfig plain, const std::filesystem::path& root) {
  superfile::builder::FtsConfig pos;
  // Names are set here, so a caller passes only the settings it cares about, such as k1 and b, or
  // `{}` for the defaults.
  plain.name = "plain";
  pos.name = "pos";
  pos.positions = true;
  arrow::FieldVector fields{arrow::field("plain", arrow::large_utf8()), arrow::field("pos", arrow::large_utf8())};
  return fts_table_snapshot(fields, {plain, pos}, root);
}

// The id column 0..n-1, then the `plain` and `pos` texts `texts(i)` gives for row i.
std::vector<std::shared_ptr<arrow::Array>> ids_and_two_texts(
    int64_t n, const std::function<std::pair<std::string, std::string>(int64_t)>& texts) {
  arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder pb, qb;
  for (int64_t i = 0; i < n; ++i) {
    auto [plain, pos] = texts(i);
    (void)idb.Append(dec(i));
    (void)pb.Append(plain);
    (void)qb.Append(pos);
  }
  // The slots follow the scalar schema: id, `plain`, `pos`. Another order would put the arrays
  // under the wrong fields.
  std::vector<std::shared_ptr<arrow::Array>> cols(3);
  (void)idb.Finish(&cols[0]);
  (void)pb.Finish(&cols[1]);
  (void)qb.Finish(&cols[2]);
  return cols;
}

TEST(WriterPrepare, StoredTableGetsUploadContributionAndEntry) {
  StoredTable t;
  auto snap = t.table.current();
  // 200 ids starting at -5 end at 194. Starting below zero shows that the id range is kept as
  // signed values.
  auto shard = shard_of(*snap, id_range(-5, 200));
  // Taken before the shard is moved away. The copy refers to the same bytes, which lets the
  // upload's data pointer be compared later.
  auto copy = shard;
  auto p = wr::prepare_superfile_named(*t.table.inner(), *snap, std::move(shard), "orders_2024");
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(*p);
  const auto& e = *(*p)->entry;
  EXPECT_EQ(e.n_docs, 200u);
  EXPECT_EQ(e.id_min, StableId{-5});
  EXPECT_EQ(e.id_max, StableId{194});
  // The superfile's identity and its location are two separate ids; code must not use one in place
  // of the other.
  EXPECT_NE(e.superfile_id.value, e.uri.value);
  EXPECT_TRUE(e.partition_key.empty());
  EXPECT_FALSE(e.partition_hint);
  EXPECT_EQ(e.birth_version, 0u);
  ASSERT_TRUE(e.physical_schema);

  // Key, upload and cache copies.
  ASSERT_TRUE((*p)->upload);
  // The given name becomes the prefix and the uri makes the key unique. The next check matters as
  // much: the entry alone must lead back to the same key, or the object could not be found after
  // the commit.
  EXPECT_EQ((*p)->upload->first, "data/orders_2024-" + e.uri.to_string() + ".sf.parquet");
  EXPECT_EQ((*p)->upload->first, e.storage_path());
  EXPECT_EQ((*p)->upload->second.data(), copy.bytes.data());  // shared, not copied
  ASSERT_TRUE((*p)->pending_store_insert);                    // no disk cache
  EXPECT_EQ((*p)->pending_store_insert->first, e.uri);
  EXPECT_FALSE((*p)->disk_cache_insert);
  // The contribution must carry the same superfile id and lowest id as the entry, as the two
  // describe one file.
  ASSERT_TRUE((*p)->contribution);
  EXPECT_EQ((*p)->contribution->superfile_id, e.superfile_id);
  EXPECT_EQ((*p)->contribution->id_min, StableId{-5});

  // Summaries keyed by field id; a table with storage keeps no bloom.
  const uint32_t title = *snap->field_id("title");
  ASSERT_TRUE(e.fts_summary.contains(title));
  const auto& fs = e.fts_summary.at(title);
  EXPECT_EQ(fs.n_terms_distinct, 8u);  // "doc" and seven words
  EXPECT_FALSE(fs.bloom);
  ASSERT_TRUE(fs.term_range);
  // The range starts at the smallest term by bytes, and "alpha" sorts before "doc".
  EXPECT_EQ(std::string(fs.term_range->min_term.begin(), fs.term_range->min_term.end()), "alpha");
  ASSERT_TRUE(fs.length_totals);
  EXPECT_EQ(fs.length_totals->n_scored_docs, 200u);
  // 600 tokens over 200 rows means three tokens in each title.
  EXPECT_EQ(fs.length_totals->total_tokens, 600u);
  const uint32_t emb = *snap->field_id("emb");
  ASSERT_TRUE(e.vector_summary.contains(emb));
  EXPECT_EQ(e.vector_summary.at(emb).centroid.size(), kDim);
  for (const auto& cell : e.vector_summary.at(emb).cells) EXPECT_TRUE(cell.clusters.has_admit_codes());
  ASSERT_TRUE(e.subsection_offsets);
  // The recorded size is that of the whole file, not of its regions together.
  EXPECT_EQ(e.subsection_offsets->total_size, copy.bytes.size());

  // The same bytes prepared again: new identities and a new key.
  auto again = wr::prepare_superfile_named(*t.table.inner(), *snap, copy, std::nullopt);
  // Without a name the prefix is `seg`. The pattern below wants a random UUID after it: the 4
  // opening the third group is the version digit.
  ASSERT_TRUE(again && *again);
  EXPECT_NE((*again)->entry->superfile_id, e.superfile_id);
  EXPECT_NE((*again)->entry->uri, e.uri);
  EXPECT_TRUE(std::regex_match((*again)->upload->first,
                               std::regex("data/seg-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.sf\\.parquet")));

  // No rows: nothing at all.
  wr::ShardOutput empty;
  // Success without a value. Callers therefore test two layers: first whether preparation failed,
  // then whether there is anything to commit.
  auto none = wr::prepare_superfile(*t.table.inner(), std::move(empty));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Opened as binary so that no byte is translated. A file that cannot be opened gives an empty
// string, so callers check for that before they compare two results.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A preparation on several threads verifies the checksums beside its term walk: it gives
// what one thread gives (entry and contribution bytes, a verified reader for the cache),
// and a byte that only the checksums catch still fails it, as on one thread.
TEST(WriterPrepare, VerifyingBesideTheWalkGivesOneThreadsResultAndItsFailures) {
  StoredTable t;
  auto snap = t.table.current();
  auto shard = shard_of(*snap, id_range(0, 300));
  shard.term_facts = nullptr;  // the walk, as a merged output takes it
  // Both calls get this id. Left to themselves they would draw new ones, and the entries could not
  // be equal.
  const mf::Uuid id = mf::Uuid::new_v4();
  auto one = wr::prepare_superfile_named(*t.table.inner(), *snap, shard, std::nullopt, id, 1);
  auto three = wr::prepare_superfile_named(*t.table.inner(), *snap, shard, std::nullopt, id, 3);
  ASSERT_TRUE(one && *one) << (one ? "" : one.error().to_string());
  ASSERT_TRUE(three && *three) << (three ? "" : three.error().to_string());
  EXPECT_TRUE(*(*one)->entry == *(*three)->entry);
  ASSERT_TRUE((*one)->contribution && (*three)->contribution);
  const std::string walked = file_bytes((*one)->contribution->path);
  EXPECT_FALSE(walked.empty());
  EXPECT_TRUE(file_bytes((*three)->contribution->path) == walked);
  // The run on several threads has to hand over its checked reader as well, or the cache would
  // have to open the file again.
  ASSERT_TRUE((*three)->verified_reader);

  // One byte deep in the vector region changed: an unverified open and the walk never
  // notice, the region's checksum does.
  const auto kv = superfile::format::footer::read_kv_metadata(span_of(shard.bytes));
  ASSERT_TRUE(kv);
  const uint64_t vec_at = std::stoull(kv->at(superfile::format::footer::kVecOffsetKey));
  const uint64_t vec_len = std::stoull(kv->at(superfile::format::footer::kVecLengthKey));
  // The edit goes into a separate vector, so `shard` keeps its intact bytes.
  std::vector<uint8_t> bad(shard.bytes.data(), shard.bytes.data() + shard.bytes.size());
  // The middle byte of the region. An XOR with a value other than zero always changes it: 0x00
  // becomes 0x5a, for example.
  bad[vec_at + vec_len / 2] ^= 0x5a;
  wr::ShardOutput broken = shard;
  broken.bytes = Bytes::from_vector(std::move(bad));
  // These two opens prove the premise: with the flag off the damaged file opens, with it on it
  // does not. Otherwise the failures below might come from somewhere other than the checksums.
  ASSERT_TRUE(superfile::reader::SuperfileReader::open_with(broken.bytes, false));
  ASSERT_FALSE(superfile::reader::SuperfileReader::open_with(broken.bytes, true));
  // Both thread counts must fail with the same context in the message, so a caller cannot tell
  // which path found the damage.
  for (size_t threads : {1, 3}) {
    auto p = wr::prepare_superfile_named(*t.table.inner(), *snap, broken, std::nullopt, id, threads);
    ASSERT_FALSE(p) << threads << " threads";
    EXPECT_NE(p.error().to_string().find("opening superfile for summary"), std::string::npos) << p.error().to_string();
  }
}

TEST(WriterPrepare, CopiesFollowTheTableOptions) {
  // Without storage: the reader cache holds the only copy; blooms replace the term index.
  auto mem = memory_table();
  auto msnap = mem.current();
  auto mp = wr::prepare_superfile(*mem.inner(), shard_of(*msnap, id_range(1, 150)));
  ASSERT_TRUE(mp && *mp) << (mp ? "" : mp.error().to_string());
  EXPECT_FALSE((*mp)->upload);
  EXPECT_FALSE((*mp)->contribution);
  EXPECT_FALSE((*mp)->disk_cache_insert);
  EXPECT_TRUE((*mp)->pending_store_insert);
  const auto& fs = (*mp)->entry->fts_summary.at(*msnap->field_id("title"));
  ASSERT_TRUE(fs.bloom);
  EXPECT_EQ(fs.bloom->blocks(), 1u);
  // A bloom filter can claim a term it never saw but cannot miss one it holds, so a stored term
  // has to be found.
  EXPECT_TRUE(fs.bloom->contains(std::string_view("charlie")));

  // Storage and a disk cache: the disk copy, unless write-time warm-up is off.
  for (bool warm : {true, false}) {
    // A new directory for each round keeps the second table and its cache away from those of the
    // first.
    testing::TempDir dir;
    auto storage = testing::local_provider(dir.path() / "t");
    supertable::reader_cache::DiskCacheConfig c;
    c.root = dir.path() / "cache";
    c.mmap_cold_threshold_secs = 0;
    auto store = supertable::reader_cache::disk::DiskCacheStore::new_unpinned(storage, c);
    ASSERT_TRUE(store);
    auto opts = table_options(storage).with_disk_cache(*store);
    // Set before the table is created from these options.
    opts.warm_disk_cache_on_commit = warm;
    auto table = Supertable::create(opts);
    ASSERT_TRUE(table);
    auto p = wr::prepare_superfile(*table->inner(), shard_of(*table->current(), id_range(1, 40)));
    ASSERT_TRUE(p && *p);
    EXPECT_TRUE((*p)->upload);
    // With a disk cache configured the bytes are not queued for the reader cache, even in the
    // round where the warm-up is off and no disk copy is made either.
    EXPECT_FALSE((*p)->pending_store_insert);
    EXPECT_EQ((*p)->disk_cache_insert.has_value(), warm);
  }
}

TEST(WriterPrepare, UploadingPrepareWritesTheObjectOrLeavesItToTheCommit) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "data writes refused" : "data writes pass");
    testing::TempDir dir;
    // The plain provider underneath the fault wrapper. Reading through it shows what really
    // reached the disk, untouched by the rule set below.
    auto disk = testing::local_provider(dir.path() / "t");
    auto faults = std::make_shared<testing::FaultStorageProvider>(disk);
    auto table = StoredTable::create(faults, false);
    if (refuse)
      faults->set_fail_rule([](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
        // Only keys under `data/` are refused, and only after the table exists, so creating it is
        // not disturbed.
        if (q.key.starts_with("data/")) return storage::StorageError::permanent(std::string(q.key), "refused");
        return std::nullopt;
      });
    auto snap = table.current();
    auto shard = shard_of(*snap, id_range(1, 120));
    // Keeps hold of the bytes after the shard is moved, for the pointer and content comparisons
    // below.
    const Bytes built = shard.bytes;
    auto p = wr::prepare_superfile_uploading(*table.inner(), *snap, std::move(shard), std::nullopt);
    // Preparation succeeds in both rounds. A refused write is not its failure but work left over,
    // seen in whether `upload` is filled.
    ASSERT_TRUE(p && *p) << (p ? "" : p.error().to_string());
    const std::string key = (*p)->entry->storage_path();
    EXPECT_TRUE((*p)->contribution);
    auto stored = disk->get(key);
    if (refuse) {
      // The commit gets the upload back and writes (or reports) it itself.
      ASSERT_TRUE((*p)->upload);
      EXPECT_EQ((*p)->upload->first, key);
      EXPECT_EQ((*p)->upload->second.data(), built.data());
      EXPECT_FALSE(stored);
    } else {
      // An empty upload tells the commit that nothing remains to be written; the object must then
      // already be there, complete.
      EXPECT_FALSE((*p)->upload);
      ASSERT_TRUE(stored) << stored.error().to_string();
      EXPECT_TRUE(std::equal(built.span().begin(), built.span().end(), stored->bytes.span().begin(),
                             stored->bytes.span().end()));
    }
  }
}

TEST(WriterPrepare, FinishedEntryTakesTheHint) {
  StoredTable t;
  auto snap = t.table.current();
  auto p = wr::prepare_superfile(*t.table.inner(), shard_of(*snap, id_range(1, 30)));
  ASSERT_TRUE(p && *p);
  auto hinted = wr::finish_superfile_entry((*p)->entry, 7);
  EXPECT_EQ(hinted->partition_hint, 7);
  // Putting the old hint back into a copy and comparing whole entries shows that the hint is the
  // only field that changed.
  auto same = *hinted;
  same.partition_hint = (*p)->entry->partition_hint;
  EXPECT_EQ(same, *(*p)->entry);
  // No hint means keep what the entry has, not clear it: the 7 stays.
  auto kept = wr::finish_superfile_entry(hinted, std::nullopt);
  EXPECT_EQ(kept->partition_hint, 7);
  EXPECT_TRUE(kept->partition_key.empty());
}

TEST(WriterOpenRanges, MergeRanges) {
  struct Case {
    std::vector<ByteRange> in, out;
  };
  // Ranges are offset and length. In the first case 10+5 ends where 15 starts, giving {10, 10};
  // that ends at 20, so the range at 21 stays apart by one byte. The empty range disappears. The
  // others cover a range inside another, unsorted input, nothing but empty ranges, and no input.
  const std::vector<Case> cases{
      {{{10, 5}, {15, 5}, {21, 1}, {0, 0}}, {{10, 10}, {21, 1}}},
      {{{0, 100}, {10, 5}}, {{0, 100}}},
      {{{30, 2}, {0, 3}, {3, 1}}, {{0, 4}, {30, 2}}},
      {{{0, 0}, {5, 0}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wr::merge_ranges(c.in), c.out);
}

TEST(WriterOpenRanges, RangesAndInlineBytesMatchTheFile) {
  StoredTable t;
  auto snap = t.table.current();
  auto shard = shard_of(*snap, id_range(1, 300));
  auto o = wr::build_subsection_offsets(shard);
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->fts);
  ASSERT_TRUE(o->vec);
  EXPECT_EQ(o->total_size, shard.bytes.size());
  EXPECT_FALSE(o->fts_open_ranges.empty());
  EXPECT_FALSE(o->vec_open_ranges.empty());
  // True for an empty list too, which is why the lists are first checked to hold something.
  auto inside = [](const std::vector<ByteRange>& rs, ByteRange region) {
    for (const auto& r : rs)
      if (r.offset < region.offset || r.offset + r.length > region.offset + region.length) return false;
    return true;
  };
  EXPECT_TRUE(inside(o->fts_open_ranges, *o->fts));
  EXPECT_TRUE(inside(o->vec_open_ranges, *o->vec));
  // One piece for the file's tail, then one for each open range of the two regions.
  ASSERT_EQ(o->open_blob.size(), 1 + o->fts_open_ranges.size() + o->vec_open_ranges.size());
  // A file under 64 KiB: the tail is the whole file.
  EXPECT_EQ(o->open_blob[0].offset, shard.bytes.size() < 65536 ? 0 : shard.bytes.size() - 65536);
  // Each inline piece must equal the file at the piece's own offset, because an open takes these
  // bytes in place of a read from storage.
  for (const auto& piece : o->open_blob)
    EXPECT_TRUE(std::equal(piece.bytes.begin(), piece.bytes.end(), shard.bytes.data() + piece.offset));

  // Bytes that are no superfile give nothing.
  wr::ShardOutput junk{Bytes::copy_of(std::string_view("not a parquet file at all")), {}, 0, 0, 1};
  // Here the answer is an absent value, so an entry can do without offsets.
  EXPECT_FALSE(wr::build_subsection_offsets(junk));
}

TEST(WriterOpenRanges, RegionKeysParseStrictly) {
  StoredTable t;
  auto snap = t.table.current();
  auto shard = shard_of(*snap, id_range(1, 50));
  auto base = wr::build_subsection_offsets(shard);
  ASSERT_TRUE(base && base->fts);
  const std::vector<uint8_t> file(shard.bytes.data(), shard.bytes.data() + shard.bytes.size());
  const std::string off = std::to_string(base->fts->offset);
  struct Case {
    const char* key;
    std::string value;
    bool present;
  };
  // A leading plus is accepted as part of the number. A minus, an empty value, trailing letters, a
  // lone plus and a length of zero each make the region count as absent.
  const std::vector<Case> cases{{"krv.fts.offset", "+" + off, true},  {"krv.fts.offset", "-1", false},
                                {"krv.fts.offset", "", false},        {"krv.fts.offset", "4x", false},
                                {"krv.fts.length", "0", false},       {"krv.fts.offset", "+", false}};
  for (const auto& c : cases) {
    // Every case edits the intact file again, so one bad value never carries over into the next
    // case.
    auto edited = testing::with_kv(file, [&](auto& kv) { testing::set_kv(kv, c.key, c.value.c_str()); });
    wr::ShardOutput s{Bytes::from_vector(std::move(edited)), {}, 0, 0, 50};
    auto o = wr::build_subsection_offsets(s);
    // A bad region key costs only that region: the offsets as a whole are still produced, with the
    // full-text part and its open ranges left out.
    ASSERT_TRUE(o) << c.key << "=" << c.value;
    EXPECT_EQ(o->fts.has_value(), c.present) << c.key << "=" << c.value;
    if (c.present) EXPECT_EQ(o->fts->offset, base->fts->offset);
    if (!c.present) EXPECT_TRUE(o->fts_open_ranges.empty());
  }
}

TEST(WriterOpenRanges, LazyOpenIsServedFromTheEntryAlone) {
  StoredTable t;
  auto snap = t.table.current();
  auto shard = shard_of(*snap, id_range(1, 5000));
  auto offsets = wr::build_subsection_offsets(shard);
  ASSERT_TRUE(offsets && offsets->fts && offsets->vec);
  // Large enough that the regions' headers lie outside the inline tail.
  ASSERT_LT(offsets->fts->offset + offsets->fts->length + 65536, shard.bytes.size());
  // For the vector region only the start has to lie before the tail; its end may reach into it. If
  // the start were inside, the tail alone could serve the header and the open ranges would go
  // untested.
  ASSERT_LT(offsets->vec->offset + 65536, shard.bytes.size());
  testing::TempDir dir;
  auto fault = std::make_shared<testing::FaultStorageProvider>(testing::local_provider(dir.path() / "s"));
  const std::string key = "data/seg-x.sf.parquet";
  ASSERT_TRUE(fault->put_overwrite(key, shard.bytes));
  supertable::reader_cache::DiskCacheConfig c;
  c.root = dir.path() / "cache";
  c.mmap_cold_threshold_secs = 0;
  // A background fill would send its own requests and blur the count taken below.
  c.disable_background_fill = true;
  auto store = supertable::reader_cache::disk::DiskCacheStore::new_unpinned(fault, c);
  ASSERT_TRUE(store);

  // Forgets the request made by the put above, so the count covers the open alone.
  fault->reset_counts();
  supertable::reader_cache::disk::TieredOpenRequest req{mf::SuperfileUri{mf::Uuid::new_v4()}, key, offsets, nullptr,
                                                         supertable::reader_cache::ReadIntent::Query, false};
  auto opened = (*store)->open_for_query_tiered(req);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Footer, full-text header and directory all came from the inline copies.
  EXPECT_EQ(fault->total_requests(), 0u);
  ASSERT_TRUE(opened->first->fts());
  EXPECT_TRUE(opened->first->vector_reader());
  // Outside the counted part: the request count was checked before this lookup, which may read
  // from storage.
  auto dfs = opened->first->term_dfs("title", {"alpha", "doc"});
  ASSERT_TRUE(dfs) << dfs.error().to_string();
  // Results follow the order of the terms asked for, so index 1 is "doc", found in all 5000 rows.
  EXPECT_EQ(dfs->first[1], 5000u);
}

// Reads a contribution file back.
std::vector<std::pair<std::string, mf::term_index::format::Posting>> read_back(
    const mf::term_index::build::Contribution& c) {
  auto r = mf::term_index::build::ContributionReader::open(c);
  EXPECT_TRUE(r);
  std::vector<std::pair<std::string, mf::term_index::format::Posting>> out;
  // `next` has three outcomes: an error, the end, or a record. The first two both leave the loop,
  // so a broken file fails the test instead of spinning, and the records read so far are returned.
  for (;;) {
    auto n = r->next();
    EXPECT_TRUE(n);
    if (!n || !*n) break;
    out.push_back(std::move(**n));
  }
  return out;
}

mf::term_index::format::Posting by_key(const std::vector<std::pair<std::string, mf::term_index::format::Posting>>& records,
                                       const std::string& key) {
  for (const auto& [k, p] : records)
    if (k == key) return p;
  // The search marks the test as failed but still returns an empty posting, so the caller runs on
  // and should not rely on its content.
  ADD_FAILURE() << "no record for " << key;
  return {};
}

TEST(WriterTermContribution, KeysAscendWithFactsOfEveryTerm) {
  StoredTable t;
  auto snap = t.table.current();
  // Many distinct terms, so the walk goes through several chunks.
  const size_t n = 10000;
  arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (size_t i = 0; i < n; ++i) {
    (void)idb.Append(dec(static_cast<StableId>(i)));
    // term "t<i>" once; "common" everywhere; "twice" in the first two rows.
    (void)titles.Append("t" + std::to_string(i) + " common" + (i < 2 ? " twice twice twice" : ""));
    (void)ns.Append(static_cast<int64_t>(i));
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)idb.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  wr::BufferedBatch bb;
  bb.batch = arrow::RecordBatch::Make(snap->scalar_schema(), static_cast<int64_t>(n), {a, b, c});
  bb.n_rows = n;
  // This table has a vector column, so the batch needs a run of kDim floats for each row beside
  // the scalar columns.
  bb.vectors.push_back(wr::VectorRun::of_owned(testing::normal_floats(n * kDim, 3)));
  std::vector<wr::BufferedBatch> batches{bb};
  wr::ShardBuildRequest req;
  req.batches = batches;
  req.snapshot = snap.get();
  auto shard = wr::build_one_shard_with_layout(req);
  ASSERT_TRUE(shard) << shard.error().to_string();
  auto reader = superfile::reader::SuperfileReader::open_with(shard->bytes, true);
  ASSERT_TRUE(reader);

  const mf::SuperfileId id{mf::Uuid::new_v4()};
  auto contribution = wr::build_term_contribution(**reader, *snap, id, 0);
  ASSERT_TRUE(contribution) << contribution.error().to_string();
  ASSERT_TRUE(*contribution);
  auto records = read_back(**contribution);
  // 10000 terms that occur in one row each, plus "common" and "twice": 10002 records.
  ASSERT_EQ(records.size(), n + 2);
  // Strictly ascending, so a repeated key fails here as well as a misplaced one.
  for (size_t i = 1; i < records.size(); ++i) ASSERT_LT(records[i - 1].first, records[i].first);
  // The key of an empty term is the part that all terms of the field share; cutting it off leaves
  // the bare term.
  const std::string prefix = mf::term_index::format::term_key(*snap->field_id("title"), "");
  std::map<std::string, mf::term_index::format::Posting> by_term;
  for (auto& [k, p] : records) {
    ASSERT_TRUE(k.starts_with(prefix));
    by_term.emplace(k.substr(prefix.size()), p);
  }
  // A single posting in the dictionary: df 1 and a bound from the norms alone.
  const auto& single = by_term.at("t123");
  EXPECT_EQ(single.df, 1u);
  EXPECT_TRUE(std::holds_alternative<mf::term_index::format::LocInline>(single.location));
  // Its bound is the BM25 score of that one posting: idf of one document among N,
  // times tf / (tf + norm of the document).
  const auto& loc = std::get<mf::term_index::format::LocInline>(single.location);
  const auto& fts = *(*reader)->fts();
  auto norms = fts.columns[*fts.resolve_column_id("title")].try_base_norms();
  ASSERT_TRUE(norms);
  const double big_n = static_cast<double>((*norms)->docs_with_tokens);
  // This is ln((N - df + 0.5) / (df + 0.5) + 1) with df = 1. Every title has tokens, so N is 10000
  // and the value is ln(9999.5 / 1.5 + 1), about 8.805.
  const float idf = static_cast<float>(std::log((big_n - 1 + 0.5) / 1.5 + 1));
  const float tf = static_cast<float>(loc.tf);
  EXPECT_FLOAT_EQ(single.bound, idf * tf / (tf + (*norms)->norm(loc.doc)));
  EXPECT_EQ(loc.tf, 1u);
  // Postings terms carry their cursor's facts.
  const auto& common = by_term.at("common");
  EXPECT_EQ(common.df, n);
  EXPECT_FALSE(std::holds_alternative<mf::term_index::format::LocInline>(common.location));
  EXPECT_FALSE(std::holds_alternative<mf::term_index::format::LocUnknown>(common.location));
  // The word stands three times in each of two rows. The frequency counts rows, not occurrences,
  // so it is 2 and not 6.
  EXPECT_EQ(by_term.at("twice").df, 2u);

  // No storage, or no full-text column: no contribution.
  auto mem = memory_table();
  // The reader still has full-text data; it is the snapshot of a table without storage that makes
  // the result empty.
  auto none = wr::build_term_contribution(**reader, *mem.current(), id, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}


// The share a build takes from its own record of the terms is the share a walk of the
// finished region gives, byte for byte: inline, short-form and block-form terms (one of
// several blocks), in a plain and a positional column, with uneven lengths and tfs, and
// with non-default k1 and b.
TEST(WriterTermContribution, BuildRecordGivesTheWalksBytes) {
  superfile::builder::FtsConfig plain;
  plain.k1 = 0.9f;
  plain.b = 0.4f;
  testing::TempDir dir;
  auto snap = plain_and_pos_snapshot(plain, dir.path() / "t");
  ASSERT_TRUE(snap);

  const int64_t n = 700;
  // Row 50 shows the mix: 50 % 7 = 1 adds one round of "common rep2", and as a multiple of 50 it
  // repeats "u50", giving that term a tf of 2. Over all rows "common" has a tf from 1 to 7. Every
  // eleventh row has no `pos` text, so the two columns differ in their document counts.
  auto cols = ids_and_two_texts(n, [](int64_t i) {
    std::string text = "common u" + std::to_string(i) + " g" + std::to_string(i % 97);
    for (int64_t r = 0; r < i % 7; ++r) text += " common rep" + std::to_string(i % 3);
    if (i % 50 == 0) text += " u" + std::to_string(i);  // an inline term with tf 2
    return std::pair{text, i % 11 == 0 ? std::string() : text + " tail"};
  });
  auto shard = shard_from(snap, n, std::move(cols));
  ASSERT_TRUE(shard) << shard.error().to_string();
  // Without a complete record from the build there would be nothing to compare with the walk.
  ASSERT_TRUE(shard->term_facts && shard->term_facts->complete);
  auto reader = superfile::reader::SuperfileReader::open_with(shard->bytes, true);
  ASSERT_TRUE(reader);

  const mf::SuperfileId id{mf::Uuid::new_v4()};
  auto walked = wr::build_term_contribution(**reader, *snap, id, 0);
  // The same call as the one before except for the facts pointer, so a difference in the bytes can
  // only come from the source of the facts.
  auto built = wr::build_term_contribution(**reader, *snap, id, 0, shard->term_facts.get());
  ASSERT_TRUE(walked && *walked) << (walked ? "" : walked.error().to_string());
  ASSERT_TRUE(built && *built) << (built ? "" : built.error().to_string());
  // The walk goes through a scratch file; the build's record stays in memory.
  ASSERT_TRUE((*built)->bytes && !(*walked)->bytes);
  std::ifstream in((*walked)->path, std::ios::binary);
  const std::string a(std::istreambuf_iterator<char>(in), {}), b((*built)->bytes->begin(), (*built)->bytes->end());
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << a.size() << " bytes walked, " << b.size() << " from the build";
  // Every kind of term is there.
  std::set<size_t> kinds;
  // Collects which alternative of the location variant each record uses. All three forms must
  // appear, or equal bytes would say nothing about the missing one.
  for (const auto& [k, p] : read_back(**walked)) kinds.insert(p.location.index());
  EXPECT_EQ(kinds, (std::set<size_t>{1, 2, 3}));
  // "common" is in each of the 700 rows, which makes it the block-form term; std::get throws if it
  // has another form.
  auto blocks = by_key(read_back(**walked), mf::term_index::format::term_key(*snap->field_id("plain"), "common"));
  EXPECT_GT(std::get<mf::term_index::format::LocBlocks>(blocks.location).len, 0u);
}

TEST(WriterTermContribution, FieldsOrderByKeyBytesNotByNumber) {
  // Full-text columns with field ids 9 and 10: "10" 0x1F sorts before "9" 0x1F.
  arrow::FieldVector fields;
  // Eight integer columns take the field ids 1 to 8, which pushes the text columns to 9 and 10,
  // the first pair where numeric order and byte order disagree.
  for (int i = 1; i <= 8; ++i) fields.push_back(arrow::field("c" + std::to_string(i), arrow::int64()));
  fields.push_back(arrow::field("nine", arrow::large_utf8()));
  fields.push_back(arrow::field("ten", arrow::large_utf8()));
  superfile::builder::FtsConfig nine, ten;
  nine.name = "nine";
  ten.name = "ten";
  testing::TempDir dir;
  auto snap = fts_table_snapshot(fields, {nine, ten}, dir.path() / "t");
  ASSERT_TRUE(snap);
  // Asserted, because the whole test rests on these two numbers.
  ASSERT_EQ(snap->field_id("nine"), 9u);
  ASSERT_EQ(snap->field_id("ten"), 10u);

  const int64_t n = 20;
  arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
  // Eleven columns: the id, eight integers and two texts, so here the index of a column equals its
  // field id.
  std::vector<std::shared_ptr<arrow::Array>> cols(11);
  for (int64_t i = 0; i < n; ++i) (void)idb.Append(dec(i));
  (void)idb.Finish(&cols[0]);
  for (int c = 1; c <= 8; ++c) {
    arrow::Int64Builder b;
    for (int64_t i = 0; i < n; ++i) (void)b.Append(i);
    (void)b.Finish(&cols[c]);
  }
  for (int c = 9; c <= 10; ++c) {
    arrow::LargeStringBuilder b;
    // Five different "w" words and one "z" word, hence six terms for each column.
    for (int64_t i = 0; i < n; ++i) (void)b.Append("w" + std::to_string(i % 5) + " z" + std::to_string(c));
    (void)b.Finish(&cols[c]);
  }
  auto shard = shard_from(snap, n, std::move(cols));
  ASSERT_TRUE(shard) << shard.error().to_string();
  auto reader = superfile::reader::SuperfileReader::open_with(shard->bytes, true);
  ASSERT_TRUE(reader);
  auto contribution = wr::build_term_contribution(**reader, *snap, mf::SuperfileId{mf::Uuid::new_v4()}, 0);
  ASSERT_TRUE(contribution) << contribution.error().to_string();
  ASSERT_TRUE(*contribution);
  auto records = read_back(**contribution);
  ASSERT_EQ(records.size(), 12u);  // six terms per column
  const std::string p10 = mf::term_index::format::term_key(10, ""), p9 = mf::term_index::format::term_key(9, "");
  // The character '1' sorts before '9', so every key of field 10 comes before the first key of
  // field 9. Walking the columns by number would write the keys out of order.
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(records[i].first.starts_with(p10)) << i;
  for (size_t i = 6; i < 12; ++i) EXPECT_TRUE(records[i].first.starts_with(p9)) << i;
}

// The walk's records do not depend on how many threads work out the chunks' facts: a
// region of many chunks per column (several windows of chunks at every count) gives the
// same contribution bytes on 1, 2 and 5 threads.
TEST(WriterTermContribution, AWalkOnSeveralThreadsGivesTheSameBytes) {
  testing::TempDir dir;
  auto snap = plain_and_pos_snapshot({}, dir.path() / "t");
  ASSERT_TRUE(snap);
  // About 11 chunks of terms per column: unique terms, shared ones of every size.
  const int64_t n = 44000;
  auto cols = ids_and_two_texts(n, [](int64_t i) {
    const std::string text = "u" + std::to_string(i) + " g" + std::to_string(i % 997) + (i % 3 ? " common" : "");
    return std::pair{text, i % 13 == 0 ? std::string() : text + " v" + std::to_string(i * 7)};
  });
  auto shard = shard_from(snap, n, std::move(cols));
  ASSERT_TRUE(shard) << shard.error().to_string();
  auto reader = superfile::reader::SuperfileReader::open_with(shard->bytes, true);
  ASSERT_TRUE(reader);
  const supertable::schema::LegacyNames legacy{snap->superfile_list().options->id_column, snap->table_schema()};
  const mf::SuperfileId id{mf::Uuid::new_v4()};
  // Runs the walk with a chosen number of threads and returns the bytes of the finished file, or
  // an empty string if the writer could not be made or finished.
  auto walk = [&](size_t threads) -> std::string {
    // Each run gets a new scratch file but the same id, so the thread count is the only thing that
    // varies between them.
    auto writer = mf::term_index::build::ContributionWriter::create_in_scratch(id, 0);
    EXPECT_TRUE(writer);
    if (!writer) return {};
    auto r = wr::write_superfile_terms(**reader, legacy, *writer, threads);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    // Finishing consumes the writer; only the returned contribution may be used afterwards.
    auto done = std::move(*writer).finish();
    EXPECT_TRUE(done);
    if (!done) return {};
    // Rows 0, 13, 26 and so on have no `pos` text. Rounded up, 44000 / 13 is 3385 such rows, which
    // leaves 40615 filled ones.
    const int64_t filled = n - (n + 12) / 13;  // rows of `pos` with text
    // `plain` has 44000 "u" terms, 997 "g" terms and "common": 44998. `pos` has a "u" and a "v"
    // term for each filled row plus the same 998: 82228. Together that is 127226 records.
    EXPECT_EQ(read_back(*done).size(), size_t((n + 998) + (2 * filled + 998)));
    std::ifstream in(done->path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The result on one thread is the reference. It must not be empty, since runs that failed would
  // all return empty strings and compare as equal.
  const std::string one = walk(1);
  ASSERT_FALSE(one.empty());
  for (size_t threads : {2, 5}) EXPECT_TRUE(walk(threads) == one) << threads << " threads";
}

}  // namespace
}  // namespace korvel::writertest
