// The exception planner: for a list of unsigned values, picks the bit width that stores
// them most cheaply when values too wide for it are kept as exceptions (position and the
// high part above the width). Used by the postings block codec and the positions codec,
// each with its own cost model.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvel::superfile::bits {

// (position, high part = value >> bits)
using Exception = std::pair<uint32_t, uint32_t>;

struct ExceptionPlan {
  uint8_t bits = 0;
  uint64_t cost = 0;
  std::vector<Exception> exceptions;
};

// Cost model of one planner instance.
enum class PlanModel {
  PostingsBlock,   // 16 x w bytes; an exception costs 1 + varint(high); at most 31
  PositionsGroup,  // ceil(c x w / 8) + 2 bytes; varint(pos) + varint(high); at most 64
};

// Width of the largest value (0 when all are 0).
uint8_t max_width(std::span<const uint32_t> values);

// Fills `plan` with the cheapest width; `work` is a reusable exception list.
void plan_exceptions(std::span<const uint32_t> values, PlanModel model, ExceptionPlan& plan,
                     std::vector<Exception>& work);

}  // namespace korvel::superfile::bits
