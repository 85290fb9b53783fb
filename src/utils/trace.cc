#include "utils/trace.h"

#include <utility>

#include "utils/log.h"

namespace korvel::utils::trace {

namespace {
constexpr std::string_view kTarget = "korvel::trace";
thread_local SpanRef t_current;
}  // namespace

const SpanRef& current() { return t_current; }

Entered::Entered(SpanRef span) : previous_(std::exchange(t_current, std::move(span))) {}

Entered::~Entered() { t_current = std::move(previous_); }

Span::Span(std::string name) : name_(std::move(name)), enabled_(log::enabled(log::Level::Trace, kTarget)) {}

}  // namespace korvel::utils::trace
