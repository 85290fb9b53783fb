// The writer's one conversion of a superfile build failure into the table's build error.
#pragma once
#include "supertable/table_error.h"

namespace korvel::supertable::writer {

inline error::BuildError from_superfile(const superfile::error::BuildError& e) {
  return error::BuildError::superfile(error::to_lower(e));
}

}  // namespace korvel::supertable::writer
