// Small text helpers over UTF-8 `std::string`s.
//
// Character counts: names and lengths the operator sees are counted in
// characters, not bytes. `utf8_decode` turns each byte that is not part of a
// valid UTF-8 sequence into its own character (U+DC80..U+DCFF, the way file
// names with stray bytes are usually carried), and `utf8_encode` turns those
// back into the same byte, so decode-then-encode never changes a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

std::string_view trim(std::string_view s);  // blanks: space, tab, CR, LF, FF, VT
std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
// The blank-separated words of a text (blanks as for trim).
std::vector<std::string> split_blanks(std::string_view s);

// 1250 -> "1,250".
std::string with_thousands(int64_t n);

// {3} -> "3", {3, 7} -> "3 and 7", {3, 7, 9} -> "3, 7 and 9".
std::string listed_in_words(const std::vector<int>& numbers);

// Text for XML or HTML character data and attribute values: &, <, > and "
// escaped, everything else as it is.
std::string escape_xml(std::string_view s);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// UTF-16LE bytes as UTF-8: pairs of surrogates joined, a lone surrogate
// replaced by U+FFFD, an odd last byte ignored.
std::string utf16le_to_utf8(std::string_view bytes);

std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);

// `s` with every run of characters that `keep` rejects replaced by one `mark`
// (bytes for std::string, code points for std::u32string).
template <class Char, class Keep>
std::basic_string<Char> replace_runs(std::basic_string_view<Char> s, Keep keep, Char mark) {
  std::basic_string<Char> out;
  bool in_run = false;
  for (Char c : s) {
    if (keep(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(mark);
      in_run = true;
    }
  }
  return out;
}

}  // namespace velloran
