/*
 * Turns buffered record batches into superfiles and publishes them with one call to
 * persist_superfile_publish_batch. The batches are first conformed to a working snapshot: the
 * table's current one, or that one carrying the united schema. A table with vector columns then
 * packs its rows into cell shards, uploaded while others build if there is storage; other tables
 * cut the buffer by size or by cell and build the pieces on the writer pool. Each route ends in
 * one SuperfilePublishBatch. Outputs and partition hints travel as parallel vectors and must stay
 * in step until prepare joins them.
 */
#include "supertable/writer/commit_appends.h"

#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <span>

#include "runtime_bridge.h"
#include "runtime_metrics/ingest.h"
#include "supertable/utils/vector_split.h"
#include "supertable/pools.h"
#include "supertable/schema/resolve.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_grid.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_timing.h"
#include "supertable/writer/prepared_superfile.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/reclaim.h"
#include "supertable/writer/shard_build.h"
#include "supertable/writer/upload.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"

namespace korvel::supertable::writer {

namespace {
using error::BuildError;
using manifest::ManifestSnapshot;
using manifest::SnapshotPtr;

// The pool set in the options wins over the process-wide one. Builds and the prepare step both ask
// here, so one commit uses the same pool throughout.
runtime_bridge::CpuPool& writer_pool(const options::SupertableOptions& o) {
  return o.writer_pool ? *o.writer_pool : options::shared_writer_pool();
}

// Rows [start, start + count) of a buffered batch; the record batch and the vector runs
// are zero-copy slices.
BufferedBatch cut(const BufferedBatch& b, uint64_t start, uint64_t count, const std::vector<uint64_t>& dims) {
  if (start == 0 && count == b.n_rows) return b;
  BufferedBatch out{b.batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(count)), count, {}};
  for (size_t c = 0; c < b.vectors.size(); ++c) {
    // A run is a flat array of floats, so row positions are scaled by the dimension: with dim 4,
    // rows 10 to 14 are the slice at 40 of length 20. `dims` must follow the order of `b.vectors`;
    // a run with no entry there gets dimension 0 and so an empty slice.
    const uint64_t dim = c < dims.size() ? dims[c] : 0;
    out.vectors.push_back(b.vectors[c]->slice(start * dim, count * dim));
  }
  return out;
}

// Fields are compared by position, so the same fields in another order do not match. The pointer
// test spares the deep comparison for shared fields; field metadata counts, schema-level metadata
// does not.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i)
    if (a.field(i) != b.field(i) && !a.field(i)->Equals(*b.field(i), /*check_metadata=*/true)) return false;
  return true;
}

// The batches shaped to the working snapshot's scalar schema; the same batches when
// every one matches already.
Result<std::vector<BufferedBatch>, BuildError> conform(const std::vector<BufferedBatch>& batches,
                                                       const std::shared_ptr<arrow::Schema>& scalar) {
  std::vector<BufferedBatch> out = batches;
  if (std::all_of(batches.begin(), batches.end(), [&](const auto& b) { return same_schema(*b.batch->schema(), *scalar); }))
    return out;
  // Only the record batch is replaced; row count and vector runs stay as they were. The work is
  // done on the copy, so the caller's batches are unchanged even when a later one fails to
  // conform.
  for (auto& b : out) {
    auto c = schema::resolve::try_conform(b.batch, scalar);
    if (!c) return unexpected(BuildError::schema(std::move(c).error()));
    b.batch = std::move(*c);
  }
  return out;
}
}  // namespace

// Example with 8 threads and a split of 30 MiB: 100 MiB gives 4 pieces, 500 MiB gives 17 and is
// capped to 8, and 100 MiB held in only 3 rows gives 3.
size_t plain_piece_count(uint64_t memory_bytes, uint64_t split_mb, size_t threads, uint64_t rows) {
  const size_t t = std::max<size_t>(1, threads);
  uint64_t n = t;
  if (split_mb != 0) {
    // From 2^44 MiB on, the product with 2^20 would overflow 64 bits; the largest divisor stands
    // in and yields one piece.
    const uint64_t divisor = split_mb >= (uint64_t{1} << 44) ? UINT64_MAX : split_mb * 1048576;
    // Rounds up through the remainder, because adding divisor - 1 first could overflow. Zero bytes
    // would give 0 pieces, hence the floor of 1.
    n = std::max<uint64_t>(1, memory_bytes / divisor + (memory_bytes % divisor != 0 ? 1 : 0));
    n = std::min<uint64_t>(n, t);
  }
  // No more pieces than rows, so that none would be empty; the last line restores 1 when there are
  // no rows.
  n = std::min<uint64_t>(n, rows);
  return static_cast<size_t>(std::max<uint64_t>(n, 1));
}

// Row quotas are fixed first, then the batches are poured into them in order. With batches of 6
// and 4 rows and n = 3 the quotas are 4, 3, 3: piece 0 takes rows 0-3 of the first batch, piece 1
// its last 2 and one row of the second, piece 2 the remaining 3.
std::vector<std::vector<BufferedBatch>> split_buffer_into_superfile_inputs(std::vector<BufferedBatch> batches,
                                                                           size_t n, const std::vector<uint64_t>& dims) {
  uint64_t total = 0;
  for (const auto& b : batches) total += b.n_rows;
  // Also keeps n = 0 away from the division below.
  if (total == 0 || n == 0) return {};
  const uint64_t q = total / n, r = total % n;
  std::vector<uint64_t> quota(n);
  for (size_t i = 0; i < n; ++i) quota[i] = q + (i < r ? 1 : 0);
  std::vector<std::vector<BufferedBatch>> pieces(n);
  size_t piece = 0;
  for (const auto& b : batches) {
    uint64_t offset = 0;
    // The quotas sum to the total row count, so while a row is left some quota from `piece` onward
    // is not zero and the skip over used-up quotas stops inside the vector.
    while (offset < b.n_rows) {
      while (quota[piece] == 0) ++piece;
      const uint64_t m = std::min(b.n_rows - offset, quota[piece]);
      pieces[piece].push_back(cut(b, offset, m, dims));
      quota[piece] -= m;
      offset += m;
    }
  }
  // With more pieces than rows the last quotas are 0 (2 rows over 3 pieces: 1, 1, 0), and their
  // pieces never received a batch.
  std::erase_if(pieces, [](const auto& p) { return p.empty(); });
  return pieces;
}

namespace {

// A one-thread writer pool (two CPUs give one) runs a build's own fan-outs (text intake
// in chunks, the body beside the index regions) one after the other, leaving the other
// CPU idle. A commit of one piece then builds on the process's CPU pool instead; several
// pieces, or a wider writer pool, keep the writer pool.
Result<ShardOutput, BuildError> build_piece(const ShardBuildRequest& request, size_t pieces,
                                            runtime_bridge::CpuPool& pool) {
  runtime_bridge::CpuPool& wide = runtime_bridge::default_pool();
  if (pieces != 1 || pool.threads() > 1 || wide.threads() <= pool.threads()) return build_one_shard_with_layout(request);
  std::optional<Result<ShardOutput, BuildError>> out;
  // The closure writes to `out` by reference, and the check after it turns a closure that did not
  // run into an error instead of reading an empty optional.
  wide.execute([&] { out.emplace(build_one_shard_with_layout(request)); });
  if (!out) return unexpected(BuildError::make(BuildError::Kind::Store, "invariant: the lone piece was built"));
  return std::move(*out);
}

}  // namespace

Result<SuperfilePublishBatch, BuildError> prepare_user_superfile_batch(
    const std::shared_ptr<table::SupertableInner>& table, const ManifestSnapshot& snapshot,
    std::vector<ShardOutput> outputs, std::vector<std::optional<uint32_t>> hints,
    const std::optional<std::string>& stem) {
  if (outputs.size() != hints.size())
    return unexpected(BuildError::make(BuildError::Kind::Store,
                                       fmt::format("superfile publish inputs out of sync: {} shard outputs for {} "
                                                   "partition hints",
                                                   outputs.size(), hints.size())));
  // One slot per output, sized up front: each task moves from outputs[i] and writes slots[i]
  // alone, so the tasks need no lock and input order survives whatever order they finish in.
  std::vector<std::optional<PreparedSuperfile>> slots(outputs.size());
  auto done = build::fanout_indices_metered(
      writer_pool(*table->options()), nullptr, outputs.size(), [&](size_t i) -> Result<void, BuildError> {
        std::optional<PreparedSuperfile> p;
        KORVEL_TRY_ASSIGN(p, prepare_superfile_uploading(*table, snapshot, std::move(outputs[i]), stem));
        // The hint is applied while the index still matches. An output that prepares to nothing
        // leaves its slot empty and is dropped later, which would shift the hints if they were
        // joined after that.
        if (p) p->entry = finish_superfile_entry(p->entry, hints[i]);
        slots[i] = std::move(p);
        return {};
      });
  // On failure the objects already written are never committed: dropping the slots
  // releases their registrations, and the sweep may take them.
  if (!done) return unexpected(std::move(done).error());
  std::vector<PreparedSuperfile> prepared;
  for (auto& s : slots)
    if (s) prepared.push_back(std::move(*s));
  return collect_prepared_superfiles(std::move(prepared));
}

Result<void, BuildError> commit_appends_with_taken_buffer(const std::shared_ptr<table::SupertableInner>& table,
                                                          const runtime_metrics::op_stats::CollectorRef& stats,
                                                          const std::vector<BufferedBatch>& batches,
                                                          const std::optional<std::string>& stem) {
  const auto& options = *table->options();
  const SnapshotPtr base = table->current();
  const auto base_schema = base->table_schema();
  // Read from the base before the union, so the commit metadata names the schema this build
  // started from, beside the new one it may propose.
  const uint32_t expected_schema_id = base_schema->schema_id;

  std::vector<std::shared_ptr<arrow::RecordBatch>> records;
  for (const auto& b : batches) records.push_back(b.batch);
  auto united = schema::resolve::union_schema(*base_schema, records, options.id_column);
  if (!united) return unexpected(BuildError::schema(std::move(united).error()));
  std::shared_ptr<const schema::TableSchema> new_schema;
  SnapshotPtr working = base;
  // When the union changes nothing, `new_schema` stays null and the working snapshot is the base
  // itself.
  if (*united) {
    new_schema = std::make_shared<const schema::TableSchema>(std::move(**united));
    working = std::make_shared<const ManifestSnapshot>(base->with_schema(new_schema));
  }
  std::vector<BufferedBatch> conformed;
  KORVEL_TRY_ASSIGN(conformed, conform(batches, working->scalar_schema()));
  if (conformed.empty()) return {};

  // The first commit of a vector table trains the table's cell grid.
  const auto vector_configs = working->vector_configs();
  auto new_grid = train_grid_record(*working, conformed,
                                    {options.vector_settings.hidden_cell_count, options.vector_settings.user_cell_count,
                                     options.vector_settings.target_recall,
                                     options.vector_settings.user_centroids == config::CentroidAlignment::Global});
  // Two byte counts with different uses: `ingest_bytes` (visible column bytes plus 4 per vector
  // float) feeds the planned-request statistic, `memory_bytes` decides how many pieces the plain
  // route cuts.
  uint64_t total_rows = 0, ingest_bytes = 0, memory_bytes = 0;
  for (const auto& b : conformed) {
    total_rows += b.n_rows;
    for (const auto& col : b.batch->columns()) ingest_bytes += runtime_metrics::ingest::visible_array_bytes(*col);
    for (const auto& v : b.vectors) ingest_bytes += 4 * v->size();
    memory_bytes += vector_split::memory_bytes(*b.batch);
  }
  // Batches can be present and still hold no rows. Nothing is published then, so a united schema
  // or a freshly trained grid is dropped with them.
  if (total_rows == 0) return {};
  // The grid comes either from the training above or from the working snapshot. The vector route
  // dereferences one of the two without a further test, so this check must stay ahead of it.
  if (!vector_configs.empty() && !new_grid && !working->get_global_vector_index())
    return unexpected(BuildError::make(BuildError::Kind::Store,
                                       "vector columns present but global cell grid missing after Phase A"));

  CommitListMetadata metadata;
  metadata.expected_schema_id = expected_schema_id;
  metadata.schema = new_schema;

  auto& pool = writer_pool(options);
  std::vector<ShardOutput> outputs;
  std::vector<std::optional<uint32_t>> hints;
  std::optional<SuperfilePublishBatch> prepared_batch;  // the pipelined route's, uploads done
  std::optional<VectorRouteTiming> timing;              // the vector route's
  // The phase times are differences between readings of this one clock, so it has to start before
  // the route does.
  const Stopwatch route;
  if (!vector_configs.empty()) {
    timing.emplace();
    // Vector route: rows packed into cell shards of the table's grid (the user grid when
    // the record has one).
    const auto& record = new_grid ? *new_grid : *working->get_global_vector_index();
    PackOptions pack;
    pack.metric = options.vector_columns.empty() ? superfile::vector::Metric::L2Sq : options.vector_columns.front().metric;
    pack.shards = writer_width(options);
    pack.stats = stats;
    // Border replicas live in the hidden index alone: a user superfile's vector region
    // describes its body's rows one for one, and its rows are drained (and replicated)
    // soon anyway.
    pack.replica_factor = 1.0f;
    pack.grid_column = record.column;
    const auto& grid = record.user_grid ? *record.user_grid : record.grid;
    if (options.storage) {
      // Uploads overlap the builds: each shard goes to the uploader as soon as it is built.
      PreparedChannel channel(commit_write_concurrency());
      pack.channel = &channel;
      pack.stem = stem;
      auto uploader = runtime_bridge::spawn([&] {
        return upload_prepared_shards(channel, options.storage, options.multipart_threshold_bytes);
      });
      auto packed = commit_shards_via_drain(conformed, *table, *working, grid, pack);
      timing->build_ms = route.ms();
      // Closing says that no more shards will come. Close and join both run before the packing
      // result is looked at: returning on its error first would leave the uploader with references
      // to this scope's channel.
      channel.close();
      auto uploaded = uploader.join();  // always awaited: no upload outlives the call
      timing->upload_drain_ms = route.ms() - timing->build_ms;
      if (!packed) return unexpected(std::move(packed).error());
      // A shard returned here went past the channel and would be missing from the batch, so it
      // fails the commit.
      if (!packed->outputs.empty())
        return unexpected(BuildError::make(BuildError::Kind::Store, "pipelined drain-commit returned collected shards"));
      // The outer result tells whether the uploader task itself completed, the inner one whether
      // its uploads succeeded.
      if (!uploaded)
        return unexpected(BuildError::make(BuildError::Kind::Store, "pipelined uploader: " + uploaded.error().to_string()));
      if (!*uploaded) return unexpected(std::move(*uploaded).error());
      timing->output_bytes = timing->data_bytes_put = (*uploaded)->bytes_uploaded;
      prepared_batch = collect_prepared_superfiles(std::move((*uploaded)->prepared));
      // What remains after build and drain: 145 ms in all, less 100 and 40, leaves 5. The floor
      // absorbs a negative rounding remainder.
      timing->prepare_ms = std::max(0.0, route.ms() - timing->build_ms - timing->upload_drain_ms);
    } else {
      PackedShards packed;
      KORVEL_TRY_ASSIGN(packed, commit_shards_via_drain(conformed, *table, *working, grid, pack));
      timing->build_ms = route.ms();
      for (const auto& o : packed.outputs) timing->output_bytes += o.bytes.size();
      outputs = std::move(packed.outputs);
      hints = std::move(packed.hints);
    }
  } else {
    // Plain route: rows cut by size into near-equal pieces (or by cell for a cell-
    // partitioned table), one superfile per piece.
    const size_t n = plain_piece_count(memory_bytes, options.superfile_buffer_split_mb, pool.threads(), total_rows);
    std::vector<uint64_t> dims;
    for (const auto& v : options.vector_columns) dims.push_back(v.dim);
    std::vector<std::vector<BufferedBatch>> inputs;
    // Kept in a local because `cells` points into it.
    const auto strategy = working->get_partition_strategy();
    const auto* cells = std::get_if<manifest::list::VectorCell>(&strategy);
    // A cell strategy whose grid has no centroids or no dimension cannot place rows, so it falls
    // through to the cut by size.
    if (cells && cells->clusters.n_cent() > 0 && cells->clusters.dim() > 0) {
      // A cell-partitioned table: one superfile per cell that receives rows.
      const auto metric = options.vector_columns.empty() ? superfile::vector::Metric::L2Sq
                                                         : options.vector_columns.front().metric;
      auto split = runtime_bridge::run_on_pool(&pool, "vector-cell split",
                                               [&] { return split_buffer_by_cell(conformed, cells->clusters, metric); });
      if (!split) return unexpected(BuildError::make(BuildError::Kind::ThreadPool, split.error().label));
      if (!*split) return unexpected(std::move(*split).error());
      for (auto& [cell, batches] : **split) {
        inputs.push_back(std::move(batches));
        hints.push_back(cell);
      }
    } else {
      inputs = split_buffer_into_superfile_inputs(conformed, n, dims);
      // Fills in empty hints, one per input, to satisfy the length check in
      // prepare_user_superfile_batch.
      hints.resize(inputs.size());
    }

    KORVEL_TRY_ASSIGN(outputs, build::fanout_shards_metered(
                                   pool, stats, std::span<const std::vector<BufferedBatch>>(inputs),
                                   [&](const std::vector<BufferedBatch>& input) {
                                     ShardBuildRequest request;
                                     request.batches = input;
                                     // A borrowed pointer: `working` stays alive in this scope
                                     // until the fan-out has returned.
                                     request.snapshot = working.get();
                                     request.layout = options.vector_layout;
                                     return build_piece(request, inputs.size(), pool);
                                   }));
  }
  // Moved only now, since `record` and `grid` in the vector route may refer into it while shards
  // build. It is empty when this commit trained no grid.
  metadata.global_vector_index = std::move(new_grid);
  // Counted before `outputs` or the prepared batch is moved from.
  const size_t built = prepared_batch ? prepared_batch->entries.size() : outputs.size();
  SuperfilePublishBatch batch;
  if (prepared_batch) {
    batch = std::move(*prepared_batch);
  } else {
    KORVEL_TRY_ASSIGN(batch, prepare_user_superfile_batch(table, *working, std::move(outputs), std::move(hints), stem));
    if (timing) {
      timing->prepare_ms = route.ms() - timing->build_ms;
      for (const auto& [_, bytes] : batch.uploads) timing->data_bytes_put += bytes.size();
    }
  }

  // The totals are taken here because the publish consumes the batch; they reach the statistics
  // only once it has succeeded, so a failed commit adds nothing to these counters.
  uint64_t entry_count = batch.entries.size(), size_sum = 0, term_sum = 0;
  for (const auto& e : batch.entries) {
    if (e->subsection_offsets) size_sum += e->subsection_offsets->total_size;
    for (const auto& [_, s] : e->fts_summary) term_sum += s.n_terms_distinct;
  }
  const Stopwatch publish;
  KORVEL_TRY(persist_superfile_publish_batch(table, std::move(metadata), std::move(batch)));
  if (timing) log_vector_route_timing(*timing, publish.ms());

  if (stats) {
    stats->superfiles_written.fetch_add(entry_count);
    stats->superfile_bytes_written.fetch_add(size_sum);
    stats->fts_terms_indexed.fetch_add(term_sum);
    stats->planned_write_requests.fetch_add(planned_data_objects(ingest_bytes, options.superfile_buffer_split_mb) + 2);
  }
  if (options.storage) schedule_background_storage_reclaim(table);
  log::debug(kTarget, "published appended superfiles", {{"superfiles", std::to_string(built)}});
  return {};
}

}  // namespace korvel::supertable::writer
