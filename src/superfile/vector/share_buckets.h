// Histogram slots of estimates on a scale: the kernel behind the probe-law calibration's
// estimate histograms, sixteen estimates at a time where AVX-512 is on.
#pragma once
#include <cstdint>
#include <span>

namespace korvel::superfile::vector {

// out[i] = min(uint32(buckets * min(max((a - e[i]) / (2a), 0), 1)), buckets - 1), each
// step rounded as when taken alone; `a` must be above 0 and out.size() at least
// e.size(). Slots of estimates that are not finite are unspecified.
void share_buckets(float a, uint32_t buckets, std::span<const float> e, std::span<uint32_t> out);

}  // namespace korvel::superfile::vector
