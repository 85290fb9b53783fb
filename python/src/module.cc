// The _korvel extension module: installs the log sink, registers the functions and
// classes that exist, and creates the exception classes. Nothing else starts at import:
// runtimes, pools and configuration start lazily on first use.
#include <nanobind/nanobind.h>

#include "errors.h"
#include "utils/log.h"

namespace nb = nanobind;

NB_MODULE(_korvel, m) {
  korvel::log::install_default_sink();
  korvel::py::register_exceptions(m);
}
