// Test peers on loopback: a Python server (moto's S3 server or one of our fakes under
// tests/python/fakes) started once per test process and stopped at exit. A server
// prints "PORT <n>" when it is ready. An environment variable can name an already
// running server instead (KORVEL_TEST_S3_ENDPOINT and the like), so a pytest fixture
// can own the servers.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "storage/cloud/http_client.h"

namespace korvel::storage::testing {

inline std::filesystem::path fakes_dir() {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("KORVEL_TEST_DATA")) {
    fs::path p = fs::path(d) / ".." / ".." / "python" / "fakes";
    if (fs::exists(p)) return fs::canonical(p);
  }
  fs::path here = fs::path(__FILE__).parent_path();
  for (fs::path base : {here, fs::current_path() / here}) {
    fs::path p = base / ".." / ".." / "python" / "fakes";
    if (fs::exists(p)) return fs::canonical(p);
  }
  for (fs::path p = fs::current_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "tests" / "python" / "fakes")) return p / "tests" / "python" / "fakes";
  }
  return {};
}

class ServerProcess {
 public:
  // Starts `python3 <fakes>/<script>`; empty endpoint() when it could not start.
  explicit ServerProcess(const std::string& script) {
    const auto path = fakes_dir() / script;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The server dies with the test process, and keeps none of its output streams.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      close(out[0]);
      close(out[1]);
      setpgid(0, 0);
      execlp("python3", "python3", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {0};
    if (f && fgets(line, sizeof line, f)) {
      int port = 0;
      if (sscanf(line, "PORT %d", &port) == 1) endpoint_ = "http://127.0.0.1:" + std::to_string(port);
    }
    // Keep the pipe open (the server may print more); it is closed at exit.
    out_ = f;
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string endpoint_;
};

// The endpoint of a shared server: from `env_var` when set, else a server started on
// first use and kept for the rest of the process. Empty when none could be started.
inline std::string shared_endpoint(const std::string& env_var, const std::string& script) {
  if (const char* e = std::getenv(env_var.c_str()); e && *e) return e;
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ServerProcess>> servers;
  std::lock_guard lk(mu);
  auto& s = servers[script];
  if (!s) s = std::make_unique<ServerProcess>(script);
  return s->endpoint();
}

// One plain request to a test server (bucket creation, fault injection).
inline long plain_request(const std::string& method, const std::string& url, const std::string& body = "") {
  cloud::HttpSettings hs;
  hs.allow_http = true;
  cloud::HttpClient c(hs);
  auto r = c.send({method, url, {{"Content-Type", "application/json"}}, Bytes::copy_of(body), method + " test"});
  return r ? r->status : -1;
}

}  // namespace korvel::storage::testing
