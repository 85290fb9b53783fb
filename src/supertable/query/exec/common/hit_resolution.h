// Hit resolution: turns a list of hits into one record batch with the columns the
// caller projected (any stored column, the stable id column, `score`, in the asked
// order, repeats allowed), one row per hit in hit order. Projections are checked
// against the table before anything is read; stable ids come from the hits, from the
// arithmetic of dense id spans, or from the superfiles' id column; stored values are
// read by resolve_columns.
//
// Blocking calls; they read the snapshot and, through the context, the superfiles.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "supertable/query/exec/common/column_reads.h"
#include "utils/int128.h"

namespace korvel::supertable::query::exec::common {

using Names = std::optional<std::vector<std::string>>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// "unknown column {quoted name} in projection; valid columns: {every field, ", "}".
std::string unknown_column_message(std::string_view name, const arrow::Schema& schema);
// The positions of the names in `schema` (the stored schema plus `score`); no names
// means the id column and `score`. InvalidQuery for a name the schema lacks.
Result<std::vector<int>, QueryError> validate_projection(const Names& names, std::string_view id_column,
                                                         const arrow::Schema& schema);
// The schema's fields followed by `score` (Float32, not nullable), no schema metadata.
SchemaPtr output_schema_with_score(const arrow::Schema& schema);
// The named fields of `schema` (field metadata kept), no schema metadata; Internal
// "unknown column {}" for a name the schema lacks.
Result<SchemaPtr, QueryError> hit_output_schema(const arrow::Schema& schema, const std::vector<std::string>& names);

// Checks the names against the snapshot's stored schema and `score`; reads nothing.
Result<void, QueryError> check_projection(const manifest::ManifestSnapshot& snapshot, const Names& names);

// The hits as one batch with the named columns (validated first).
Result<std::shared_ptr<arrow::RecordBatch>, QueryError> resolve_hits_named(const HitReadContext& ctx,
                                                                           std::span<const SuperfileHit> hits,
                                                                           const Names& names);
// The batch resolve_hits_named gives for no names when every hit carries its stable id
// (no hits at all included), written from the hits alone: no superfile is read, so no
// read context is needed. None when some hit lacks its id, or the stored schema does not
// give that result its usual shape; the caller then resolves the hits.
std::optional<Result<std::shared_ptr<arrow::RecordBatch>, QueryError>> carried_default_result(
    const manifest::ManifestSnapshot& snapshot, std::span<const SuperfileHit> hits);
// The hits as one batch with the projected fields of `with_score` (none: all of them).
Result<std::shared_ptr<arrow::RecordBatch>, QueryError> resolve_hits(const HitReadContext& ctx,
                                                                     const std::optional<std::vector<int>>& projection,
                                                                     std::span<const SuperfileHit> hits,
                                                                     const arrow::Schema& stored,
                                                                     const SchemaPtr& with_score);

// Per hit, its stable id when known without reading a superfile: carried by the hit,
// else id_min + row of a dense superfile. Internal for a row at or past a dense
// superfile's document count.
Result<std::vector<std::optional<StableId>>, QueryError> known_stable_ids(
    const manifest::ManifestSnapshot& snapshot, std::span<const SuperfileHit> hits);
// A one-column batch of the hits' stable ids when every one is known without a read,
// else none.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>, QueryError> resolve_ids_arithmetic(
    const manifest::ManifestSnapshot& snapshot, std::span<const SuperfileHit> hits);
// The lean result of a vector search: the id column and `score`; Internal when the two
// lists differ in length.
Result<std::shared_ptr<arrow::RecordBatch>, QueryError> id_score_batch(std::string_view id_column,
                                                                       std::span<const StableId> ids,
                                                                       std::span<const float> scores);

}  // namespace korvel::supertable::query::exec::common
