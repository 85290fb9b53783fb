// The "krv." footer entries a build writes, in their fixed order, and the helpers that
// produce their values: the JSON column lists with their string escaping and exact
// 32-bit float text, and the packing of the stable ids into their region.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "superfile/builder/options.h"
#include "superfile/error/build_error.h"
#include "superfile/format/footer/splice.h"
#include "utils/result.h"

namespace korvel::superfile::builder {

using format::footer::KvPairs;

inline constexpr std::string_view kFormatName = "korvel-superfile";
inline constexpr std::string_view kBuilderName = "korvel/0.11.0+unknown-dirty";

// The build's footer entries: krv.format, krv.format_version, krv.id_column,
// krv.n_docs, krv.builder, krv.schema_id, then krv.fts.columns (with full-text columns),
// krv.vec.columns, krv.vec.layout (not for plain IVF) and krv.vec.cells (when `cells`
// is given), the last three only with vector columns.
Result<KvPairs, error::BuildError> superfile_kvs(const BuilderOptions& options, uint64_t n_docs,
                                                 const std::optional<std::vector<uint32_t>>& cells);

// JSON string escaping without the surrounding quotes: backslash before backslash and
// double quote; \t, \n, \r; other characters below 32 as \u00XX (lower-case hex);
// everything else, non-ASCII included, unchanged.
std::string escape_json(std::string_view text);

// The shortest decimal text that reads back to the same 32-bit float, always with a
// fractional digit (1.2, 0.75, 2.0, 0.0); exponent form (1e-5, 1.5e16) for non-zero
// magnitudes below 0.0001 or from 10^16. Non-finite values, which no valid option
// holds, are written as null.
std::string format_f32(float v);

// The packed stable-id region of `ids` (16 bytes per row) and `pairs` with
// ("krv.ids.layout", "packed") appended when the region is not empty.
std::pair<std::vector<uint8_t>, KvPairs> pack_id_sidecar(std::span<const uint8_t> ids, KvPairs pairs);

}  // namespace korvel::superfile::builder
