/*
 * Turns an event and its fields into one line of text and delivers it to the sink, or with a UTC
 * time stamp to standard error. Both write overloads end in the vector one, which formats first
 * and takes the lock only for delivery. set_sink takes the same lock, so a sink is never swapped
 * in the middle of a line.
 */
#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velloran::log {

namespace {

std::mutex g_mutex;  // guards g_sink and the writes to standard error
Sink g_sink;

const char* level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// An empty value is quoted too, so it shows as key="" rather than as a bare key=. Bytes from 0x80
// up pass, which leaves UTF-8 text readable.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  // The unsigned type matters: as signed char, UTF-8 bytes would be negative and be taken for
  // control characters.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // An escape character comes out as \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string utc_stamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // What is left after truncating to whole seconds, so 0 to 999 and fits the three digits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k) {
  char buf[32];
  // Six significant digits: 0.1234567 is logged as 0.123457 and 1234567 as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  value = buf;
}

std::string format_line(Level level, std::string_view event, const std::vector<Field>& fields) {
  std::string line = level_name(level);
  line.push_back(' ');
  line.append(event);
  // Only values are escaped; the event and the keys go in as given, so callers must keep them free
  // of blanks and line breaks.
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view event, Fields fields) { write(level, event, std::vector<Field>(fields)); }

void write(Level level, std::string_view event, const std::vector<Field>& fields) {
  std::string line = format_line(level, event, fields);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    // The sink runs with g_mutex held, so it must not log or call set_sink itself: the mutex is
    // not recursive.
    g_sink(level, line);
    return;
  }
  std::string out = utc_stamp();
  out.push_back(' ');
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace velloran::log
