// The Python Connection: one catalog connection, shared by every Table it hands out.
#pragma once
#include <nanobind/nanobind.h>

#include "catalog/connection.h"

namespace korvel::py {

struct PyConnection {
  catalog::Connection conn;
};

void register_connection(nanobind::module_& m);

}  // namespace korvel::py
