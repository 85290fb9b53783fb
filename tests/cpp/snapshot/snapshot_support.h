// Shared pieces of the snapshot tests: a local provider in a temporary directory, a
// wrapper provider that counts reads and can hide etags or fail reads, and a way to
// run a test body in a separate process of this binary.
#pragma once
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/forwarding_provider.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korvel::testing {

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Counts gets, and can drop etags or fail gets; everything else goes to the inner provider.
class WrappedProvider final : public ForwardingProvider {
 public:
  explicit WrappedProvider(std::shared_ptr<storage::StorageProvider> inner) : ForwardingProvider(std::move(inner)) {}
  std::atomic<int> gets{0};
  std::atomic<bool> hide_etags{false};
  std::atomic<bool> fail_gets{false};

  std::string debug_string() const override { return "WrappedProvider"; }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override {
    ++gets;
    if (fail_gets) return unexpected(storage::StorageError::transient_exhausted(std::string(key), "injected outage"));
    auto r = inner()->get(key);
    if (r && hide_etags) r->meta.etag.reset();
    return r;
  }
};

// Starts this test binary again, running only `test_name`, with KORVEL_CHILD_ARGS set
// to `arg`; returns the process id.
inline pid_t spawn_child(const std::string& test_name, const std::string& arg) {
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("KORVEL_CHILD_ARGS=", 0) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("KORVEL_CHILD_ARGS=" + arg);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// True when the child exited 0.
inline bool wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's argument, or none when running as a normal test.
inline std::optional<std::string> child_args() {
  const char* a = std::getenv("KORVEL_CHILD_ARGS");
  if (!a) return std::nullopt;
  return std::string(a);
}

}  // namespace korvel::testing
