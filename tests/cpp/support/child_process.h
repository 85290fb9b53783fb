// Runs a test body in a separate process of this test binary: the binary is started
// again (never forked, since the test process runs threads) with a gtest filter naming
// one test and its argument in KORVEL_CHILD_ARGS. A child test skips itself when that
// variable is unset, so it is a no-op in a normal run.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvel::testing {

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

// Resident bytes of a running process; 0 once it is gone.
inline size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t total = 0, resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// True when the child exited 0 within `limit`; one still running then is killed, so a
// hang fails the test instead of stalling the run. With `max_resident` set, a child
// whose resident memory passes it is killed too (for builds where an address-space
// cap in the child is not possible, such as under AddressSanitizer).
inline bool wait_child_for(pid_t pid, std::chrono::milliseconds limit, size_t max_resident = 0) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() >= until || (max_resident != 0 && resident_bytes(pid) > max_resident)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits up to `limit` for the child to create `marker` (it does when it reaches the
// moment to die at), then kills it with SIGKILL and reaps it; true when the marker
// appeared.
inline bool kill_when_marked(pid_t pid, const std::filesystem::path& marker, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::filesystem::exists(marker);
}

// The child's argument, or none when running as a normal test.
inline std::optional<std::string> child_args() {
  const char* a = std::getenv("KORVEL_CHILD_ARGS");
  if (!a) return std::nullopt;
  return std::string(a);
}

}  // namespace korvel::testing
