/*
 * Turns per-cell row spills into finished cell files and packs those files into shard superfiles.
 * Rows enter through CellSpills, which keeps one open writer per cell and at the end yields the
 * finished spills that build_shards_from_spills takes. Pool tasks there build each spilled cell
 * under temporary names and rename it in, while a CellRecorder job syncs the finished files,
 * reports them and deletes the spills. Once the cells are built and recorded, they are grouped by
 * shard and streamed into one scratch file per shard, which is then mapped. Cells restored from a
 * checkpoint skip the build and join at the grouping.
 */
#include "supertable/drain/spilled_cell.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime_bridge.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/scratch_file.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/writer_io.h"
#include "supertable/drain/cell_shard.h"
#include "supertable/read_error_conversion.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "supertable/table/supertable.h"
#include "supertable/pools.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/shard_build.h"
#include "utils/buffered_file.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::supertable::drain {

namespace {
namespace sv = superfile::vector;
// The most ids one record batch carries, 1 MiB at 16 bytes each; a larger cell is split over
// several batches.
constexpr size_t kIdChunk = 65536;
// Holds a whole number of ids: 512 of 16 bytes.
constexpr size_t kBuffer = 8192;
// A shard is written once, front to back, from cells of megabytes each.
constexpr size_t kShardBuffer = size_t{1} << 20;

BuildError from_superfile(const superfile::error::BuildError& e) { return BuildError::superfile(error::to_lower(e)); }

// The error_code overload turns a failed rename into a BuildError instead of an exception. Callers
// pass two names in one directory, so the rename stays within a file system and replaces an older
// file of that name in one step.
Result<void, BuildError> rename_in(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::string_view what) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("{} rename: {}", what, ec.message())));
  return {};
}

// The ids of one finished cell, read through an 8 KiB buffer, up to its document count.
Result<std::vector<StableId>, BuildError> read_ids(const SpilledPackedCell& c) {
  auto file = ::korvel::utils::BufferedFileReader::open(c.ids_path.string(), kBuffer);
  if (!file) return unexpected(BuildError::store(fmt::format("cell ids spill open: {}", file.error().to_string())));
  // Sized from the cell's record, not from the file: 3 documents ask for 48 bytes, and a cell
  // without documents gives an empty vector.
  std::vector<StableId> out(c.n_docs);
  for (auto& id : out) {
    uint8_t raw[16];
    auto got = file->read_exact(raw, sizeof raw);
    if (!got) return unexpected(BuildError::store(fmt::format("cell ids spill read: {}", got.error().to_string())));
    // A read can succeed and still deliver no full id, when the file ends early. Without this
    // check the id would be decoded from uninitialised bytes.
    if (!*got)
      return unexpected(
          BuildError::store(fmt::format("cell ids spill read: cell {} holds fewer than {} ids", c.cell, c.n_docs)));
    id = static_cast<StableId>(::korvel::utils::le::load_u128(raw));
  }
  return out;
}
// fsync acts on the file, not on the descriptor that wrote it, so a fresh read-only descriptor
// also flushes what the builder or spill writer wrote earlier.
Result<void, BuildError> sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(BuildError::store(fmt::format("cell sync {}: {}", path.string(), std::strerror(errno))));
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the fsync error is kept before it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(BuildError::store(fmt::format("cell sync {}: {}", path.string(), std::strerror(err))));
  return {};
}

// Finished cells reach stable storage and the checkpoint off the pool's threads: a sync
// waits on the device (on a journaling file system also on writes queued before it),
// which would leave a CPU idle between two builds. One job at a time takes every cell
// finished so far, syncs both files of each, records them together and only then
// removes their spills, so a recorded cell is always on disk and an unrecorded one
// still has its spill.
class CellRecorder {
 public:
  explicit CellRecorder(const CellFinished& record) : record_(record) {}
  CellRecorder(const CellRecorder&) = delete;
  CellRecorder& operator=(const CellRecorder&) = delete;
  // The spawned jobs capture this, so they are joined on early returns too. A destructor has no
  // way to return the error, which is why a caller that needs it calls finish itself first.
  ~CellRecorder() { (void)finish(); }

  // Queues a built cell with the spill it was built from; an earlier recording's
  // failure, once known. Even starting writeback can wait on a busy device, so that too
  // is the job's.
  Result<void, BuildError> add(SpilledPackedCell cell, const sv::SpilledCellRows& rows) {
    std::lock_guard lock(mu_);
    // The first failure sticks: later cells are refused, so each build task that gets here fails
    // too instead of queueing a cell that would not be recorded.
    if (failed_) return unexpected(*failed_);
    pending_.push_back({std::move(cell), rows.rows_path, rows.quants_path});
    // At most one job runs. While running_ is set, a cell waits in pending_ and the current job
    // takes it with its next batch: if cells 4, 9 and 12 finish while cell 1 is syncing, the next
    // batch holds all three.
    if (!running_) {
      running_ = true;
      jobs_.push_back(runtime_bridge::spawn([this] { run(); }));
    }
    return {};
  }

  // Waits until every queued cell is recorded.
  Result<void, BuildError> finish() {
    // An add may spawn a new job while the earlier ones are joined, so this repeats until a pass
    // finds no handles.
    for (;;) {
      std::vector<runtime_bridge::JoinHandle<void>> jobs;
      {
        std::lock_guard lock(mu_);
        // The handles are swapped out so that joining happens without the lock. A job needs mu_ to
        // leave run, so joining with it held would deadlock.
        jobs.swap(jobs_);
      }
      if (jobs.empty()) break;
      for (auto& j : jobs)
        if (auto r = j.join(); !r) fail(BuildError::store(fmt::format("cell record: {}", r.error().message)));
    }
    std::lock_guard lock(mu_);
    if (failed_) return unexpected(*failed_);
    return {};
  }

 private:
  struct Pending {
    SpilledPackedCell cell;
    std::filesystem::path rows, quants;
  };

  void fail(BuildError e) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(e);
  }

  void run() {
    for (;;) {
      std::vector<Pending> batch;
      {
        std::lock_guard lock(mu_);
        // The empty check and the reset of running_ share one hold of the lock. A cell queued
        // before it is seen by this job, and one queued after it finds running_ false and spawns
        // the next job, so none is stranded. After a failure the queued cells are dropped
        // unrecorded and their spills stay.
        if (pending_.empty() || failed_) {
          pending_.clear();
          running_ = false;
          return;
        }
        batch.swap(pending_);
      }
      if (auto r = record(batch); !r) fail(std::move(r).error());
    }
  }

  // Writeback starts for the whole batch first, so the device works on the later files while the
  // first sync waits. A failed sync or recording returns before any spill of the batch is removed,
  // even for cells that were already synced.
  Result<void, BuildError> record(const std::vector<Pending>& batch) {
    for (const auto& p : batch) {
      sv::start_writeback(p.cell.subsection_path);
      sv::start_writeback(p.cell.ids_path);
    }
    std::vector<SpilledPackedCell> cells;
    cells.reserve(batch.size());
    for (const auto& p : batch) {
      KORVEL_TRY(sync_file(p.cell.subsection_path));
      KORVEL_TRY(sync_file(p.cell.ids_path));
      cells.push_back(p.cell);
    }
    // The hook may be unset; the spills are then removed after the syncs alone.
    if (record_) KORVEL_TRY(record_(cells));
    for (const auto& p : batch) {
      std::error_code ec;
      // Removal is best effort: ec is not read, so a spill that cannot be deleted does not fail a
      // cell already recorded.
      std::filesystem::remove(p.rows, ec);
      std::filesystem::remove(p.quants, ec);
    }
    return {};
  }

  // Only a reference, so the hook must outlive the recorder; build_shards_from_spills passes a
  // member of its hooks argument.
  const CellFinished& record_;
  // Guards the fields below it.
  std::mutex mu_;
  std::vector<Pending> pending_;
  bool running_ = false;
  std::optional<BuildError> failed_;
  std::vector<runtime_bridge::JoinHandle<void>> jobs_;
};
}  // namespace

std::filesystem::path cell_subsection_path(const std::filesystem::path& dir, uint32_t cell) {
  return dir / fmt::format("cell-{}.ivf", cell);
}
std::filesystem::path cell_ids_path(const std::filesystem::path& dir, uint32_t cell) {
  return dir / fmt::format("cell-{}.ids", cell);
}

// The pointer leads into a node of writers_ and holds until finish clears the map. rabitq_len
// counts only when the spill is created; for an existing one it is ignored.
Result<sv::MaterializedRowSpillWriter*, BuildError> CellSpills::writer_for(uint32_t cell, uint64_t rabitq_len) {
  // A null slot is a gap left by the resize below: if cell 7 comes first, slots 0 to 6 are null,
  // and those cells still go through the map once.
  if (cell < by_cell_.size() && by_cell_[cell]) return by_cell_[cell];
  auto it = writers_.find(cell);
  if (it == writers_.end()) {
    auto w = sv::MaterializedRowSpillWriter::create(dir_, cell, dim_, rabitq_len);
    if (!w) return unexpected(from_superfile(w.error()));
    it = writers_.emplace(cell, std::move(*w)).first;
  }
  // Cell ids are below the grid's cell count; a stray large one is only not cached.
  constexpr uint32_t kCachedCells = 1u << 22;
  // The cap bounds the table at 4194304 pointers, 32 MiB at 8 bytes each. Cells at or above it are
  // found by a map search on each append.
  if (cell < kCachedCells) {
    if (cell >= by_cell_.size()) by_cell_.resize(size_t(cell) + 1, nullptr);
    by_cell_[cell] = &it->second;
  }
  return &it->second;
}

Result<void, BuildError> CellSpills::append(uint32_t cell, const Row& row) {
  sv::MaterializedRowSpillWriter* w = nullptr;
  KORVEL_TRY_ASSIGN(w, writer_for(cell, row.rabitq.size()));
  if (auto r = w->append(row); !r) return unexpected(from_superfile(r.error()));
  return {};
}

Result<void, BuildError> CellSpills::append(uint32_t cell, const sv::FlatIvfRows& rows, size_t i) {
  sv::MaterializedRowSpillWriter* w = nullptr;
  KORVEL_TRY_ASSIGN(w, writer_for(cell, rows.rabitq_len));
  if (auto r = w->append(rows, i); !r) return unexpected(from_superfile(r.error()));
  return {};
}

Result<void, BuildError> CellSpills::resume(uint32_t cell, const sv::SpillShape& shape) {
  auto w = sv::MaterializedRowSpillWriter::resume(dir_, cell, shape);
  if (!w) return unexpected(from_superfile(w.error()));
  // An existing writer is assigned over inside its map node, so a pointer cached in by_cell_ leads
  // to the resumed writer. A new cell is cached later, by its first append.
  writers_.insert_or_assign(cell, std::move(*w));
  return {};
}

void CellSpills::start_writeback() const {
  for (const auto& [cell, w] : writers_) {
    sv::start_writeback(sv::cell_rows_path(dir_, cell));
    sv::start_writeback(sv::cell_quants_path(dir_, cell));
  }
}

// Shapes are returned only when every spill has synced. The first failure drops those gathered so
// far, so a checkpoint cannot record part of the cells as the whole.
Result<std::map<uint32_t, sv::SpillShape>, BuildError> CellSpills::sync_all() {
  std::map<uint32_t, sv::SpillShape> out;
  for (auto& [cell, w] : writers_) {
    auto shape = w.sync();
    if (!shape) return unexpected(from_superfile(shape.error()));
    out.emplace(cell, *shape);
  }
  return out;
}

Result<std::map<uint32_t, sv::SpilledCellRows>, BuildError> CellSpills::finish() && {
  std::map<uint32_t, sv::SpilledCellRows> out;
  for (auto& [cell, w] : writers_) {
    auto done = std::move(w).finish();
    if (!done) return unexpected(from_superfile(done.error()));
    out.emplace(cell, std::move(*done));
  }
  // The writers were consumed by the loop, and by_cell_ must go with them because its pointers
  // lead into this map's nodes.
  writers_.clear();
  by_cell_.clear();
  return out;
}

Result<std::map<uint32_t, sv::SpillShape>, BuildError> sync_finished_spills(
    const std::map<uint32_t, sv::SpilledCellRows>& spills) {
  // Every file heads for the device before the first sync waits on one.
  for (const auto& [cell, rows] : spills) {
    sv::start_writeback(rows.rows_path);
    sv::start_writeback(rows.quants_path);
  }
  std::map<uint32_t, sv::SpillShape> out;
  for (const auto& [cell, rows] : spills) {
    KORVEL_TRY(sync_file(rows.rows_path));
    KORVEL_TRY(sync_file(rows.quants_path));
    // Added only once both files are synced, so a recorded shape never promises rows that are
    // still only in memory.
    out.emplace(cell, sv::SpillShape{rows.dim, rows.rabitq_len, rows.n_rows, rows.n_quants, rows.codec});
  }
  return out;
}

// The paths are left out because they follow from the directory and the cell number;
// restore_spilled_packed_cell derives them again and maps the codec id back.
DrainLocalCell local_cell_of(const SpilledPackedCell& cell) {
  return DrainLocalCell{cell.subsection_len, cell.n_docs, sv::rerank_codec_id(cell.codec)};
}

// Compares lengths only and does not read the contents, so taking back a large cell costs two
// metadata lookups.
Result<SpilledPackedCell, BuildError> restore_spilled_packed_cell(const std::filesystem::path& dir, uint32_t cell,
                                                                  const DrainLocalCell& record) {
  const auto codec = sv::rerank_codec_from_id(record.rerank_codec_id);
  if (!codec)
    return unexpected(BuildError::store(fmt::format("cell {}: checkpoint has unknown codec id {}", cell,
                                                    record.rerank_codec_id)));
  const auto ivf = cell_subsection_path(dir, cell), ids = cell_ids_path(dir, cell);
  std::error_code ec;
  const uint64_t ivf_len = std::filesystem::file_size(ivf, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("cell subsection metadata: {}", ec.message())));
  if (ivf_len != record.subsection_len)
    return unexpected(BuildError::store(fmt::format("cell {}: checkpointed subsection length {} != file length {}", cell,
                                                    record.subsection_len, ivf_len)));
  const uint64_t ids_len = std::filesystem::file_size(ids, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("cell ids metadata: {}", ec.message())));
  // Widened before multiplying: 300000000 documents need 4800000000 bytes, more than 32 bits hold.
  if (ids_len != 16 * uint64_t(record.n_docs))
    return unexpected(BuildError::store(fmt::format("cell {}: checkpointed ids length {} != file length {}", cell,
                                                    16 * uint64_t(record.n_docs), ids_len)));
  return SpilledPackedCell{ivf, ids, record.subsection_len, cell, record.n_docs, *codec};
}

Result<SpilledPackedCell, BuildError> build_spilled_packed_cell_from_rows(const std::filesystem::path& dir, uint32_t cell,
                                                                         sv::SpilledCellRows rows,
                                                                         const schema::VectorConfig& column, bool sync) {
  const auto ivf = cell_subsection_path(dir, cell), ids = cell_ids_path(dir, cell);
  const auto ivf_tmp = dir / fmt::format("cell-{}.ivf.tmp", cell), ids_tmp = dir / fmt::format("cell-{}.ids.tmp", cell);
  // Read before rows is moved from: the arguments of the call below are evaluated in no fixed
  // order, so reading n_rows there could come after the move.
  const uint32_t n = rows.n_rows;
  auto built = sv::build_cell_subsection_from_source(writer::cell_vector_config(column, n),
                                                     writer::cell_fine_cluster_count(column.dim, n),
                                                     sv::CellPackSource::from_spill(std::move(rows)), ivf_tmp, ids_tmp, dir,
                                                     sync);
  if (!built) return unexpected(from_superfile(built.error()));
  // A failed build leaves at most ".tmp" names behind, which a restore does not look at. With sync
  // false the final names appear before the contents are known to be on the device, so the caller
  // has to sync both files before recording the cell, as CellRecorder does.
  KORVEL_TRY(rename_in(ivf_tmp, ivf, "cell subsection"));
  KORVEL_TRY(rename_in(ids_tmp, ids, "cell ids"));
  return SpilledPackedCell{ivf, ids, built->length, cell, built->n_docs, built->codec};
}

Result<writer::PreparedSuperfile, BuildError> build_prepared_from_spilled_cells(
    const table::SupertableInner& hidden, const std::filesystem::path& dir, uint32_t hint,
    std::vector<SpilledPackedCell> cells, reader_cache::disk::sources::MapHandle* map,
    superfile::format::ScratchFile* file_out) {
  if (cells.empty()) return unexpected(BuildError::make(BuildError::Kind::NoDocuments));
  // Fixes one order for both passes below: the id batches and the subsection sources must list the
  // cells alike, or a document would get the id of another cell's document. Cells 12, 4, 8 are
  // packed as 4, 8, 12.
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.cell < b.cell; });
  // One snapshot serves the options, the schema and the prepared entry, so they agree even if the
  // table's current one changes meanwhile.
  const auto snapshot = hidden.current();
  auto options = writer::builder_options_of(*snapshot);
  options.vector_layout = superfile::builder::VectorLayout::MultiCellIvf;
  auto builder = superfile::builder::SuperfileBuilder::create(std::move(options));
  if (!builder) return unexpected(from_superfile(builder.error()));
  const auto schema = snapshot->scalar_schema();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t rows = 0;
  std::optional<StableId> lo, hi;
  for (const auto& c : cells) {
    std::vector<StableId> ids;
    KORVEL_TRY_ASSIGN(ids, read_ids(c));
    // A cell of 150000 ids gives batches of 65536, 65536 and 18928.
    for (size_t at = 0; at < ids.size(); at += kIdChunk) {
      auto chunk = std::span<const StableId>(ids).subspan(at, std::min(kIdChunk, ids.size() - at));
      const auto [a, b] = std::minmax_element(chunk.begin(), chunk.end());
      // The range is folded over the chunks of all cells, without assuming sorted ids: a chunk
      // spanning 40 to 90 and then one spanning 10 to 60 give 10 and 90.
      lo = lo ? std::min(*lo, *a) : *a;
      hi = hi ? std::max(*hi, *b) : *b;
      std::shared_ptr<arrow::RecordBatch> batch;
      KORVEL_TRY_ASSIGN(batch, ids_only_batch(schema, chunk));
      if (auto r = builder->add_batch_ids_only(batch); !r) return unexpected(from_superfile(r.error()));
      batches.push_back(std::move(batch));
      rows += chunk.size();
    }
  }
  std::vector<sv::FileSubsectionSource> sources;
  for (const auto& c : cells) sources.emplace_back(c.subsection_path, c.subsection_len, c.cell, c.n_docs, c.codec);
  std::vector<const sv::MultiCellSubsectionSource*> ptrs;
  // Pointers are taken only after sources has stopped growing; a reallocation would leave earlier
  // ones dangling.
  for (const auto& s : sources) ptrs.push_back(&s);

  auto tmp = superfile::format::ScratchFile::create(".tmp", dir);
  if (!tmp) return unexpected(BuildError::store(fmt::format("packed shard temp create: {}", tmp.error().to_string())));
  auto file = ::korvel::utils::BufferedFileWriter::create(tmp->path(), kShardBuffer);
  if (!file)
    return unexpected(BuildError::store(fmt::format("packed shard temp create: {}", file.error().to_string())));
  if (auto r = superfile::builder::SuperfileBuilder::finish_multi_cell_sources_to(std::move(*builder), ptrs, *file); !r)
    return unexpected(from_superfile(r.error()));
  // Closing writes out what is still buffered, so it has to come before the mapping, which would
  // otherwise lack the shard's tail.
  if (auto r = file->close(); !r)
    return unexpected(BuildError::store(fmt::format("packed shard temp flush: {}", r.error().to_string())));
  // The shard goes to storage next: its pages head for the device while it is prepared.
  if (file_out) sv::start_writeback(tmp->path());
  auto mapped = reader_cache::disk::sources::mmap_readonly_with_handle(tmp->path());
  if (!mapped) return unexpected(BuildError::store(fmt::format("packed shard mmap: {}", mapped.error().to_string())));
  // The mapping keeps the bytes readable once the scratch file's name is gone.
  if (map) *map = mapped->first;
  // Moved last, because the path is needed up to the mapping.
  if (file_out) *file_out = std::move(*tmp);
  // The zeros apply when the cells hold no ids at all.
  return prepare_cell_shard(hidden, *snapshot, hint, std::move(mapped->second), batches, rows, lo.value_or(0),
                            hi.value_or(0));
}

Result<std::vector<writer::PreparedSuperfile>, BuildError> build_shards_from_spills(
    const table::SupertableInner& hidden, const std::filesystem::path& dir, std::map<uint32_t, CellSource> sources,
    size_t w, const ShardHooks& hooks) {
  const auto& opts = *hidden.options();
  if (opts.vector_columns.empty()) return unexpected(BuildError::store("drain pack requires a vector column"));
  const auto& column = opts.vector_columns.front();
  auto& pool = hooks.pool ? *hooks.pool : opts.writer_pool ? *opts.writer_pool : options::shared_writer_pool();
  // Cells first, each on its own task: a shard holds many cells, and with few shards a
  // task per shard would leave most threads idle.
  std::vector<std::pair<uint32_t, CellSource>> keyed;
  // A flat vector, in the map's ascending cell order, lets the tasks address cells by index.
  for (auto& [c, source] : sources) keyed.emplace_back(c, std::move(source));
  std::vector<size_t> to_build;
  for (size_t i = 0; i < keyed.size(); ++i)
    if (std::holds_alternative<sv::SpilledCellRows>(keyed[i].second)) to_build.push_back(i);
  // The largest cells start first, so no long one is left for the end.
  std::stable_sort(to_build.begin(), to_build.end(), [&](size_t a, size_t b) {
    return std::get<sv::SpilledCellRows>(keyed[a].second).n_rows > std::get<sv::SpilledCellRows>(keyed[b].second).n_rows;
  });
  CellRecorder recorder(hooks.finished);
  // The tasks need no lock on keyed: to_build holds each index once, so each task touches its own
  // element, and the vector does not grow meanwhile.
  auto cells_built = build::fanout_indices_metered(pool, nullptr, to_build.size(), [&](size_t k) -> Result<void, BuildError> {
    auto& [c, source] = keyed[to_build[k]];
    const auto rows = std::get<sv::SpilledCellRows>(source);
    if (hooks.spilled) KORVEL_TRY(hooks.spilled(c, rows));
    SpilledPackedCell built;
    // Built without syncing, since the recorder's job syncs both files and the pool thread can go
    // on to the next cell.
    KORVEL_TRY_ASSIGN(built, build_spilled_packed_cell_from_rows(dir, c, rows, column, false));
    KORVEL_TRY(recorder.add(built, rows));
    source = std::move(built);
    return {};
  });
  // Awaited before either result is checked, so that cells queued before another cell's build
  // failed can still be recorded and taken back by a later run. If both failed, the build error is
  // the one returned.
  auto recorded = recorder.finish();
  KORVEL_TRY(cells_built);
  KORVEL_TRY(recorded);
  // With w = 4, cells 2, 6 and 10 share shard 2.
  auto shards = writer::group_cells_by_packed_shard(std::move(keyed), w);
  using Shard = std::pair<uint32_t, std::vector<std::pair<uint32_t, CellSource>>>;
  auto job = [&](const Shard& s) -> Result<writer::PreparedSuperfile, BuildError> {
    std::vector<SpilledPackedCell> cells;
    // Spills were replaced by built cells above, so the variant holds this alternative; std::get
    // would throw otherwise.
    for (const auto& [c, source] : s.second) cells.push_back(std::get<SpilledPackedCell>(source));
    writer::PreparedSuperfile prepared;
    reader_cache::disk::sources::MapHandle map;
    // Owned by the job so that the path stays valid until the built hook returns. The prepared
    // shard does not need the name afterwards, as its bytes come from the mapping.
    superfile::format::ScratchFile file;
    KORVEL_TRY_ASSIGN(prepared, build_prepared_from_spilled_cells(hidden, dir, s.first, std::move(cells), &map,
                                                                  hooks.built ? &file : nullptr));
    if (hooks.built) KORVEL_TRY(hooks.built(s.first, prepared, file.path()));
    if (map && hooks.mapped) hooks.mapped(std::move(map));
    return prepared;
  };
  if (!hooks.beside) return build::fanout_shards_metered(pool, nullptr, std::span<const Shard>(shards), job);
  std::vector<SpilledPackedCell> cells;
  for (const auto& s : shards)
    for (const auto& [c, source] : s.second) cells.push_back(std::get<SpilledPackedCell>(source));
  // The first task is the hook's, so that it starts beside the first shard.
  std::vector<std::optional<writer::PreparedSuperfile>> slots(shards.size());
  KORVEL_TRY(build::fanout_indices_metered(pool, nullptr, shards.size() + 1, [&](size_t i) -> Result<void, BuildError> {
    if (i == 0) return hooks.beside(cells);
    KORVEL_TRY_ASSIGN(slots[i - 1], job(shards[i - 1]));
    return {};
  }));
  std::vector<writer::PreparedSuperfile> out;
  out.reserve(slots.size());
  // A failed task has already returned its error above, so each slot is filled here.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace korvel::supertable::drain
