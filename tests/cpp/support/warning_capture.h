// Captures the warnings and errors the process logs while a guard lives (one guard at a
// time: the log's capture hook is process-wide), for tests that check an operation
// logged none or a given one.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace korvel::testing {

class WarningCapture {
 public:
  WarningCapture() { log::set_capture(&keep); }
  ~WarningCapture() { log::set_capture(nullptr); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;
  // The captured lines so far, in order.
  static std::vector<std::string> lines() {
    std::lock_guard lock(mu());
    return store();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void keep(log::Level level, std::string_view, std::string_view line) {
    if (level < log::Level::Warn) return;
    std::lock_guard lock(mu());
    store().emplace_back(line);
  }
};

}  // namespace korvel::testing
