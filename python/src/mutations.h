// Deletes and updates from Python: `Table.delete` and `Table.update` with their report
// class `MutationStats`, a read-only snapshot Python cannot construct.
#pragma once
#include <nanobind/nanobind.h>

#include "table.h"

namespace korvel::py {

void register_mutation_classes(nanobind::module_& m);
void add_mutation_methods(nanobind::class_<PyTable>& cls);

}  // namespace korvel::py
