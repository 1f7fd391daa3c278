// Structured logging: one line per event on standard error,
//   2026-12-16T10:04:05.123Z INFO local_api.startup db_path=/home/op/.velloran/registry.db
// The event name is dotted and lower-case, area first. Fields are key=value;
// values with blanks, quotes, '=' or control characters are written quoted
// with escapes, so one event is always one line.
//
// Never pass document content, personal data or secrets as a field.
// Thread-safe: lines from different threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::log {

enum class Level { kDebug, kInfo, kWarning, kError };

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);

  std::string key;
  std::string value;
};

using Fields = std::initializer_list<Field>;

void write(Level level, std::string_view event, Fields fields = {});
// For fields only known at run time.
void write(Level level, std::string_view event, const std::vector<Field>& fields);
inline void debug(std::string_view event, Fields fields = {}) { write(Level::kDebug, event, fields); }
inline void info(std::string_view event, Fields fields = {}) { write(Level::kInfo, event, fields); }
inline void warning(std::string_view event, Fields fields = {}) { write(Level::kWarning, event, fields); }
inline void error(std::string_view event, Fields fields = {}) { write(Level::kError, event, fields); }

// Formats one line without its time stamp (exposed for tests).
std::string format_line(Level level, std::string_view event, const std::vector<Field>& fields);

// Replaces where lines go (standard error by default); an empty function
// restores the default. Meant for tests that read what was logged.
using Sink = std::function<void(Level, const std::string& line)>;
void set_sink(Sink sink);

}  // namespace velloran::log
