// The conformance suite of the StorageProvider interface, written once and run against
// every provider. A provider's test file instantiates it with a factory that returns a
// fresh, empty provider for each test:
//
//   INSTANTIATE_TEST_SUITE_P(Local, StorageConformance,
//                            ::testing::Values(ConformanceTarget{"local", make_local}),
//                            conformance_name);
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/storage_provider.h"

namespace korvel::storage::testing {

// The bytes of a short literal, as the storage calls take them.
inline Bytes B(std::string_view s) { return Bytes::copy_of(s); }

struct ConformanceTarget {
  std::string name;
  // A new provider over an empty store; the fixture keeps it alive for one test.
  std::function<std::shared_ptr<StorageProvider>()> make;
  // False for a test server whose conditional writes are not atomic (moto): the
  // concurrent-writer cases are skipped there and proven on the other targets.
  bool atomic_conditional_writes = true;
};

inline std::string conformance_name(const ::testing::TestParamInfo<ConformanceTarget>& info) {
  return info.param.name;
}

class StorageConformance : public ::testing::TestWithParam<ConformanceTarget> {
 protected:
  void SetUp() override {
    p = GetParam().make();
    if (!p) GTEST_SKIP() << GetParam().name << ": the store is not available";
  }
  std::shared_ptr<StorageProvider> p;
};

}  // namespace korvel::storage::testing
