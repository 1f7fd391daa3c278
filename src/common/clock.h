// The process clock for stored times.
//
// now_iso() gives the current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"
// (the fraction left out when the microseconds are exactly zero). Values are
// strictly increasing across every thread of the process: a reading that is
// not later than the last value issued becomes that value plus one
// microsecond. Comparing two values as text therefore compares the times
// ("+" after whole seconds sorts before the "." of a fraction).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velloran {

std::string now_iso();

// The text form of a UTC time in microseconds since the epoch.
std::string format_iso_micros(int64_t micros_since_epoch);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds).
std::string utc_now_seconds_z();

// A UTC time (seconds since the epoch) as "YYYY-MM-DDTHH:MM:SS+00:00", and
// the reader's form "YYYY-MM-DD HH:MM:SS UTC".
std::string format_iso_seconds(int64_t seconds_since_epoch);
std::string format_reader_utc(int64_t seconds_since_epoch);
// "YYYY-MM-DDTHH:MM:SSZ", and the form a file name can carry, "YYYY-MM-DDTHHMMSSZ".
std::string format_utc_seconds_z(int64_t seconds_since_epoch);
std::string format_utc_for_file_name(int64_t seconds_since_epoch);
// Seconds (microseconds) since the epoch now, from the same source as
// now_iso() but outside its sequence: the clock's own reading.
int64_t now_epoch_seconds();
int64_t now_epoch_micros();

// Replaces the time source every reading here takes (microseconds since the
// epoch) and restarts now_iso()'s sequence; an empty function restores the
// system clock. For tests of clock steps and of times of their choosing.
void set_clock_source_for_testing(std::function<int64_t()> source);

// Whether `s` is a day of the calendar written YYYY-MM-DD (2024-02-29 is,
// 2023-02-29 and 2024-04-31 are not).
bool is_calendar_date(std::string_view s);

}  // namespace velloran
