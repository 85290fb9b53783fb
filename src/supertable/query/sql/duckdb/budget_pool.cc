#include "supertable/query/sql/duckdb/budget_pool.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::memory::sql_pool {

namespace {

ConnectionBudgetPool& pool_of(duckdb::PrivateAllocatorData* data) { return static_cast<ConnectionBudgetPool&>(*data); }

// The engine's allocations: charged first, then made with the engine's default allocator;
// a refusal is a failed allocation, which the engine raises as out of memory.
duckdb::data_ptr_t allocate(duckdb::PrivateAllocatorData* data, duckdb::idx_t size) {
  auto& pool = pool_of(data);
  if (!pool.try_grow(size)) return nullptr;
  duckdb::data_ptr_t p = nullptr;
  try {
    p = duckdb::Allocator::DefaultAllocate(nullptr, size);
  } catch (...) {
    pool.shrink(size);
    throw;
  }
  if (!p) pool.shrink(size);
  return p;
}

void release(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t pointer, duckdb::idx_t size) {
  duckdb::Allocator::DefaultFree(nullptr, pointer, size);
  pool_of(data).shrink(size);
}

duckdb::data_ptr_t reallocate(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t pointer, duckdb::idx_t old_size,
                              duckdb::idx_t size) {
  auto& pool = pool_of(data);
  if (size > old_size && !pool.try_grow(size - old_size)) return nullptr;
  auto p = duckdb::Allocator::DefaultReallocate(nullptr, pointer, old_size, size);
  if (size > old_size && !p) pool.shrink(size - old_size);
  if (size < old_size && p) pool.shrink(old_size - size);
  return p;
}

}  // namespace

duckdb::unique_ptr<duckdb::Allocator> ConnectionBudgetPool::allocator(ConnectionBudgetPool*& pool) {
  auto owned = duckdb::make_uniq<ConnectionBudgetPool>();
  pool = owned.get();
  return duckdb::make_uniq<duckdb::Allocator>(allocate, release, reallocate, std::move(owned));
}

void ConnectionBudgetPool::begin(std::shared_ptr<ConnectionMemoryBudget> budget) {
  std::lock_guard l(mu_);
  refusal_.reset();
  budget_ = std::move(budget);
  active_.store(budget_.get(), std::memory_order_release);
}

void ConnectionBudgetPool::end() {
  std::lock_guard l(mu_);
  auto* budget = active_.exchange(nullptr);
  if (budget) budget->shrink(charged_.exchange(0));
  budget_.reset();
}

std::optional<OverBudget> ConnectionBudgetPool::refusal() const {
  std::lock_guard l(mu_);
  return refusal_;
}

void ConnectionBudgetPool::grow(uint64_t bytes) {
  auto* budget = attached();
  if (!budget) return;
  budget->grow_unchecked(bytes);
  charged_.fetch_add(bytes);
}

// Frees of what was allocated before the statement began were never charged: only what
// this pool holds is given back.
void ConnectionBudgetPool::shrink(uint64_t bytes) {
  auto* budget = attached();
  if (!budget) return;
  uint64_t held = charged_.load();
  uint64_t take = 0;
  do {
    take = std::min(held, bytes);
  } while (take > 0 && !charged_.compare_exchange_weak(held, held - take));
  if (take > 0) budget->shrink(take);
}

Result<void, OverBudget> ConnectionBudgetPool::try_grow(uint64_t bytes) {
  auto* budget = attached();
  if (!budget) return {};
  if (auto r = budget->try_grow(bytes); !r) {
    std::lock_guard l(mu_);
    if (!refusal_) refusal_ = r.error();
    return unexpected(r.error());
  }
  charged_.fetch_add(bytes);
  return {};
}

uint64_t ConnectionBudgetPool::reserved() const {
  auto* budget = attached();
  return budget ? budget->used() : 0;
}

std::optional<uint64_t> ConnectionBudgetPool::memory_limit() const {
  auto* budget = attached();
  return budget ? budget->limit() : std::nullopt;
}

std::string ConnectionBudgetPool::debug_string() const {
  auto* budget = attached();
  return fmt::format("ConnectionBudgetPool {{ budget: {} }}", budget ? budget->debug_string() : std::string("None"));
}

}  // namespace korvel::memory::sql_pool
