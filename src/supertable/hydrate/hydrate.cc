/*
 * Loads a stream of record batches into a table in passes: each pass collects chunks as memory
 * allows, builds one superfile per chunk on the reader pool and publishes them together.
 * hydrate_from_reader drives the loop with one snapshot, next_chunk cuts the input, and
 * build_chunk makes the superfile bytes and statistics. ChunkState carries a batch that was read
 * too early over to the next chunk or pass. The row total grows only after a publish, so a failure
 * reports just the rows of earlier passes.
 */
#include "supertable/hydrate/hydrate.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>

// The writer headers name the engine's utils unqualified: they come before the handle's.
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/commit_appends.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/reclaim.h"
#include "supertable/writer/shard_build.h"
#include "supertable/writer/supertable_writer.h"
#include "supertable/writer/upload.h"
#include "memory/connection_memory_budget.h"
#include "runtime_bridge.h"
#include "runtime_metrics/ingest.h"
#include "runtime_metrics/rss.h"
#include "superfile/builder/compaction.h"
#include "superfile/format/footer/byte_io.h"
#include "supertable/pools.h"
#include "supertable/schema/resolve.h"
#include "supertable/table/supertable.h"
#include "supertable/utils/vector_split.h"
#include "utils/log.h"
#include "utils/int128.h"

namespace korvel::supertable::hydrate {

namespace {
constexpr std::string_view kTarget = "korvel::supertable::hydrate";
constexpr uint64_t kMaxChunkRows = 4294967295u;
using error::BuildError;
using manifest::ManifestSnapshot;
namespace wr = supertable::writer;

uint64_t visible_bytes(const arrow::RecordBatch& b) {
  uint64_t n = 0;
  for (const auto& c : b.columns()) n += runtime_metrics::ingest::visible_array_bytes(*c);
  return n;
}

// Visible bytes plus 32 bytes a row, with 30 percent on top: 1,000 rows of 68,000 bytes give
// (32,000 + 68,000) * 13 / 10 = 130,000. The 128-bit sum is capped at the 64-bit maximum, so a
// huge chunk can't wrap to a small estimate.
uint64_t estimate(uint64_t rows, uint64_t bytes) {
  const UInt128 e = (static_cast<UInt128>(rows) * 32 + bytes) * 13 / 10;
  return e > UINT64_MAX ? UINT64_MAX : std::max<uint64_t>(1, static_cast<uint64_t>(e));
}

// The memory a pass may use: the smaller of what the enforcing budget and the process
// can spare (two fifths of the latter); none when neither is known.
std::optional<uint64_t> available_memory(const memory::ConnectionMemoryBudget* budget) {
  std::optional<uint64_t> a;
  // Use above the limit counts as 0 left; the unsigned subtraction would otherwise wrap to a huge
  // allowance.
  if (budget && budget->limit()) a = budget->used() > *budget->limit() ? 0 : *budget->limit() - budget->used();
  if (auto process = runtime_metrics::rss::memory_budget()) {
    const uint64_t v = process->first / 5 * 2;
    a = a ? std::min(*a, v) : v;
  }
  return a;
}

// Builds one chunk into one superfile of body and stable ids only.
Result<wr::ShardOutput, BuildError> build_chunk(table::SupertableInner& table, const ManifestSnapshot& snapshot,
                                                const Chunk& chunk) {
  // Chunks end on batch boundaries, so the last batch can carry one past this limit even though
  // the row target is capped to it.
  if (chunk.rows > kMaxChunkRows) return unexpected(BuildError::hydrate_chunk_too_large(chunk.rows, kMaxChunkRows));
  const auto& id_column = table.options()->id_column;
  // One run of ids is taken for the whole chunk and dealt out to its batches in order: batches of
  // 60 and 40 rows get the first 60 and the next 40. Chunks are built on pool threads, so id order
  // across chunks need not follow the input.
  const auto ids = table.next_row_ids(chunk.rows);
  const auto scalar = snapshot.scalar_schema();
  std::vector<std::shared_ptr<arrow::RecordBatch>> prepared;
  size_t next = 0;
  for (const auto& b : chunk.batches) {
    std::shared_ptr<arrow::RecordBatch> resolved;
    KORVEL_TRY_ASSIGN(resolved, resolve_to_table(b, snapshot, id_column));
    vector_split::SplitBatch split;
    KORVEL_TRY_ASSIGN(split, vector_split::split_vectors(resolved, snapshot));
    const auto n = static_cast<size_t>(split.scalar->num_rows());
    std::vector<UInt128> mine(ids.begin() + static_cast<std::ptrdiff_t>(next),
                                       ids.begin() + static_cast<std::ptrdiff_t>(next + n));
    next += n;
    auto with_ids = vector_split::with_id_column(split.scalar, mine, id_column);
    auto conformed = schema::resolve::try_conform(with_ids, scalar);
    if (!conformed) return unexpected(BuildError::schema(std::move(conformed).error()));
    prepared.push_back(std::move(*conformed));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(32 * chunk.rows + chunk.bytes);
  superfile::format::footer::VectorByteWriter sink(bytes);
  auto built = superfile::builder::build_no_blob_from_batches_to(wr::builder_options_of(snapshot), prepared, sink);
  if (!built) return unexpected(BuildError::superfile(error::to_lower(built.error())));
  wr::ShardOutput out;
  out.bytes = ::korvel::utils::Bytes::from_vector(std::move(bytes));
  out.scalar_stats = superfile::stats::ScalarStatsAgg::from_batches(*scalar, prepared);
  out.n_rows = chunk.rows;
  // Using the first and last id as the range relies on next_row_ids returning them in ascending
  // order.
  if (!ids.empty()) {
    out.id_min = static_cast<StableId>(ids.front());
    out.id_max = static_cast<StableId>(ids.back());
  }
  return out;
}
}  // namespace

std::string HydrateFailure::to_string() const {
  if (rows_committed == 0) return error.to_string();
  return fmt::format("hydrate failed after {} rows were committed: {}", rows_committed, error.to_string());
}

Result<std::shared_ptr<arrow::RecordBatch>, BuildError> resolve_to_table(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                        const ManifestSnapshot& snapshot,
                                                                        const std::string& id_column) {
  auto resolved = schema::resolve::resolve_batch(batch, *snapshot.table_schema(), id_column);
  if (!resolved) return unexpected(BuildError::schema(std::move(resolved).error()));
  if (!resolved->additions.empty())
    return unexpected(BuildError::schema(schema::SchemaError::invalid(
        fmt::format("hydrate doesn't add columns, and `{}` is not in the table; add it with append or a schema change "
                    "first",
                    resolved->additions.front().name))));
  return std::move(resolved->batch);
}

// Takes the batch held back by the previous call first, and reads on when there is none. Batches
// stay whole: with a target of 100 rows, two batches of 60 make a chunk of 120. A read error
// discards what this call has collected.
Result<std::optional<Chunk>, BuildError> next_chunk(ChunkState& state) {
  Chunk chunk;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch = std::exchange(state.pending, nullptr);
    if (!batch) {
      auto read = state.reader->Next();
      if (!read.ok())
        return unexpected(BuildError::hydrate_input(
            error::LowerError::other(error::LowerError::Origin::Other, read.status().ToString())));
      batch = std::move(*read);
      if (!batch) break;
      if (batch->num_rows() == 0) continue;
    }
    const uint64_t rows = static_cast<uint64_t>(batch->num_rows());
    const uint64_t bytes = visible_bytes(*batch);
    // With a cap of 10,000, a chunk of 100 rows and 4,000 bytes can't take a batch of 100 rows and
    // 1,000 bytes: 32 * 200 + 5,000 = 11,400. Without the test for an empty chunk, an oversized
    // first batch would yield no chunk, which the caller takes as the end of input.
    if (!chunk.batches.empty() && state.byte_cap &&
        32 * (chunk.rows + rows) + chunk.bytes + bytes > *state.byte_cap) {
      state.pending = std::move(batch);
      break;
    }
    chunk.batches.push_back(std::move(batch));
    chunk.rows += rows;
    chunk.bytes += bytes;
    if (chunk.rows >= state.target_rows) break;
  }
  if (chunk.batches.empty()) return std::optional<Chunk>{};
  return std::optional<Chunk>{std::move(chunk)};
}

Result<uint64_t, HydrateFailure> hydrate_from_reader(const table::Supertable& table, arrow::RecordBatchReader& reader,
                                                     uint64_t target_rows) {
  uint64_t rows_total = 0, superfiles_total = 0;
  auto fail = [&](BuildError e) { return unexpected(HydrateFailure{std::move(e), rows_total}); };
  if (target_rows == 0) return fail(BuildError::make(BuildError::Kind::HydrateTargetRows));
  auto writer = wr::SupertableWriter::acquire(table.inner());
  if (!writer) return fail(std::move(writer).error());
  const auto& inner = table.inner();
  const auto& options = *inner->options();
  // Read once, after the writer is acquired, and used by every pass for resolving, building and
  // publishing.
  const auto snapshot = inner->current();
  const auto build_options = wr::builder_options_of(*snapshot);
  // Chunks are built without index data, so a table with full-text or vector columns is refused
  // before any input is read.
  if (!build_options.fts_columns.empty() || !build_options.vector_columns.empty())
    return fail(BuildError::hydrate_indexed_table(build_options.fts_columns.size(), build_options.vector_columns.size()));
  // An empty batch with the reader's schema tests the columns up front, so a mismatch there fails
  // before anything is read or committed.
  auto empty = arrow::RecordBatch::MakeEmpty(reader.schema());
  if (!empty.ok()) return fail(BuildError::hydrate_input(error::LowerError::other(error::LowerError::Origin::Other, empty.status().ToString())));
  if (auto r = resolve_to_table(*empty, *snapshot, options.id_column); !r) return fail(std::move(r).error());

  auto& reader_pool = options.reader_pool ? *options.reader_pool : options::shared_reader_pool();
  const size_t max_chunks = std::max<size_t>(1, reader_pool.threads());
  ChunkState state{&reader, std::min<uint64_t>(target_rows, kMaxChunkRows), std::nullopt, nullptr};
  auto* stats = runtime_metrics::op_stats::current().get();
  for (;;) {
    const auto available = available_memory(options.memory_budget.get());
    // The inverse of the factor in estimate: 130,000 bytes available give a cap of 100,000. It is
    // worked out anew for each pass. With no memory left the cap is 1, and next_chunk still takes
    // one batch per chunk.
    state.byte_cap = available ? std::optional<uint64_t>(std::max<uint64_t>(1, static_cast<uint64_t>(
                                                                                   static_cast<UInt128>(*available) * 10 / 13)))
                               : std::nullopt;
    std::vector<Chunk> pass;
    uint64_t pass_estimate = 0, largest = 0, pass_rows = 0, pass_bytes = 0;
    for (;;) {
      auto chunk = next_chunk(state);
      if (!chunk) return fail(std::move(chunk).error());
      if (!*chunk) break;
      const uint64_t e = estimate((*chunk)->rows, (*chunk)->bytes);
      pass_estimate += e;
      largest = std::max(largest, e);
      pass_rows += (*chunk)->rows;
      pass_bytes += (*chunk)->bytes;
      pass.push_back(std::move(**chunk));
      // A pass takes one chunk when the available memory is unknown or the pool has a single
      // thread. Otherwise it grows until it has a chunk per thread, or until another chunk as
      // large as the largest so far wouldn't fit: with 1,000 available and estimates of 300, it
      // goes on after two chunks (600 + 300) and stops after three (900 + 300).
      if (!available || max_chunks < 2 || pass.size() >= max_chunks || pass_estimate + largest > *available) break;
    }
    if (pass.empty()) break;

    // Declared at the level of the pass so that it covers both the build and the publish.
    memory::Reservation reservation;
    if (options.memory_budget) {
      auto r = options.memory_budget->try_reserve(pass_estimate);
      if (!r) return fail(BuildError::make(BuildError::Kind::OverBudget, "during hydrate, " + r.error().to_string()));
      reservation = std::move(*r);
    }
    // Each task writes only the slot of its own chunk, so the tasks need no lock and the outputs
    // keep the input order. The slots may be dereferenced only after `built` is checked, since a
    // failed task leaves its slot empty.
    std::vector<std::optional<wr::ShardOutput>> slots(pass.size());
    auto built = build::fanout_indices_metered(reader_pool, nullptr, pass.size(), [&](size_t i) -> Result<void, BuildError> {
      wr::ShardOutput out;
      KORVEL_TRY_ASSIGN(out, build_chunk(*inner, *snapshot, pass[i]));
      slots[i] = std::move(out);
      return {};
    });
    if (!built) return fail(std::move(built).error());
    std::vector<wr::ShardOutput> outputs;
    for (auto& s : slots) outputs.push_back(std::move(*s));
    std::vector<std::optional<uint32_t>> hints(outputs.size());
    auto batch = wr::prepare_user_superfile_batch(inner, *snapshot, std::move(outputs), std::move(hints), std::nullopt);
    if (!batch) return fail(std::move(batch).error());
    if (options.storage) batch->pending_store_inserts.clear();
    uint64_t entries = batch->entries.size(), sizes = 0, terms = 0;
    for (const auto& e : batch->entries) {
      if (e->subsection_offsets) sizes += e->subsection_offsets->total_size;
      for (const auto& [_, f] : e->fts_summary) terms += f.n_terms_distinct;
    }
    // Every pass commits against the schema the load resolved its rows with.
    wr::CommitListMetadata metadata;
    metadata.expected_schema_id = snapshot->table_schema()->schema_id;
    if (auto r = wr::persist_superfile_publish_batch(inner, std::move(metadata), std::move(*batch)); !r)
      return fail(std::move(r).error());
    if (stats) {
      stats->rows_written.fetch_add(pass_rows);
      stats->scalar_bytes_written.fetch_add(pass_bytes);
      stats->superfiles_written.fetch_add(entries);
      stats->superfile_bytes_written.fetch_add(sizes);
      stats->fts_terms_indexed.fetch_add(terms);
      const uint64_t planned = wr::planned_data_objects(pass_bytes, options.superfile_buffer_split_mb);
      stats->planned_write_requests.fetch_add(planned > UINT64_MAX - 2 ? UINT64_MAX : planned + 2);
    }
    rows_total += pass_rows;
    superfiles_total += entries;
  }
  // Reached only when the whole input was loaded; a failed load returns earlier and schedules
  // nothing here.
  wr::schedule_background_storage_reclaim(inner);
  log::debug(kTarget, "hydrate committed",
             {{"superfiles", std::to_string(superfiles_total)}, {"rows", std::to_string(rows_total)}});
  return rows_total;
}

}  // namespace korvel::supertable::hydrate
