// SuperfileBuilder: collects the rows of one future superfile and finishes them into
// its bytes (Parquet body, index regions, packed stable ids, rewritten footer).
//
// Rows get local doc ids 0, 1, 2, ... in arrival order. One thread drives a builder at
// a time. A builder whose intake failed is poisoned: finishing it fails instead of
// writing regions that disagree with the body. Finishing consumes the builder.
//
// Full-text columns are indexed at intake into the build's FtsBuilder. The vector index
// writer is a separate component; until it is wired in, a build that declares vector
// columns is refused at creation unless its layout is MultiCellIvf (whose subsections
// come prebuilt).
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/builder/footer_kvs.h"
#include "superfile/builder/options.h"
#include "superfile/error/build_error.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/format/footer/splice.h"
#include "superfile/format/scratch_file.h"
#include "utils/result.h"

namespace korvel::superfile::fts::builder {
class FtsBuilder;
}

namespace korvel::superfile::builder {

using format::footer::SpliceResult;
using FtsBuilderPtr = std::unique_ptr<fts::builder::FtsBuilder>;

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
  Result<void, error::BuildError> add_batch_inner(const std::shared_ptr<arrow::RecordBatch>& batch,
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

  const BuilderOptions& options() const;
  // The schema of the Parquet body (the options' schema less non-stored text columns).
  const std::shared_ptr<arrow::Schema>& body_schema() const;
  // Rows taken in so far: the next row's local doc id.
  uint32_t doc_count() const;
  // Whether an intake failed (the builder can no longer be finished).
  bool poisoned() const;

 private:
  SuperfileBuilder();
  Result<void, error::BuildError> check_batch(const arrow::RecordBatch& batch) const;
  Result<void, error::BuildError> advance_rows(int64_t rows);
  void push_parquet_batch(const std::shared_ptr<arrow::RecordBatch>& batch);
  struct State;
  std::unique_ptr<State> s_;
};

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

// Writes the full-text region (when `fts` is given) into a fresh scratch file through an
// 8 KiB buffer; the vector scratch file stays empty. Scratch files are removed on error.
Result<IndexScratch, error::BuildError> stream_index_blobs_to_scratch(FtsBuilderPtr fts);

// Splices an encoded body, the two region scratch files and the raw ids (packed here)
// into `destination`; consumes body and scratch files.
Result<SpliceResult, error::BuildError> splice_body_and_blobs_to(format::footer::EncodedBody body,
                                                                 IndexScratch scratch, std::span<const uint8_t> raw_ids,
                                                                 KvPairs pairs,
                                                                 format::footer::ByteWriter& destination);

}  // namespace korvel::superfile::builder
