// The streaming build of one column's IVF cell subsection, and the file-filling core it
// shares with the cell builds.
//
// A column's rows (in memory or in a full-precision spill) are streamed once: each row
// is assigned to its nearest centroid, its 1-bit code computed, and the row appended to
// its cluster's bucket file. Once every cluster's row count is known the subsection's
// layout is fixed, so it is written straight into a scratch file cluster by cluster,
// never held whole in memory.
//
// Bucket file of cluster c ("korvel_bucket_col{col}_c{c}.bin"), one record per row in
// document-id order: u32 document id | C bytes 1-bit code | payload, where the payload
// is the row's d f32 values (none for rabitq_only) — or, in the cell builds, the row's
// 2·d already-encoded bytes for sq8_fixed_residual and sq16. A column build whose
// records without payload fit its memory budget keeps its buckets in memory, without
// the payload: the rows are read where they already are when the subsection is filled.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/ivf_subsection.h"

namespace korvel::superfile::vector {

// Clusters for n rows and s sample rows when no shared centroids are configured.
uint64_t streaming_cluster_count(uint64_t n, uint64_t s);
// Rows per streamed chunk: about 128 MiB of f32 (bytes_per_value 4) or of the cell
// builds' working set (6), clamped to [1,024, 65,536].
uint64_t chunk_rows_for(uint64_t d, uint64_t bytes_per_value);

// Builds the subsection of one column, consuming its state. The subsection is left in
// a file of the scratch directory, which the caller removes.
BResult<SubsectionBytes> build_subsection_streaming(uint32_t column_id, ColumnState&& column,
                                                    const std::filesystem::path& scratch);

// Everything the file-filling core needs once bucketing is done.
struct SubsectionFill {
  IvfLayout layout;
  std::span<const float> mean;               // d values
  std::span<const float> centroids;          // k·d values
  std::span<const uint32_t> counts;          // rows per cluster
  std::span<const Ruler> rulers;             // one per cluster for the ruler codecs
  const BucketSet* buckets = nullptr;        // one bucket per cluster, finished
  bool payload_encoded = false;              // bucket payloads of sq8_fixed_residual / sq16 are encoded bytes
  // When set, bucket records carry no payload: a record's row is payload_rows[doc·d..],
  // read where the rows already are (memory or the mapped spill), never copied.
  std::span<const float> payload_rows;
  std::optional<std::filesystem::path> stable_ids;  // copied after the codec metadata when set
  std::optional<std::span<const uint8_t>> stable_id_bytes;  // the same from memory
  bool sync = false;                         // force the file to stable storage at the end
  size_t read_buffer = 65536;
};

// Writes the whole subsection (checksum included) into `out` and returns its length.
BResult<uint64_t> write_subsection_file(const std::filesystem::path& out, const SubsectionFill& fill);
// The same into an open (possibly in-memory) file.
BResult<uint64_t> write_subsection(RwFile& out, const SubsectionFill& fill);

// Appends bucket `cb.cluster` of the fill's buckets to its block of the output file.
BResult<void> stream_bucket_into_subsection(RwFile& out, const SubsectionFill& fill, const ClusterBlock& cb,
                                            const Ruler* ruler);

}  // namespace korvel::superfile::vector
