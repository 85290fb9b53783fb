// Helpers of the builds that merge existing superfiles (compaction, repair, the packing
// of vector-index cells): the merge of the inputs' build options, survivor remaps and
// their re-indexing by full-text document, the carrying of full-text document lengths
// into the merged numbering, and the reordering of merged scalar rows by stable id.
//
// Doc-id spaces: an input's local row, an input's full-text ("blob") document (equal to
// the row unless its region carries a doc-map giving the row of each blob document), and
// the merged build's new number. A Remap is indexed by an input's number and holds the
// new number, or none for a dropped row.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "superfile/builder/options.h"
#include "superfile/error/build_error.h"
#include "superfile/stats/superfile_stats.h"
#include "utils/result.h"
#include "utils/int128.h"

class Roaring;  // CRoaring's C++ bitmap

namespace korvel::superfile::fts::builder {
class FtsBuilder;
}
namespace korvel::superfile::fts::reader {
class FtsReader;
struct FtsColumnConfig;
}  // namespace korvel::superfile::fts::reader

namespace korvel::superfile::builder {

using Remap = std::vector<std::optional<uint32_t>>;

// What the option merge needs of one input superfile.
struct MergeOptionsInput {
  bool multi_cell = false;  // it has a multi-cell vector region with at least one cell
  std::vector<fts::reader::FtsColumnConfig> fts_columns;  // its recorded full-text columns
};

// The options of a merged build: no inputs is BatchReadError; the layout becomes
// MultiCellIvf when the first input is multi-cell; non-stored full-text columns leave the
// schema (their field ids move to the outside-the-schema map); each full-text column's
// analysis revision becomes the smallest over itself (1 when unset) and the inputs'
// same-named columns (0 when they record none).
Result<BuilderOptions, error::BuildError> merge_builder_opts(std::span<const MergeOptionsInput> inputs,
                                                             BuilderOptions options);

// Survivors of `n` documents numbered base, base + 1, ... in order; documents in
// `deleted` (when given) map to none. Fails when a new number would pass 2^32 - 1.
struct Survivors {
  Remap remap;
  uint32_t count = 0;
};
Result<Survivors, error::BuildError> survivor_rows(uint32_t n, const ::Roaring* deleted, uint32_t base);

// The local-order remap re-indexed by blob document: a copy without a doc-map; with one,
// entry b is remap[doc_map[b]] (remap[b] beyond the map), none beyond the remap.
Remap remap_by_blob_id(const fts::reader::FtsReader& reader, const Remap& local);
// The same over a bare doc-map (null for none) and the region's document count.
Remap remap_by_doc_map(const std::vector<uint32_t>* doc_map, uint32_t n_docs, const Remap& local);

// Copies the input's document lengths of column i into outputs[i] at new number - base,
// for every blob document the blob-order remap keeps. A read failure is Io "{label}
// column {i}: read doc-lengths failed: {error}"; a position outside outputs[i] (a
// caller's sizing fault) fails with an invariant error instead of writing.
Result<void, error::BuildError> scatter_doc_lengths(const fts::reader::FtsReader& reader, const Remap& blob_remap,
                                                    uint32_t base, std::string_view label,
                                                    std::vector<std::vector<uint32_t>>& outputs);

// Appends carried lengths to every column of the builder (one list per column, in
// column order; see FtsBuilder::append_doc_lengths).
void append_doc_lengths(fts::builder::FtsBuilder& builder, const std::vector<std::vector<uint32_t>>& lengths);

// Receives one batch of rows in order; an error stops the walk and is returned.
using BatchSink = std::function<Result<void, error::BuildError>(const arrow::RecordBatch&)>;

// The rows of `batches` in the order of `ordered_ids`, handed to `sink` as batches of
// at most `chunk_rows` rows (the schema's columns, by name), so that only one chunk is
// ever copied. A one-field schema is the id column alone, built from the ids without
// reading the batches.
Result<void, error::BuildError> write_in_stable_id_order(const std::shared_ptr<arrow::Schema>& schema,
                                                         std::string_view id_column,
                                                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                         std::span<const StableId> ordered_ids, size_t chunk_rows,
                                                         const BatchSink& sink);

// One input of a body written in id order: the stable ids of its rows in row order, and
// its rows, decoded only when the first of them is written (and dropped after its last).
struct RowsOfInput {
  std::vector<StableId> ids;
  std::function<Result<std::shared_ptr<arrow::RecordBatch>, error::BuildError>()> load;
};

// The same over inputs decoded on demand, so that only the inputs of the current chunk
// are held decoded when their id ranges do not interleave. A loaded input whose ids
// differ from those given is an error.
Result<void, error::BuildError> write_in_stable_id_order(const std::shared_ptr<arrow::Schema>& schema,
                                                         std::string_view id_column, std::span<RowsOfInput> inputs,
                                                         std::span<const StableId> ordered_ids, size_t chunk_rows,
                                                         const BatchSink& sink);

// Where each ordered id lives among the inputs: (input, its row among the input's ids).
// Every input row must be named exactly once.
using RowSource = std::pair<uint32_t, uint32_t>;
Result<std::vector<RowSource>, error::BuildError> row_sources(std::span<const RowsOfInput> inputs,
                                                              std::span<const StableId> ordered_ids);
// The body writer over sources already worked out (see row_sources).
Result<void, error::BuildError> write_rows_in_order(const std::shared_ptr<arrow::Schema>& schema,
                                                    std::string_view id_column, std::span<RowsOfInput> inputs,
                                                    std::span<const RowSource> sources, size_t chunk_rows,
                                                    const BatchSink& sink);

}  // namespace korvel::superfile::builder
