#include "common/clock.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace velloran {

namespace {

std::mutex g_clock_lock;  // guards g_last and g_source
int64_t g_last = 0;       // the last value issued, in microseconds; 0 before the first
std::function<int64_t()> g_source;

int64_t system_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The current time from the test's source when one is set, else the system clock.
int64_t current_micros() {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  return g_source ? g_source() : system_micros();
}

std::tm utc_tm(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string format_iso_micros(int64_t micros) {
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm tm = utc_tm(seconds);
  char buf[96];
  if (fraction == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  }
  return buf;
}

std::string now_iso() {
  int64_t value;
  {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    int64_t reading = g_source ? g_source() : system_micros();
    value = (g_last != 0 && reading <= g_last) ? g_last + 1 : reading;
    g_last = value;
  }
  return format_iso_micros(value);
}

namespace {

// The UTC time of `seconds` as date and time to the second, in `pattern`
// (year, month, day, hour, minute, second).
std::string format_seconds(int64_t seconds, const char* pattern) {
  std::tm tm = utc_tm(seconds);
  char buf[96];
  std::snprintf(buf, sizeof buf, pattern, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace

std::string utc_now_seconds_z() { return format_utc_seconds_z(current_micros() / 1000000); }

std::string format_utc_seconds_z(int64_t seconds_since_epoch) {
  return format_seconds(seconds_since_epoch, "%04d-%02d-%02dT%02d:%02d:%02dZ");
}

std::string format_utc_for_file_name(int64_t seconds_since_epoch) {
  return format_seconds(seconds_since_epoch, "%04d-%02d-%02dT%02d%02d%02dZ");
}

std::string format_iso_seconds(int64_t seconds_since_epoch) {
  return format_seconds(seconds_since_epoch, "%04d-%02d-%02dT%02d:%02d:%02d+00:00");
}

std::string format_reader_utc(int64_t seconds_since_epoch) {
  return format_seconds(seconds_since_epoch, "%04d-%02d-%02d %02d:%02d:%02d UTC");
}

int64_t now_epoch_seconds() { return current_micros() / 1000000; }

int64_t now_epoch_micros() { return current_micros(); }

void set_clock_source_for_testing(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  g_source = std::move(source);
  // A new source starts its own sequence: values issued under the previous
  // one (earlier tests in the same process) do not push its readings on.
  g_last = 0;
}

bool is_calendar_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int v[3] = {0, 0, 0};
  const size_t from[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (size_t i = from[k]; i < from[k] + len[k]; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v[k] = v[k] * 10 + (s[i] - '0');
    }
  }
  const int y = v[0], m = v[1], d = v[2];
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace velloran
