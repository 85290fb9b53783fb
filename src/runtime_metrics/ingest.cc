/*
 * Charges an array by its type: view arrays value by value, lists by their visible offsets and
 * child range, everything else by Arrow's buffer accounting. The list path calls back into the
 * type dispatch for the child slice, so a list of string views still gets the per-value treatment.
 * Additions made here saturate, so a huge total sticks at the maximum instead of wrapping to a
 * small one.
 */
#include "runtime_metrics/ingest.h"
#include "utils/saturating.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/byte_size.h>

#include <cstring>

namespace korvel::runtime_metrics::ingest {
namespace {

using ::korvel::utils::saturating_add;

uint64_t bitmap_bytes(const arrow::ArrayData& d) {
  bool has_bitmap = d.buffers.size() > 0 && d.buffers[0] != nullptr;
  // Rounds bits up to whole bytes: 9 rows need (9 + 7) / 8 = 2 bytes.
  return has_bitmap ? static_cast<uint64_t>((d.length + 7) / 8) : 0;
}

uint64_t view_bytes(const arrow::Array& array) {
  const arrow::ArrayData& d = *array.data();
  const uint8_t* views = d.buffers[1] ? d.buffers[1]->data() : nullptr;
  uint64_t out_of_line = 0;
  const uint8_t* validity = d.buffers[0] ? d.buffers[0]->data() : nullptr;
  // A null count that is not yet computed is negative, so it also turns the check on.
  bool check = d.null_count != 0 && validity != nullptr;
  for (int64_t i = 0; views && i < d.length; ++i) {
    // The raw buffers start at the parent's first slot, so the slice offset must be added for both
    // bitmap and views.
    int64_t at = d.offset + i;
    // A null slot's view may hold any length, so it must not be read as data.
    if (check && !arrow::bit_util::GetBit(validity, at)) continue;
    int32_t len;
    std::memcpy(&len, views + at * 16, 4);
    // Values of up to 12 bytes sit inside their 16-byte view and are already paid for. Lengths 5
    // and 20 without a bitmap cost 32 + 20 = 52 bytes.
    if (len > 12) out_of_line = saturating_add(out_of_line, static_cast<uint64_t>(len));
  }
  return saturating_add(saturating_add(16 * static_cast<uint64_t>(d.length), out_of_line), bitmap_bytes(d));
}

// Offsets the slice shows (length + 1 entries), its bitmap, and the visible child range.
template <class ListT>
uint64_t list_bytes(const ListT& l) {
  using Offset = typename ListT::offset_type;
  uint64_t out = bitmap_bytes(*l.data());
  if (!l.data()->buffers[1]) return out;
  out = saturating_add(out, static_cast<uint64_t>(l.length() + 1) * sizeof(Offset));
  // These offsets already account for the list's own slice and index the unsliced child.
  Offset first = l.value_offset(0), last = l.value_offset(l.length());
  if (last > first) out = saturating_add(out, visible_array_bytes(*l.values()->Slice(first, last - first)));
  return out;
}

}  // namespace

uint64_t visible_array_bytes(const arrow::Array& array) {
  switch (array.type_id()) {
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW:
      return view_bytes(array);
    case arrow::Type::LIST:
      return list_bytes(static_cast<const arrow::ListArray&>(array));
    case arrow::Type::LARGE_LIST:
      return list_bytes(static_cast<const arrow::LargeListArray&>(array));
    // Structs land here too, so lists or views nested in them are not walked separately.
    default:
      return flat_visible_bytes(array);
  }
}

uint64_t flat_visible_bytes(const arrow::Array& array) {
  auto referenced = arrow::util::ReferencedBufferSize(*array.data());
  // Falls back to whole buffers when Arrow cannot work out the referenced ranges.
  int64_t n = referenced.ok() ? *referenced : arrow::util::TotalBufferSize(*array.data());
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace korvel::runtime_metrics::ingest
