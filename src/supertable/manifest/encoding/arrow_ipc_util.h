// Arrow IPC stream helpers shared by the statistics encodings (internal to the codec).
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "supertable/manifest/encoding/decode_error.h"

namespace korvel::supertable::manifest::encoding {

// One batch of `rows` rows written as an IPC stream with default options.
Result<std::string, EncodeError> write_ipc_stream(const std::shared_ptr<arrow::Schema>& schema,
                                                  const std::vector<std::shared_ptr<arrow::Array>>& columns,
                                                  int64_t rows);
// Every batch of a stream, each fully validated; reader failures are ArrowIpc.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, DecodeError> read_ipc_batches(std::span<const uint8_t> bytes);
// Exactly one batch, else UnexpectedBatchCount.
Result<std::shared_ptr<arrow::RecordBatch>, DecodeError> read_one_batch(std::span<const uint8_t> bytes);

}  // namespace korvel::supertable::manifest::encoding
