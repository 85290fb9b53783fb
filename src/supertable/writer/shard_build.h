// Building the rows of one shard into the bytes of one complete superfile, with the
// facts its manifest entry needs (scalar statistics, stable-id range, row count).
//
// A shard's rows must arrive in strictly ascending stable-id order: readers find a row
// from its id by arithmetic over the id range, so a build refuses rows out of order
// instead of writing a superfile that would answer id lookups wrongly.
//
// The built bytes never sit on the heap: the superfile is written through an 8 KiB
// buffer to a temporary file in the scratch directory, mapped read-only and unlinked,
// so the returned view keeps the pages alive until its last holder lets go. No file is
// left behind, whether the build succeeds or fails.
//
// Every function here is safe to call concurrently from several writer-pool threads;
// the snapshot, batches and centroids are only read.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "superfile/builder/superfile_builder.h"
#include "superfile/fts/builder.h"
#include "superfile/stats/scalar_stats_agg.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "supertable/writer/buffered_batch.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/int128.h"

namespace korvel::supertable::writer {

using error::BuildError;
using superfile::stats::ScalarStatsMap;
using ::korvel::utils::Bytes;

// One built shard before preparation. Moved, never copied.
struct ShardOutput {
  Bytes bytes;                  // the whole superfile, a read-only map of a deleted file
  ScalarStatsMap scalar_stats;  // by field id, over the shard's rows
  StableId id_min = 0;            // 0 when the shard has no rows
  StableId id_max = 0;            // 0 when the shard has no rows
  uint64_t n_rows = 0;
  // What the full-text build recorded of its terms, for the term-index share (see
  // build_term_contribution); none, or incomplete, for builds that did not keep them.
  std::shared_ptr<const superfile::fts::builder::TermFacts> term_facts;
};

// What one whole-shard build reads. Everything is borrowed for the call.
struct ShardBuildRequest {
  std::span<const BufferedBatch> batches;  // the shard's rows, ascending by stable id
  const manifest::ManifestSnapshot* snapshot = nullptr;  // the build's schema and corpus
  superfile::builder::VectorLayout layout = superfile::builder::VectorLayout::Ivf;
  // The same centroid list for every vector column (the table's global centroids), or
  // none to let each build train its own.
  std::shared_ptr<const std::vector<float>> centroids;
  // Where the temporary file goes; empty: the table's scratch root (the system temporary
  // directory when that is unset too).
  std::filesystem::path scratch_dir;
};

// The snapshot's build options with their full-text corpus statistics taken over every
// superfile it lists, so new superfiles score text against table-wide statistics.
superfile::builder::BuilderOptions builder_options_of(const manifest::ManifestSnapshot& snapshot);

// Builds the shard's batches into one superfile (see the header comment).
Result<ShardOutput, BuildError> build_one_shard_with_layout(const ShardBuildRequest& request);

// Random access to one vector column across buffered batches by global row number.
struct VectorColumnView {
  std::vector<std::span<const float>> slices;  // per batch, in batch order
  std::vector<uint64_t> starts;                // first row of each batch, then the total
  uint64_t dim = 0;

  // The view of vector column `column` (position among the declared vector columns).
  static VectorColumnView over(std::span<const BufferedBatch> batches, size_t column, uint64_t dim);
  // The `dim` values of global row `row`.
  Result<std::span<const float>, BuildError> row(uint64_t row) const;
};

// The body-and-full-text half of a packed cell shard, not yet finished.
struct ShardBodyBuild {
  superfile::builder::SuperfileBuilder builder;  // holds the shard's rows
  ScalarStatsMap scalar_stats;
  StableId id_min = 0;
  StableId id_max = 0;
  uint64_t n_rows = 0;
};

// Gathers rows `indices` of `rows` (id column first) into one batch, in index order, and
// takes them into a MultiCellIvf builder with their vectors from `views` (one per
// declared vector column) and their text indexed. The gathered ids must be strictly
// ascending, as for a whole build.
Result<ShardBodyBuild, BuildError> build_shard_parquet_and_fts(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                               std::span<const VectorColumnView> views,
                                                               std::span<const uint32_t> indices,
                                                               const manifest::ManifestSnapshot& snapshot);

// Writes a finished builder to a temporary file in `dir` (empty: the scratch root),
// maps it read-only and removes its name; the bytes live as long as the view.
Result<Bytes, BuildError> finish_shard_to_mapped_file(superfile::builder::SuperfileBuilder builder,
                                                      const std::filesystem::path& dir);

}  // namespace korvel::supertable::writer
