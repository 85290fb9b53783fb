/*
 * Reads memory figures from Linux proc and cgroup v2 files and reduces them to a limit or an
 * available/total pair. The process's cgroup directory is found first, then it and its ancestors
 * are examined, because a limit on any ancestor also binds the process. Unreadable or malformed
 * input becomes nullopt, and the cgroup walks skip such a level instead of failing. All paths are
 * parameters, so the same code runs against any directory tree.
 */
#include "runtime_metrics/rss.h"
#include "utils/saturating.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace korvel::runtime_metrics::rss {
namespace fs = std::filesystem;
namespace {

// An empty file gives an empty string; nullopt means it could not be opened or read.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts digits only: an empty string, a sign, a space or a value above 2^64 - 1 gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<uint64_t> kb_field(std::string_view field, const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Matches by prefix, so callers pass the name with its colon, as in "MemTotal:".
    if (line.rfind(field, 0) != 0) continue;
    std::istringstream rest(line.substr(field.size()));
    std::string tok;
    // Extraction skips the padding and stops before the unit: "MemTotal:   16 kB" yields "16",
    // hence 16384 bytes.
    rest >> tok;
    auto kb = parse_u64(tok);
    uint64_t bytes;
    // The first matching line decides; if its number is bad or overflows, later lines are not
    // tried.
    if (!kb || __builtin_mul_overflow(*kb, 1024u, &bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

// The cgroup directory and its ancestors up to (and including) the root, nearest first.
std::vector<fs::path> levels(const fs::path& proc_cgroup, const fs::path& root) {
  std::vector<fs::path> out;
  auto dir = cgroup_dir(proc_cgroup, root);
  if (!dir) return out;
  fs::path p = *dir;
  auto root_s = root.lexically_normal().string();
  for (;;) {
    auto s = p.lexically_normal().string();
    if (s.rfind(root_s, 0) != 0) break;
    // Added before the root test below, so the root itself is part of the result.
    out.push_back(p);
    if (p.lexically_normal() == root.lexically_normal() || !p.has_parent_path()) break;
    p = p.parent_path();
  }
  return out;
}

}  // namespace

std::optional<uint64_t> status_field_bytes(std::string_view field, const fs::path& file) {
  return kb_field(field, file);
}

std::optional<uint64_t> meminfo_field(std::string_view field, const fs::path& file) {
  return kb_field(field, file);
}

std::optional<uint64_t> memory_stat_field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop after that line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto sp = line.find(' ');
    // The whole name must match, so the key "file" does not pick up an "inactive_file" line.
    if (sp == std::string_view::npos || line.substr(0, sp) != key) continue;
    return parse_u64(trim(line.substr(sp + 1)));
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_cgroup_limit(std::string_view text) {
  auto t = trim(text);
  // The kernel writes "max" for no limit, so nullopt covers both unlimited and unreadable values.
  if (t.empty() || t == "max") return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);
  return parse_u64(t);
}

std::optional<fs::path> cgroup_dir(const fs::path& proc_cgroup, const fs::path& root) {
  if (auto text = read_file(proc_cgroup)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The cgroup v2 entry starts with "0::"; lines of v1 hierarchies are passed over.
      if (line.rfind("0::", 0) != 0) continue;
      // Leading slashes must go, because joining an absolute path would replace the root:
      // "0::/app/x" has to become root/app/x.
      std::string_view rest = trim(std::string_view(line).substr(3));
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      fs::path dir = root / std::string(rest);
      std::error_code ec;
      if (fs::exists(dir / "memory.max", ec)) return dir;
      break;
    }
  }
  // Reached when there is no usable entry or its directory has no memory.max; the root then serves
  // if it has that file.
  std::error_code ec;
  if (fs::exists(root / "memory.max", ec)) return root;
  return std::nullopt;
}

std::optional<uint64_t> cgroup_memory_limit_bytes(const fs::path& proc_cgroup, const fs::path& root) {
  std::optional<uint64_t> best;
  for (const auto& level : levels(proc_cgroup, root)) {
    for (const char* name : {"memory.high", "memory.max"}) {
      auto text = read_file(level / name);
      if (!text) continue;
      // Takes the smallest value across both files and all levels, as the tightest one applies
      // first. With memory.high at 80 and memory.max at 100 the result is 80.
      if (auto v = parse_cgroup_limit(*text); v && (!best || *v < *best)) best = v;
    }
  }
  return best;
}

// Returns (available, total). Only a level with a numeric memory.max and readable usage and
// statistics counts.
std::optional<std::pair<uint64_t, uint64_t>> memory_budget(const fs::path& proc_cgroup, const fs::path& root,
                                                           const fs::path& meminfo) {
  std::optional<std::pair<uint64_t, uint64_t>> best;
  for (const auto& level : levels(proc_cgroup, root)) {
    auto max_text = read_file(level / "memory.max");
    if (!max_text) continue;
    auto limit = parse_cgroup_limit(*max_text);
    if (!limit) continue;
    auto cur_text = read_file(level / "memory.current");
    if (!cur_text) continue;
    auto used = parse_u64(trim(*cur_text));
    if (!used) continue;
    auto stat = read_file(level / "memory.stat");
    if (!stat) continue;
    uint64_t reclaim = memory_stat_field(*stat, "inactive_file").value_or(0);
    uint64_t slab = memory_stat_field(*stat, "slab_reclaimable").value_or(0);
    // Inactive file cache and reclaimable slab count as used, yet the kernel can take them back
    // under pressure. A missing statistic counts as 0.
    reclaim = utils::saturating_add(reclaim, slab);
    const uint64_t free_part = utils::saturating_sub(*limit, *used);
    // Limit 100, used 90 and reclaimable 30 give 10 free plus 30, so 40. Reclaimable memory is
    // capped at what is used, and usage above the limit leaves 0 free instead of wrapping.
    const uint64_t avail = std::min(*limit, utils::saturating_add(free_part, std::min(*used, reclaim)));
    // The level with the least available memory wins, even if another has a smaller limit, and its
    // own limit is returned with it.
    if (!best || avail < best->first) best = std::make_pair(avail, *limit);
  }
  if (best) return best;
  // With no qualifying cgroup level the machine-wide figures are used, and both must be present.
  auto a = meminfo_field("MemAvailable:", meminfo);
  auto t = meminfo_field("MemTotal:", meminfo);
  if (a && t) return std::make_pair(*a, *t);
  return std::nullopt;
}

}  // namespace korvel::runtime_metrics::rss
