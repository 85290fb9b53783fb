// IoError: a file-system or stream failure as a value (kind + display text), the error of
// scratch files, spill files and byte sinks. Higher layers wrap it in their own errors.
#pragma once
#include <string>
#include <string_view>

namespace korvel::utils {

struct IoError {
  enum class Kind { Other, NotFound, PermissionDenied, InvalidData, UnexpectedEof, Interrupted };
  Kind kind = Kind::Other;
  std::string message;

  [[gnu::cold]] static IoError other(std::string m) { return {Kind::Other, std::move(m)}; }
  [[gnu::cold]] static IoError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  // "{what} {path}: {strerror(err)}", kind from the errno value.
  [[gnu::cold]] static IoError from_errno(std::string_view what, std::string_view path, int err);

  const std::string& to_string() const { return message; }
};

}  // namespace korvel::utils
