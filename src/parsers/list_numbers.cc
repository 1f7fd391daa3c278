/*
 * Writes an item number as letters or roman numerals, building both in lower case and raising them
 * at the end, and falls back to decimal for whatever style or number those branches do not take.
 */
#include "parsers/list_numbers.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace velloran::ingestion {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string list_number(long long n, char style, bool repeat_letters) {
  if ((style == 'a' || style == 'A') && n >= 1) {
    std::string letters;
    if (repeat_letters) {
      // With 28, (27 / 26 + 1) gives two copies of 'b'; the cap of 64 keeps a huge number from
      // making a huge string.
      letters.assign(static_cast<size_t>(std::min<long long>((n - 1) / 26 + 1, 64)),
                     static_cast<char>('a' + (n - 1) % 26));
    } else {
      // There is no zero digit, hence k - 1 in both places: 28 gives 'b', then k = 1 gives 'a', so
      // "ab".
      for (long long k = n; k > 0; k = (k - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('a' + (k - 1) % 26));
    }
    return style == 'A' ? upper(letters) : letters;
  }
  if ((style == 'i' || style == 'I') && n >= 1 && n < 4000) {
    static const std::pair<int, const char*> kRoman[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                         {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                                                         {5, "v"},    {4, "iv"},   {1, "i"}};
    std::string roman;
    long long k = n;
    for (const auto& [value, digits] : kRoman) {
      for (; k >= value; k -= value) roman += digits;
    }
    return style == 'I' ? upper(roman) : roman;
  }
  return std::to_string(n);
}

}  // namespace velloran::ingestion
