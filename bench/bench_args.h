// Command-line helpers of the bench programs: "--name=value" flags taken before
// Google Benchmark sees the arguments, and where the corpus is by default.
#pragma once
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace korvel::bench {

// Takes `arg` when it starts with `name` ("--corpus="), storing the rest in `value`.
inline bool take_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::string(arg.substr(name.size()));
  return true;
}

// $KORVEL_BENCH_CORPUS, else paragraphs.txt in the korvel-bench cache directory
// (where bench/corpus.py puts it).
inline std::string default_corpus() {
  namespace fs = std::filesystem;
  if (const char* e = std::getenv("KORVEL_BENCH_CORPUS"); e && *e) return e;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".cache";
  return (base / "korvel-bench" / "paragraphs.txt").string();
}

// The process's peak resident memory (VmHWM), in bytes; 0 where /proc has none.
inline uint64_t peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace korvel::bench
