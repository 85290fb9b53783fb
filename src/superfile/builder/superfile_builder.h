// SuperfileBuilder: collects the rows of one future superfile and finishes them into
// its bytes (Parquet body, index regions, packed stable ids, rewritten footer).
//
// Rows get local doc ids 0, 1, 2, ... in arrival order. One thread drives a builder at
// a time. A builder whose intake failed is poisoned: finishing it fails instead of
// writing regions that disagree with the body. Finishing consumes the builder.
//
// Full-text columns are indexed at intake into the build's FtsBuilder; vectors go to the
// vector index writer of the options' layout (a VectorBuilder for Ivf, a
// CellPostingBuilder for CellPosting; MultiCellIvf builds get their cell subsections
// prebuilt through set_prebuilt_multi_cell_ivfs). Scratch files of a finish are removed
// when it returns, whatever the outcome.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/builder/footer_kvs.h"
#include "superfile/builder/merge_input.h"
#include "superfile/builder/merge_support.h"
#include "superfile/builder/options.h"
#include "superfile/error/build_error.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/format/footer/splice.h"
#include "superfile/format/scratch_file.h"
#include "superfile/vector/merged_ivf_subsection.h"
#include "utils/result.h"

namespace korvel::superfile::fts::builder {
class FtsBuilder;
}
namespace korvel::superfile::vector {
struct VectorConfig;
class VectorBuilder;
class CellPostingBuilder;
class MultiCellSubsectionSource;
}  // namespace korvel::superfile::vector
namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::supertable::schema {
struct FileSchemaMap;
}
class Roaring;

namespace korvel::superfile::builder {

using format::footer::SpliceResult;
using FtsBuilderPtr = std::unique_ptr<fts::builder::FtsBuilder>;
using VectorBuilderPtr = std::unique_ptr<vector::VectorBuilder>;
using CellPostingBuilderPtr = std::unique_ptr<vector::CellPostingBuilder>;
// Installed cell subsections of a MultiCellIvf build, ascending by cell id.
using PrebuiltCells = std::vector<std::pair<uint32_t, vector::MergedIvfSubsection>>;

class SuperfileBuilder {
 public:
  // Creates a builder after checking the options: the id column exists and is
  // Decimal128(38, 0); full-text columns are LargeUtf8 (or absent and not stored);
  // column names are free of reserved bytes and prefixes and not repeated.
  static Result<SuperfileBuilder, error::BuildError> create(BuilderOptions options);

  SuperfileBuilder(SuperfileBuilder&&) noexcept;
  SuperfileBuilder& operator=(SuperfileBuilder&&) noexcept;
  ~SuperfileBuilder();

  // Takes in one batch: schema check, vector slice checks (one flat slice per vector
  // column, rows x dim floats), full-text indexing when `index_fts`, then buffering.
  // Null ids are refused. Any failure poisons the builder.
  Result<void, error::BuildError> add_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                            std::span<const std::span<const float>> vectors, bool index_fts);
  // Takes in one batch for the body only (schema check, ids checked, no indexing).
  Result<void, error::BuildError> add_batch_ids_only(const std::shared_ptr<arrow::RecordBatch>& batch);
  // Indexes the full-text columns of `batch` (the options' schema) as documents
  // doc_count(), doc_count() + 1, ...; a null text is an empty document. Does not
  // advance the row count. Nothing happens without full-text columns.
  Result<void, error::BuildError> index_fts_batch(const arrow::RecordBatch& batch);
  // Sets the row count, for builds whose body the caller supplies (finish_to_with_body).
  void set_doc_count(uint32_t n);
  // The build's full-text builder (null without full-text columns), for carry and merge
  // builds that add lengths and postings themselves.
  fts::builder::FtsBuilder* fts_builder();

  // Writes the superfile into `destination` (which must be empty) and consumes the
  // builder. A builder without rows writes nothing and returns all zeros. Without vector
  // work the body encoding and the full-text region run as one fork-join.
  static Result<SpliceResult, error::BuildError> finish_to(SuperfileBuilder builder,
                                                           format::footer::ByteWriter& destination);
  // As finish_to, with the body and the raw stable ids (16 bytes per row, row order;
  // empty for none) from the caller. The row count (set_doc_count) becomes krv.n_docs;
  // a body whose row count differs from it is refused. No zero-row shortcut.
  static Result<SpliceResult, error::BuildError> finish_to_with_body(SuperfileBuilder builder,
                                                                     format::footer::EncodedBody body,
                                                                     std::span<const uint8_t> raw_ids,
                                                                     format::footer::ByteWriter& destination);
  // Rows of the body for finish_to_streaming_body: handed to the sink in row order as
  // batches of the body schema.
  using BodyRows = std::function<Result<void, error::BuildError>(const std::shared_ptr<arrow::Schema>& body_schema,
                                                                 const BatchSink& sink)>;
  // As finish_to_with_body, the body encoded from `rows` while the index regions are
  // written, so the rows need never be held whole. The row count (advance_rows) must be
  // the number of rows given.
  static Result<SpliceResult, error::BuildError> finish_to_streaming_body(SuperfileBuilder builder,
                                                                          const BodyRows& rows,
                                                                          std::span<const uint8_t> raw_ids,
                                                                          format::footer::ByteWriter& destination);

  // Hands a merged subsection to the vector builder as its first column's index
  // (VectorSchemaMismatch "no vector builder" without one).
  Result<void, error::BuildError> set_prebuilt_ivf_subsection(vector::MergedIvfSubsection subsection);
  // The same for any vector column of an Ivf build.
  Result<void, error::BuildError> set_prebuilt_ivf_subsection_at(size_t column, vector::MergedIvfSubsection subsection);
  // Marks the vector columns (by position) whose rows arrive as one merged subsection
  // (set_prebuilt_ivf_subsection_at) instead of with the batches: intake takes an empty
  // slice for them. Finishing still checks their row count against the body.
  void set_merged_vector_columns(std::vector<bool> merged);
  // Installs the cell subsections of a MultiCellIvf build (sorted by cell id, replacing
  // any earlier list). On failure the builder is unchanged.
  Result<void, error::BuildError> set_prebuilt_multi_cell_ivfs(PrebuiltCells cells);

  // Rewrites `source` (opened over its whole bytes) with the full-text region of this
  // builder: its body bytes (page indexes included), vector region and stable ids are
  // carried unchanged (ids packed when they were not). The builder's row count must
  // equal the source's Parquet row count; a zero count is taken from the source.
  static Result<SpliceResult, error::BuildError> finish_carrying_body_to(SuperfileBuilder builder,
                                                                         const reader::SuperfileReader& source,
                                                                         format::footer::ByteWriter& destination);
  // Finishes an ids-only MultiCellIvf build whose cells stream from `sources` (in the
  // given order, ascending ids) into a scratch file; the destination is flushed.
  static Result<void, error::BuildError> finish_multi_cell_sources_to(
      SuperfileBuilder builder, std::span<const vector::MultiCellSubsectionSource* const> sources,
      format::footer::ByteWriter& destination);

  // Takes in the surviving rows of one input (rows, vectors, full-text by `mode`);
  // returns their statistics. A failure leaves the builder poisoned.
  Result<stats::SuperfileStats, error::BuildError> add_batch_from_reader_scoped(
      const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted,
      const supertable::schema::FileSchemaMap* map, FtsCarryMode mode);
  // Carries the input's document lengths and postings of the columns `mode` selects,
  // numbered from the current row count.
  Result<void, error::BuildError> carry_fts_from_reader_scoped(const reader::SuperfileReader& reader,
                                                               const std::shared_ptr<const ::Roaring>& deleted,
                                                               FtsCarryMode mode);
  // Carries the lengths; returns the survivor remap by full-text document, or none when
  // there is nothing to carry.
  Result<std::optional<Remap>, error::BuildError> carry_fts_doc_lengths(const reader::SuperfileReader& reader,
                                                                        const std::shared_ptr<const ::Roaring>& deleted,
                                                                        FtsCarryMode mode);
  // Feeds the postings of the selected columns under `remap` (indexed by the input's
  // full-text document). Each term's postings reach the full-text builder ascending by
  // new document, whatever order the input's doc-map gives them.
  Result<void, error::BuildError> carry_fts_postings_with_remap_scoped(const reader::SuperfileReader& reader,
                                                                       std::span<const std::optional<uint32_t>> remap,
                                                                       FtsCarryMode mode);
  // Rebuilds the full-text index of a whole input whose body is kept (index-only columns
  // carried, stored ones re-tokenised); adds no rows.
  Result<void, error::BuildError> reanalyze_fts_from_reader(const reader::SuperfileReader& reader);

  // The intake's schema check of one batch, for builds that encode the body themselves.
  Result<void, error::BuildError> check_batch(const arrow::RecordBatch& batch) const;
  // Advances the row count by `rows` (refused past one superfile's row limit).
  Result<void, error::BuildError> advance_rows(int64_t rows);

  const BuilderOptions& options() const;
  // The schema of the Parquet body (the options' schema less non-stored text columns).
  const std::shared_ptr<arrow::Schema>& body_schema() const;
  // Rows taken in so far: the next row's local doc id.
  uint32_t doc_count() const;
  // Whether an intake failed (the builder can no longer be finished).
  bool poisoned() const;

 private:
  SuperfileBuilder();
  void push_parquet_batch(const std::shared_ptr<arrow::RecordBatch>& batch);
  void poison();
  bool merged_column(size_t column) const;
  struct State;
  std::unique_ptr<State> s_;
};

// The vector index writer's configuration of a declared vector column in a build with
// these options.
vector::VectorConfig writer_config(const VectorConfig& v, const BuilderOptions& options);

// The raw stable ids of the batches, 16 little-endian bytes per row in row order; empty
// when some batch has no Decimal128 column of that name.
std::vector<uint8_t> stable_id_sidecar_bytes(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                             std::string_view id_column);
// Appends one batch's ids to `out`; false (nothing appended) when the batch has no
// Decimal128 column of that name.
bool append_stable_id_sidecar(std::vector<uint8_t>& out, const arrow::RecordBatch& batch,
                              std::string_view id_column);

// The full-text and vector regions of a build, each in its own scratch file (empty for
// a region the build does not have).
struct IndexScratch {
  format::ScratchFile fts;
  format::ScratchFile vec;
};

// Writes the full-text region (when `fts` is given) and the vector region (from the
// vector builder, the cell-posting builder or the prebuilt cells; at most one of them,
// else VectorSchemaMismatch "mixed ivf, cell_posting, and multi-cell builders") into two
// fresh scratch files (in `scratch_root`; empty: the system temp directory) through 8 KiB
// buffers; the full-text and IVF regions are written
// as one fork-join. A region the build lacks leaves its file empty. Scratch files are
// removed on error; a full-text failure wins over a vector failure.
Result<IndexScratch, error::BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts, VectorBuilderPtr vec,
                                                                      CellPostingBuilderPtr cell_posting,
                                                                      std::optional<PrebuiltCells> cells,
                                                                      const std::filesystem::path& scratch_root = {});
// A build with no vector region. (An overload, not default arguments: a defaulted
// unique_ptr of a type only declared here would need its destructor in every includer.)
Result<IndexScratch, error::BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts,
                                                                      const std::filesystem::path& scratch_root = {});

// Splices an encoded body, the two region scratch files and the raw ids (packed here)
// into `destination`; consumes the body. The scratch files stay with the caller, whose
// drop of them removes them.
Result<SpliceResult, error::BuildError> splice_body_and_blobs_to(format::footer::EncodedBody body,
                                                                 const IndexScratch& scratch,
                                                                 std::span<const uint8_t> raw_ids,
                                                                 KvPairs pairs,
                                                                 format::footer::ByteWriter& destination);

// The full-text columns a superfile records (none without a full-text region), as the
// carry check compares them.
std::optional<std::vector<RecordedFtsColumn>> recorded_fts_columns(const reader::SuperfileReader& reader);

// The surviving rows of an input superfile (all rows but those in `deleted`) brought to
// the options' schema: unchanged when the schemas already agree, else through `map`
// (casts, all-null columns for what the file lacks). IdColumnMismatch when the id
// columns differ; BatchReadError when the rows cannot be read; SchemaMismatch when they
// cannot be adapted.
Result<std::shared_ptr<arrow::RecordBatch>, error::BuildError> adapted_batch(
    const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted,
    const supertable::schema::FileSchemaMap* map, const BuilderOptions& options);

}  // namespace korvel::superfile::builder
