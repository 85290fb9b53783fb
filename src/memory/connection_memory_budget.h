// ConnectionMemoryBudget: a per-connection byte budget shared by ingest, search and the
// SQL engine. A positive budget enforces nine tenths of it (the rest is left for small
// allocations nobody reserves); a budget of 0 only measures. Reservations are guards:
// dropping one returns its bytes. Lock-free; safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace korvel::memory {

// A refused reservation: (requested, in use, limit).
struct OverBudget {
  uint64_t requested;
  uint64_t in_use;
  uint64_t limit;
  // "over connection memory budget: requested {} B with {} B in use of a {} B limit"
  std::string to_string() const;
};

class ConnectionMemoryBudget;

// Holds `bytes()` of a budget until destroyed (or moved from).
class Reservation {
 public:
  Reservation() = default;
  Reservation(std::shared_ptr<ConnectionMemoryBudget> budget, uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<ConnectionMemoryBudget> budget_;
  uint64_t bytes_ = 0;
};

class ConnectionMemoryBudget : public std::enable_shared_from_this<ConnectionMemoryBudget> {
 public:
  // A positive budget enforces floor(budget * 9 / 10) bytes; 0 measures only.
  static std::shared_ptr<ConnectionMemoryBudget> from_budget_bytes(uint64_t budget);
  // A budget without a limit.
  static std::shared_ptr<ConnectionMemoryBudget> measured();

  // Reserves exactly `bytes`, or refuses when the sum with the bytes in use would pass
  // the limit (or overflow). A request that reaches the limit exactly succeeds.
  Result<Reservation, OverBudget> try_reserve(uint64_t bytes);

  // The SQL engine's pool: unchecked growth, shrink, and checked growth without a guard.
  void grow_unchecked(uint64_t bytes);
  void shrink(uint64_t bytes);
  Result<void, OverBudget> try_grow(uint64_t bytes);

  std::optional<uint64_t> limit() const { return limit_; }
  uint64_t used() const { return used_.load(); }
  uint64_t peak_used() const { return peak_used_.load(); }
  uint64_t denials() const { return denials_.load(); }
  std::string debug_string() const;

  explicit ConnectionMemoryBudget(std::optional<uint64_t> limit) : limit_(limit) {}

 private:
  friend class Reservation;
  void raise_peak(uint64_t value);

  std::optional<uint64_t> limit_;       // absent = measure only
  std::atomic<uint64_t> used_{0};       // reserved now, by reservations and the SQL pool
  std::atomic<uint64_t> peak_used_{0};  // never decreases
  std::atomic<uint64_t> denials_{0};    // refused reservations
};

}  // namespace korvel::memory
