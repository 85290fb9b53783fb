// Building centroid sets in manifest tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "supertable/manifest/vector_summary.h"

namespace korvel::supertable::manifest {

// A centroid set for tests: full centroids (or none) and optional admission codes.
inline ClusterCentroids make_centroids(uint32_t dim, std::vector<uint32_t> counts, std::vector<float> cents,
                                       std::optional<AdmitCodes> admit = std::nullopt) {
  uint32_t n = static_cast<uint32_t>(counts.size());
  auto c = cents.empty() ? ClusterCentroids::from_decoded_routing(n, dim, std::move(counts), std::nullopt)
                         : ClusterCentroids::make(std::move(cents), std::move(counts), dim);
  EXPECT_TRUE(c) << c.error().to_string();
  if (admit) {
    auto r = c->install_admit_codes(std::move(*admit));
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return std::move(*c);
}

}  // namespace korvel::supertable::manifest
