// Byte encodings of scalar statistics: one Arrow IPC stream of one record batch of one
// row, columns named "<field id>__min", "__max", "__nulls", "__sum", "__hll",
// "__value_counts"; the nested value-counts stream ("value", "count"); and the
// one-value array stream that the manifest list carries as base64 text.
// Format notes: see scalar_stats_codec.md beside this header.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/list/scalar_stats.h"

namespace korvel::supertable::manifest::encoding {

// Empty map -> zero bytes. Fails only on a programming fault (an array that does not
// hold exactly one value), with an "invariant: " text.
Result<std::string, EncodeError> encode_scalar_stats(const list::ScalarStatsMap& stats);
Result<list::ScalarStatsMap, DecodeError> decode_scalar_stats(std::span<const uint8_t> bytes,
                                                              const LegacyNames* legacy);

Result<std::string, EncodeError> encode_value_counts(const std::vector<list::ScalarValueCounts::Entry>& entries);
Result<list::ScalarValueCounts, DecodeError> decode_value_counts(std::span<const uint8_t> bytes);

// The one-value stream of `array` in a column named `name` (no base64).
Result<std::string, EncodeError> encode_length1_array(std::string_view name, const std::shared_ptr<arrow::Array>& array);
Result<std::shared_ptr<arrow::Array>, DecodeError> decode_length1_array(std::span<const uint8_t> bytes);

}  // namespace korvel::supertable::manifest::encoding
