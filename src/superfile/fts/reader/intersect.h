// Intersection of two strictly ascending runs of document ids (two decoded blocks, or a
// candidate list and a block): the merge that conjunctive kernels and phrase candidate
// filtering spend most of their time in.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel::superfile::fts::reader {

// Where a merge stopped and how many matches it wrote.
struct MergeStop {
  size_t i = 0;  // first unconsumed index of a (na when a ran out)
  size_t j = 0;  // first unconsumed index of b (nb when b ran out)
  size_t n = 0;  // matches written
};

// Merges a[i, na) with b[j, nb) (each strictly ascending, at most 256 entries) until one
// runs out, writing the indices of every equal pair to ia / jb in ascending order (room
// for min(na - i, nb - j) entries). No consumed entry of either side lies above the other
// side's last entry, so refilling the side that ran out with higher ids and resuming from
// the stop misses no pair. `merge_ids` takes the AVX2 form when the kernels use it; both
// forms write the same matches.
MergeStop merge_ids_scalar(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb,
                           uint8_t* ia, uint8_t* jb);
// Requires AVX2 at run time.
MergeStop merge_ids_avx2(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb, uint8_t* ia,
                         uint8_t* jb);

bool kernels_use_avx2();  // kernels.h

// Inline: a phrase's filters merge once per follower block, from another file.
inline MergeStop merge_ids(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb,
                           uint8_t* ia, uint8_t* jb) {
  static const bool avx2 = kernels_use_avx2();
  return avx2 ? merge_ids_avx2(a, i, na, b, j, nb, ia, jb) : merge_ids_scalar(a, i, na, b, j, nb, ia, jb);
}

}  // namespace korvel::superfile::fts::reader
