#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "drain_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/remote_checkpoint.h"
#include "supertable/drain/spilled_cell.h"
#include "supertable/drain/splice_cells.h"
#include "supertable/gc/sweep.h"
#include "supertable/hidden_deleted.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/mutations/requests.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/stamp/stamp_table.h"
#include "supertable/writer/cell_pack.h"
#include "utils/int128.h"

namespace korvel::draintest {
namespace {

namespace dr = st::drain;

// Fails every upload of a hidden-index data object after the first `allowed`; `uploads`
// counts them (set it far below zero to let the rest through).
void fail_data_uploads_after(testing::FaultStorageProvider& disk, std::atomic<int>& uploads, int allowed) {
  disk.set_fail_rule([&uploads, allowed](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite ||
                     r.op == testing::StorageOp::PutMultipart;
    if (put && r.key.find("_vector_index/data/") != std::string_view::npos && ++uploads > allowed)
      return storage::StorageError::permanent(std::string(r.key), "injected");
    return std::nullopt;
  });
}

// The checkpoint in `dir`, or none (also when it cannot be read).
std::optional<dr::DrainLocalCheckpoint> loaded(const std::filesystem::path& dir, std::string_view epoch) {
  auto r = dr::load_drain_local_checkpoint(dir, epoch);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::nullopt;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DrainCheckpoint, SavesTheDocumentKeysInOrderAndRecreatesItsDirectory) {
  testing::TempDir d;
  // The scratch directory is gone (a cleaner emptied the temporary directory): the
  // save makes it again.
  const auto dir = d.path() / "gone" / "epoch";
  dr::DrainLocalCheckpoint c;
  c.epoch_id = "abc";
  c.batches_done = 3;
  c.spills[7] = superfile::vector::SpillShape{16, 2, 40, 3, superfile::vector::RerankCodec::Sq8Residual};
  c.built_cells[4] = dr::DrainLocalCell{5120, 40, 4};
  auto saved = dr::save_drain_local_checkpoint(dir, c);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(file_text(dir / "checkpoint.json"),
            R"({"schema":1,"epoch_id":"abc","batches_done":3,"spills":{"7":{"n_rows":40,"n_quants":3,"dim":16,)"
            R"("rabitq_len":2,"rerank_codec_id":1}},"built_cells":{"4":{"n_docs":40,"subsection_len":5120,)"
            R"("rerank_codec_id":4}},"added_per_cell":{}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "checkpoint.json.tmp"));
}

// A save names the step that failed: here the temporary file's name is taken by a
// directory.
TEST(DrainCheckpoint, ASaveNamesTheStepThatFailed) {
  testing::TempDir d;
  std::filesystem::create_directories(d.path() / "checkpoint.json.tmp" / "x");
  auto saved = dr::save_drain_local_checkpoint(d.path(), dr::DrainLocalCheckpoint::fresh("abc"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "superfile store: drain checkpoint create: Is a directory");
}

// A built cell comes back when its files have the recorded lengths; only lengths are
// compared, and an unknown codec fails before any file is looked at.
TEST(DrainCheckpoint, RestoresABuiltCellWhoseFilesHaveTheRecordedLengths) {
  testing::TempDir d;
  std::ofstream(dr::cell_subsection_path(d.path(), 3)) << std::string(100, 'x');
  std::ofstream(dr::cell_ids_path(d.path(), 3)) << std::string(32, 'y');
  std::ofstream(dr::cell_subsection_path(d.path(), 5)) << std::string(10, 'x');
  std::ofstream(dr::cell_ids_path(d.path(), 5));
  std::ofstream(dr::cell_subsection_path(d.path(), 8)) << std::string(10, 'x');
  struct Case {
    uint32_t cell;
    dr::DrainLocalCell record;
    std::string error;  // empty: restores
  };
  for (const auto& [cell, record, error] : std::vector<Case>{
           {3, {100, 2, 4}, ""},
           {5, {10, 0, 1}, ""},  // no documents, an empty id file
           {3, {101, 2, 4}, "cell 3: checkpointed subsection length 101 != file length 100"},
           {3, {100, 3, 4}, "cell 3: checkpointed ids length 48 != file length 32"},
           {8, {10, 1, 1}, "cell ids metadata: "},
           {9, {10, 1, 1}, "cell subsection metadata: "},
           {9, {10, 1, 6}, "cell 9: checkpoint has unknown codec id 6"},
       }) {
    auto r = dr::restore_spilled_packed_cell(d.path(), cell, record);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->n_docs, record.n_docs);
      EXPECT_EQ(r->subsection_len, record.subsection_len);
      continue;
    }
    ASSERT_FALSE(r) << cell;
    EXPECT_NE(r.error().to_string().find(error), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(dr::restore_spilled_packed_cell(d.path(), 3, {100, 2, 4})->codec, superfile::vector::RerankCodec::Sq16);
}

// A finished cell's files: refused before any file when the ids do not match the
// documents; each step's failure named; a second write replaces the first.
TEST(DrainCellFiles, ASplicedCellIsWrittenSubsectionFirstAndStepsAreNamed) {
  testing::TempDir d;
  superfile::vector::MergedIvfSubsection sub;
  sub.bytes.assign(100, 7);
  sub.n_docs = 3;
  sub.codec = superfile::vector::RerankCodec::Sq16;
  const std::vector<UInt128> two{1, 2}, many(1000, UInt128(5));
  auto refused = dr::spill_packed_cell(d.path(), 4, sub, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "superfile store: cell 4: stable_ids len 2 != subsection n_docs 3");
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));

  sub.n_docs = 1000;  // ids past one 8 KiB buffer
  for (int round = 0; round < 2; ++round) {
    auto done = dr::spill_packed_cell(d.path(), 4, sub, many);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->subsection_len, 100u);
    EXPECT_EQ(std::filesystem::file_size(dr::cell_subsection_path(d.path(), 4)), 100u);
    EXPECT_EQ(std::filesystem::file_size(dr::cell_ids_path(d.path(), 4)), 16000u);
    EXPECT_FALSE(std::filesystem::exists(d.path() / "cell-4.ids.tmp"));
  }
  std::filesystem::create_directories(d.path() / "cell-5.ivf.tmp" / "x");
  EXPECT_EQ(dr::spill_packed_cell(d.path(), 5, sub, many).error().to_string(),
            "superfile store: cell subsection create: Is a directory");
  std::filesystem::create_directories(d.path() / "cell-6.ids.tmp" / "x");
  EXPECT_EQ(dr::spill_packed_cell(d.path(), 6, sub, many).error().to_string(),
            "superfile store: cell ids create: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dr::cell_subsection_path(d.path(), 6)));  // complete before the ids start
}

TEST(DrainCheckpoint, ReadsItsDocumentStrictlyAndTheEarlierFormToo) {
  testing::TempDir d;
  auto c = dr::DrainLocalCheckpoint::fresh("abc");
  c.batches_done = 3;
  c.spills[7] = superfile::vector::SpillShape{16, 2, 40, 3, superfile::vector::RerankCodec::Sq8Residual};
  c.spills[9] = superfile::vector::SpillShape{16, 2, 1, 1, superfile::vector::RerankCodec::Sq16};
  c.built_cells[4] = dr::DrainLocalCell{5120, 40, 4};
  c.count_held_rows();
  c.added_per_cell[6] = 11;  // a cell of an uploaded shard
  ASSERT_TRUE(dr::save_drain_local_checkpoint(d.path(), c));
  ASSERT_TRUE(dr::save_drain_local_checkpoint(d.path(), c));
  auto back = loaded(d.path(), "abc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->batches_done, 3u);
  EXPECT_EQ(back->spills[9].codec, superfile::vector::RerankCodec::Sq16);
  EXPECT_EQ(back->built_cells, c.built_cells);
  EXPECT_EQ(back->added_per_cell, (std::map<uint32_t, uint32_t>{{4, 40}, {6, 11}, {7, 40}, {9, 1}}));
  EXPECT_FALSE(back->recorded_shards);
  EXPECT_EQ(back->shards_left(4), std::set<uint32_t>{2});
  // A leftover temporary file is never read.
  std::ofstream(d.path() / "checkpoint.json.tmp") << "{";
  EXPECT_TRUE(loaded(d.path(), "abc"));
  EXPECT_FALSE(loaded(d.path() / "none", "abc"));

  const std::string spill = R"({"n_rows":1,"n_quants":1,"dim":16,"rabitq_len":2,"rerank_codec_id":1})";
  auto doc = [&](std::string head, std::string spills, std::string tail) {
    return R"({"schema":)" + head + R"(,"epoch_id":"abc","batches_done":1,"spills":)" + spills + tail;
  };
  const std::string rest = R"(,"built_cells":{},"added_per_cell":{"7":1}})";
  struct Case {
    std::string text, error;  // error empty: loads
  };
  for (const auto& [text, error] : std::vector<Case>{
           {doc("1", "{\"7\":" + spill + "}", rest), ""},
           {doc("1", "{\"7\":" + spill + "}", R"(,"extra":[{"x":null}])" + rest), ""},
           // The array form of every record, values in key order.
           {R"([1,"abc",1,{"7":[1,1,16,2,1]},{"4":[40,5120,4]},{"7":1}])", ""},
           {doc("1", "{\"7\":" + spill + "}", R"(,"schema":1)" + rest),
            "drain local checkpoint decode: duplicate field `schema` at line 1 column"},
           {doc("1", "{}", R"(,"added_per_cell":{}})"), "decode: missing field `built_cells` at line 1 column"},
           {doc("1", "{}", R"(,"built_cells":{}})"), "missing field `added_per_cell`"},
           {doc("1", "{\"x7\":" + spill + "}", rest), R"(invalid type: string "x7", expected u32)"},
           {doc("1", "{\"-7\":" + spill + "}", rest), R"(invalid type: string "-7", expected u32)"},
           {doc("1", R"({"7":{"n_rows":1,"n_quants":1,"dim":16,"rabitq_len":2,"rerank_codec_id":256}})", rest),
            "invalid value: integer `256`, expected u8"},
           {doc("1", R"({"7":{"n_rows":1.5,"n_quants":1,"dim":16,"rabitq_len":2,"rerank_codec_id":1}})", rest),
            "invalid type: floating point `1.5`, expected u32"},
           {doc("1", R"({"7":3})", rest), "invalid type: integer `3`, expected struct DrainLocalSpill"},
           {doc("1", R"({"7":[1,1,16]})", rest), "invalid length 3, expected struct DrainLocalSpill with 5 elements"},
           {"{", "drain local checkpoint decode: EOF while parsing an object at line 1 column 1"},
           {doc("1", "{}", rest) + "x", "trailing characters at line 1 column"},
           {doc("2", "{}", rest), "is incompatible (schema 2, epoch abc)"},
           {R"({"schema":1,"epoch_id":"zzz","batches_done":1,"spills":{},"built_cells":{},"added_per_cell":{}})",
            "is incompatible (schema 1, epoch zzz)"},
       }) {
    std::ofstream(d.path() / "checkpoint.json", std::ios::trunc) << text;
    auto r = dr::load_drain_local_checkpoint(d.path(), "abc");
    if (error.empty()) {
      ASSERT_TRUE(r && *r) << text << ": " << (r ? "none" : r.error().to_string());
      EXPECT_EQ((*r)->spills.at(7).n_rows, 1u) << text;
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(error), std::string::npos) << r.error().to_string();
  }

  // The form a drain checkpointed before wrote (its keys sorted): spill codecs under
  // "codec", the shards already recorded remotely, built cells only sometimes.
  for (const std::string built : {"", R"("built_cells":{"4":{"n_docs":40,"rerank_codec_id":4,"subsection_len":5120}},)"}) {
    std::ofstream(d.path() / "checkpoint.json", std::ios::trunc)
        << R"({"batches_done":2,)" << built
        << R"("epoch_id":"abc","recorded_shards":[1],"schema":1,"spills":{"3":{"codec":1,"dim":16,"n_quants":1,)"
           R"("n_rows":5,"rabitq_len":2}}})";
    auto earlier = loaded(d.path(), "abc");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->batches_done, 2u);
    EXPECT_EQ(earlier->spills.at(3).codec, superfile::vector::RerankCodec::Sq8Residual);
    EXPECT_EQ(earlier->spills.at(3).n_rows, 5u);
    EXPECT_EQ(earlier->recorded_shards, std::set<uint32_t>{1});
    EXPECT_EQ(earlier->built_cells.size(), built.empty() ? 0u : 1u);
  }
}

// The one epoch directory (holding a checkpoint) under a scratch root.
std::filesystem::path epoch_dir(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "korvel-drain"))
    if (e.path().filename() == "checkpoint.json") found.push_back(e.path().parent_path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? root : found.front();
}

// The hidden table's data uploads fail while `broken` is set.
struct BrokenUploads {
  std::shared_ptr<testing::FaultStorageProvider> disk;
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(true);
  explicit BrokenUploads(std::shared_ptr<storage::StorageProvider> inner)
      : disk(std::make_shared<testing::FaultStorageProvider>(std::move(inner))) {
    disk->set_fail_rule([b = broken](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
      const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite ||
                       r.op == testing::StorageOp::PutMultipart;
      if (*b && put && r.key.find("_vector_index/data/") != std::string_view::npos)
        return storage::StorageError::permanent(std::string(r.key), "injected");
      return std::nullopt;
    });
  }
};

// Three superfiles of 200 rows, drained one per batch through a handle whose hidden
// uploads fail while `faults.broken` is set.
struct BrokenDrain {
  VecTable t{4};
  testing::TempDir scratch;
  dr::DrainOptions o;
  BrokenUploads faults{committest::local(t.root() / "t")};
  std::optional<Supertable> handle;
  BrokenDrain() {
    for (int a = 0; a < 3; ++a) t.append(a * 200, 200);
    o.batch_superfiles = 1;
    o.scratch_root = scratch.path();
    auto opened = Supertable::open(table_options(faults.disk, 4));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (opened) handle.emplace(std::move(*opened));
  }
};

TEST(DrainCheckpoint, FailedUploadsResumeFromSpillsAndALostCheckpointRedoesBatches) {
  BrokenDrain run;
  auto& [t, scratch, o, faults, handle] = run;
  ASSERT_TRUE(handle);
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto dir = epoch_dir(scratch.path());
  auto held = loaded(dir, dir.filename().string());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->batches_done, 3u);
  // Every cell was built before the uploads failed: recorded as finished, spills gone.
  EXPECT_TRUE(held->spills.empty());
  EXPECT_FALSE(held->built_cells.empty());
  // A superfile appended meanwhile waits: the stored plan is resumed first.
  t.append(600, 200);

  *faults.broken = false;
  auto resumed = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->resumed_batches, 3u);
  EXPECT_EQ(resumed->restored_cells, held->built_cells.size());
  EXPECT_EQ(resumed->rows, 600u);
  EXPECT_FALSE(std::filesystem::exists(dir));  // removed after the commit
  auto next = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->rows, 200u);
  auto copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);

  // A finished cell whose file is not the one recorded is lost with its spill: redone.
  t.append(800, 150);
  t.append(950, 150);
  *faults.broken = true;
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto dir2 = epoch_dir(scratch.path());
  auto c = loaded(dir2, dir2.filename().string());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->built_cells.empty());
  std::filesystem::resize_file(dr::cell_subsection_path(dir2, c->built_cells.begin()->first),
                               c->built_cells.begin()->second.subsection_len - 1);
  *faults.broken = false;
  auto redone = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(redone) << redone.error().to_string();
  EXPECT_EQ(redone->resumed_batches, 0u);
  EXPECT_EQ(redone->rows, 300u);
  EXPECT_FALSE(std::filesystem::exists(dir2));
  copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 1100u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// Graph assignment applies only to a cosine grid of 64 cells or more: on this 4-cell
// grid both settings place every row alike, so a drain stopped under one resumes under
// the other (as a drain stopped before the default changed does after it).
TEST(DrainCheckpoint, AGraphSettingThatPlacesNothingDifferentlyKeepsThePlan) {
  BrokenDrain run;
  auto& [t, scratch, o, faults, handle] = run;
  ASSERT_TRUE(handle);
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph);
    auto opts = table_options(faults.disk, 4);
    opts.vector_settings.drain_graph_assign = graph;
    auto stopped = Supertable::open(opts);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    *faults.broken = true;
    ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*stopped, o));
    opts.vector_settings.drain_graph_assign = !graph;
    auto resuming = Supertable::open(opts);
    ASSERT_TRUE(resuming) << resuming.error().to_string();
    *faults.broken = false;
    auto resumed = dr::drain_user_superfiles_to_hidden_cells(*resuming, o);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(resumed->resumed_batches, 3u);
    EXPECT_EQ(resumed->rows, 600u);
    if (!graph)  // three more superfiles for the second round
      for (int a = 3; a < 6; ++a) t.append(a * 200, 200);
  }
}

// A drain stopped by an earlier version left its checkpoint in the earlier form
// ("codec" in its spills, "recorded_shards" in place of the per-cell counts): the next
// drain resumes it all the same.
TEST(DrainCheckpoint, ACheckpointOfTheEarlierFormIsResumed) {
  BrokenDrain run;
  auto& [t, scratch, o, faults, handle] = run;
  ASSERT_TRUE(handle);
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto dir = epoch_dir(scratch.path());
  auto j = nlohmann::json::parse(file_text(dir / "checkpoint.json"));
  ASSERT_FALSE(j["built_cells"].empty());
  j.erase("added_per_cell");
  j["recorded_shards"] = nlohmann::json::array();
  std::ofstream(dir / "checkpoint.json", std::ios::trunc) << j.dump();

  *faults.broken = false;
  auto resumed = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->resumed_batches, 3u);
  EXPECT_EQ(resumed->restored_cells, j["built_cells"].size());
  EXPECT_EQ(resumed->rows, 600u);
  auto copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 600u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// A splicing drain checkpoints its finished cells batch by batch: after failed uploads
// the resume takes them all back and builds nothing again.
TEST(DrainCheckpoint, ASplicingDrainResumesFromItsFinishedCells) {
  VecTable t(4);
  t.append(0, 1200);
  t.append(1200, 1200);
  testing::TempDir scratch;
  dr::DrainOptions o;
  o.batch_superfiles = 1;
  o.scratch_root = scratch.path();
  BrokenUploads faults(committest::local(t.root() / "t"));
  auto opts = table_options(faults.disk, 4);
  opts.vector_settings.drain_consolidate = config::DrainConsolidate::Splice;
  auto handle = Supertable::open(opts);
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto dir = epoch_dir(scratch.path());
  auto held = loaded(dir, dir.filename().string());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->batches_done, 2u);
  EXPECT_TRUE(held->spills.empty());
  EXPECT_GE(held->built_cells.size(), 2u);

  *faults.broken = false;
  auto resumed = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->resumed_batches, 2u);
  EXPECT_EQ(resumed->restored_cells, held->built_cells.size());
  EXPECT_EQ(resumed->rows, 2400u);
  auto copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 2400u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  EXPECT_GE(t.recall(t.queries(20, 13), 10), 0.95);
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DrainRemoteCheckpoint, DocumentsReadStrictlyAndPinsAreToldApart) {
  dr::DrainRemoteCheckpoint c;
  c.epoch_id = std::string(64, 'a');
  c.options_hash = std::string(64, 'b');
  c.sources = {{"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002", 7}};
  c.batch_layout = {{7}};
  c.shard_count = 4;
  c.completed_shards = {{3, "00000000-0000-0000-0000-000000000003", {{3, 10}, {7, 2}}}};
  const auto encoded = dr::encode_drain_remote_checkpoint(c);
  // Every record's keys in their fixed order, the sources' and shards' too.
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()),
            R"({"schema":1,"epoch_id":")" + c.epoch_id + R"(","options_hash":")" + c.options_hash +
                R"(","sources":[{"superfile_id":"00000000-0000-0000-0000-000000000001",)"
                R"("uri":"00000000-0000-0000-0000-000000000002","birth_version":7}],"batch_layout":[[7]],)"
                R"("shard_count":4,"completed_shards":[{"shard_id":3,)"
                R"("superfile_id":"00000000-0000-0000-0000-000000000003","cell_counts":[[3,10],[7,2]]}]})");
  auto back = dr::decode_drain_remote_checkpoint(encoded);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->sources, c.sources);
  EXPECT_EQ(back->batch_layout, c.batch_layout);
  ASSERT_EQ(back->completed_shards.size(), 1u);
  EXPECT_EQ(back->completed_shards[0].cell_counts, c.completed_shards[0].cell_counts);

  const std::string text(encoded.begin(), encoded.end());
  const std::string body = text.substr(1);
  struct Bad {
    std::string doc, error;
  };
  for (const auto& [doc, error] : std::vector<Bad>{
           {"{\"schema\":1," + body, "duplicate field `schema`"},
           {std::regex_replace(text, std::regex(R"(,"completed_shards":\[.*\]\})"), "}"), "missing field `completed_shards`"},
           {std::regex_replace(text, std::regex(R"(\[\[3,10\],\[7,2\]\])"), "[[3]]"), "invalid length 1, expected a tuple of size 2"},
           {std::regex_replace(text, std::regex(R"("shard_count":4)"), R"("shard_count":-4)"), "invalid value: integer `-4`, expected u64"},
           {"[1]", "invalid length 1, expected struct DrainRemoteCheckpoint with 7 elements"},
       }) {
    auto r = dr::decode_drain_remote_checkpoint(bytes_of(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
  // An unknown key is ignored.
  EXPECT_TRUE(dr::decode_drain_remote_checkpoint(bytes_of("{\"extra\":[1]," + body)));

  const auto pin = dr::upload_pin_metadata();
  EXPECT_EQ(std::string(pin.begin(), pin.end()), R"({"schema":1380993841})");
  EXPECT_EQ(pin.size(), 21u);
  EXPECT_EQ(dr::pending_metadata_schema(pin), 1380993841u);
  EXPECT_EQ(dr::pending_metadata_schema(encoded), 1u);
  // A record like the others: its array form is read, a "schema" given twice or
  // followed by other text is none.
  EXPECT_EQ(dr::pending_metadata_schema(bytes_of("[1380993841]")), 1380993841u);
  for (std::string_view none : {R"({"schema":-1})", "{}", "not json", "", R"({"schema":1,"schema":1380993841})",
                                R"({"schema":1} x)"})
    EXPECT_FALSE(dr::pending_metadata_schema(bytes_of(none))) << none;
}

// A document nested far deeper than any record (a damaged pending slot or checkpoint
// file) is refused with the decoder's message instead of being followed level by level.
TEST(DrainRemoteCheckpoint, ADocumentNestedWithoutBoundIsRefused) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(dr::pending_metadata_schema(bytes_of(deep)));
  EXPECT_FALSE(dr::pending_metadata_schema(bytes_of(R"({"schema":1,"x":)" + deep + "}")));
  auto remote = dr::decode_drain_remote_checkpoint(bytes_of(deep));
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().find("recursion limit exceeded at line 1 column 129"), std::string::npos) << remote.error();
  testing::TempDir d;
  std::ofstream(d.path() / "checkpoint.json") << R"({"schema":1,"epoch_id":"abc","extra":)" << deep << "}";
  auto local = dr::load_drain_local_checkpoint(d.path(), "abc");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().to_string().find("drain local checkpoint decode: recursion limit exceeded"), std::string::npos)
      << local.error().to_string();
  // Nesting as deep as a stored record's own stays readable.
  EXPECT_EQ(dr::pending_metadata_schema(bytes_of(R"({"schema":7,"x":)" + std::string(100, '[') +
                                                 std::string(100, ']') + "}")),
            7u);
}

// An upload no manifest of the hidden table lists yet: a copy of its first listed shard
// under a new name, its time set a day back (past the sweep's young-object floor).
struct Orphan {
  std::shared_ptr<mf::SuperfileEntry> entry;
  std::filesystem::path path;
};
Orphan orphan_upload(const std::shared_ptr<st::table::SupertableInner>& hidden) {
  auto listed = hidden->current()->get_all_superfiles_loaded();
  EXPECT_TRUE(listed && !listed->empty());
  auto entry = std::make_shared<mf::SuperfileEntry>(*listed->front());
  entry->superfile_id.value = mf::Uuid::new_v4();
  entry->uri.value = mf::Uuid::new_v4();
  const auto& disk = hidden->options()->storage;
  auto bytes = disk->get(listed->front()->storage_path());
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(disk->put_overwrite(entry->storage_path(), bytes->bytes));
  const auto path = *disk->local_path(entry->storage_path());
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  return {entry, path};
}

// A pin keeps its superfiles from a sweep with no grace, also across an ordinary commit
// of the hidden table and a drain (the pin's owner has not committed), until it is
// removed; the drain ignores it.
TEST(DrainRemoteCheckpoint, PinsSurviveCommitsSweepsAndDrainsUntilUnpinned) {
  VecTable t(4);
  t.append(0, 300);
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), dr::DrainOptions{}));
  auto hidden = t.hidden().inner();
  const auto upload = orphan_upload(hidden);

  ASSERT_TRUE(dr::pin_uploaded_superfiles(hidden, {upload.entry}));
  st::writer::CommitListMetadata m;
  m.deleted_user_ids_added = std::vector<StableId>{12345};
  ASSERT_TRUE(st::writer::persist_list_metadata(hidden, std::move(m)));
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(upload.path)) << "a pinned upload was swept";
  auto found = dr::load_drain_remote_checkpoint(*hidden);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(*found);  // a pin is no drain checkpoint

  t.append(300, 200);
  auto d = dr::drain_user_superfiles_to_hidden_cells(t.table(), dr::DrainOptions{});
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->rows, 200u);
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(upload.path)) << "the drain dropped another owner's pin";
  (void)dr::unpin_after_failed_publish(st::error::BuildError::store("publish failed"), hidden, {upload.entry});
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_FALSE(std::filesystem::exists(upload.path));
}

// A checkpoint of the sources of `t`'s user table, recording `shard` as uploaded.
dr::DrainRemoteState plan_of_all_sources(VecTable& t, const mf::EntryPtr& shard) {
  auto all = t.table().current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  dr::DrainRemoteState state;
  auto& c = state.checkpoint;
  c.epoch_id = std::string(64, 'e');
  c.options_hash = std::string(64, 'f');
  c.shard_count = 4;
  c.batch_layout.emplace_back();
  for (const auto& e : *all) {
    c.sources.push_back(dr::drain_checkpoint_source(*e));
    c.batch_layout.back().push_back(e->birth_version);
  }
  c.completed_shards = {{0, shard->superfile_id.to_string(), {}}};
  state.entries = {shard};
  return state;
}

// A plan whose sources are all drained (its commit landed, the clearing after it did
// not), found when nothing new is left to drain: the drain clears it and its scratch
// directory, so its uploads are no longer pinned.
TEST(DrainRemoteCheckpoint, AStalePlanIsClearedWhenNothingIsLeftToDrain) {
  VecTable t(4);
  t.append(0, 300);
  testing::TempDir scratch;
  dr::DrainOptions o;
  o.scratch_root = scratch.path();
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), o));
  auto hidden = t.hidden().inner();
  const auto upload = orphan_upload(hidden);
  const auto stale = plan_of_all_sources(t, upload.entry);
  ASSERT_TRUE(dr::save_drain_remote_checkpoint(hidden, stale));
  const auto dir = dr::drain_scratch_dir(scratch.path(), dr::maintenance_location(*hidden->options()->storage),
                                         stale.checkpoint.epoch_id);
  std::filesystem::create_directories(dir);

  auto d = dr::drain_user_superfiles_to_hidden_cells(t.table(), o);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_FALSE(d->ran);
  ASSERT_TRUE(hidden->refresh());
  auto found = dr::load_drain_remote_checkpoint(*hidden);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(*found) << "the stale plan is still stored";
  EXPECT_FALSE(std::filesystem::exists(dir));
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_FALSE(std::filesystem::exists(upload.path)) << "the stale plan's upload is still pinned";
}

// Pending parts stored whole by earlier versions (one drain checkpoint, or one pin) are
// still read: the checkpoint resumes, the entries of both stay pinned, and a pin added
// beside a checkpoint keeps it.
TEST(DrainRemoteCheckpoint, PendingPartsStoredWholeByEarlierVersionsAreHonoured) {
  VecTable t(4);
  t.append(0, 300);
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), dr::DrainOptions{}));
  auto hidden = t.hidden().inner();
  const auto shard = orphan_upload(hidden);
  const auto plan = plan_of_all_sources(t, shard.entry);
  const auto raw = [&](std::vector<uint8_t> metadata, mf::EntryPtr entry) {
    ASSERT_TRUE(st::stamp::stamp_slow_vector_state(hidden, st::slow_vector_state::PendingDrainState{metadata, {entry}},
                                                   false));
  };
  raw(dr::encode_drain_remote_checkpoint(plan.checkpoint), shard.entry);
  const auto pin = orphan_upload(hidden);
  ASSERT_TRUE(dr::pin_uploaded_superfiles(hidden, {pin.entry}));
  auto found = dr::load_drain_remote_checkpoint(*hidden);
  ASSERT_TRUE(found && *found) << (found ? "no checkpoint" : found.error().to_string());
  EXPECT_EQ((*found)->checkpoint.epoch_id, plan.checkpoint.epoch_id);
  ASSERT_EQ((*found)->entries.size(), 1u);
  EXPECT_EQ((*found)->entries[0]->superfile_id, shard.entry->superfile_id);
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(shard.path));
  EXPECT_TRUE(std::filesystem::exists(pin.path));

  raw(dr::upload_pin_metadata(), pin.entry);
  found = dr::load_drain_remote_checkpoint(*hidden);
  ASSERT_TRUE(found && !*found);
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(pin.path));
  // An older process may still be working under its pin: a closing stamp keeps it.
  st::stamp::StampReport report;
  ASSERT_TRUE(st::stamp::stamp_vector_state(hidden, false, report));
  ASSERT_TRUE(st::gc::gc(t.table(), st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(pin.path)) << "a closing stamp dropped an earlier version's pin";
}

// A stored plan that no longer fits the configuration is set aside with its uploads,
// never blocking the drain; rows land once.
TEST(DrainRemoteCheckpoint, APlanThatNoLongerFitsIsReplaced) {
  VecTable t(8);
  for (int a = 0; a < 3; ++a) t.append(a * 200, 200);
  auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
  std::atomic<int> uploads{0};
  fail_data_uploads_after(*disk, uploads, 1);
  auto handle = Supertable::open(table_options(disk, 8));
  ASSERT_TRUE(handle) << handle.error().to_string();
  dr::DrainOptions o;
  o.batch_superfiles = 1;
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  auto found = dr::load_drain_remote_checkpoint(*handle->inner()->hidden_index()->inner());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->checkpoint.completed_shards.size(), 1u);

  uploads = -1000;
  o.batch_superfiles = -1;  // one batch: another layout
  auto d = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->resumed_shards, 0u);
  EXPECT_EQ(d->rows, 600u);
  auto copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 600u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// How many times the hidden index stores each row, by its key n.
std::map<int64_t, int> copies_by_n(VecTable& t, const Supertable& handle) {
  auto id_to_n = t.ids();
  std::map<int64_t, int> out;
  for (const auto& [id, n] : hidden_row_copies(*handle.inner()->hidden_index())) out[id_to_n.at(id)] = n;
  return out;
}

// A drain with border replicas that resumes after some shards were uploaded skips the
// rows and replicas of those shards (when its batches run again, it still spends their
// share of the replica budget): the index ends as an uninterrupted drain leaves it, no
// row stored an extra time.
TEST(DrainCheckpoint, AResumedDrainKeepsTheReplicaBudgetOfItsUploadedShards) {
  auto replicating = [](st::options::SupertableOptions& o) { o.vector_settings.drain_replica_target_factor = 1.05f; };
  std::map<int64_t, int> whole;
  {
    VecTable ref(16, superfile::vector::Metric::L2Sq, replicating);
    for (int a = 0; a < 3; ++a) ref.append(a * 300, 300);
    dr::DrainOptions all;
    all.batch_superfiles = -1;
    auto d = dr::drain_user_superfiles_to_hidden_cells(ref.table(), all);
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_EQ(d->replicas, 45u);
    whole = copies_by_n(ref, ref.table());
  }
  // Resumed from storage alone (its batches run again), or with the local checkpoint too.
  for (bool same_scratch : {false, true}) {
    SCOPED_TRACE(same_scratch ? "same scratch" : "fresh scratch");
    VecTable t(16, superfile::vector::Metric::L2Sq, replicating);
    for (int a = 0; a < 3; ++a) t.append(a * 300, 300);
    auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
    std::atomic<int> uploads{0};
    fail_data_uploads_after(*disk, uploads, 2);
    auto o = table_options(disk, 16);
    replicating(o);
    auto handle = Supertable::open(o);
    ASSERT_TRUE(handle) << handle.error().to_string();
    testing::TempDir first, second;
    dr::DrainOptions opts;
    opts.batch_superfiles = -1;
    opts.scratch_root = first.path();
    ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, opts));
    uploads = -1000;
    if (!same_scratch) opts.scratch_root = second.path();
    auto d = dr::drain_user_superfiles_to_hidden_cells(*handle, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->resumed_shards, 2u);
    EXPECT_EQ(d->resumed_batches, same_scratch ? 1u : 0u);
    if (!same_scratch) EXPECT_LT(d->replicas, 45u);  // those of the uploaded shards are in them
    EXPECT_EQ(copies_by_n(t, *handle), whole);
    // The cell counts, taken from the recorded shards and the finished cells, count
    // every copy once.
    const auto strategy = handle->inner()->hidden_index()->current()->get_partition_strategy();
    uint64_t counted = 0;
    for (uint32_t c : std::get<mf::list::VectorCell>(strategy).clusters.counts()) counted += c;
    EXPECT_EQ(counted, 945u);
    EXPECT_EQ(d->rows, 945u);
  }
}

// A stored plan made under other placement settings is not resumed: its shards hold
// rows (and replicas) where these settings would not put them.
TEST(DrainRemoteCheckpoint, APlanPlacedUnderOtherSettingsIsReplaced) {
  VecTable t(16);
  for (int a = 0; a < 3; ++a) t.append(a * 300, 300);
  auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
  std::atomic<int> uploads{0};
  fail_data_uploads_after(*disk, uploads, 2);
  auto replicating = table_options(disk, 16);
  replicating.vector_settings.drain_replica_target_factor = 1.05f;
  auto first = Supertable::open(replicating);
  ASSERT_TRUE(first) << first.error().to_string();
  dr::DrainOptions o;
  o.batch_superfiles = -1;
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*first, o));

  uploads = -1000;
  auto plain = Supertable::open(table_options(disk, 16));
  ASSERT_TRUE(plain) << plain.error().to_string();
  auto d = dr::drain_user_superfiles_to_hidden_cells(*plain, o);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->resumed_shards, 0u);
  EXPECT_EQ(d->rows, 900u);
  auto copies = hidden_row_copies(*plain->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 900u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1) << "a row stored twice";
}

// Rows deleted between a run that uploaded some shards and the run that resumes it may
// sit in those shards: the resumed commit hides every such row.
TEST(DrainRemoteCheckpoint, RowsDeletedBeforeTheResumeStayHidden) {
  VecTable t(8);
  for (int a = 0; a < 3; ++a) t.append(a * 200, 200);
  auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
  std::atomic<int> uploads{0};
  fail_data_uploads_after(*disk, uploads, 2);
  auto handle = Supertable::open(table_options(disk, 8));
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, dr::DrainOptions{}));

  std::set<int64_t> gone;
  std::string listed;
  for (int64_t n = 0; n < 600; n += 3) {
    gone.insert(n);
    listed += (listed.empty() ? "" : ", ") + std::to_string(n);
  }
  // Through the delete path, with everything a delete records.
  auto removed = st::mutations::delete_where(t.table(), "n IN (" + listed + ")");
  ASSERT_TRUE(removed) << removed.error().to_string();
  ASSERT_EQ(removed->matched, gone.size());
  t.forget(gone);
  uploads = -1000;
  auto d = dr::drain_user_superfiles_to_hidden_cells(*handle, dr::DrainOptions{});
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_GE(d->resumed_shards, 1u);

  auto hidden = handle->inner()->hidden_index();
  auto deleted = st::hidden_deleted::deleted_user_ids(*hidden->current());
  ASSERT_TRUE(deleted);
  const std::set<StableId> hidden_ids((*deleted)->begin(), (*deleted)->end());
  const auto id_to_n = t.ids();
  size_t stored_deleted = 0;
  for (const auto& [id, copies] : hidden_row_copies(*hidden)) {
    if (!gone.count(id_to_n.at(id))) continue;
    ++stored_deleted;
    EXPECT_TRUE(hidden_ids.count(id)) << "deleted row " << id_to_n.at(id) << " is served again";
  }
  EXPECT_GT(stored_deleted, 0u);  // the recorded shards held some
}

// Rows deleted after the drain read them (their superfiles undrained, so only
// tombstoned) reach the hidden deleted-id list with the drain's commit.
TEST(Drain, RowsDeletedWhileDrainingAreHiddenByTheCommit) {
  VecTable t(4);
  t.append(0, 400);
  t.append(400, 300);
  auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
  std::atomic<bool> fired{false};
  disk->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    // A user data object is being read: its tombstones were looked up already.
    if (r.op == testing::StorageOp::Get && r.key.starts_with("data/") && !fired.exchange(true))
      t.remove({0, 1, 450}, /*hidden_list=*/false);
    return std::nullopt;
  });
  auto handle = Supertable::open(table_options(disk, 4));
  ASSERT_TRUE(handle) << handle.error().to_string();
  dr::DrainOptions o;
  o.batch_superfiles = -1;
  auto r = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(fired);
  EXPECT_GE(r->deleted_ids, 1u);
  // Whatever was moved of the three rows, none comes back from a search.
  (void)t.table().inner()->hidden_index()->inner()->refresh();
  EXPECT_GE(t.recall(t.queries(20, 7), 10), 0.95);
}

}  // namespace
}  // namespace korvel::draintest
