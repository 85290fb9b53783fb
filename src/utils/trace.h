// Trace spans: lightweight named markers written to the log at trace level when
// enabled.
//
// Each thread has a current span (none at first): Entered makes a span current for a
// scope, and every log event written meanwhile names it. Work handed to another thread
// keeps its caller's span through runtime_bridge::carry_span.
#pragma once
#include <memory>
#include <string>

namespace korvel::utils::trace {

// A named span of work; disabled spans cost nothing.
class Span {
 public:
  Span() = default;
  explicit Span(std::string name);  // enabled when trace logging of "korvel::trace" is on
  bool enabled() const { return enabled_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool enabled_ = false;
};

using SpanRef = std::shared_ptr<const Span>;

// The calling thread's current span, or null.
const SpanRef& current();

// Makes `span` (null: none) the calling thread's current span until the guard goes out
// of scope, then restores the previous one. Guards nest and stay on their thread.
class Entered {
 public:
  explicit Entered(SpanRef span);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  SpanRef previous_;
};

}  // namespace korvel::utils::trace
