// VectorLayout: how a superfile's vector region is laid out, and the name the footer
// ("krv.vec.layout") and the manifest record for it. The builder, the reader and the
// manifest share this one enum.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::superfile::vector {

enum class VectorLayout : uint8_t { Ivf, CellPosting, MultiCellIvf };

// "ivf", "cell_posting", "multi_cell_ivf".
std::string_view vector_layout_name(VectorLayout l);
// The layout a recorded name stands for; a missing name or any other text is Ivf.
VectorLayout vector_layout_from_name(std::optional<std::string_view> name);

}  // namespace korvel::superfile::vector
