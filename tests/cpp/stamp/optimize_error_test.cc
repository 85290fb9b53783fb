// How optimize reports a failure of one of its steps on a vector table: a stamp that
// cannot write its state is a failed refresh after the commit, not a failed build; a
// drain refused by the memory budget stays a memory-budget refusal for the caller.
#include <gtest/gtest.h>

#include "memory/connection_memory_budget.h"
#include "stamp_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/optimize/optimize.h"
#include "supertable/table_error.h"
#include "utils/korvel_error.h"

namespace korvel::stamptest {
namespace {

using error::KorvelError;
using st::error::OptimizeError;

st::optimize::CompactOptions optimize_options() {
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 50;
  return o;
}

TEST(OptimizeStepErrors, AStampThatCannotWriteIsAFailedRefresh) {
  auto fault = std::make_shared<std::shared_ptr<testing::FaultStorageProvider>>();
  VecTable t(8, superfile::vector::Metric::L2Sq, [fault](st::options::SupertableOptions& o) {
    if (!*fault) *fault = std::make_shared<testing::FaultStorageProvider>(o.storage);
    o.storage = *fault;
  });
  t.append(0, 300);
  t.append(300, 200);
  drain(t);
  // Nothing is left to drain or merge; a forced recalibration makes the stamp write.
  (*fault)->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite;
    if (put && r.key.find("slow-vector-state/") != std::string_view::npos)
      return storage::StorageError::permanent(std::string(r.key), "refused");
    return std::nullopt;
  });
  auto options = optimize_options();
  options.recalibrate = st::stamp::RecalibratePolicy::Force;
  auto r = st::optimize::optimize(t.table(), options);
  (*fault)->set_fail_rule(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OptimizeError::Kind::Refresh) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with("post-commit manifest refresh failed: ")) << r.error().to_string();
  EXPECT_EQ(st::error::to_korvel(r.error()).kind(), KorvelError::Kind::Backend);
}

TEST(OptimizeStepErrors, ADrainOverTheMemoryBudgetStaysAMemoryBudgetRefusal) {
  auto budget = std::make_shared<std::shared_ptr<memory::ConnectionMemoryBudget>>();
  VecTable t(8, superfile::vector::Metric::L2Sq, [budget](st::options::SupertableOptions& o) {
    if (*budget) o.memory_budget = *budget;
  });
  for (int i = 0; i < 3; ++i) t.append(i * 150, 150);
  auto all = t.table().current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  uint64_t smallest_object = UINT64_MAX;
  for (const auto& e : *all) smallest_object = std::min(smallest_object, st::drain::load_estimate(*e, draintest::kDim, 0));
  // Less than one row with the object it is read from: the drain cannot start.
  *budget = memory::ConnectionMemoryBudget::from_budget_bytes(smallest_object);
  auto constrained = t.reopen();
  auto r = st::optimize::optimize(constrained, optimize_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OptimizeError::Kind::Build) << r.error().to_string();
  const KorvelError k = st::error::to_korvel(r.error());
  EXPECT_EQ(k.kind(), KorvelError::Kind::OverBudget) << k.to_string();
  EXPECT_EQ(k.message(), r.error().to_string());
  ASSERT_NE(k.cause(), nullptr);
  EXPECT_EQ(k.cause()->kind(), KorvelError::Kind::OverBudget);
}

}  // namespace
}  // namespace korvel::stamptest
