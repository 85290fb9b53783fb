// The dimensions a vector column may declare. Builders refuse any other; readers refuse
// any other found in stored bytes before they size a buffer or a rotation by it.
#pragma once
#include <cstdint>

namespace korvel::vocab {

inline constexpr uint64_t kMinVectorDim = 16;
inline constexpr uint64_t kMaxVectorDim = 4096;

constexpr bool vector_dim_in_range(uint64_t dim) { return dim >= kMinVectorDim && dim <= kMaxVectorDim; }

}  // namespace korvel::vocab
