// Bulk hydrate: loads a stream of record batches into a table without full-text or
// vector index (a SQL-only table), one superfile per chunk of about `target_rows` rows,
// built in memory and in parallel within the memory the connection and the process can
// spare, each pass of chunks published with one commit. The table's writer is held for
// the whole call, so other writes on the handle are refused meanwhile.
//
// A pass is published whole or not at all; a failure leaves earlier passes committed,
// and the failure says how many rows they hold. Every pass commits against the schema
// the load started with: a schema moved by another writer fails the pass.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::hydrate {

// A failed load: the error, and the rows earlier passes committed before it.
struct HydrateFailure {
  error::BuildError error;
  uint64_t rows_committed = 0;
  // The error's text, after "hydrate failed after {} rows were committed: " when some were.
  std::string to_string() const;
};

// Returns the rows committed.
Result<uint64_t, HydrateFailure> hydrate_from_reader(const table::Supertable& table, arrow::RecordBatchReader& reader,
                                                     uint64_t target_rows);

// One chunk: input batches in order, their rows and visible bytes.
struct Chunk {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// The reading state between chunks.
struct ChunkState {
  arrow::RecordBatchReader* reader = nullptr;
  uint64_t target_rows = 0;               // rows that end a chunk
  std::optional<uint64_t> byte_cap;       // none: unbounded
  std::shared_ptr<arrow::RecordBatch> pending;  // read but left for the next chunk
};

// The next chunk; none at the end of input. Chunks end at batch boundaries: at
// `target_rows` rows, or before a batch that would pass the byte cap (a chunk's first
// batch is always taken).
Result<std::optional<Chunk>, error::BuildError> next_chunk(ChunkState& state);

// The batch resolved against the snapshot's schema; a column the table lacks is
// refused (hydrate never changes the schema).
Result<std::shared_ptr<arrow::RecordBatch>, error::BuildError> resolve_to_table(
    const std::shared_ptr<arrow::RecordBatch>& batch, const manifest::ManifestSnapshot& snapshot,
    const std::string& id_column);

}  // namespace korvel::supertable::hydrate
