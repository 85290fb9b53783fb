#include "supertable/utils/idgen.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace korvel::supertable::idgen {
namespace {

// Reads the monotonic clock directly: a counter read, no system call with the vDSO, and
// never behind an earlier reading.
class ProcessClock final : public IdClock {
 public:
  ProcessClock() : start_(std::chrono::steady_clock::now()) {
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
    base_ = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
  uint64_t base_ms() const override { return base_; }
  uint64_t ticks_ms() const override {
    auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
  uint64_t base_;
};

uint64_t random_bits() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng();
}

}  // namespace

std::shared_ptr<const IdClock> process_clock() {
  static const std::shared_ptr<const IdClock> clock = std::make_shared<ProcessClock>();
  return clock;
}

IdGenerator::IdGenerator() : IdGenerator(process_clock(), random_bits()) {}

IdGenerator::IdGenerator(std::shared_ptr<const IdClock> clock, uint64_t bits)
    : clock_(std::move(clock)), base_(clock_->base_ms()), node_(bits) {
  last_ = make_id(0, node_, 0);
}

UInt128 IdGenerator::next_id() {
  for (;;) {
    const uint64_t now = base_ + clock_->ticks_ms();
    const uint64_t last = timestamp_of(last_);
    if (now > last) {
      last_ = make_id(now, node_, 0);
      return last_;
    }
    if (now == last && sequence_of(last_) < kMaxSequence) {
      last_ += 1;
      return last_;
    }
    // Sequence exhausted for this millisecond, or the clock behind the last id: wait
    // for the clock without giving up the thread.
    _mm_pause();
  }
}

std::vector<std::pair<UInt128, UInt128>> IdGenerator::reserve_range(uint32_t count) {
  std::vector<std::pair<UInt128, UInt128>> runs;
  while (count > 0) {
    // One clock reading per run: the rest of the batch takes the sequence numbers this
    // millisecond has left, so a batch that fits is one run of consecutive ids (a
    // superfile of one append then spans a dense id range).
    const UInt128 first = next_id();
    const uint32_t more = std::min(count - 1, kMaxSequence - sequence_of(first));
    last_ = first + more;
    runs.emplace_back(first, last_);
    count -= more + 1;
  }
  return runs;
}

}  // namespace korvel::supertable::idgen
