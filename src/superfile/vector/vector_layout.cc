/*
 * Maps a VectorLayout to its recorded name and back; a new layout needs a case in both functions,
 * or its name reads back as Ivf.
 */
#include "superfile/vector/vector_layout.h"

namespace korvel::superfile::vector {

std::string_view vector_layout_name(VectorLayout l) {
  switch (l) {
    case VectorLayout::Ivf: return "ivf";
    case VectorLayout::CellPosting: return "cell_posting";
    case VectorLayout::MultiCellIvf: return "multi_cell_ivf";
  }
  return "ivf";
}

VectorLayout vector_layout_from_name(std::optional<std::string_view> value) {
  // An empty optional compares unequal to any text, so a missing name falls through to Ivf.
  if (value == "cell_posting") return VectorLayout::CellPosting;
  if (value == "multi_cell_ivf") return VectorLayout::MultiCellIvf;
  return VectorLayout::Ivf;
}

}  // namespace korvel::superfile::vector
