// Whole column chunks of a body decoded page by page into the arrays a scan hands on.
// Each page is decompressed once, with a decompression context kept per thread (the
// Parquet reader's codec builds a fresh one for every page, which at the body's 16 KiB
// pages is a sixth of the decode), and fixed-width values stored plain are decompressed
// straight into their place in the output array.
//
// Only simple shapes are taken: flat columns (at most one definition level, no
// repetition) whose values are fixed-width, stored plain or with a dictionary (looked up
// here, so the array is plain; a chunk whose dictionary outgrew its page goes on in plain
// pages), or byte arrays stored with a dictionary and read as a dictionary array. For any other shape, known before reading
// (`direct_decodable`) or met on a page (`decode_chunk` answers nullopt), the caller reads
// the chunk through the Parquet reader. The arrays are exactly what that reader gives.
//
// Included only by the reader's own sources (it names Arrow and Parquet types).
#pragma once
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace parquet {
class ColumnChunkMetaData;
class ColumnDescriptor;
}  // namespace parquet

namespace korvel::superfile::reader {

// Whether a leaf with descriptor `descr`, read as Arrow `type`, is a shape the direct
// decoder takes: fixed-width values of the same width and meaning as the stored ones, or
// dictionary<int32, utf8 | binary> over byte arrays.
bool direct_decodable(const parquet::ColumnDescriptor& descr, const arrow::DataType& type);

// The `rows` values of one column chunk as an array of `type`, from `bytes`, the chunk's
// bytes from its first page on (`chunk`'s total compressed size). Nullopt when a page has
// a shape the decoder does not take; an error when the pages are damaged (sizes that do not
// add up, values past their page, a dictionary index outside the dictionary).
arrow::Result<std::optional<std::shared_ptr<arrow::Array>>> decode_chunk(const std::shared_ptr<arrow::Buffer>& bytes,
                                                                         const parquet::ColumnChunkMetaData& chunk,
                                                                         const parquet::ColumnDescriptor& descr,
                                                                         const std::shared_ptr<arrow::DataType>& type,
                                                                         int64_t rows);

// The first byte of column chunk `chunk` in its file (its dictionary page when it has one).
int64_t chunk_start(const parquet::ColumnChunkMetaData& chunk);

}  // namespace korvel::superfile::reader
