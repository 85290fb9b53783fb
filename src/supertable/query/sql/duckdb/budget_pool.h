// ConnectionBudgetPool: the engine's own memory, charged to the connection's memory
// budget. An engine instance allocates through one pool (the private data of the
// allocator it is opened with). While a statement of a budgeted session runs, every
// allocation is a checked growth of that budget and every free gives bytes back, so the
// engine's hash tables, sort runs and collected results count in `used`, `peak_used` and
// `denials` beside every other reservation of the connection, and the instances of one
// connection running statements at once never pass its limit together. A refused growth
// fails the engine's allocation (its out-of-memory error); the pool keeps the first
// refusal of the statement so that the statement reports it as over budget.
//
// Outside a statement (opening an instance, an instance kept idle) nothing is charged,
// and what a statement leaves allocated when it ends (state the instance keeps) is given
// back then: the budget sees each statement's own growth only.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "duckdb.hpp"
#include "memory/connection_memory_budget.h"

namespace korvel::memory::sql_pool {

class ConnectionBudgetPool final : public duckdb::PrivateAllocatorData {
 public:
  static constexpr const char* kName = "ConnectionBudgetPool";

  // An allocator over a new pool; `pool` is set to it (owned by the allocator).
  static duckdb::unique_ptr<duckdb::Allocator> allocator(ConnectionBudgetPool*& pool);

  // Charges `budget` from now on, until end(). Null: nothing is charged.
  void begin(std::shared_ptr<ConnectionMemoryBudget> budget);
  // Gives back what the statement still holds and stops charging.
  void end();
  // The first refusal since begin().
  std::optional<OverBudget> refusal() const;

  const char* name() const { return kName; }
  // Unchecked growth; cannot fail.
  void grow(uint64_t bytes);
  void shrink(uint64_t bytes);
  // Checked growth: refused (and counted in the budget's denials) past the limit.
  Result<void, OverBudget> try_grow(uint64_t bytes);
  // The whole connection's usage, not only the engine's.
  uint64_t reserved() const;
  // None: unlimited.
  std::optional<uint64_t> memory_limit() const;
  std::string debug_string() const;

 private:
  // Both without a budget attached do nothing.
  ConnectionMemoryBudget* attached() const { return active_.load(std::memory_order_acquire); }

  std::shared_ptr<ConnectionMemoryBudget> budget_;  // kept while attached
  std::atomic<ConnectionMemoryBudget*> active_{nullptr};
  std::atomic<uint64_t> charged_{0};  // what this pool holds of the budget now
  mutable std::mutex mu_;
  std::optional<OverBudget> refusal_;
};

}  // namespace korvel::memory::sql_pool
