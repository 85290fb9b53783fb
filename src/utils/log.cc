/*
 * Filters log events by level and target, renders them as one text line and sends it to standard
 * output or to a capture callback. event() first asks enabled(), which consults a filter parsed
 * from the environment on first use and then kept for the life of the process. The logger is also
 * built on first use, under a mutex. The capture callback sits in an atomic pointer and, while
 * set, replaces the logger.
 */
#include "utils/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "utils/trace.h"

namespace korvel::log {
namespace {

struct Filter {
  Level default_level = Level::Warn;
  std::vector<std::pair<std::string, Level>> directives;
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error" || l == "err") return Level::Error;
  if (l == "off") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const Filter& filter() {
  static const Filter f = [] {
    Filter out;
    const char* env = std::getenv("SPDLOG_LEVEL");
    if (env && !parse_filter(env, &out.default_level, &out.directives)) {
      // A failed parse can leave partial results: "info,foo=bad" has already set Info when it
      // fails, so everything goes back to Warn with no directives.
      out = Filter{};
    }
    return out;
  }();
  return f;
}

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<void (*)(Level, std::string_view, std::string_view)> g_capture{nullptr};

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::warn;
}

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    const char* nc = std::getenv("NO_COLOR");
    auto mode = (nc && *nc) ? spdlog::color_mode::never : spdlog::color_mode::always;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    g_logger = std::make_shared<spdlog::logger>("korvel", sink);
    // The Z is literal text, so the time has to be formatted as UTC for it to be true.
    g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    g_logger->set_level(spdlog::level::trace);  // filtering is ours, per target
  }
  return g_logger;
}

}  // namespace

// Resets both outputs first, and may leave them half filled when it returns false. " Info,
// korvel::config = debug," gives Info and one directive: case, outer spaces and empty items do not
// matter, and the last bare level wins.
bool parse_filter(std::string_view spec, Level* default_level,
                  std::vector<std::pair<std::string, Level>>* directives) {
  *default_level = Level::Warn;
  directives->clear();
  bool any = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view d = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(d);
      if (!l) return false;
      *default_level = *l;
    } else {
      auto l = parse_level(trim(d.substr(eq + 1)));
      auto target = trim(d.substr(0, eq));
      if (!l || target.empty()) return false;
      directives->emplace_back(std::string(target), *l);
    }
    any = true;
  }
  // False for a specification with no items, such as "" or ",,", so filter() treats it like a bad
  // one.
  return any;
}

void install_default_sink() { (void)logger(); }

bool enabled(Level level, std::string_view target) {
  const Filter& f = filter();
  Level min = f.default_level;
  size_t best = 0;
  for (const auto& [prefix, l] : f.directives) {
    // Prefixes are compared as plain text. With "korvel=info,korvel::config=debug", the target
    // "korvel::config" matches both, and the longer prefix sets Debug; between equal lengths the
    // later directive wins.
    if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      min = l;
    }
  }
  return static_cast<int>(level) >= static_cast<int>(min);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line.append(target).append(": ").append(message);
  for (const auto& [k, v] : fields) {
    line.push_back(' ');
    line.append(k).push_back('=');
    line.append(v);
  }
  if (const auto& span = utils::trace::current()) line.append(" span=").append(span->name());
  // Loaded once, so a concurrent set_capture(nullptr) cannot turn the pointer null between the
  // test and the call.
  if (auto cap = g_capture.load()) {
    cap(level, target, line);
    return;
  }
  // The line is passed as an argument, not as the format string, so braces in a message are
  // printed as they are.
  logger()->log(to_spd(level), "{}", line);
}

void set_capture(void (*capture)(Level, std::string_view, std::string_view)) {
  g_capture.store(capture);
}

}  // namespace korvel::log
