// The cluster-centroid set of one vector column: per-cluster row counts, the centroids
// as row-major 32-bit floats and, once built, the 1-bit admission codes that route
// queries without the floats. A set decoded from the routing form holds codes and no
// floats. Building the codes (random rotation, sign bits, norms) is the vector
// kernels' business; the manifest only carries them. This is the minimal value type
// the manifest codec needs until the vector layer provides the full one.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::supertable::manifest {

struct AdmitCodes {
  uint64_t rot_seed = 0;
  uint32_t words_per_code = 0;  // ceil(dim / 64)
  std::vector<uint64_t> codes;  // n_cent * words_per_code, cluster by cluster
  std::vector<float> norms;     // n_cent
  bool operator==(const AdmitCodes&) const = default;
};

struct ClusterCentroids {
  uint32_t n_cent = 0;
  uint32_t dim = 0;
  std::vector<uint32_t> counts;    // n_cent
  std::vector<float> centroids;    // n_cent * dim, or empty when stripped / routing-only
  std::optional<AdmitCodes> admit;  // set once the admission codes are built

  // A set that holds the decoded routing data and no floats.
  static ClusterCentroids from_decoded_routing(uint32_t n_cent, uint32_t dim, std::vector<uint32_t> counts,
                                               AdmitCodes codes) {
    ClusterCentroids c;
    c.n_cent = n_cent;
    c.dim = dim;
    c.counts = std::move(counts);
    c.admit = std::move(codes);
    return c;
  }
  bool has_admit_codes() const { return admit.has_value(); }
  bool operator==(const ClusterCentroids&) const = default;
};

}  // namespace korvel::supertable::manifest
