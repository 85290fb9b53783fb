// Helpers shared by the vector writer tests.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::testing {

// Rows drawn from a few Gaussian blobs, row-major.
inline std::vector<float> blob_rows(uint64_t n, uint64_t d, uint64_t seed, int blobs = 4) {
  std::mt19937_64 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centers(blobs * d);
  for (auto& c : centers) c = nd(g) * 4.0f;
  std::vector<float> rows(n * d);
  for (uint64_t i = 0; i < n; ++i) {
    const int b = int(i % blobs);
    for (uint64_t j = 0; j < d; ++j) rows[i * d + j] = centers[b * d + j] + nd(g);
  }
  return rows;
}

// Points TMPDIR (the scratch root when none is configured) at a fresh directory for
// the lifetime of the object.
class ScratchRootGuard {
 public:
  ScratchRootGuard() {
    if (const char* t = std::getenv("TMPDIR")) old_ = t, had_ = true;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScratchRootGuard() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_ = false;
};

}  // namespace korvel::testing
