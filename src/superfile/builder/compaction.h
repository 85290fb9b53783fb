// Compaction and repair builds: new superfiles made from the surviving rows of
// existing ones (general merge, full-text merge, quantised IVF and multi-cell merges)
// and the body-only build from batches. Each creates its own SuperfileBuilder from the
// options and consumes it; inputs stay owned by the caller.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "superfile/builder/merge_input.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/stats/superfile_stats.h"

namespace korvel::superfile::builder {

// What the option merge needs of one opened input: its multi-cell layout and its
// recorded full-text columns.
MergeOptionsInput options_input(const reader::SuperfileReader& r);

// Merges the surviving rows of `inputs`, in order, into one superfile: each input's
// full-text postings carried when its analysis matches the build, else its text
// re-tokenised; every vector column re-added. Nothing is written before finishing;
// without surviving rows nothing is written at all. Returns the merged statistics.
Result<stats::SuperfileStats, error::BuildError> build_from_readers_to(std::span<const MergeInput> inputs,
                                                                       BuilderOptions options,
                                                                       format::footer::ByteWriter& writer);
// The same for inputs that all carry their full-text index: the body (rows in input
// order) is encoded while the document order is worked out, and the full-text region is
// a sorted merge of the inputs' postings at finishing (above 4096 documents in a
// bisection order kept as the region's doc-map).
Result<stats::SuperfileStats, error::BuildError> build_from_readers_fts_merge_to(
    std::span<const MergeInput> inputs, BuilderOptions options, format::footer::ByteWriter& writer);
// Compaction of inputs whose vector columns are quantised IVF indexes: rows and
// full-text carried as in build_from_readers_to (full-text always carried), every
// quantised vector column merged cluster by cluster from the inputs' subsections
// (rebuilt from their rows when the inputs' cluster counts differ), fp32 columns
// re-added. The first input must have a vector region whose first column is quantised.
Result<stats::SuperfileStats, error::BuildError> build_from_sq8_ivf_readers_to(
    std::span<const MergeInput> inputs, BuilderOptions options, format::footer::ByteWriter& writer);
// Compaction of shards of a multi-cell vector index: per cell the inputs' packed
// subsections are merged cluster by cluster when their cluster counts agree and still
// suit the cell's size, else the cell is rebuilt from its rows (every cell when any
// input has deleted rows). `superseded_cells[i]` lists cells whose rows input i no
// longer contributes (an input past the end: none). Body rows are ordered cell by
// cell; full-text postings are carried. No cells left: nothing is written.
Result<stats::SuperfileStats, error::BuildError> build_from_multi_cell_sq8_ivf_readers_to(
    std::span<const MergeInput> inputs, std::span<const std::vector<uint32_t>> superseded_cells,
    BuilderOptions options, format::footer::ByteWriter& writer);
// A superfile of body and stable ids only, from batches (no full-text or vector work).
Result<SpliceResult, error::BuildError> build_no_blob_from_batches_to(
    BuilderOptions options, std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    format::footer::ByteWriter& writer);

}  // namespace korvel::superfile::builder
