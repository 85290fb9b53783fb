// Structured logging: events carry a target (the module path, e.g. "korvel::config"),
// a message and named fields rendered as key=value. Lines go to standard output; the
// level filter comes from SPDLOG_LEVEL ("warn" when absent or unparsable), either one
// level or comma-separated "target=level" directives (longest target prefix wins).
// Colour is on unless NO_COLOR is set to a non-empty value.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string>;

// Installs the process-wide stdout sink once; later calls (a re-imported module, or an
// embedding host that installed its own sink through set_sink_installed) do nothing.
void install_default_sink();

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event. Fields are appended as key=value after the message.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Error, t, m, f); }

// Parses a filter specification; returns false when any directive does not parse.
// Exposed for tests.
bool parse_filter(std::string_view spec, Level* default_level,
                  std::vector<std::pair<std::string, Level>>* directives);

// Test hook: captures every written line into the given callback instead of stdout
// (nullptr restores stdout).
void set_capture(void (*capture)(Level, std::string_view target, std::string_view line));

}  // namespace korvel::log
