/*
 * Keeps one running count of bytes in use, plus its peak and the number of refusals, in atomics
 * that threads update without a lock. try_reserve goes through try_grow and wraps the granted
 * bytes in a Reservation, whose destructor or reassignment gives them back through shrink. Growth
 * made without a guard must be paired with a shrink by its caller.
 */
#include "memory/connection_memory_budget.h"
#include "utils/int128.h"

#include <fmt/format.h>

namespace korvel::memory {

std::string OverBudget::to_string() const {
  return fmt::format("over connection memory budget: requested {} B with {} B in use of a {} B limit",
                     requested, in_use, limit);
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The bytes held so far go back first, since the next lines overwrite them. The source ends
    // with a null budget_, so its destructor returns nothing.
    if (budget_) budget_->shrink(bytes_);
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

Reservation::~Reservation() {
  if (budget_) budget_->shrink(bytes_);
}

std::shared_ptr<ConnectionMemoryBudget> ConnectionMemoryBudget::from_budget_bytes(uint64_t budget) {
  if (budget == 0) return measured();
  // The product is taken in 128 bits because budget * 9 can pass 64. A budget of 1000 gives 900; a
  // budget of 1 gives 0, which still enforces and refuses any non-zero request.
  auto limit = static_cast<uint64_t>(static_cast<UInt128>(budget) * 9 / 10);
  return std::make_shared<ConnectionMemoryBudget>(limit);
}

std::shared_ptr<ConnectionMemoryBudget> ConnectionMemoryBudget::measured() {
  return std::make_shared<ConnectionMemoryBudget>(std::nullopt);
}

void ConnectionMemoryBudget::raise_peak(uint64_t value) {
  uint64_t cur = peak_used_.load();
  // A failed exchange reloads cur, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (value > cur && !peak_used_.compare_exchange_weak(cur, value)) {
  }
}

Result<void, OverBudget> ConnectionMemoryBudget::try_grow(uint64_t bytes) {
  uint64_t u = used_.load();
  if (limit_) {
    for (;;) {
      uint64_t sum;
      if (__builtin_add_overflow(u, bytes, &sum) || sum > *limit_) {
        denials_.fetch_add(1);
        return unexpected(OverBudget{bytes, u, *limit_});
      }
      // On failure u holds the fresh count, and the sum and limit check are redone against it, so
      // racing callers cannot jointly pass the limit.
      if (used_.compare_exchange_weak(u, sum)) {
        raise_peak(sum);
        return {};
      }
    }
  }
  uint64_t after = used_.fetch_add(bytes) + bytes;
  // A sum below bytes means the counter wrapped; the peak then saturates instead of recording a
  // small number.
  raise_peak(after < bytes ? UINT64_MAX : after);
  return {};
}

Result<Reservation, OverBudget> ConnectionMemoryBudget::try_reserve(uint64_t bytes) {
  KORVEL_TRY(try_grow(bytes));
  // shared_from_this needs the budget to be owned by a shared_ptr, as both factories arrange; the
  // guard then keeps the budget alive.
  return Reservation(shared_from_this(), bytes);
}

void ConnectionMemoryBudget::grow_unchecked(uint64_t bytes) {
  uint64_t after = used_.fetch_add(bytes) + bytes;
  raise_peak(after < bytes ? UINT64_MAX : after);
}

void ConnectionMemoryBudget::shrink(uint64_t bytes) { used_.fetch_sub(bytes); }

std::string ConnectionMemoryBudget::debug_string() const {
  return fmt::format("ConnectionMemoryBudget {{ limit: {}, used: {}, peak_used: {}, denials: {} }}",
                     limit_ ? fmt::format("Some({})", *limit_) : std::string("None"), used(), peak_used(),
                     denials());
}

}  // namespace korvel::memory
