// Readers of Linux memory facts: the process's anonymous resident memory, /proc/meminfo,
// and cgroup v2 limits and usage. Unreadable or malformed files give nullopt, never an
// error. Paths are parameters so tests can point them at a fake tree.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace korvel::runtime_metrics::rss {

// Bytes of one "/proc/self/status" field (name with its colon, e.g. "RssAnon:").
std::optional<uint64_t> status_field_bytes(std::string_view field,
                                           const std::filesystem::path& file = "/proc/self/status");
// Bytes of one "/proc/meminfo" field ("MemAvailable:", "MemTotal:").
std::optional<uint64_t> meminfo_field(std::string_view field,
                                      const std::filesystem::path& file = "/proc/meminfo");
// The value of `key` in the text of a cgroup memory.stat file.
std::optional<uint64_t> memory_stat_field(std::string_view text, std::string_view key);
// A cgroup limit file's value; "max" or empty give nullopt.
std::optional<uint64_t> parse_cgroup_limit(std::string_view text);
// The process's cgroup v2 directory (the one holding memory.max), or nullopt.
std::optional<std::filesystem::path> cgroup_dir(const std::filesystem::path& proc_cgroup = "/proc/self/cgroup",
                                                const std::filesystem::path& root = "/sys/fs/cgroup");
// The lowest memory.high / memory.max over the process's cgroup and its ancestors.
std::optional<uint64_t> cgroup_memory_limit_bytes(const std::filesystem::path& proc_cgroup = "/proc/self/cgroup",
                                                  const std::filesystem::path& root = "/sys/fs/cgroup");
// (memory the process may still use, the limit it was measured against).
std::optional<std::pair<uint64_t, uint64_t>> memory_budget(
    const std::filesystem::path& proc_cgroup = "/proc/self/cgroup",
    const std::filesystem::path& root = "/sys/fs/cgroup",
    const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace korvel::runtime_metrics::rss
