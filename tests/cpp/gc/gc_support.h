// Test support of the storage sweep: a table on local storage (behind the fault
// decorator) with commits to sweep, planted objects, and ageing of what storage holds.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "commit/commit_support.h"
#include "support/child_process.h"
#include "supertable/gc/sweep.h"

namespace korvel::gctest {

using committest::local;
using committest::options_on;
using committest::rows_of;
using supertable::table::Supertable;
namespace gc = supertable::gc;

struct TableOnDisk {
  testing::TempDir dir;
  std::filesystem::path root = dir.path() / "t";
  std::shared_ptr<storage::StorageProvider> disk = local(root);
  std::shared_ptr<testing::FaultStorageProvider> faults = std::make_shared<testing::FaultStorageProvider>(disk);

  Supertable create() {
    auto t = Supertable::create(options_on(faults));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
  Supertable open() {
    auto t = Supertable::open(options_on(faults));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
  // Every key storage holds, the pointer and write-ahead documents included (not the
  // ".lock" files local storage keeps beside conditional writes: they are no objects).
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root))
      if (f.is_regular_file() && f.path().filename() != ".lock")
        out.insert(std::filesystem::relative(f.path(), root).generic_string());
    return out;
  }
  void put(const std::string& key, const std::string& bytes = "x") {
    ASSERT_TRUE(disk->put_overwrite(key, Bytes::copy_of(bytes)));
  }
  // Moves the modification time of every object `by` into the past.
  void age_all(std::chrono::seconds by = std::chrono::hours(2)) {
    for (const auto& key : keys()) age(key, by);
  }
  void age(const std::string& key, std::chrono::seconds by) {
    const auto p = root / key;
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - by);
  }
};

inline gc::GcReport sweep(const Supertable& t, gc::Grace grace = gc::Grace{0}) {
  auto r = gc::gc(t, grace);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : gc::GcReport{};
}

// A writer child's table directory and acknowledgement file ("<table dir> <ack file>"),
// or none when running as a normal test.
inline std::optional<std::pair<std::string, std::string>> child_dir_and_ack() {
  auto args = testing::child_args();
  if (!args) return std::nullopt;
  std::istringstream in(*args);
  std::string dir, ack;
  in >> dir >> ack;
  return std::pair{dir, ack};
}

inline void append_n(const Supertable& t, int batches, int first = 0) {
  for (int b = first; b < first + batches; ++b) {
    auto r = supertable::writer::append(t, rows_of({b * 10, b * 10 + 1}));
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

}  // namespace korvel::gctest
