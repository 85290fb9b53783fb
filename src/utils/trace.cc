#include "utils/trace.h"

#include "utils/log.h"

namespace korvel::utils::trace {

namespace {
constexpr std::string_view kTarget = "korvel::trace";
}

Span::Span(std::string name) : name_(std::move(name)), enabled_(log::enabled(log::Level::Trace, kTarget)) {}

void end(Span span) {
  if (span.enabled()) log::trace(kTarget, "span closed", {{"span", span.name()}});
}

Span detached(Span span) {
  if (span.enabled()) log::trace(kTarget, "span follows from caller", {{"span", span.name()}});
  return span;
}

}  // namespace korvel::utils::trace
