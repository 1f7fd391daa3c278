// Unicode normalisation and case folding (ICU) over UTF-8 strings. Bytes
// that are not valid UTF-8 become U+FFFD. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velloran {

// Full Unicode case folding ("Straße" and "STRASSE" fold alike).
std::string casefold(std::string_view s);

// Compatibility composition (NFKC): ligatures, full-width forms and the like
// become their plain equivalents.
std::string nfkc(std::string_view s);

// True for a code point of general category Cc (control) or Cf (format:
// soft hyphen, zero-width joiners, direction marks...).
bool is_control_or_format(char32_t c);

bool is_letter(char32_t c);     // any alphabetic code point
bool is_digit(char32_t c);      // any decimal digit (general category Nd)
bool is_lowercase(char32_t c);  // a cased letter in its lower-case form (scripts without case: never)

}  // namespace velloran
