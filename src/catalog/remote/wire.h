// The hosted service's wire encodings: record batches and schemas as Arrow IPC streams,
// the index declaration of a new table as JSON, and the small JSON values several
// requests share (match modes, projections, query vectors). This is the one encoder and
// decoder of these forms; every request and reply of the hosted client goes through it.
//
// Replies come from across the network and are not trusted: every decoded batch is
// fully validated before it is handed on, so damaged bytes give an error, never a
// crash. The IPC messages carry no operation word; callers add none either.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "catalog/index_spec.h"
#include "catalog/table.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::remote::wire {

using table::Batches;
using table::MatchMode;
using table::Projection;

// One uncompressed IPC stream of the first batch's schema and every batch in order; an
// empty list gives no bytes at all (not even a schema message).
Result<std::string, KorvelError> batches_to_ipc(const Batches& batches);
// Every batch of a stream in order; no bytes give no batches.
Result<Batches, KorvelError> ipc_to_batches(std::span<const uint8_t> bytes);
// The schema (with its metadata) at the head of a stream; what follows is not read.
Result<std::shared_ptr<arrow::Schema>, KorvelError> ipc_to_schema(std::span<const uint8_t> bytes);
// A stream of the schema message alone, as standard base64 with padding.
Result<std::string, KorvelError> schema_to_ipc_base64(const arrow::Schema& schema);

// {"fts":[...],"vector":[...]}, each key present only when it has entries.
nlohmann::json index_spec_to_json(const index_spec::IndexSpec& indexes);
// The double whose shortest decimal form is the float's shortest form: 1.2f -> 1.2.
double param_as_f64(float x);

// "and" or "or".
std::string_view mode_name(MatchMode mode);
// The column names in order, or null when the caller gave none.
nlohmann::json projection_to_json(const Projection& projection);
// The floats widened to doubles (0.1f -> 0.10000000149011612).
nlohmann::json vector_to_json(std::span<const float> values);

}  // namespace korvel::catalog::remote::wire
