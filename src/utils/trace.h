// Trace spans: lightweight named markers written to the log at trace level when
// enabled; the phase spans of the long operations (the table-level search fan-outs,
// the hidden-index drain, bulk split and repack, the probe-law recalibration), closed
// with `end`; and a close-out guard that travels with one query's work.
//
// Each thread has a current span (none at first): Entered makes a span current for a
// scope, and every log event written meanwhile names it. Work handed to another thread
// keeps its caller's span through runtime_bridge::carry_span.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace korvel::utils::trace {

// A named span of work; disabled spans cost nothing.
class Span {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  Span() = default;
  explicit Span(std::string name);  // enabled when trace logging of "korvel::trace" is on
  // A span of `target` at `level` with its fields, enabled when events of that level
  // and target are written. Each entry into it is written as one such event.
  Span(log::Level level, std::string target, std::string name, Fields fields);
  bool enabled() const { return enabled_; }
  const std::string& name() const { return name_; }
  const Fields& fields() const { return fields_; }
  // The span this one follows from (a causal link, not a parent), or empty.
  const std::string& follows_from() const { return follows_from_; }

 private:
  friend std::shared_ptr<const Span> detached(std::shared_ptr<const Span> span);
  friend class Entered;
  friend class PhaseSpan;
  std::string name_;
  bool enabled_ = false;
  bool announced_ = false;  // entries are written as events
  log::Level level_ = log::Level::Trace;
  std::string target_;
  Fields fields_;
  std::string follows_from_;
};

using SpanRef = std::shared_ptr<const Span>;

// `span`, marked as following from the calling thread's current span, for work spawned
// to run in the background; a disabled span, or one made with no span current, is
// returned as it is.
SpanRef detached(SpanRef span);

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

// Closes `span`: an enabled span is entered and left once (so a span that was only
// created still writes its entry), then released; a disabled or null one is released.
void end(SpanRef span);

// The span of one phase of `target` at trace level: current on the constructing thread
// until the guard goes, then closed with `end`. Disabled, it allocates nothing and
// leaves the caller's current span as it is.
class PhaseSpan {
 public:
  PhaseSpan(std::string_view target, std::string name, Span::Fields fields = {});
  ~PhaseSpan();
  PhaseSpan(const PhaseSpan&) = delete;
  PhaseSpan& operator=(const PhaseSpan&) = delete;
  // A field known only once the phase's work is done, carried by the closing entry (a
  // field of that name is replaced). The span work already took is left as it was.
  void record(std::string name, std::string value);

 private:
  SpanRef span_;
  std::optional<Entered> in_;
};

// Travels with one query's work and holds its optional diagnostic handles (none by
// default); finish_batches, once the result batches exist, releases them, as dropping
// the guard on a failed query does.
class CloseOut {
 public:
  CloseOut() = default;
  CloseOut(std::shared_ptr<const void> first, std::shared_ptr<const void> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void finish_batches() && {
    first_.reset();
    second_.reset();
  }

 private:
  std::shared_ptr<const void> first_;
  std::shared_ptr<const void> second_;
};

}  // namespace korvel::utils::trace
