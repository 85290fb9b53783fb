/*
 * Gives Python the storage sweep, compaction and full-text index repair of a table, with their
 * option and report classes. The methods share one path: arguments become engine options while the
 * interpreter lock is held, the table handle is copied, and the engine call runs through
 * released() without the lock. Once the lock is back, an error is raised as a Python exception or
 * the result is wrapped in a report. Reports hold their values themselves, so reading one does not
 * go back to the table. The classes must be registered before a method returns one, or nanobind
 * cannot convert the result.
 */
#include "maintenance.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include "args.h"
#include "errors.h"
#include "utils/quoted.h"
#include "utils/ascii.h"

namespace nb = nanobind;

namespace korvel::py {

namespace {
namespace gc = supertable::gc;
namespace rx = supertable::reindex;
using supertable::error::ReindexError;

// Holds the engine's report by value, so the Python object stays readable after the table is gone.
// The staleness and reindex reports below work the same way.
struct PyGcReport {
  gc::GcReport r;
};
struct PyStalenessReport {
  rx::StalenessReport r;
};
struct PyReindexReport {
  rx::ReindexReport r;
};
// What `Table.optimize` did, the table's pass and its hidden vector index's together.
struct PyOptimizeReport {
  // The counts are sums over both passes, while the time below is the later of the two.
  uint64_t candidates = 0, jobs = 0, committed = 0, held = 0;
  std::optional<int64_t> held_until_ms;  // Unix milliseconds
};
// The id and the mode are turned into text when the plan is built, so the properties only hand out
// stored values.
struct PyPlannedRepair {
  std::string superfile_id;
  std::string mode;
  uint64_t live_bytes = 0;
};
// An empty field means that the engine's default applies, which is different from an explicit 0.
// The constructor binding fills the struct by position, so a change in the field order must be
// repeated there.
struct PyOptimizeOptions {
  std::optional<uint64_t> max_memory_mb;
  std::optional<uint8_t> min_fill_percent;
  std::optional<uint64_t> target_superfile_size_mb;
  std::optional<uint64_t> stale_seal_timeout_ms;
  std::optional<std::string> recalibrate;
};
// The timeout comes first here although Python's signature lists `mode` first; the constructor
// binding follows this order.
struct PyReindexOptions {
  std::optional<uint64_t> stale_seal_timeout_ms;
  std::optional<std::string> mode;
};

// Formats a list for the representations: the quoted items are joined with ", " inside brackets,
// and an empty list gives [].
std::string texts(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& s : items) q.push_back(utils::quoted(s));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

std::vector<std::string> id_texts(const std::vector<rx::SuperfileId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

// Adds up the table's pass and, if there was one, the hidden index's pass. With 5 candidates in
// the table and 3 in the hidden index the report says 8; without a hidden pass it says 5.
PyOptimizeReport optimize_report(const supertable::optimize::OptimizeReport& r) {
  PyOptimizeReport out;
  std::optional<supertable::wal::SealClock::time_point> until;
  // The second pointer is null when there was no hidden pass, and the loop skips it. Both point
  // into `r`, so nothing is copied.
  for (const auto* pass : {&r.table, r.hidden ? &*r.hidden : nullptr}) {
    if (!pass) continue;
    out.candidates += pass->candidates;
    out.jobs += pass->jobs;
    out.committed += pass->committed;
    out.held += pass->held_by_another_run;
    // value_or makes the first time found compare with itself, so it is taken as it is; a later
    // pass replaces it only with a later time. Times of 4000 and 1000 give 4000 in either order,
    // and a pass without a time changes nothing.
    if (pass->held_until) until = std::max(until.value_or(*pass->held_until), *pass->held_until);
  }
  // Rounds down to whole milliseconds, so 1234.7 ms is reported as 1234. With no time from either
  // pass the field stays empty and Python sees None.
  if (until)
    out.held_until_ms = std::chrono::floor<std::chrono::milliseconds>(*until).time_since_epoch().count();
  return out;
}

// An aware UTC datetime of Unix milliseconds, exact to the millisecond.
nb::object utc_datetime(int64_t unix_ms) {
  // Adds a whole number of milliseconds to an aware epoch instead of going through a
  // floating-point timestamp, which could round. For example, 1500 gives 1970-01-01 00:00:01.500
  // UTC. It imports and calls Python code, so the interpreter lock must be held, and a Python
  // error on the way, such as a date out of range, comes out as an exception.
  const nb::module_ dt = nb::module_::import_("datetime");
  const nb::object utc = dt.attr("timezone").attr("utc");
  const nb::object epoch = dt.attr("datetime")(1970, 1, 1, nb::arg("tzinfo") = utc);
  return epoch.attr("__add__")(dt.attr("timedelta")(nb::arg("milliseconds") = unix_ms));
}

// Uses the same words that core_options accepts, so the mode of a planned repair can be passed
// back in a ReindexOptions.
std::string mode_name(rx::Mode mode) {
  switch (mode) {
    case rx::Mode::Auto: return "auto";
    case rx::Mode::Rewrite: return "rewrite";
    case rx::Mode::Reanalyze: return "reanalyze";
  }
  // Reached only by a value outside the enumerators above.
  return "auto";
}

// Shared by reindex, index_staleness and reindex_plan, so the three accept the same options and
// refuse the same words. None gives the engine's defaults. It reads a Python object and therefore
// runs before the lock is released.
rx::ReindexOptions core_options(nb::handle options) {
  rx::ReindexOptions out;
  if (options.is_none()) return out;
  // Tested before the cast so that the error can name the argument and the type that was passed.
  if (!nb::isinstance<PyReindexOptions>(options))
    argument_type_error("options", "expected ReindexOptions, got " + type_of(options));
  const auto& o = nb::cast<const PyReindexOptions&>(options);
  out.stale_seal_timeout_ms = o.stale_seal_timeout_ms;
  // Without a mode the engine's default mode stays in place; the timeout has already been copied.
  if (!o.mode) return out;
  // Case is dropped before the comparison, so "ReWrite" selects Rewrite. An unknown word is quoted
  // in its lower-cased form.
  const std::string mode = utils::ascii_lower(*o.mode);
  if (mode == "auto") out.mode = rx::Mode::Auto;
  else if (mode == "rewrite") out.mode = rx::Mode::Rewrite;
  else if (mode == "reanalyze") out.mode = rx::Mode::Reanalyze;
  else
    throw nb::value_error(
        fmt::format("unknown reindex mode {}; use 'auto', 'rewrite', or 'reanalyze'", utils::quoted(mode)).c_str());
  return out;
}

// The engine options of a Python `optimize`: the fields left unset keep the engine's
// defaults for the table.
supertable::optimize::CompactOptions core_optimize_options(const catalog::table::SharedTable& table,
                                                           nb::handle settings) {
  namespace opt = supertable::optimize;
  // Stays empty when Python passed None. The tests below then find nothing to apply, and the
  // table's defaults are returned unchanged.
  PyOptimizeOptions o;
  if (!settings.is_none()) {
    if (!nb::isinstance<PyOptimizeOptions>(settings))
      argument_type_error("settings", "expected OptimizeOptions, got " + type_of(settings));
    o = nb::cast<const PyOptimizeOptions&>(settings);
  }
  // The defaults come first and the given fields are laid over them. If only min_fill_percent=50
  // was passed, that one setting changes and the others keep the table's values.
  opt::CompactOptions out = default_optimize_options(table);
  if (o.recalibrate) {
    // The engine's own parser decides which words are valid. The error quotes the word as the
    // caller wrote it, and it is raised before any compaction starts.
    auto parsed = opt::parse_recalibrate_policy(*o.recalibrate);
    if (!parsed)
      throw nb::value_error(fmt::format("invalid recalibrate policy {}: expected \"auto\", \"force\", or \"skip\"",
                                        utils::quoted(*o.recalibrate))
                                .c_str());
    out.recalibrate = *parsed;
  }
  // These lines test for presence, not for a non-zero value, so an explicit 0 replaces the default
  // as well. No range is checked here; the numbers go to the engine as given.
  if (o.max_memory_mb) out.settings.max_memory_mb = *o.max_memory_mb;
  if (o.min_fill_percent) out.settings.min_fill_percent = *o.min_fill_percent;
  if (o.target_superfile_size_mb) out.settings.target_superfile_size_mb = *o.target_superfile_size_mb;
  if (o.stale_seal_timeout_ms) out.settings.stale_seal_timeout_ms = *o.stale_seal_timeout_ms;
  return out;
}

// Raises the Python exception of an optimize error (interpreter lock held).
[[noreturn]] void optimize_err(const supertable::error::OptimizeError& e) {
  // Converts to the general engine error and leaves the choice of class to the exception
  // translator and py_err. A conflict thus becomes ConflictError and a refused memory budget
  // ConnectionMemoryBudgetError, as for other engine errors.
  throw PyKorvelError(supertable::error::to_korvel(e));
}

// Raises the Python exception of a reindex error (interpreter lock held).
[[noreturn]] void reindex_err(const ReindexError& e) {
  // Reindex errors do not pass through py_err: the class is chosen here from the kind. A new kind
  // falls to the default case and becomes a RuntimeError, so one that callers should be able to
  // tell apart needs its own case.
  switch (e.kind()) {
    case ReindexError::Kind::NoStorage:
      throw nb::value_error("reindex requires durable storage (not memory:// or a hosted table)");
    case ReindexError::Kind::AlreadyRunning: {
      // The pointer to this class is private to errors.cc, so the class is looked up by name on
      // the extension module. The local object keeps it alive until the error has been set.
      nb::object cls = nb::module_::import_("korvel._korvel").attr("AlreadyRunningError");
      raise_py(cls.ptr(), e.to_string());
    }
    case ReindexError::Kind::Unsupported: raise_py(PyExc_NotImplementedError, e.text());
    default: break;
  }
  raise_py(PyExc_RuntimeError, e.to_string());
}

// Does for ReindexError what unwrap does for KorvelError. Call it with the interpreter lock held,
// because the error path touches Python objects. reindex_err does not return, so the value is read
// only on success.
template <class T>
T unwrap_reindex(Result<T, ReindexError>&& r) {
  if (!r) reindex_err(r.error());
  return std::move(*r);
}
}  // namespace

// Takes the defaults from the table's local handle, so they are those of this table and not fixed
// constants. Without a local handle, value-initialised options are returned.
supertable::optimize::CompactOptions default_optimize_options(const catalog::table::SharedTable& table) {
  if (auto local = table.local_handle()) return supertable::optimize::default_options(*local);
  return {};  // a hosted table refuses optimize whatever the options
}

// The report classes and PlannedRepair get no constructor, so Python code can receive them but not
// create them; only the two option classes define `__init__`. Properties are read-only throughout.
void register_maintenance_classes(nb::module_& m) {
  nb::class_<PyGcReport>(m, "GcReport", "What one storage sweep (`Table.gc`) did.")
      .def_prop_ro("bytes_freed", [](const PyGcReport& s) { return s.r.bytes_freed; })
      .def_prop_ro("objects_deleted", [](const PyGcReport& s) { return s.r.objects_deleted; })
      .def_prop_ro("objects_skipped_live", [](const PyGcReport& s) { return s.r.objects_skipped_live; })
      .def_prop_ro("objects_skipped_too_new", [](const PyGcReport& s) { return s.r.objects_skipped_too_new; })
      .def_prop_ro("delete_errors", [](const PyGcReport& s) { return s.r.delete_errors; })
      .def("__repr__", [](const PyGcReport& s) {
        return fmt::format(
            "GcReport(bytes_freed={}, objects_deleted={}, objects_skipped_live={}, objects_skipped_too_new={}, "
            "delete_errors={})",
            s.r.bytes_freed, s.r.objects_deleted, s.r.objects_skipped_live, s.r.objects_skipped_too_new,
            s.r.delete_errors);
      });
  nb::class_<PyStalenessReport>(m, "StalenessReport", "What a `reindex` would do, and what it would cost.")
      .def_prop_ro("superfiles", [](const PyStalenessReport& s) { return s.r.superfiles; })
      .def_prop_ro("needing_rewrite", [](const PyStalenessReport& s) { return s.r.needing_rewrite; })
      .def_prop_ro("awaiting_reanalysis", [](const PyStalenessReport& s) { return s.r.awaiting_reanalysis; })
      .def_prop_ro("bytes_to_rewrite", [](const PyStalenessReport& s) { return s.r.bytes_to_rewrite; })
      .def_prop_ro("unrepairable_columns", [](const PyStalenessReport& s) { return s.r.unrepairable_columns; })
      .def_prop_ro("unrepairable_superfiles",
                   [](const PyStalenessReport& s) { return id_texts(s.r.unrepairable_superfiles); })
      .def_prop_ro("inconsistent_footers", [](const PyStalenessReport& s) { return id_texts(s.r.inconsistent_footers); })
      .def_prop_ro("is_current", [](const PyStalenessReport& s) { return s.r.is_current; })
      // `unrepairable_superfiles` is an attribute only: the representation keeps its fixed form.
      .def("__repr__", [](const PyStalenessReport& s) {
        // The flag is spelled out by hand because fmt would print a bool as "true", not as
        // Python's True. The ids are converted to text first, so both lists come out in the same
        // quoted form.
        return fmt::format(
            "StalenessReport(superfiles={}, needing_rewrite={}, awaiting_reanalysis={}, bytes_to_rewrite={}, "
            "unrepairable_columns={}, inconsistent_footers={}, is_current={})",
            s.r.superfiles, s.r.needing_rewrite, s.r.awaiting_reanalysis, s.r.bytes_to_rewrite,
            texts(s.r.unrepairable_columns), texts(id_texts(s.r.inconsistent_footers)),
            s.r.is_current ? "True" : "False");
      });
  nb::class_<PyOptimizeReport>(m, "OptimizeReport",
                               "What an `optimize` did, over the table and its hidden vector index together.")
      .def_prop_ro("candidates", [](const PyOptimizeReport& s) { return s.candidates; },
                   "Superfiles the compaction looked at.")
      .def_prop_ro("jobs", [](const PyOptimizeReport& s) { return s.jobs; }, "Merges planned.")
      .def_prop_ro("committed", [](const PyOptimizeReport& s) { return s.committed; }, "Merges committed.")
      .def_prop_ro("held_by_another_run", [](const PyOptimizeReport& s) { return s.held; },
                   "Superfiles left out because another run's live compaction seal holds them: a compaction "
                   "through another handle or process, or one that died holding them.")
      .def_prop_ro(
          "held_until",
          [](const PyOptimizeReport& s) -> nb::object {
            // The datetime is built anew on every read from the stored milliseconds. As the getter
            // returns a plain object, the signature below is what tells Python's type tools that
            // it is a datetime or None.
            if (!s.held_until_ms) return nb::none();
            return utc_datetime(*s.held_until_ms);
          },
          nb::for_getter(nb::sig("def held_until(self, /) -> datetime.datetime | None")),
          "When the last of those seals goes stale (an aware UTC datetime), after which an optimize merges "
          "the superfiles they held; None when nothing was held.")
      .def("__repr__", [](const PyOptimizeReport& s) {
        // Shows the counts only; the time in `held_until` is not part of the text.
        return fmt::format("OptimizeReport(candidates={}, jobs={}, committed={}, held_by_another_run={})",
                           s.candidates, s.jobs, s.committed, s.held);
      });
  nb::class_<PyPlannedRepair>(m, "PlannedRepair", "One superfile a `reindex` would repair, and how.")
      .def_prop_ro("superfile_id", [](const PyPlannedRepair& p) { return p.superfile_id; })
      .def_prop_ro("mode", [](const PyPlannedRepair& p) { return p.mode; })
      .def_prop_ro("live_bytes", [](const PyPlannedRepair& p) { return p.live_bytes; })
      .def("__repr__", [](const PyPlannedRepair& p) {
        return fmt::format("PlannedRepair(superfile_id={}, mode={}, live_bytes={})", utils::quoted(p.superfile_id),
                           utils::quoted(p.mode), p.live_bytes);
      });
  nb::class_<PyOptimizeOptions>(m, "OptimizeOptions",
                                "Tuning for `optimize`; omitted fields fall back to engine defaults.")
      .def(
          "__init__",
          [](PyOptimizeOptions* self, nb::handle max_memory_mb, nb::handle min_fill_percent,
             nb::handle target_superfile_size_mb, nb::handle stale_seal_timeout_ms, nb::handle recalibrate) {
            // nanobind hands over raw storage, so the object has to be constructed in place;
            // assigning to *self would use optional fields that do not exist yet. The values
            // follow the field order of PyOptimizeOptions. Three of them have the same type, so a
            // swap among those would compile unnoticed.
            new (self) PyOptimizeOptions{opt_u64(max_memory_mb, "max_memory_mb"),
                                         opt_u8(min_fill_percent, "min_fill_percent"),
                                         opt_u64(target_superfile_size_mb, "target_superfile_size_mb"),
                                         opt_u64(stale_seal_timeout_ms, "stale_seal_timeout_ms"),
                                         opt_str(recalibrate, "recalibrate")};
          },
          nb::kw_only(), nb::arg("max_memory_mb").none() = nb::none(), nb::arg("min_fill_percent").none() = nb::none(),
          nb::arg("target_superfile_size_mb").none() = nb::none(),
          nb::arg("stale_seal_timeout_ms").none() = nb::none(), nb::arg("recalibrate").none() = nb::none(),
          nb::sig("def __init__(self, *, max_memory_mb: int | None = None, min_fill_percent: int | None = None, "
                  "target_superfile_size_mb: int | None = None, stale_seal_timeout_ms: int | None = None, "
                  "recalibrate: str | None = None) -> None"));
  nb::class_<PyReindexOptions>(
      m, "ReindexOptions",
      "Options of `reindex`, `reindex_plan` and `index_staleness`; omitted fields fall back to engine\n"
      "defaults. `mode` is \"auto\" (default), \"rewrite\" or \"reanalyze\", in any letter case, and is\n"
      "checked when the options are used. Reindexing repairs the full-text index, the only index with a\n"
      "repair today.")
      .def(
          "__init__",
          [](PyReindexOptions* self, nb::handle mode, nb::handle timeout) {
            // The timeout goes first because PyReindexOptions declares it first, although the
            // lambda receives the mode first. The mode is stored unchecked, so an unknown word
            // raises only when a method uses the options.
            new (self) PyReindexOptions{opt_u64(timeout, "stale_seal_timeout_ms"), opt_str(mode, "mode")};
          },
          nb::kw_only(), nb::arg("mode").none() = nb::none(), nb::arg("stale_seal_timeout_ms").none() = nb::none(),
          nb::sig("def __init__(self, *, mode: str | None = None, stale_seal_timeout_ms: int | None = None) -> None"));
  nb::class_<PyReindexReport>(m, "ReindexReport", "What a `reindex` did.")
      .def_prop_ro("rewritten", [](const PyReindexReport& s) { return s.r.rewritten; })
      .def_prop_ro("already_current", [](const PyReindexReport& s) { return s.r.already_current; })
      .def_prop_ro("awaiting_reanalysis", [](const PyReindexReport& s) { return s.r.awaiting_reanalysis; })
      .def_prop_ro("held_by_another_run", [](const PyReindexReport& s) { return s.r.held_by_another_run; })
      .def_prop_ro("unrepairable_columns", [](const PyReindexReport& s) { return s.r.unrepairable_columns; })
      .def_prop_ro("unrepairable_superfiles",
                   [](const PyReindexReport& s) { return id_texts(s.r.unrepairable_superfiles); })
      .def_prop_ro("inconsistent_footers", [](const PyReindexReport& s) { return id_texts(s.r.inconsistent_footers); })
      // As for StalenessReport, `unrepairable_superfiles` stays out of the representation.
      .def("__repr__", [](const PyReindexReport& s) {
        return fmt::format(
            "ReindexReport(rewritten={}, already_current={}, awaiting_reanalysis={}, held_by_another_run={}, "
            "unrepairable_columns={}, inconsistent_footers={})",
            s.r.rewritten, s.r.already_current, s.r.awaiting_reanalysis, s.r.held_by_another_run,
            texts(s.r.unrepairable_columns), texts(id_texts(s.r.inconsistent_footers)));
      });
}

// Adds the methods to a table class that the caller has already created. Options arrive as raw
// handles, so an object of the wrong type reaches the checks in core_options or
// core_optimize_options instead of failing in nanobind's argument matching.
void add_maintenance_methods(nb::class_<PyTable>& cls) {
  cls.def(
         "gc",
         [](const PyTable& self, double grace_secs) {
           // Refused before any work: a negative, NaN or infinite grace is no window at all,
           // and 2^64 seconds or more is no duration.
           if (grace_secs >= 18446744073709551616.0)
             throw nb::value_error(fmt::format("gc grace must be below 2^64 seconds, got {}", grace_secs).c_str());
           auto grace = gc::grace_from_seconds(grace_secs);
           if (!grace) throw nb::value_error(grace.error().message().c_str());
           const catalog::table::SharedTable table = self.table;
           auto r = released([&] { return table.gc(*grace); });
           if (!r) raise_py(PyExc_RuntimeError, r.error().to_string());
           return PyGcReport{*r};
         },
         nb::arg("grace_secs"), nb::sig("def gc(self, grace_secs: float) -> GcReport"),
         "Deletes the table's storage objects that nothing references (left by compaction or interrupted "
         "writes) and that are older than `grace_secs` seconds, a safety window against racing readers and "
         "writers; a negative, NaN or infinite grace, or one of 2^64 seconds or more, raises `ValueError`. Uploads of this process's writers "
         "are always kept, and so are objects younger than a safety floor of at least 15 minutes; with "
         "writers or readers in other processes, keep the grace well above their longest operation. Needs "
         "durable storage: on a `memory://` table, and on a hosted table (whose cleanup the service "
         "manages), it raises `RuntimeError`.")
      .def(
          "optimize",
          [](const PyTable& self, nb::handle settings) {
            // Done first and with the lock held, since it reads Python objects. A wrong type or an
            // unknown recalibrate word therefore raises before the table is touched.
            const auto options = core_optimize_options(self.table, settings);
            // The engine call works on this local copy, so it does not read the Python object
            // while other threads may be running. The reindex methods below do the same.
            const catalog::table::SharedTable table = self.table;
            // Other Python threads can run during the compaction, so nothing inside the lambda may
            // touch a Python object. Capturing by reference works because released() returns only
            // after the call has ended.
            auto r = released([&] { return table.optimize(options); });
            // The result is examined only now, with the lock held again, as raising the exception
            // requires.
            if (!r) optimize_err(r.error());
            return optimize_report(*r);
          },
          nb::arg("settings").none() = nb::none(),
          nb::sig("def optimize(self, settings: OptimizeOptions | None = None) -> OptimizeReport"),
          "Merges small and underfilled superfiles into larger ones, leaving deleted rows out, after "
          "finishing interrupted deletes and updates and draining new vectors into the hidden index; "
          "then sweeps unreferenced storage objects older than a day. Omitting `settings`, or a field of "
          "it, uses the engine defaults: the `compaction` section of the configuration. Safe to run while "
          "other processes read, append and delete. A vector index that another handle in this process is "
          "draining or compacting is waited for up to 10 s, then left to that run with a logged warning. "
          "Superfiles that another run's live seals hold are left out, counted in the report with the time "
          "their seals go stale, and a warning is logged. Local "
          "connections only: on the hosted service compaction is managed by the service and the "
          "call raises.")
      .def(
          "reindex",
          [](const PyTable& self, nb::handle options) {
            const rx::ReindexOptions o = core_options(options);
            const catalog::table::SharedTable table = self.table;
            // Works from the inside out: released() runs the repair without the lock and returns
            // the whole Result with the lock held, then unwrap_reindex raises or passes on the
            // report. Raising inside the lambda instead would touch Python without the lock.
            return PyReindexReport{unwrap_reindex(released([&] { return table.reindex(o); }))};
          },
          nb::arg("options").none() = nb::none(),
          nb::sig("def reindex(self, options: ReindexOptions | None = None) -> ReindexReport"),
          "Repairs every superfile whose full-text index is behind what this engine writes (indexed under\n"
          "an older analysis, missing, or with a footer that repeats a region key), as far as the options'\n"
          "mode allows: \"rewrite\" renews regions and footers only, \"auto\" and \"reanalyze\" also analyse\n"
          "the stored text again. Rows, their order and their `_id`s are unchanged, and deletes made during\n"
          "the run are kept. Each superfile is committed on its own, so an interrupted run keeps what it\n"
          "repaired. Index-only columns cannot be repaired and are reported. Takes the table's compaction\n"
          "slot, so it raises `AlreadyRunningError` while an `optimize` or another reindex runs through the\n"
          "same table. Local durable connections only: a `memory://` table has nothing to repair and a\n"
          "hosted table's storage is the service's, so on either it, `reindex_plan` and `index_staleness`\n"
          "raise `ValueError`.")
      .def(
          "index_staleness",
          [](const PyTable& self, nb::handle options) {
            // Takes the same options as reindex, so passing the same object to both makes the
            // estimate match the run that is intended.
            const rx::ReindexOptions o = core_options(options);
            const catalog::table::SharedTable table = self.table;
            return PyStalenessReport{unwrap_reindex(released([&] { return table.index_staleness(o); }))};
          },
          nb::arg("options").none() = nb::none(),
          nb::sig("def index_staleness(self, options: ReindexOptions | None = None) -> StalenessReport"),
          "What is behind in the table's full-text indexes and what repairing it would cost. Writes nothing,\n"
          "so it is safe against a live table. A `memory://` or hosted table raises `ValueError`.")
      .def(
          "reindex_plan",
          [](const PyTable& self, nb::handle options) {
            const rx::ReindexOptions o = core_options(options);
            const catalog::table::SharedTable table = self.table;
            // The plan is computed without the lock; the conversion below runs with it held and
            // keeps the engine's order. An empty plan gives an empty list, not None.
            auto plan = unwrap_reindex(released([&] { return table.reindex_plan(o); }));
            std::vector<PyPlannedRepair> out;
            for (const auto& p : plan)
              out.push_back({p.superfile_id.to_string(), mode_name(p.mode), p.live_bytes});
            return out;
          },
          nb::arg("options").none() = nb::none(),
          nb::sig("def reindex_plan(self, options: ReindexOptions | None = None) -> list[PlannedRepair]"),
          "The superfiles a reindex under `options` would repair now, and the repair each gets, in the\n"
          "order it makes them, without repairing anything. A `memory://` or hosted table raises\n"
          "`ValueError`.");
}

}  // namespace korvel::py
