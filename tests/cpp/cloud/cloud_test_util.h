// Shared pieces of the cloud provider tests: log capture, instant retry sleeps, and
// unique names so every test works below a fresh prefix of a shared bucket.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "storage/cloud/http_object_store.h"
#include "storage/retry.h"
#include "utils/log.h"

namespace korvel::storage::testing {

// Every log line written while a LogCapture lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lk(mu());
    lines().clear();
    log::set_capture(&LogCapture::on_line);
  }
  ~LogCapture() { log::set_capture(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lk(mu());
    return std::move(lines());
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void on_line(log::Level, std::string_view target, std::string_view line) {
    std::lock_guard lk(mu());
    lines().push_back(std::string(target) + " " + std::string(line));
  }
};

// A retry policy whose sleeps are recorded, not slept.
struct RecordedSleeps {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps = std::make_shared<std::vector<std::chrono::milliseconds>>();
  retry::RetryPolicy policy() const {
    retry::RetryPolicy p;
    auto s = sleeps;
    p.sleep = [s](std::chrono::milliseconds d) { s->push_back(d); };
    return p;
  }
};

// Client retries that give up quickly (the provider's re-issue rule is tested apart).
inline cloud::ClientRetry quick_client_retry(uint32_t max_retries = 0) {
  cloud::ClientRetry r;
  r.max_retries = max_retries;
  r.init_backoff = std::chrono::milliseconds(1);
  r.max_backoff = std::chrono::milliseconds(2);
  return r;
}

inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

}  // namespace korvel::storage::testing
