// The commit of a writer's buffered appends: the buffer and the table schema brought
// together (schema union, conformance), the buffer cut into near-equal superfile inputs
// built in parallel on the writer pool, the built superfiles prepared into one publish
// batch and published with the commit's list metadata. The buffer is lent read-only:
// a rebuild after a schema move sees it unchanged.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "supertable/writer/buffered_batch.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

struct ShardOutput;
struct SuperfilePublishBatch;

// Success when the publish succeeded or there was nothing to commit.
Result<void, error::BuildError> commit_appends_with_taken_buffer(const std::shared_ptr<table::SupertableInner>& table,
                                                                 const runtime_metrics::op_stats::CollectorRef& stats,
                                                                 const std::vector<BufferedBatch>& batches,
                                                                 const std::optional<std::string>& stem);

// Cuts the batches into at most `n` inputs of near-equal row counts (they differ by at
// most one row), rows kept in buffer order; a batch is cut only where a quota runs out.
// `dims` are the vector columns' dimensions, used to cut their runs.
std::vector<std::vector<BufferedBatch>> split_buffer_into_superfile_inputs(std::vector<BufferedBatch> batches,
                                                                           size_t n, const std::vector<uint64_t>& dims);

// The number of plain-route pieces: one per `split_mb` MiB of buffered memory (one per
// pool thread with 0), at most `threads`, at most `rows`, at least 1.
size_t plain_piece_count(uint64_t memory_bytes, uint64_t split_mb, size_t threads, uint64_t rows);

// Prepares the built superfiles on the writer pool, in input order, each given its hint.
Result<SuperfilePublishBatch, error::BuildError> prepare_user_superfile_batch(
    const std::shared_ptr<table::SupertableInner>& table, const manifest::ManifestSnapshot& snapshot,
    std::vector<ShardOutput> outputs, std::vector<std::optional<uint32_t>> hints, const std::optional<std::string>& stem);

}  // namespace korvel::supertable::writer
