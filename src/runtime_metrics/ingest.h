// Ingest byte accounting: how many bytes of memory an Arrow array makes visible through
// its offset and length. A slice is charged for what it shows, not for the whole
// buffers it shares with its parent. Sums saturate at 2^64 - 1.
#pragma once
#include <cstdint>

namespace arrow {
class Array;
}

namespace korvel::runtime_metrics::ingest {

// View arrays: 16 bytes per view plus out-of-line bytes of valid views (plus the
// bitmap); lists: visible offsets plus the visible child; everything else: flat.
uint64_t visible_array_bytes(const arrow::Array& array);

// The sliced memory size of the array and its children (total size when unknown).
uint64_t flat_visible_bytes(const arrow::Array& array);

}  // namespace korvel::runtime_metrics::ingest
