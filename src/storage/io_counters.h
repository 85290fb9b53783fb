// Process-wide storage I/O diagnostics, both off unless switched on:
// - the I/O timeline: one FetchSpan per successful object read of the cloud providers
//   while `diagnostics.io_timeline` is on (the local provider records nothing);
// - the phase trace: (phase name, microseconds) pairs from the vector search, on when
//   the timeline is on or KORVEL_TRACE_VECTOR_WARM_PHASES is present (any value).
// The switches follow the last configuration snapshot the table options were made from
// (`configure`); nothing reads the configuration here. With the switches off, a recorder
// costs one relaxed atomic load. Recording never fails.
//
// Recorder protocol: `auto start = read_start();` before the read; after a successful
// read (and after metering it) `timeline_record(op, key, offset, len, start)`.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::storage::io_counters {

using Instant = std::chrono::steady_clock::time_point;

struct FetchSpan {
  std::string_view op;  // "get", "get_range" or "tail" (static text)
  std::string key;      // the key as the provider received it
  uint64_t offset = 0;  // first byte of the object the read returned
  uint64_t len = 0;     // bytes returned
  uint64_t start_us = 0;  // from the epoch to the read's start; 0 if it began before
  uint64_t end_us = 0;    // from the epoch to the recording
  bool background = false;  // the recording thread was marked as background work
};

struct Switches {
  bool timeline = false;
  bool phase_trace = false;
};
// The switches a configuration's diagnostics ask for: the timeline follows
// `diagnostics.io_timeline`; the phase trace is on with it or when the environment asks.
Switches switches_for(bool io_timeline, bool phase_trace_env);
// Sets both switches (process-wide: the recorders are shared by every table).
void configure(Switches s);

// The timeline switch (`diagnostics.io_timeline`).
bool timeline_on();
// The phase-trace switch.
bool phase_trace_on();

// now() when the timeline is on, else none: take it at the start of a read.
std::optional<Instant> read_start();

// The timeline is bounded like the phase trace: past this many spans the oldest half is
// dropped, so a process that leaves the switch on and never takes the spans stays bounded
// (each span holds a copy of its key).
inline constexpr size_t kTimelineCap = 100000;

// Appends one span; does nothing when `start` is none.
void timeline_record(std::string_view op, std::string_view key, uint64_t offset, uint64_t len,
                     std::optional<Instant> start);
// The recorded spans, stably sorted by start_us; the timeline is left empty, the epoch kept.
std::vector<FetchSpan> timeline_take();
// Discards every span, then clears the epoch.
void timeline_reset();

// Appends (name, value) when the phase trace is on.
void phase_record(std::string_view name, uint64_t value);
// Runs fn(); when the phase trace is on, records its elapsed microseconds under `name`
// whether it succeeded or not. Returns fn's result unchanged.
template <class F>
auto phase_timed(std::string_view name, F&& fn) -> decltype(fn()) {
  if (!phase_trace_on()) return fn();
  const auto t0 = std::chrono::steady_clock::now();
  struct Rec {
    std::string_view n;
    std::chrono::steady_clock::time_point t;
    ~Rec() {
      phase_record(n, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - t).count()));
    }
  } rec{name, t0};
  return fn();
}
// The phase trace so far (a copy). The trace is bounded: past kPhaseCap entries the
// oldest half is dropped, so a long-running process with the switch on stays bounded.
inline constexpr size_t kPhaseCap = 1000000;
std::vector<std::pair<std::string_view, uint64_t>> phase_snapshot();

}  // namespace korvel::storage::io_counters
