/*
 * Keeps one current span per thread and writes a log event when an announced, enabled span is
 * entered. Entered swaps the thread's slot and puts the old span back on destruction, so nested
 * guards must end in reverse order. PhaseSpan holds such a guard while its phase runs; closing it
 * enters the span once more, which writes its final fields.
 */
#include "utils/trace.h"

#include <algorithm>
#include <utility>

#include "utils/log.h"

namespace korvel::utils::trace {

namespace {
constexpr std::string_view kTarget = "korvel::trace";
thread_local SpanRef t_current;
}  // namespace

const SpanRef& current() { return t_current; }

Entered::Entered(SpanRef span) : previous_(std::exchange(t_current, std::move(span))) {
  const Span* s = t_current.get();
  if (!s || !s->announced_ || !s->enabled_ || !log::enabled(s->level_, s->target_)) return;
  // A span scan with field k=3 that follows plan is written as: scan k=3 follows_from=plan.
  std::string line = s->name_;
  for (const auto& [k, v] : s->fields_) line.append(" ").append(k).append("=").append(v);
  if (!s->follows_from_.empty()) line.append(" follows_from=").append(s->follows_from_);
  log::event(s->level_, s->target_, line);
}

Entered::~Entered() { t_current = std::move(previous_); }

Span::Span(std::string name) : name_(std::move(name)), enabled_(log::enabled(log::Level::Trace, kTarget)) {}

// Members initialise in declaration order, so enabled_ reads target before target_ takes its
// contents; declaring target_ earlier would test a moved-from string.
Span::Span(log::Level level, std::string target, std::string name, Fields fields)
    : name_(std::move(name)),
      enabled_(log::enabled(level, target)),
      announced_(true),
      level_(level),
      target_(std::move(target)),
      fields_(std::move(fields)) {}

void end(SpanRef span) {
  if (span && span->enabled()) Entered once(std::move(span));
}

PhaseSpan::PhaseSpan(std::string_view target, std::string name, Span::Fields fields) {
  if (!log::enabled(log::Level::Trace, target)) return;
  span_ = std::make_shared<const Span>(log::Level::Trace, std::string(target), std::move(name), std::move(fields));
  in_.emplace(span_);
}

PhaseSpan::~PhaseSpan() {
  // The caller's span is current again before the closing entry is written and left.
  in_.reset();
  end(std::move(span_));
}

void PhaseSpan::record(std::string name, std::string value) {
  if (!span_) return;
  // A copy: other threads may still read the fields of the span they were handed.
  auto changed = std::make_shared<Span>(*span_);
  auto it = std::find_if(changed->fields_.begin(), changed->fields_.end(), [&](const auto& f) { return f.first == name; });
  if (it != changed->fields_.end()) it->second = std::move(value);
  else changed->fields_.emplace_back(std::move(name), std::move(value));
  // The thread's current span stays the earlier copy, so the new field shows in the closing entry.
  span_ = std::move(changed);
}

SpanRef detached(SpanRef span) {
  const auto& from = current();
  if (!span || !span->enabled() || !from) return span;
  auto linked = std::make_shared<Span>(*span);
  linked->follows_from_ = from->name();
  return linked;
}

}  // namespace korvel::utils::trace
