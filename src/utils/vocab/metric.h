// Metric: the distance of a vector column (smaller is closer for all three), with its
// names and stored ids. Vocabulary shared by the schema's index declarations and the
// vector format, so it sits below both and names no kernel.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::vocab {

// The metric of a vector column; in memory one byte, enumeration order as declared.
enum class Metric : uint8_t { Cosine = 0, L2Sq = 1, NegDot = 2 };

// "cosine", "l2sq", "negdot": exact, case-sensitive; anything else gives none.
std::optional<Metric> metric_from_name(std::string_view name);
// The lower-case name, the textual form in documents.
std::string_view metric_name(Metric m);
// "Cosine", "L2Sq", "NegDot": the form shown in messages.
std::string_view metric_display(Metric m);
// The id stored in binary formats: L2Sq 0, Cosine 1, NegDot 2.
uint32_t metric_id(Metric m);
// The metric of a stored id; none for any other value.
std::optional<Metric> metric_from_metric_id(uint64_t id);

}  // namespace korvel::vocab
