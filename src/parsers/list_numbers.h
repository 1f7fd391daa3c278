// A numbered list's item number as the list writes it.
#pragma once

#include <string>

namespace velloran::ingestion {

// `style`: '1' decimal, 'a' / 'A' letters, 'i' / 'I' roman numerals (1 to
// 3999; decimal beyond). Letters and numerals need n >= 1; anything else is
// written in decimal. After z, letters go on as a web page counts (aa, ab
// …), or with `repeat_letters` as a word processor does (aa, bb …).
std::string list_number(long long n, char style, bool repeat_letters = false);

}  // namespace velloran::ingestion
