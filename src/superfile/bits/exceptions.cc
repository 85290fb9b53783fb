#include "superfile/bits/exceptions.h"

#include <bit>

#include "utils/varint.h"

namespace korvel::superfile::bits {

uint8_t max_width(std::span<const uint32_t> values) {
  uint32_t m = 0;
  for (uint32_t v : values) m |= v;
  return static_cast<uint8_t>(m == 0 ? 0 : 32 - std::countl_zero(m));
}

void plan_exceptions(std::span<const uint32_t> values, PlanModel model, ExceptionPlan& plan,
                     std::vector<Exception>& work) {
  const uint64_t c = values.size();
  const size_t max_exc = model == PlanModel::PostingsBlock ? 31 : 64;
  auto base_cost = [&](uint32_t w) -> uint64_t {
    return model == PlanModel::PostingsBlock ? 16ull * w : (c * w + 7) / 8 + 2;
  };
  auto exc_cost = [&](uint32_t pos, uint32_t high) -> uint64_t {
    using utils::varint::varint_len;
    return model == PlanModel::PostingsBlock ? 1 + varint_len(high)
                                             : varint_len(pos) + varint_len(high);
  };
  const uint8_t m = max_width(values);
  plan.exceptions.clear();
  plan.bits = m;
  if (m == 0) {
    plan.cost = 0;
    return;
  }
  plan.cost = base_cost(m);
  // Values per bit width: a width w leaves as exceptions every value wider than it, so
  // widths with too many of them are ruled out without a pass over the values.
  uint32_t wider[33] = {};
  for (uint32_t v : values) ++wider[v == 0 ? 0 : 32 - std::countl_zero(v)];
  for (int b = 31; b >= 0; --b) wider[b] += wider[b + 1];  // now: values of width >= b
  for (uint32_t w = 0; w < m; ++w) {
    uint64_t cost = base_cost(w);
    if (cost >= plan.cost) continue;
    if (wider[w + 1] > max_exc) continue;
    if (cost + 2ull * wider[w + 1] >= plan.cost) continue;  // every exception costs 2 or more
    work.clear();
    bool ok = true;
    for (uint32_t i = 0; i < values.size(); ++i) {
      uint32_t high = values[i] >> w;
      if (high == 0) continue;
      work.emplace_back(i, high);
      cost += exc_cost(i, high);
      if (cost >= plan.cost || work.size() > max_exc) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    plan.bits = static_cast<uint8_t>(w);
    plan.cost = cost;
    std::swap(plan.exceptions, work);
  }
}

}  // namespace korvel::superfile::bits
