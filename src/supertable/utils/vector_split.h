// Row preparation of appended batches: the split of a conformed batch into its scalar
// columns and the flattened f32 values of each vector column (shared, never copied),
// the id column put in front, and the byte legs that ingest statistics and the flush
// reservation measure.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "supertable/utils/idgen.h"
#include "utils/int128.h"

namespace korvel::supertable::vector_split {

using VectorArrays = std::vector<std::shared_ptr<arrow::FloatArray>>;

struct SplitBatch {
  std::shared_ptr<arrow::RecordBatch> scalar;  // the non-vector columns, order kept
  VectorArrays vectors;                        // per vector configuration, rows x dim values
};

// Checks each configured vector column (present, a fixed-size list of f32 of the
// declared dimension, no null rows or values, every value finite) and splits the batch.
Result<SplitBatch, error::BuildError> split_vectors(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                    const manifest::ManifestSnapshot& snapshot);

// The batch with the id column (Decimal128(38, 0), not nullable) first.
std::shared_ptr<arrow::RecordBatch> with_id_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                   const std::vector<UInt128>& ids, const std::string& id_column);

struct ByteLegs {
  uint64_t scalar = 0;
  uint64_t vector = 0;
  uint64_t text = 0;
};
// Scalar bytes visible in `scalar_batch`, 4 bytes per vector value, and the visible
// bytes of the declared full-text columns.
ByteLegs ingested_byte_legs(const arrow::RecordBatch& scalar_batch, uint64_t vector_values,
                            const options::SupertableOptions& options);

// Bytes the batch's buffers keep alive.
uint64_t memory_bytes(const arrow::RecordBatch& batch);

}  // namespace korvel::supertable::vector_split
