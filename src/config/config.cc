/*
 * Builds the program's configuration by stacking YAML layers, converting the result to typed
 * fields, and then checking those fields. Text flows from the built-in document and the files
 * found on disk through parsing and key-by-key merging, where a later layer wins. The merged tree
 * is screened for removed keys before conversion, which stops at the first bad value and names the
 * layer that set it. Out-of-range tuning values are then reset with a warning, while other bad
 * values fail the load. The process-wide instance is created on first use and drops back to the
 * embedded defaults when loading fails.
 */
#include "utils/temp_dir.h"
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/plain_number.h"
#include "utils/utf8.h"
#include "utils/int128.h"

namespace korvel::config {
namespace {

constexpr std::string_view kTarget = "korvel::config";

// ---- plain-scalar resolution (YAML 1.2 core schema, with only true/false booleans)

enum class Plain { Null, Bool, Int, Float, String };

// yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so the tag is what tells "5" in
// quotes from a bare 5 once the quotes themselves are gone.
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

// Works from the text of the scalar, because yaml-cpp keeps scalars as strings. Mappings and
// sequences also come out as String, so a caller that wants real text has to test IsScalar as
// well.
Plain classify(const YAML::Node& n) {
  if (n.IsNull()) return Plain::Null;
  if (!n.IsScalar()) return Plain::String;
  // This has to come before the text comparisons below: a quoted "null", "true" or "12" must stay
  // a string and not turn into the value it spells.
  if (is_quoted(n)) return Plain::String;
  const std::string& s = n.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
  if (s == "true" || s == "false") return Plain::Bool;
  // Both patterns are static so that they are compiled once, not on each call. A leading zero does
  // not mean octal: 010 matches the decimal branch and reads as ten, while octal needs the 0o
  // prefix.
  static const std::regex int_re(R"(^[-+]?[0-9]+$|^0o[0-7]+$|^0x[0-9a-fA-F]+$)");
  static const std::regex float_re(
      R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  // Integers are tried first because the float pattern also matches bare digits such as 12. A
  // number with an exponent, such as 1e3, matches only the float pattern, so integer settings
  // refuse it.
  if (std::regex_match(s, int_re)) return Plain::Int;
  if (std::regex_match(s, float_re)) return Plain::Float;
  return Plain::String;
}

const char* describe(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  switch (classify(n)) {
    case Plain::Null: return "null";
    case Plain::Bool: return "a boolean";
    case Plain::Int: return "an integer";
    case Plain::Float: return "a floating-point number";
    case Plain::String: return is_quoted(n) ? "a quoted string" : "a string";
  }
  return "a value";
}

// A parsed YAML integer, wide enough for every unsigned and signed 64-bit value.
std::optional<Int128> parse_int(const std::string& s) {
  std::string t = s;
  bool neg = false;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.compare(i, 2, "0x") == 0) base = 16, i += 2;
  else if (t.compare(i, 2, "0o") == 0) base = 8, i += 2;
  if (i >= t.size()) return std::nullopt;
  Int128 v = 0;
  for (; i < t.size(); ++i) {
    int d = std::isdigit(static_cast<unsigned char>(t[i])) ? t[i] - '0'
                                                             : std::tolower(t[i]) - 'a' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps the 128-bit accumulator from overflowing. Before a step v is
    // at most 2^65, so even a hexadecimal step stays below 2^70.
    if (v > (static_cast<Int128>(1) << 65)) return std::nullopt;  // far beyond 64 bits
  }
  return neg ? -v : v;
}

// The infinity and NaN spellings of YAML start with a dot, which strtod does not understand, so
// they are matched by hand. For the rest, strtod must consume the whole string or the text is
// refused.
std::optional<double> parse_float(const std::string& s) {
  if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == "+.Inf" || s == ".INF" || s == "+.INF")
    return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// ---- conversion of one section

struct LoadFailure {
  std::string message;
};

// Reads typed fields out of one mapping, keeping only the first error. Callers list their fields
// without checking each result and ask failure() once at the end; after an error the remaining
// reads do nothing.
class Section {
 public:
  Section(const YAML::Node& node, std::string name) : node_(node), name_(std::move(name)) {}

  // The common path of the field readers. The converter returns an error text, or nothing on
  // success. An absent key leaves out untouched, so whatever the field held before the call is its
  // default; a key that is present but null does reach the converter, which decides what null
  // means.
  template <class T, class F>
  void get(const char* key, T& out, F&& convert) {
    if (failed_) return;
    YAML::Node v = node_[key];
    if (!v.IsDefined()) return;  // the key falls through to its default
    std::optional<std::string> err = convert(v, out);
    if (err) fail(key, *err);
  }

  void u64(const char* key, uint64_t& out) { get(key, out, to_u64); }
  // Null is a real value here: it clears the optional, whereas leaving the key out keeps the
  // current value.
  void opt_u64(const char* key, std::optional<uint64_t>& out) {
    get(key, out, [](const YAML::Node& v, std::optional<uint64_t>& o) -> std::optional<std::string> {
      if (classify(v) == Plain::Null) {
        o.reset();
        return std::nullopt;
      }
      uint64_t x = 0;
      if (auto e = to_u64(v, x)) return e;
      o = x;
      return std::nullopt;
    });
  }
  void u8(const char* key, uint8_t& out) {
    get(key, out, [](const YAML::Node& v, uint8_t& o) -> std::optional<std::string> {
      uint64_t x = 0;
      if (auto e = to_u64(v, x)) return e;
      // The range is tested before narrowing, since the cast alone would wrap: 300 would become
      // 44.
      if (x > 255) return fmt::format("invalid value: integer `{}`, expected u8", x);
      o = static_cast<uint8_t>(x);
      return std::nullopt;
    });
  }
  void i64(const char* key, int64_t& out) {
    get(key, out, [](const YAML::Node& v, int64_t& o) -> std::optional<std::string> {
      if (classify(v) != Plain::Int) return fmt::format("invalid type: {}, expected i64", describe(v));
      auto x = parse_int(v.Scalar());
      if (!x || *x < INT64_MIN || *x > INT64_MAX)
        return fmt::format("invalid value: `{}`, expected i64", v.Scalar());
      o = static_cast<int64_t>(*x);
      return std::nullopt;
    });
  }
  void f64(const char* key, double& out) { get(key, out, to_f64); }
  void f32(const char* key, float& out) {
    get(key, out, [](const YAML::Node& v, float& o) -> std::optional<std::string> {
      double d = 0;
      if (auto e = to_f64(v, d)) return e;
      // Conversion goes through double, so integers and floats are accepted exactly as for f64 and
      // the value is then rounded to float precision.
      o = static_cast<float>(d);
      return std::nullopt;
    });
  }
  void boolean(const char* key, bool& out) {
    get(key, out, [](const YAML::Node& v, bool& o) -> std::optional<std::string> {
      if (classify(v) != Plain::Bool) return fmt::format("invalid type: {}, expected a boolean", describe(v));
      // classify accepts just the lowercase spellings true and false as booleans, so anything that
      // is not "true" at this point is "false". Words such as yes or True are strings and were
      // refused above.
      o = v.Scalar() == "true";
      return std::nullopt;
    });
  }
  void text(const char* key, std::string& out) {
    get(key, out, [](const YAML::Node& v, std::string& o) -> std::optional<std::string> {
      // A bare number or boolean is refused rather than turned into text: an id written as 123 has
      // to be quoted to be accepted. The IsScalar test is needed because classify also reports
      // mappings and sequences as String.
      if (!v.IsScalar() || classify(v) != Plain::String)
        return fmt::format("invalid type: {}, expected a string", describe(v));
      o = v.Scalar();
      return std::nullopt;
    });
  }
  void opt_text(const char* key, std::optional<std::string>& out) {
    get(key, out, [](const YAML::Node& v, std::optional<std::string>& o) -> std::optional<std::string> {
      if (classify(v) == Plain::Null) {
        o.reset();
        return std::nullopt;
      }
      if (!v.IsScalar() || classify(v) != Plain::String)
        return fmt::format("invalid type: {}, expected a string", describe(v));
      o = v.Scalar();
      return std::nullopt;
    });
  }
  // Goes through a string copy seeded with the current path. An absent key or a failed conversion
  // leaves that copy alone, so the old path is written back; a null clears the copy and therefore
  // the path.
  void opt_path(const char* key, std::optional<std::filesystem::path>& out) {
    std::optional<std::string> s = out ? std::optional<std::string>(out->string()) : std::nullopt;
    opt_text(key, s);
    if (s) out = std::filesystem::path(*s);
    else out.reset();
  }
  void string_map(const char* key, std::map<std::string, std::string>& out) {
    get(key, out, [](const YAML::Node& v, std::map<std::string, std::string>& o) -> std::optional<std::string> {
      if (!v.IsMap()) return fmt::format("invalid type: {}, expected a map", describe(v));
      // Entries already in the field are dropped first. Options from lower layers are not lost by
      // this, because merge has already combined the layers' mappings key by key before the node
      // gets here.
      o.clear();
      for (const auto& kv : v) {
        if (!kv.second.IsScalar() || classify(kv.second) != Plain::String)
          return fmt::format("invalid type: {} for option `{}`, expected a string",
                             describe(kv.second), kv.first.Scalar());
        o[kv.first.Scalar()] = kv.second.Scalar();
      }
      return std::nullopt;
    });
  }
  // The position of a name in the list becomes the numeric value of the enumerator, so the list
  // must follow the enum's numbering from 0 without gaps. With {"none", "local_fs", "s3", ...},
  // the text s3 is found at index 2 and stored as static_cast<E>(2). Reordering either side alone
  // changes the meaning of existing files without any error. Matching is case-sensitive.
  template <class E>
  void enumeration(const char* key, E& out, std::initializer_list<const char*> names) {
    get(key, out, [&](const YAML::Node& v, E& o) -> std::optional<std::string> {
      std::string accepted;
      int i = 0;
      for (const char* n : names) {
        accepted += fmt::format("{}`{}`", i++ ? ", " : "", n);
      }
      if (!v.IsScalar() || classify(v) != Plain::String)
        return fmt::format("invalid type: {}, expected one of {}", describe(v), accepted);
      i = 0;
      for (const char* n : names) {
        if (v.Scalar() == n) {
          o = static_cast<E>(i);
          return std::nullopt;
        }
        ++i;
      }
      return fmt::format("unknown variant `{}`, expected one of {}", v.Scalar(), accepted);
    });
  }
  // Accepts a bare integer or text. An unquoted 0x10 is read by parse_int and gives 16, while the
  // quoted "0x10" goes to parse_thread_text, which takes decimal digits only and refuses it. A
  // quoted "8" gives 8.
  void threads(const char* key, ThreadCount& out) {
    get(key, out, [](const YAML::Node& v, ThreadCount& o) -> std::optional<std::string> {
      Plain p = v.IsScalar() ? classify(v) : Plain::Null;
      if (!v.IsScalar() || p == Plain::Null || p == Plain::Bool || p == Plain::Float)
        return fmt::format("invalid type: {}, expected \"auto\" or a thread count", describe(v));
      if (p == Plain::Int) {
        auto x = parse_int(v.Scalar());
        if (x && *x < 0) return std::string("thread count must be ≥ 0");
        if (!x || *x > static_cast<Int128>(UINT64_MAX))
          return fmt::format("thread count must be \"auto\" or a positive integer; got \"{}\" (number too large to fit in target type)", v.Scalar());
        o.count = static_cast<uint64_t>(*x);
        return std::nullopt;
      }
      return parse_thread_text(v.Scalar(), o);
    });
  }

  std::optional<LoadFailure> failure() const { return failed_; }

  // An empty count stands for "auto", which is matched without regard to case. Other text must be
  // decimal digits with at most one leading plus sign; o is written only on success.
  static std::optional<std::string> parse_thread_text(const std::string& s, ThreadCount& o) {
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "auto") {
      o.count.reset();
      return std::nullopt;
    }
    std::string_view d = s;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    const char* reason = nullptr;
    if (d.empty()) {
      reason = "cannot parse integer from empty string";
    } else {
      // The 128-bit accumulator lets the limit be tested after the multiplication: v is at most
      // UINT64_MAX before each step, so ten times that plus a digit still fits.
      UInt128 v = 0;
      for (char c : d) {
        if (c < '0' || c > '9') {
          reason = "invalid digit found in string";
          break;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT64_MAX) {
          reason = "number too large to fit in target type";
          break;
        }
      }
      if (!reason) {
        o.count = static_cast<uint64_t>(v);
        return std::nullopt;
      }
    }
    return fmt::format("thread count must be \"auto\" or a positive integer; got \"{}\" ({})", s, reason);
  }

 private:
  // Shared by the unsigned readers. Quoted numbers are refused as strings, and the comparison
  // against UINT64_MAX is done in 128 bits so that the cast below cannot lose anything.
  static std::optional<std::string> to_u64(const YAML::Node& v, uint64_t& o) {
    if (classify(v) != Plain::Int) return fmt::format("invalid type: {}, expected u64", describe(v));
    auto x = parse_int(v.Scalar());
    if (!x || *x < 0 || *x > static_cast<Int128>(UINT64_MAX))
      return fmt::format("invalid value: `{}`, expected u64", v.Scalar());
    o = static_cast<uint64_t>(*x);
    return std::nullopt;
  }
  static std::optional<std::string> to_f64(const YAML::Node& v, double& o) {
    Plain p = classify(v);
    // Whole numbers have to be handled apart because classify reports 1 as an integer, not a
    // float; without this branch a setting such as target_recall: 1 would be a type error.
    if (p == Plain::Int) {
      auto x = parse_int(v.Scalar());
      if (!x) return fmt::format("invalid value: `{}`, expected f64", v.Scalar());
      o = static_cast<double>(*x);
      return std::nullopt;
    }
    if (p != Plain::Float) return fmt::format("invalid type: {}, expected f64", describe(v));
    auto d = parse_float(v.Scalar());
    if (!d) return fmt::format("invalid value: `{}`, expected f64", v.Scalar());
    o = *d;
    return std::nullopt;
  }
  // The layout "section.key: reason" is relied on by convert, which cuts the key back out of this
  // text. Changing the separators here means changing the extraction there.
  void fail(const char* key, const std::string& why) {
    failed_ = LoadFailure{fmt::format("{}.{}: {}", name_, key, why)};
  }

  YAML::Node node_;
  std::string name_;
  std::optional<LoadFailure> failed_;
};

// ---- layers and merging

YAML::Node merge(const YAML::Node& lower, const YAML::Node& higher) {
  if (lower.IsMap() && higher.IsMap()) {
    // yaml-cpp nodes are handles to shared data, so writing into an uncloned node would also alter
    // the lower layer's tree. The same holds for values taken from the higher layer, whose tree is
    // kept for error messages.
    YAML::Node out = YAML::Clone(lower);
    for (const auto& kv : higher) {
      const std::string k = kv.first.Scalar();
      if (out[k].IsDefined()) out[k] = merge(out[k], kv.second);
      else out[k] = YAML::Clone(kv.second);
    }
    return out;
  }
  return YAML::Clone(higher);
}

// Turns a layer's text into a mapping, or an error that starts with the layer's origin. Syntax
// errors arrive as yaml-cpp exceptions and are converted here so that callers deal with results
// only.
Result<YAML::Node, ConfigError> parse_layer(const Layer& layer) {
  YAML::Node n;
  try {
    n = YAML::Load(layer.text);
  } catch (const YAML::Exception& e) {
    return unexpected(ConfigError{ConfigError::Kind::Load, fmt::format("{}: {}", layer.origin, e.what())});
  }
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Map);  // an empty file
  if (!n.IsMap())
    return unexpected(ConfigError{ConfigError::Kind::Load,
                                  fmt::format("{}: the top level must be a mapping of sections, found {}",
                                              layer.origin, describe(n))});
  return n;
}

// Which layer last set `section.key`, for messages.
std::string origin_of(const std::vector<std::pair<std::string, YAML::Node>>& parsed,
                      const std::string& section, const std::string& key) {
  // Walks from the last layer to the first, because the last one that defines a key is the one
  // whose value survived the merge. An empty key asks about the section as a whole.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    const YAML::Node& n = it->second;
    if (n[section].IsDefined() && (key.empty() || (n[section].IsMap() && n[section][key].IsDefined())))
      return it->first;
  }
  return "built-in defaults";
}

// Starts from a default Config and overwrites what the merged document defines. Keys are looked up
// by name, so a new field has no effect in a file until it gets a line in its section below. The
// per-layer trees serve only to name the origin of a bad value.
Result<Config, ConfigError> convert(const YAML::Node& doc,
                                    const std::vector<std::pair<std::string, YAML::Node>>& parsed) {
  Config c;
  std::optional<LoadFailure> failure;
  // Once one section has failed, the later calls return at once, so a load reports a single error.
  // A missing section is fine and leaves its struct defaults; a section that is present must be a
  // mapping.
  auto section = [&](const char* name, auto&& body) {
    if (failure) return;
    YAML::Node n = doc[name];
    if (!n.IsDefined()) return;
    if (!n.IsMap()) {
      failure = LoadFailure{fmt::format("{}: invalid type: {}, expected a mapping (in {})", name,
                                        describe(n), origin_of(parsed, name, ""))};
      return;
    }
    Section s(n, name);
    body(s);
    if (auto f = s.failure()) {
      // Recovers the key from between "section." and the first colon. For "vector.target_recall:
      // invalid type" the name is 6 long and the colon is at 20, so 13 characters from position 7
      // give target_recall. This needs key names without a colon.
      std::string key = f->message.substr(std::strlen(name) + 1, f->message.find(':') - std::strlen(name) - 1);
      failure = LoadFailure{fmt::format("{} (in {})", f->message, origin_of(parsed, name, key))};
    }
  };

  section("supertable", [&](Section& s) {
    auto& t = c.supertable;
    s.threads("reader_threads", t.reader_threads);
    s.threads("writer_threads", t.writer_threads);
    s.text("id_column", t.id_column);
    s.u64("commit_threshold_size_mb", t.commit_threshold_size_mb);
    s.u64("superfile_buffer_split_mb", t.superfile_buffer_split_mb);
    s.boolean("verify_crc_on_open", t.verify_crc_on_open);
    s.u64("term_index_merge_factor", t.term_index_merge_factor);
  });
  section("storage", [&](Section& s) {
    auto& t = c.storage;
    // These names are also the spellings users write, so a renamed entry breaks existing files,
    // and a new one has to sit at the index of its enumerator.
    s.enumeration("backend", t.backend, {"none", "local_fs", "s3", "azure", "gcs"});
    s.opt_path("local_root", t.local_root);
    s.opt_path("scratch_root", t.scratch_root);
    s.opt_text("bucket", t.bucket);
    s.string_map("storage_options", t.storage_options);
    s.text("prefix", t.prefix);
    s.opt_path("disk_cache_root", t.disk_cache_root);
    s.u64("disk_budget_bytes", t.disk_budget_bytes);
    s.u64("manifest_disk_budget_bytes", t.manifest_disk_budget_bytes);
    s.enumeration("cold_fetch_mode", t.cold_fetch_mode,
                  {"hybrid_with_prefetch", "range_only", "lazy_foreground_with_background_fill"});
    s.u64("cold_fetch_streams", t.cold_fetch_streams);
    s.u64("cold_fetch_chunk_bytes", t.cold_fetch_chunk_bytes);
    s.u64("prefetch_concurrency", t.prefetch_concurrency);
    s.u64("mmap_cold_threshold_secs", t.mmap_cold_threshold_secs);
    s.u64("mmap_sweep_interval_secs", t.mmap_sweep_interval_secs);
  });
  section("compaction", [&](Section& s) {
    auto& t = c.compaction;
    s.u64("target_superfile_size_mb", t.target_superfile_size_mb);
    s.u8("min_fill_percent", t.min_fill_percent);
    s.u64("min_superfiles_for_merge", t.min_superfiles_for_merge);
    s.u64("max_memory_mb", t.max_memory_mb);
    s.u64("stale_seal_timeout_ms", t.stale_seal_timeout_ms);
  });
  section("vector", [&](Section& s) {
    auto& t = c.vector;
    s.opt_u64("inner_budget", t.inner_budget);
    s.u64("fine_nprobe_floor", t.fine_nprobe_floor);
    s.f64("target_recall", t.target_recall);
    s.f64("fine_nprobe_pct", t.fine_nprobe_pct);
    s.f32("serve_near_tie_slack", t.serve_near_tie_slack);
    s.u64("admit_extension_mult", t.admit_extension_mult);
    s.u64("kmeans_pts_per_centroid", t.kmeans_pts_per_centroid);
    s.enumeration("search_mode", t.search_mode, {"ivf", "hnsw_ivf", "flat_ivf"});
    s.enumeration("hnsw_plane", t.hnsw_plane, {"sq16", "sq8", "sq4", "sq4_residual"});
    s.enumeration("ivf_router", t.ivf_router, {"stamped", "centroid_graph", "auto"});
    s.u64("global_fine_fanout", t.global_fine_fanout);
    s.u64("global_fine_rerank_mult", t.global_fine_rerank_mult);
    s.boolean("global_fine_coalesce", t.global_fine_coalesce);
    s.u64("global_fine_graph_ef", t.global_fine_graph_ef);
    s.f64("centroid_graph_concentration_ratio", t.centroid_graph_concentration_ratio);
    s.u64("centroid_graph_scale_floor_docs", t.centroid_graph_scale_floor_docs);
    s.u64("centroid_graph_max_fanout", t.centroid_graph_max_fanout);
    s.f64("centroid_graph_parity_gap", t.centroid_graph_parity_gap);
    s.u64("hnsw_ef_ceil", t.hnsw_ef_ceil);
    s.u64("hnsw_ef_construction", t.hnsw_ef_construction);
    s.u64("hnsw_ef_search", t.hnsw_ef_search);
    s.u64("hnsw_m0", t.hnsw_m0);
    s.f64("hnsw_register_floor", t.hnsw_register_floor);
    s.f64("flat_register_floor", t.flat_register_floor);
    s.u64("hnsw_refine_k", t.hnsw_refine_k);
    s.u64("hnsw_max_docs", t.hnsw_max_docs);
    s.u64("flat_max_docs", t.flat_max_docs);
    s.u64("hnsw_probe_max_docs", t.hnsw_probe_max_docs);
    s.boolean("hnsw_retry_refused", t.hnsw_retry_refused);
    s.u64("cell_split_doc_cap", t.cell_split_doc_cap);
    s.f64("cell_split_modality_d", t.cell_split_modality_d);
    s.enumeration("user_centroids", t.user_centroids, {"local", "global"});
    s.i64("drain_batch_superfiles", t.drain_batch_superfiles);
    s.f32("drain_replica_target_factor", t.drain_replica_target_factor);
    s.enumeration("drain_consolidate", t.drain_consolidate, {"kmeans", "splice"});
    s.boolean("drain_graph_assign", t.drain_graph_assign);
    s.threads("drain_read_concurrency", t.drain_read_concurrency);
    s.threads("maintenance_threads", t.maintenance_threads);
    s.u64("user_cell_count", t.user_cell_count);
    s.u64("hidden_cell_count", t.hidden_cell_count);
    s.u64("compaction_target_mb", t.compaction_target_mb);
    s.u64("compaction_min_superfiles_for_merge", t.compaction_min_superfiles_for_merge);
    s.u64("compaction_max_memory_mb", t.compaction_max_memory_mb);
  });
  section("diagnostics", [&](Section& s) {
    auto& t = c.diagnostics;
    s.boolean("drain_build_timers", t.drain_build_timers);
    s.boolean("optimize_phase_timers", t.optimize_phase_timers);
    s.boolean("fts_profile", t.fts_profile);
    s.boolean("io_timeline", t.io_timeline);
    s.boolean("disable_avx512", t.disable_avx512);
    s.boolean("disable_avx2", t.disable_avx2);
    s.boolean("disable_background_fill", t.disable_background_fill);
    s.boolean("disable_fast_paths", t.disable_fast_paths);
  });
  section("memory", [&](Section& s) {
    s.u64("connection_budget_bytes", c.memory.connection_budget_bytes);
    // A higher layer can write null here to remove a limit set by a lower one, which leaving the
    // key out cannot do.
    s.opt_u64("process_limit_bytes", c.memory.process_limit_bytes);
  });
  if (failure) return unexpected(ConfigError{ConfigError::Kind::Load, failure->message});
  return c;
}

std::string num(double v) { return utils::plain_double(v); }

// Called for several floors in turn with the same first, so only the first bad one is reported.
// The negated range test also catches NaN, for which both comparisons are false. A floor above the
// target is allowed and only logged: with a target of 0.95, a floor of 0.98 loads with a warning.
void check_floor(std::optional<std::string>& first, const char* name, double floor, double target) {
  if (first) return;
  if (!(floor >= 0.0 && floor <= 1.0)) {
    first = fmt::format("{} must be in [0.0, 1.0], got {}", name, num(floor));
    return;
  }
  if (floor > target) {
    log::warn(kTarget,
              fmt::format("{} = {} is above vector.target_recall = {}: an index that clears the target will "
                          "still de-register, and the table will serve ivf. If you lowered target_recall and "
                          "expected the floor to follow, set {} explicitly — it is no longer derived from "
                          "target_recall.",
                          name, num(floor), num(target), name));
  }
}

// A key that no longer exists. With a replacement, the message names it; without one,
// it says why the setting went. Present with any value, null included, a removed key
// fails the load: ignoring it would let a configuration believe it still applies.
struct RemovedKey {
  const char* section;
  const char* key;
  const char* replacement;  // null: no replacement
  const char* reason;
};

// A row with a null replacement must carry a reason, since that text is then put into the message;
// when a replacement is given, the reason is not used. The built-in document must not contain any
// of these keys, because it is merged in and checked like the rest.
constexpr RemovedKey kRemovedKeys[] = {
    {"vector", "hnsw_recall_slack",
     "vector.hnsw_register_floor — state the floor directly instead of a shortfall below target_recall; "
     "the old default pair (0.99 - 0.01) is a floor of 0.98",
     nullptr},
    {"vector", "hnsw_sq8_walk", "vector.hnsw_plane — `sq8` is the old `true`, `sq16` the old `false`", nullptr},
    {"compaction", "max_concurrent_jobs",
     "vector.maintenance_threads — an optimize runs at most one merge per maintenance thread", nullptr},
    {"storage", "promotion_defer_timeout_secs", nullptr,
     "a finished background fill waits a fixed 10 s for readers of the partly filled copy"},
};

// Has to run on the raw merged tree: convert does not look these names up, so after conversion
// there would be no trace that they were set. Stops at the first row that matches.
Result<void, ConfigError> refuse_removed_keys(const YAML::Node& merged) {
  for (const auto& r : kRemovedKeys) {
    const YAML::Node section = merged[r.section];
    if (!section.IsMap() || !section[r.key].IsDefined()) continue;
    std::string message =
        r.replacement
            ? fmt::format("`{}.{}` was removed — use `{}`. It is rejected rather than ignored so an upgrade cannot "
                          "silently revert the behaviour this setting was pinning.",
                          r.section, r.key, r.replacement)
            : fmt::format("`{}.{}` was removed: {}. It is rejected rather than ignored so a setting that no longer "
                          "changes anything cannot go unnoticed.",
                          r.section, r.key, r.reason);
    return unexpected(ConfigError{ConfigError::Kind::Invalid, std::move(message)});
  }
  return {};
}

}  // namespace

// Load covers unreadable files, bad YAML and values of the wrong type or width; Invalid covers
// removed keys and values that convert well but break a rule in validate.
std::string ConfigError::to_string() const {
  return kind == Kind::Load ? fmt::format("config load failed: {}", message)
                            : fmt::format("invalid config: {}", message);
}

// Layers are given from lowest to highest precedence. The environment is not read here, so the
// result depends on the layers and on what validate does with the scratch directory; load and
// or_fallback add the environment afterwards.
Result<Config, ConfigError> Config::from_layers(const std::vector<Layer>& layers) {
  std::vector<std::pair<std::string, YAML::Node>> parsed;
  YAML::Node merged(YAML::NodeType::Map);
  for (const auto& l : layers) {
    KORVEL_TRY_ASSIGN(YAML::Node n, parse_layer(l));
    merged = merge(merged, n);
    // The unmerged tree is kept together with its origin, because after merging nothing records
    // which layer a value came from.
    parsed.emplace_back(l.origin, n);
  }
  if (auto removed = refuse_removed_keys(merged); !removed) return unexpected(std::move(removed).error());
  KORVEL_TRY_ASSIGN(Config c, convert(merged, parsed));
  // Clamping comes before validation and cannot fail. It repairs four settings that validate does
  // not look at, so their range rules live only in the clamp.
  c.clamp_vector_autotuning();
  if (auto v = c.validate(); !v) return unexpected(ConfigError{ConfigError::Kind::Invalid, v.error()});
  return c;
}

// Each default appears twice, as text in the log entry and as the number assigned, and the two
// have to be changed together.
void Config::clamp_vector_autotuning() {
  auto& v = vector;
  // The condition is written as the negation of the good range so that NaN, which fails every
  // comparison, is replaced as well.
  if (!(std::isfinite(v.centroid_graph_concentration_ratio) && v.centroid_graph_concentration_ratio > 0.0 &&
        v.centroid_graph_concentration_ratio <= 1.0)) {
    log::warn(kTarget,
              "vector.centroid_graph_concentration_ratio must be finite and in (0, 1]; falling back to the "
              "default (a bad value silently disables ivf_router = auto)",
              {{"got", num(v.centroid_graph_concentration_ratio)}, {"default", "0.5"}});
    v.centroid_graph_concentration_ratio = 0.5;
  }
  if (v.centroid_graph_scale_floor_docs == 0) {
    log::warn(kTarget,
              "vector.centroid_graph_scale_floor_docs must be positive; falling back to the default (a 0 "
              "floor routes below-scale tables to a graph that loses there)",
              {{"default", "10000000"}});
    v.centroid_graph_scale_floor_docs = 10000000;
  }
  if (v.centroid_graph_max_fanout == 0) {
    log::warn(kTarget,
              "vector.centroid_graph_max_fanout must be positive; falling back to the default (a 0 ceiling "
              "collapses the fanout calibration sweep)",
              {{"default", "4096"}});
    v.centroid_graph_max_fanout = 4096;
  }
  if (!(v.centroid_graph_parity_gap >= 0.0 && v.centroid_graph_parity_gap < 1.0)) {
    log::warn(kTarget, "vector.centroid_graph_parity_gap must be in [0, 1); falling back to the default",
              {{"default", "0.03"}, {"got", num(v.centroid_graph_parity_gap)}});
    v.centroid_graph_parity_gap = 0.03;
  }
}

// Returns the first broken rule as text. It is more than a pure check: a configured scratch
// directory is created on disk if it does not exist yet.
Result<void, std::string> Config::validate() const {
  if (supertable.term_index_merge_factor > kTermIndexMergeFactorMax)
    return unexpected(fmt::format(
        "supertable.term_index_merge_factor ({}) must be <= {} (0 or 1: a commit merges no term-index segments)",
        supertable.term_index_merge_factor, kTermIndexMergeFactorMax));
  if (storage.scratch_root) {
    std::error_code ec;
    std::filesystem::create_directories(*storage.scratch_root, ec);
    if (ec || !std::filesystem::is_directory(*storage.scratch_root)) {
      // The path may exist as something other than a directory without an error code being set, so
      // ENOTDIR supplies the reason in that case.
      std::string why = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
      return unexpected(fmt::format("storage.scratch_root {}: {}", storage.scratch_root->string(), why));
    }
  }
  const auto& v = vector;
  if (v.hnsw_ef_ceil < 128)
    return unexpected(fmt::format(
        "vector.hnsw_ef_ceil ({}) must be >= {} (the smallest calibration ef candidate); a lower ceiling "
        "empties the sweep grid",
        v.hnsw_ef_ceil, 128));
  if (!(v.target_recall > 0.0 && v.target_recall <= 1.0))
    return unexpected(fmt::format("vector.target_recall must be in (0.0, 1.0], got {}", num(v.target_recall)));
  if (v.admit_extension_mult < 1)
    return unexpected(fmt::format("vector.admit_extension_mult ({}) must be >= 1 (1 = width-only)",
                                  v.admit_extension_mult));
  // target_recall has already been checked above, so the floors are compared with a target known
  // to lie in (0, 1].
  std::optional<std::string> first;
  check_floor(first, "vector.hnsw_register_floor", v.hnsw_register_floor, v.target_recall);
  check_floor(first, "vector.flat_register_floor", v.flat_register_floor, v.target_recall);
  if (first) return unexpected(*first);
  // Doubling saturates instead of wrapping: a construction value of 200 gives a cap of 400, and
  // one above half of the 64-bit range gives UINT64_MAX. A wrapped product would yield a tiny cap
  // and refuse good degrees. An hnsw_m0 of 0 skips the test.
  uint64_t cap = v.hnsw_ef_construction > UINT64_MAX / 2 ? UINT64_MAX : v.hnsw_ef_construction * 2;
  if (v.hnsw_m0 != 0 && v.hnsw_m0 > cap)
    return unexpected(fmt::format(
        "vector.hnsw_m0 ({}) must be <= {} ({}× vector.hnsw_ef_construction = {}) — a larger base degree is "
        "unreachable sentinel padding",
        v.hnsw_m0, cap, 2, v.hnsw_ef_construction));
  if (v.cell_split_doc_cap < kCellSplitDocCapFloor)
    return unexpected(fmt::format(
        "vector.cell_split_doc_cap ({}) must be >= {} (the smallest cell the modality test examines); a smaller "
        "cap splits every cell into more children than a split can place",
        v.cell_split_doc_cap, kCellSplitDocCapFloor));
  if (v.hnsw_probe_max_docs < 1)
    return unexpected(std::string(
        "vector.hnsw_probe_max_docs must be >= 1 — a 0 cap divides by zero when the probe strides the corpus "
        "down to the sample"));
  return {};
}

// The order of the result is the order of precedence, lowest first: the system file, then the
// user's file, then korvel.yaml in the working directory. Paths that are not regular files, or
// cannot be examined, are left out without an error.
std::vector<std::filesystem::path> layer_paths() {
  std::vector<std::filesystem::path> out;
  auto add = [&](const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) out.push_back(p);
  };
  add("/etc/korvel/config.yaml");
  // A variable whose value is not UTF-8 counts as unset.
  auto text_of = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && utils::valid_utf8(std::string_view(v)) ? v : nullptr;
  };
  // The choice depends on the variable, not on the file: when XDG_CONFIG_HOME is set but holds no
  // config file, the one under HOME is not tried.
  if (const char* xdg = text_of("XDG_CONFIG_HOME")) {
    add(std::filesystem::path(xdg) / "korvel/config.yaml");
  } else if (const char* home = text_of("HOME")) {
    add(std::filesystem::path(home) / ".config/korvel/config.yaml");
  }
  add("korvel.yaml");
  return out;
}

namespace {
void read_environment(Config& cfg) {
  // Only the presence of the variable counts, so setting it to 0 or to nothing also turns the flag
  // on.
  cfg.diagnostics.vector_phase_trace_env = std::getenv("KORVEL_TRACE_VECTOR_WARM_PHASES") != nullptr;
}
}  // namespace

// The built-in document goes in first so that each file overrides it. An absent file is skipped by
// layer_paths, but one that was listed and then cannot be opened fails the whole load instead of
// being ignored.
Result<Config, ConfigError> Config::load() {
  std::vector<Layer> layers{{"built-in defaults", builtin_document()}};
  for (const auto& p : layer_paths()) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // Copying through rdbuf does not change the state of f itself, so this mainly catches a failed
    // open. An empty file passes and later becomes an empty mapping.
    if (!f.good() && !f.eof())
      return unexpected(ConfigError{ConfigError::Kind::Load, fmt::format("{}: cannot be read", p.string())});
    layers.push_back({p.string(), ss.str()});
  }
  auto cfg = from_layers(layers);
  // Applied after conversion, so the environment flag holds whatever the files say.
  if (cfg) read_environment(*cfg);
  return cfg;
}

Config Config::defaults() {
  auto c = from_layers({{"built-in defaults", builtin_document()}});
  // The built-in document always loads; if it ever did not, the struct defaults are
  // the same values.
  return c ? *c : Config{};
}

// Turns a failed load into a usable configuration, with an error in the log. None of the files is
// applied then, not even those that parsed well. A successful load already carries the environment
// flag, so it is read here only for the fallback.
Config Config::or_fallback(Result<Config, ConfigError> loaded) {
  if (loaded) return std::move(*loaded);
  log::error(kTarget,
             fmt::format("operator config failed to load ({}); falling back to embedded defaults — the host "
                         "config file (storage, budgets, drain tuning) is NOT being applied. Fix the config "
                         "and restart.",
                         loaded.error().to_string()));
  Config fallback = defaults();
  read_environment(fallback);
  return fallback;
}

const Config& global() {
  // The static is initialised once, even when several threads make the first call together, and
  // later changes to files or environment are not seen. The object is never deleted, so references
  // to it stay valid while other statics are destroyed at exit.
  static const Config* cfg = new Config(Config::or_fallback(Config::load()));
  return *cfg;
}

// Uses the process-wide configuration, so the first call may trigger the full load, including its
// file reads and log output.
std::filesystem::path scratch_root() { return scratch_root(global()); }

// A configured directory takes priority over the system's temporary one. For a Config that came
// through from_layers, validate has already created it or refused the configuration.
std::filesystem::path scratch_root(const Config& c) {
  if (c.storage.scratch_root) return *c.storage.scratch_root;
  return utils::system_temp_dir();
}

}  // namespace korvel::config
