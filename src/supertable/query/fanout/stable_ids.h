// Stable ids of rows found by position: (superfile, local row) -> the row's 128-bit id,
// always from the cheapest source the superfile offers:
// 1. the dense id span of the manifest entry (no read), only for a row below n_docs;
// 2. the inline stable-id region of the vector region, only when that region covers
//    exactly the superfile's rows (vector rows = documents);
// 3. the id column, by a row take.
// A hit of a cell-packed superfile names a vector row, numbered cell by cell apart from
// the body: its inline id is the only source, and without one the id is not read.
//
// Ids are assigned only once every one is in hand and only when there is exactly one
// id per hit: a failure or a length mismatch leaves the hits as they were.
// Blocking calls; decodes of read_ids_for_locals run on the reader pool.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "supertable/query/exec/common/column_reads.h"
#include "supertable/query/fanout/fanout_context.h"
#include "supertable/query/superfile_hit.h"
#include "utils/int128.h"

namespace korvel::supertable::query::fanout {

using query::dense_stable_id;

// Whether a vector region's inline ids may stand for the superfile's rows.
bool inline_ids_cover_rows(const superfile::reader::SuperfileReader& reader);

// The first column of a row take of the id column as stable ids; Internal
// "_id column missing" when it is not Decimal128.
Result<std::vector<StableId>, QueryError> id_values_from_batch(const arrow::RecordBatch& batch);

// Fills in the stable ids of the hits of one superfile where it can; hits it cannot
// resolve (a lazily opened superfile without inline ids, a row past the document count)
// keep what they had.
Result<void, QueryError> attach_stable_ids(std::vector<SuperfileHit>& hits, const superfile::reader::SuperfileReader& reader,
                                           const manifest::SuperfileEntry& entry,
                                           const runtime_metrics::op_stats::CollectorRef& stats);

// The hits of (local row, score) pairs of one superfile, in order: stable ids by
// arithmetic where the span is dense, else attached as attach_stable_ids does.
Result<std::vector<SuperfileHit>, QueryError> hits_with_stable_ids(
    const superfile::reader::SuperfileReader& reader, const manifest::SuperfileEntry& entry,
    std::span<const std::pair<uint32_t, float>> found, const runtime_metrics::op_stats::CollectorRef& stats);

// Stamps missing ids over a list drawn from many superfiles of the reader's snapshot:
// known ids and dense spans first, else the id column of every hit's superfile through
// hit resolution. Errors come back as the SQL engine's error (QueryError SqlEngine).
Result<void, QueryError> stamp_stable_ids(const table::SupertableReader& reader, std::vector<SuperfileHit>& hits);
// stamp_stable_ids, then Internal "hit {}/{} missing stable _id after search-wave
// stamping" for the first hit still without an id.
Result<void, QueryError> attach_stable_ids_to_hits(const table::SupertableReader& reader,
                                                   std::vector<SuperfileHit>& hits);

// The stable ids of `rows` of one superfile, in the order given: it opens the superfile
// (mode no_fill()), tries the inline region when `allow_inline_ids`, else reads the id
// column (resident: on the reader pool; lazy: through the byte source).
Result<std::vector<StableId>, QueryError> read_ids_for_locals(const table::SupertableReader& reader,
                                                              std::string_view id_column,
                                                              const manifest::SuperfileEntry& entry,
                                                              std::shared_ptr<const std::vector<uint32_t>> rows,
                                                              const runtime_metrics::op_stats::CollectorRef& stats,
                                                              bool allow_inline_ids);

// The stable ids of the vector rows a vector hit names, in the order given. A
// cell-packed superfile numbers its vectors cell by cell, replicas included, apart from
// its id-ordered body, so only its inline ids name them: Internal "cell-packed superfile
// {} holds no inline stable ids" when it has none. Other superfiles as
// read_ids_for_locals with inline ids allowed.
Result<std::vector<StableId>, QueryError> read_ids_for_vector_rows(const table::SupertableReader& reader,
                                                                   std::string_view id_column,
                                                                   const manifest::SuperfileEntry& entry,
                                                                   std::shared_ptr<const std::vector<uint32_t>> rows,
                                                                   const runtime_metrics::op_stats::CollectorRef& stats);

// The stable ids of body rows of an opened superfile, in the order given, from its id
// column (resident: a take on the reader pool; lazy: through the byte source).
Result<std::vector<StableId>, QueryError> body_ids_for_locals(const superfile::reader::SuperfileReader& opened,
                                                              std::string_view id_column,
                                                              std::span<const uint32_t> rows,
                                                              runtime_bridge::CpuPool* pool,
                                                              const runtime_metrics::op_stats::CollectorRef& stats);

// The stable ids of every row of an open superfile, element i for local row i.
Result<std::vector<StableId>, QueryError> stable_ids_by_local_for_routing(
    const table::SupertableReader& reader, const manifest::SuperfileEntry& entry,
    const superfile::reader::SuperfileReader& opened, const runtime_metrics::op_stats::CollectorRef& stats);

// The hit-resolution opener of a reader: opens through the table's tiers in mode
// fill(). For HitReadContext::open.
exec::common::SuperfileOpener hit_opener(const table::SupertableReader& reader);
// The hit-resolution context of a reader (snapshot, decoded scalar cache, opener, pool).
exec::common::HitReadContext hit_read_context(const table::SupertableReader& reader,
                                              runtime_metrics::op_stats::CollectorRef stats);

}  // namespace korvel::supertable::query::fanout
