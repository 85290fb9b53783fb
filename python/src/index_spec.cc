/*
 * Collects index declarations from Python and converts them to the catalog's form. The fluent
 * calls copy the receiver, append one declaration and return the copy, so a spec that a caller
 * holds on to does not change. Python arguments are converted during the call, but the metric,
 * stopwords and stemmer words and the pairing of k1 with b are checked only in to_catalog. A
 * misspelt word therefore raises when the spec is converted, not where it was written.
 */
#include "index_spec.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "args.h"
#include "utils/quoted.h"
#include "utils/ascii.h"

namespace nb = nanobind;

namespace korvel::py {
namespace {

namespace ci = catalog::index_spec;

using utils::ascii_lower;

// Letter case is ignored, so "Cosine" and "COSINE" both match. The error quotes the lower-cased
// word: "L1" is reported as l1.
ci::Metric parse_metric(const std::string& given) {
  const std::string m = ascii_lower(given);
  if (m == "cosine") return ci::Metric::Cosine;
  if (m == "l2sq" || m == "l2") return ci::Metric::L2Sq;
  if (m == "negdot" || m == "dot") return ci::Metric::NegDot;
  throw nb::value_error(("unknown metric " + utils::quoted(m) + "; use 'cosine', 'l2sq', or 'negdot'").c_str());
}

// Starts from the catalog's defaults and overrides an optional setting only when it was given.
// `positions` and `stored` are plain flags and are copied over in either case.
ci::FtsField to_field(const FtsDecl& d) {
  ci::FtsField f = ci::FtsField::make(d.column);
  if (d.analyzer) f.analyzer = *d.analyzer;
  f.positions = d.positions;
  f.stored = d.stored;
  if (d.stopwords) {
    // Compared exactly, unlike the metric: "English" is refused. The stemmer below follows the
    // same rule.
    if (*d.stopwords != "english")
      throw nb::value_error(("IndexSpec.fts: unknown stopwords " + utils::quoted(*d.stopwords) + " (valid: \"english\")").c_str());
    f.stopwords = ci::Stopwords::English;
  }
  if (d.stemmer) {
    if (*d.stemmer != "english")
      throw nb::value_error(("IndexSpec.fts: unknown stemmer " + utils::quoted(*d.stemmer) + " (valid: \"english\")").c_str());
    f.stemmer = ci::Stemmer::English;
  }
  // Refuses exactly one of the two: k1=1.5 without b compares true with false and raises. The next
  // line relies on this when it reads b after testing only k1.
  if (d.k1.has_value() != d.b.has_value()) throw nb::value_error("IndexSpec.fts: pass k1 and b together, or neither");
  if (d.k1) f.bm25 = ci::Bm25Params{*d.k1, *d.b};
  return f;
}

constexpr const char* kClassDoc =
    "Declares which columns of a new table are full-text (BM25) indexed and which are vector (IVF kNN)\n"
    "indexed. Built fluently; every call returns a new IndexSpec:\n\n"
    "    IndexSpec().fts(\"body\").vector(\"emb\", 384, \"cosine\")\n";

constexpr const char* kFtsDoc =
    "Marks `column` (a UTF-8 string column) as full-text indexed, tokenized by the Unicode-aware UAX #29\n"
    "\"standard\" tokenizer. `analyzer` names it; \"standard\", the default, is the only one.\n\n"
    "`stored=False` makes the column index-only: searchable, but its raw text is never kept in the table,\n"
    "so it cannot be selected, projected or filtered on (append and update batches still carry it).\n\n"
    "`stopwords=\"english\"` removes the very common words from both the index and queries, and\n"
    "`stemmer=\"english\"` reduces words to their stems so a search for one inflection finds the others.\n"
    "Both are off by default, apply to both sides of a search, are recorded with the table and cannot be\n"
    "changed afterwards, so they belong on prose, not on short identifiers; changing either means building\n"
    "a new table from the source text and ingesting again (with `stored=False` the choice is permanent).\n\n"
    "`positions=True` records token positions, which exact phrase queries need. It is off by default\n"
    "because positions roughly double the column's index footprint; a column without them answers a\n"
    "phrase query with an error naming the column, never a silent fallback.\n\n"
    "`k1` and `b` are the column's BM25 parameters, term-frequency saturation (> 0) and length\n"
    "normalisation (in [0, 1]), 1.2 and 0.75 by default. They are recorded with the table so its stored\n"
    "score bounds are built with them; a search may still score with another pair. Pass both or neither.\n";

constexpr const char* kVectorDoc =
    "Marks `column` (a `fixed_size_list<float32, dim>`) as vector indexed. `metric` is \"cosine\",\n"
    "\"l2sq\" or \"negdot\" (\"l2\" and \"dot\" are accepted too). The IVF centroid count is derived from\n"
    "the data at build time.\n";

}  // namespace

// Full-text declarations are converted before vector ones, each group in the order it was
// declared. With both a bad stemmer and a bad metric, the stemmer is the one reported, even if the
// vector was declared first.
ci::IndexSpec to_catalog(const PyIndexSpec& spec) {
  ci::IndexSpec out;
  for (const auto& d : spec.fts) out = std::move(out).fts(to_field(d));
  for (const auto& v : spec.vectors) out = std::move(out).vector(v.column, v.dim, parse_metric(v.metric));
  return out;
}

// The fluent methods take raw handles, so nanobind accepts whatever object is passed and the
// helpers do the conversion, with the parameter's name at hand for their errors.
void register_index_spec(nb::module_& m) {
  nb::class_<PyIndexSpec>(m, "IndexSpec", kClassDoc)
      .def(nb::init<>(), nb::sig("def __init__(self) -> None"))
      .def(
          "fts",
          [](const PyIndexSpec& self, nb::handle column, nb::handle analyzer, nb::handle stored, nb::handle k1,
             nb::handle b, nb::handle stopwords, nb::handle stemmer, nb::handle positions) {
            // The values follow the field order of FtsDecl, not the Python parameter order:
            // `positions` comes before `stored`. Both are bool, so swapping them would still
            // compile and would silently exchange their meaning. The braces evaluate left to
            // right, which also decides which of several bad arguments is reported.
            FtsDecl d{arg_str(column, "column"),     opt_str(analyzer, "analyzer"), opt_str(stopwords, "stopwords"),
                      opt_str(stemmer, "stemmer"),   opt_f32(k1, "k1"),             opt_f32(b, "b"),
                      arg_bool(positions, "positions"), arg_bool(stored, "stored")};
            // The change is made on a copy: after `b = a.fts("x")`, `a` still has the declarations
            // it had before and `b` has one more.
            PyIndexSpec next = self;
            next.fts.push_back(std::move(d));
            return next;
          },
          nb::arg("column"), nb::arg("analyzer").none() = nb::none(), nb::arg("stored").none() = nb::bool_(true),
          nb::arg("k1").none() = nb::none(), nb::arg("b").none() = nb::none(), nb::kw_only(),
          nb::arg("stopwords").none() = nb::none(), nb::arg("stemmer").none() = nb::none(),
          nb::arg("positions").none() = nb::bool_(false),
          nb::sig("def fts(self, column: str, analyzer: str | None = None, stored: bool = True, k1: float | None = None, "
                  "b: float | None = None, *, stopwords: str | None = None, stemmer: str | None = None, "
                  "positions: bool = False) -> IndexSpec"),
          kFtsDoc)
      .def(
          "vector",
          [](const PyIndexSpec& self, nb::handle column, nb::handle dim, nb::handle metric) {
            // The metric word is stored as written, so an unknown one passes here and raises
            // ValueError in to_catalog.
            VectorDecl v{arg_str(column, "column"), static_cast<size_t>(arg_u64(dim, "dim")), arg_str(metric, "metric")};
            PyIndexSpec next = self;
            next.vectors.push_back(std::move(v));
            return next;
          },
          nb::arg("column"), nb::arg("dim"), nb::arg("metric"),
          nb::sig("def vector(self, column: str, dim: int, metric: str) -> IndexSpec"), kVectorDoc)
      .def("__repr__", [](const PyIndexSpec& self) {
        std::string out = "IndexSpec(";
        // Shared by both loops, so the separator also lands between the last full-text entry and
        // the first vector entry. A vector declared as ("emb", 384, "l2") shows its column, 384
        // and the metric as given, "l2" rather than "l2sq"; a full-text entry shows its column
        // only.
        bool first = true;
        for (const auto& f : self.fts) {
          out += (first ? "" : ", ") + std::string("fts=") + utils::quoted(f.column);
          first = false;
        }
        for (const auto& v : self.vectors) {
          out += (first ? "" : ", ") + std::string("vector=") + utils::quoted(v.column) + "/" + std::to_string(v.dim) +
                 "/" + utils::quoted(v.metric);
          first = false;
        }
        return out + ")";
      });
}

}  // namespace korvel::py
