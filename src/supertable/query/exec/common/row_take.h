// Row takes by local doc id: chosen columns of chosen rows of one open superfile, read
// through its byte source, so the take works alike for superfiles held in memory,
// cached on disk or read remotely. Only the row groups holding wanted rows and only the
// wanted columns are fetched, each distinct row is read once, and the asked order
// (repeats included) is restored by one gather per column.
//
// Blocking calls on the caller's thread; they start no task of their own. Several
// takes may run on one reader at once.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime_bridge.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/table_error.h"
#include "supertable/query/exec/common/byte_source_reader.h"

namespace korvel::supertable::query::exec::common {

using error::QueryError;
using RecordBatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The rows `ids` (any order, repeats allowed) with the columns `names` (in that order,
// repeats allowed), one output row per id in order. Checks, in this order: the
// metadata loads, every name is a top-level body column ("unknown column {}"), every id
// is below the document count ("doc id {} out of range (n_docs={})"). An empty id list
// reads nothing; names without ids give an empty batch, ids without names are refused.
Result<RecordBatchPtr, QueryError> take_rows_byte_source(const superfile::reader::SuperfileReader& reader,
                                                         std::span<const uint32_t> ids,
                                                         const std::vector<std::string>& names);

// Every row of the superfile with the columns `names` (in that order, repeats allowed),
// one batch per stretch the decoder produced. What a full scan reads: no per-row work.
// Checks and errors as for a take.
// With a pool, row groups past the first are decoded on it while the caller decodes
// the first, so one large superfile is not read on one thread.
// Columns may come in other layouts of their values (see ColumnLayouts).
struct ColumnLayouts {
  // String columns read dictionary-encoded, whatever their pages' encoding: a
  // dictionary-encoded chunk then skips decoding each value.
  std::vector<std::string> dictionary;
  // Decimal columns stored as 64-bit integers read as Decimal64, straight from the pages.
  std::vector<std::string> narrow_decimals;
};
Result<std::vector<RecordBatchPtr>, QueryError> read_every_row_byte_source(const superfile::reader::SuperfileReader& reader,
                                                                           const std::vector<std::string>& names,
                                                                           runtime_bridge::CpuPool* pool = nullptr,
                                                                           const ColumnLayouts& layouts = {});

// The same, each batch handed to `take` as soon as its row group is decoded, in order;
// a failure `take` returns ends the read with it. Batches may have been taken before a
// later row group fails.
using BatchTaker = std::function<Result<void, QueryError>(RecordBatchPtr)>;
Result<void, QueryError> read_every_row_byte_source(const superfile::reader::SuperfileReader& reader,
                                                    const std::vector<std::string>& names, runtime_bridge::CpuPool* pool,
                                                    const ColumnLayouts& layouts, const BatchTaker& take);

// The same take over any Parquet input: the body schema and document count are the
// superfile's. Parquet failures become QueryError::store, Arrow failures Internal.
Result<RecordBatchPtr, QueryError> take_rows(const ByteSourceAsyncReader& input,
                                            const std::shared_ptr<arrow::Schema>& body_schema, uint64_t n_docs,
                                            std::span<const uint32_t> ids, const std::vector<std::string>& names);

}  // namespace korvel::supertable::query::exec::common
