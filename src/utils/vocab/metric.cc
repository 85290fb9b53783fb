/*
 * Translates a metric to and from its name and stored id by fixed, stateless tables.
 */
#include "utils/vocab/metric.h"

namespace korvel::vocab {

std::optional<Metric> metric_from_name(std::string_view name) {
  if (name == "cosine") return Metric::Cosine;
  if (name == "l2sq") return Metric::L2Sq;
  if (name == "negdot") return Metric::NegDot;
  return std::nullopt;
}

std::string_view metric_name(Metric m) {
  switch (m) {
    case Metric::Cosine: return "cosine";
    case Metric::L2Sq: return "l2sq";
    case Metric::NegDot: return "negdot";
  }
  return "cosine";
}

std::string_view metric_display(Metric m) {
  switch (m) {
    case Metric::Cosine: return "Cosine";
    case Metric::L2Sq: return "L2Sq";
    case Metric::NegDot: return "NegDot";
  }
  return "Cosine";
}

// Differs from the enumerator's value: Cosine is 0 in memory but 1 here, so a plain cast would
// swap Cosine and L2Sq.
uint32_t metric_id(Metric m) {
  switch (m) {
    case Metric::L2Sq: return 0;
    case Metric::Cosine: return 1;
    case Metric::NegDot: return 2;
  }
  return 1;
}

// Switches on the full 64-bit id: 256 gives none, whereas narrowing it to a byte first would yield
// 0, L2Sq.
std::optional<Metric> metric_from_metric_id(uint64_t id) {
  switch (id) {
    case 0: return Metric::L2Sq;
    case 1: return Metric::Cosine;
    case 2: return Metric::NegDot;
    default: return std::nullopt;
  }
}

}  // namespace korvel::vocab
