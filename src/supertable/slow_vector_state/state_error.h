// SlowVectorStateError: the one error of the persisted vector state (state blobs,
// centroid sections, resident index blobs). Storage failures keep the storage error's
// display text, decoding and consistency failures become Parse; a blob whose BLAKE3
// digest differs from its reference is HashMismatch and is never decoded.
#pragma once
#include <string>
#include <utility>

namespace korvel::supertable::slow_vector_state {

class SlowVectorStateError {
 public:
  enum class Kind { Storage, HashMismatch, Parse };
  static SlowVectorStateError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static SlowVectorStateError hash_mismatch() { return {Kind::HashMismatch, {}}; }
  static SlowVectorStateError parse(std::string text) { return {Kind::Parse, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload of Storage and Parse; empty for HashMismatch.
  const std::string& text() const { return text_; }
  // "storage: {}", "content hash mismatch" or "state parse: {}".
  std::string to_string() const;
  // The variant name, with its text for Storage and Parse.
  std::string debug_string() const;
  // Used by fan-outs when a task throws: a programming fault, never an abort.
  static SlowVectorStateError invariant(std::string_view what) { return parse("invariant: " + std::string(what)); }

 private:
  SlowVectorStateError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace korvel::supertable::slow_vector_state
