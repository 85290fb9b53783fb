// BuildError: the failures of building a superfile that the full-text index builder can
// report (column registration, document ingest, and I/O of scratch files and the region).
#pragma once
#include <string>

#include "utils/io_error.h"

namespace korvel::superfile::error {

struct BuildError {
  enum class Kind {
    ReservedSeparatorInColumnName,  // name: the column name
    ReservedPrefixInColumnName,     // name
    DuplicateColumnName,            // name
    FtsColumnTypeInvalid,           // name: column text, detail: type text
    PositionOverflow,               // name
    Io,                             // io
  };
  Kind kind = Kind::Io;
  std::string name;
  std::string detail;
  utils::IoError io;

  static BuildError from_io(utils::IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }
  // The display text of the variant.
  std::string to_string() const;
};

}  // namespace korvel::superfile::error
