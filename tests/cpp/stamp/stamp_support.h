// Test support of the maintenance stamps: vector tables from the drain's support (real
// writer, real drain) with the search settings a case asks for, and small readers of
// what a committed hidden list names.
#pragma once
#include <gtest/gtest.h>

#include <mutex>

#include "drain/drain_support.h"
#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/stamp/stamp_table.h"
#include "utils/log.h"

namespace korvel::stamptest {

using draintest::VecTable;
namespace st = supertable;
namespace mf = supertable::manifest;
namespace svs = supertable::slow_vector_state;

inline st::drain::DrainOptions all_in_one() {
  st::drain::DrainOptions o;
  o.batch_superfiles = -1;
  return o;
}

inline void drain(VecTable& t) {
  auto r = st::drain::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(r) << r.error().to_string();
}

// A cosine table (the resident scorers' metric) under the given search settings.
inline VecTable::Adjust settings(config::VectorSearchMode mode, config::IvfRouter router, double flat_floor = 0.80,
                                 double target_recall = 0.99) {
  return [mode, router, flat_floor, target_recall](st::options::SupertableOptions& o) {
    o.vector_settings.search_mode = mode;
    o.vector_settings.ivf_router = router;
    o.vector_settings.flat_register_floor = flat_floor;
    o.vector_settings.target_recall = target_recall;
  };
}

// The hidden table's committed list, read again from storage.
inline std::shared_ptr<const mf::list::Manifest> hidden_list(VecTable& t) {
  auto h = t.hidden();
  EXPECT_TRUE(h.inner()->refresh().has_value());
  return h.current()->manifest();
}

// The state blob the hidden list names, decoded.
inline svs::SlowVectorState named_state(VecTable& t) {
  auto h = t.hidden();
  auto m = hidden_list(t);
  EXPECT_TRUE(m && m->slow_vector_state_uri);
  const auto legacy = h.inner()->options()->legacy_names();
  auto s = svs::load_full_state(*h.inner()->options()->storage, *m->slow_vector_state_uri, *m->slow_vector_state_content_hash, &legacy);
  EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
  return s ? std::move(*s) : svs::SlowVectorState{};
}

// The stamp lines the tests check are written at INFO and DEBUG: the filter is read
// once per process, so it is set before any test logs.
inline const bool kStampLogsOn = [] {
  setenv("SPDLOG_LEVEL", "warn,korvel::supertable::stamp=debug,korvel::supertable::optimize=info", 0);
  return true;
}();

inline std::mutex g_mu;
inline std::vector<std::string> g_lines;
inline std::vector<std::string> g_targets;  // the target of each line
inline void keep_line(log::Level, std::string_view target, std::string_view line) {
  std::lock_guard l(g_mu);
  g_lines.emplace_back(line);
  g_targets.emplace_back(target);
}
// Every log line written while it lives.
struct Captured {
  Captured() {
    g_lines.clear();
    g_targets.clear();
    log::set_capture(keep_line);
  }
  ~Captured() { log::set_capture(nullptr); }
  bool has(std::string_view text) const {
    std::lock_guard l(g_mu);
    for (const auto& s : g_lines)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  // The target of the first line holding `text`, empty when none does.
  std::string target_of(std::string_view text) const {
    std::lock_guard l(g_mu);
    for (size_t i = 0; i < g_lines.size(); ++i)
      if (g_lines[i].find(text) != std::string::npos) return g_targets[i];
    return {};
  }
  std::string all() const {
    std::lock_guard l(g_mu);
    std::string out;
    for (const auto& s : g_lines) out += s + "\n";
    return out;
  }
};

}  // namespace korvel::stamptest
