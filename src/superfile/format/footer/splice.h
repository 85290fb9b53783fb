// Splicing a superfile together: the Parquet body, then the full-text, vector and
// packed stable-id regions back to back, then the body's own Parquet footer with its
// key/value list replaced so that it records the regions at the offsets counted while
// writing. The layout is written down in superfile/format/FORMAT.md.
//
// The destination must be empty when a splice starts (offsets are counted from its first
// byte). After a failure it holds a partial superfile, which the caller discards.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/format/footer/body_encoder.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/footer_error.h"
#include "utils/result.h"

namespace korvel::superfile::format::footer {

// The build's ordered footer entries.
using KvPairs = std::vector<std::pair<std::string, std::string>>;

// What a splice wrote: the superfile length and each region's range (offset 0 and
// length 0 for a region not written).
struct SpliceResult {
  uint64_t total = 0;
  RegionRange fts;
  RegionRange vec;
  RegionRange ids;
  bool operator==(const SpliceResult&) const = default;
};

// The footer key/value list: the body's own entries not beginning "krv.", then
// `entries` without the six region keys, then the offset and length keys of every
// non-empty region in the order full-text, vector, stable ids.
KeyValueList build_footer_entries(const FileMetadata& body_metadata, const KvPairs& entries,
                                  const SpliceResult& regions);

// The Parquet footer (file metadata, its u32 little-endian length, "PAR1") of
// `body_metadata` with its key/value list replaced. Every other metadata field is
// copied byte for byte. Failure: Parquet.
Result<std::vector<uint8_t>, FooterError> rewrite_footer(const FileMetadata& body_metadata,
                                                         const KeyValueList& entries);

// Splices an encoded body (consumed; its scratch file is removed when the call ends,
// unless the destination adopted it as its first bytes), the region streams and the packed stable ids into `destination`. A stream whose
// declared length is 0 is not read.
Result<SpliceResult, FooterError> splice_index_streams_to(EncodedBody body, ByteReader& fts_stream,
                                                          uint64_t fts_length, ByteReader& vector_stream,
                                                          uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                          uint64_t id_length, const KvPairs& entries,
                                                          ByteWriter& destination);

// The same with each region in a file of its own (`fts_path` / `vector_path`, read whole;
// a length of 0: no region, the file is not opened). A destination over a file takes
// the regions by a kernel copy where it can.
Result<SpliceResult, FooterError> splice_index_files_to(EncodedBody body, const std::string& fts_path,
                                                        uint64_t fts_length, const std::string& vector_path,
                                                        uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                        const KvPairs& entries, ByteWriter& destination);

// A splice whose vector region the caller streams itself, with no full-text region:
// the body goes first into `out` (over an empty destination), taken over as its file
// when the destination can, else copied; then the caller writes the region into `out`
// and ends the splice with finish_splice_after_vector. The output is byte for byte
// splice_index_streams_to's with the same region bytes.
Result<void, FooterError> splice_body_to(EncodedBody& body, CountingWriter& out);
// Writes the packed stable ids and the footer after the caller's vector region
// (`vector`, as counted by `out`; length 0: none) and flushes.
Result<SpliceResult, FooterError> finish_splice_after_vector(CountingWriter& out, const FileMetadata& body_metadata,
                                                             RegionRange vector, std::span<const uint8_t> id_bytes,
                                                             const KvPairs& entries);

// The same for a body carried from an existing superfile: its first `body_length`
// bytes and its metadata (loaded without page indexes), whose "krv." entries are
// replaced.
Result<SpliceResult, FooterError> splice_carried_body_to(std::span<const uint8_t> body_bytes, uint64_t body_length,
                                                         const FileMetadata& body_metadata, ByteReader& fts_stream,
                                                         uint64_t fts_length, std::span<const uint8_t> vector_bytes,
                                                         uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                         uint64_t id_length, const KvPairs& entries,
                                                         ByteWriter& destination);

}  // namespace korvel::superfile::format::footer
