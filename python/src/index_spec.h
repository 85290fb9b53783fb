// The Python IndexSpec: a fluent, immutable record of full-text and vector index
// declarations, turned into the catalog's declaration by Connection.create_table.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "catalog/index_spec.h"

namespace korvel::py {

struct FtsDecl {
  std::string column;
  std::optional<std::string> analyzer;
  std::optional<std::string> stopwords;
  std::optional<std::string> stemmer;
  std::optional<float> k1;
  std::optional<float> b;
  bool positions = false;
  bool stored = true;
};

struct VectorDecl {
  std::string column;
  size_t dim = 0;
  std::string metric;  // as given; checked at conversion
};

struct PyIndexSpec {
  std::vector<FtsDecl> fts;
  std::vector<VectorDecl> vectors;
};

// The catalog's declaration; raises ValueError for the first refused word.
catalog::index_spec::IndexSpec to_catalog(const PyIndexSpec& spec);

void register_index_spec(nanobind::module_& m);

}  // namespace korvel::py
