// Row ids: time-ordered 128-bit ids, bits 127..64 the millisecond timestamp since the
// Unix epoch, 63..24 a random 40-bit node id per generator, 23..0 a sequence restarting
// at 0 each millisecond. Ids of one generator increase strictly; ids of one millisecond
// are consecutive integers. The layout is stored data (superfiles, manifests,
// write-ahead documents).
//
// A generator is not synchronised: the table handle serialises access with its lock.
// Waiting for the next millisecond (sequence exhausted, or the clock behind the last
// id) spins with a pause hint on the caller's thread, holding the caller's lock.
#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "utils/int128.h"

namespace korvel::supertable::idgen {

// The millisecond clock generators read: base (wall-clock ms at start) + ticks (whole
// monotonic ms since start, never going back). Tests inject their own.
class IdClock {
 public:
  virtual ~IdClock() = default;
  // Wall-clock milliseconds since the Unix epoch when the clock started (0 before it).
  virtual uint64_t base_ms() const = 0;
  // Whole milliseconds elapsed since start; never decreases.
  virtual uint64_t ticks_ms() const = 0;
};

// The process-wide clock, started on first use and running for the life of the process.
std::shared_ptr<const IdClock> process_clock();

inline constexpr uint64_t kNodeMask = (uint64_t{1} << 40) - 1;
inline constexpr uint32_t kMaxSequence = (1u << 24) - 1;

inline uint64_t timestamp_of(UInt128 id) { return static_cast<uint64_t>(id >> 64); }
inline uint64_t node_of(UInt128 id) { return (static_cast<uint64_t>(id) >> 24) & kNodeMask; }
inline uint32_t sequence_of(UInt128 id) { return static_cast<uint32_t>(id) & kMaxSequence; }
inline UInt128 make_id(uint64_t ms, uint64_t node, uint32_t seq) {
  return (static_cast<UInt128>(ms) << 64) | (static_cast<UInt128>(node & kNodeMask) << 24) | (seq & kMaxSequence);
}

class IdGenerator {
 public:
  // A generator on the process clock with 64 random bits from a generator seeded by the
  // operating system (the node id is their low 40 bits).
  IdGenerator();
  // A generator on the given clock with the given random bits.
  IdGenerator(std::shared_ptr<const IdClock> clock, uint64_t random_bits);

  // The next id.
  UInt128 next_id();
  // `count` ids as maximal runs of consecutive integers, each (first, last), in order.
  // The clock is read once per run: a run takes what is left of its millisecond's
  // sequence, so a batch waits for the next millisecond only when that runs out.
  std::vector<std::pair<UInt128, UInt128>> reserve_range(uint32_t count);

  uint64_t node_id() const { return node_ & kNodeMask; }

 private:
  std::shared_ptr<const IdClock> clock_;
  uint64_t base_;  // the clock's base, copied at creation
  UInt128 last_;        // the last id issued (timestamp 0 before the first)
  uint64_t node_;  // the random bits the node id comes from
};

}  // namespace korvel::supertable::idgen
