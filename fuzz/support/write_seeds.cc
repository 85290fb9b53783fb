// Writes the seed corpus of fuzz targets: `fuzz_seeds <dir> <target>...` creates
// <dir>/<target>/seed-<n> for each seed input. Exits non-zero when a target has none.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/seed_corpus.h"

// Exit code 2 means wrong usage and 1 a failed run. Targets are handled in order and the first
// failure stops the run, leaving the files of earlier targets on disk.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> <target>...\n", argv[0]);
    return 2;
  }
  try {
    for (int i = 2; i < argc; ++i) {
      const auto seeds = korvel::fuzz::seed_inputs(argv[i]);
      if (seeds.empty()) {
        std::fprintf(stderr, "no seeds for target %s\n", argv[i]);
        return 1;
      }
      const std::filesystem::path dir = std::filesystem::path(argv[1]) / argv[i];
      // An existing directory is no error, so the tool can run again on the same corpus.
      std::filesystem::create_directories(dir);
      for (size_t n = 0; n < seeds.size(); ++n) {
        // Binary mode keeps newline bytes in a seed unchanged, and trunc replaces an earlier seed
        // of the same number.
        std::ofstream out(dir / ("seed-" + std::to_string(n)), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seeds[n].data()), std::streamsize(seeds[n].size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / ("seed-" + std::to_string(n))).string());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
