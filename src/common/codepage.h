// Text written in a Windows code page, read as UTF-8.
//
// "Defined" follows the code page's published table: a byte the table leaves
// undefined (0x81 in Windows-1252, 0x98 in Windows-1251) makes the strict
// decoding fail instead of turning into a control character, so a caller can
// tell that its guess of the encoding was wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

class CodePage {
 public:
  // Windows code page `number` (1252, 1251, 932, 65001 for UTF-8 …); nullopt
  // when this build cannot decode it.
  static std::optional<CodePage> windows(int number);

  int number() const { return number_; }
  // UTF-8, or nullopt when a byte (or sequence) is not defined.
  std::optional<std::string> decode(std::string_view bytes) const;
  // Undefined bytes become U+FFFD.
  std::string decode_replacing(std::string_view bytes) const;

 private:
  explicit CodePage(int number) : number_(number) {}
  std::optional<std::string> decode(std::string_view bytes, bool strict) const;
  int number_;
};

// `bytes` in the encoding ICU knows as `charset` ("UTF-16LE", "KOI8-R",
// "Shift_JIS", "GB18030", "Big5", "IBM866" …), as UTF-8; nullopt when ICU
// has no such encoding, or (strict) when a byte sequence is not defined in it.
std::optional<std::string> decode_charset(std::string_view charset, std::string_view bytes, bool strict = true);

// What ICU's detector takes `bytes` to be written in, most likely first:
// its name for the encoding ("Shift_JIS", "ISO-8859-7" …) and its
// confidence from 0 to 100. Empty when it cannot tell.
struct CharsetGuess {
  std::string charset;
  int confidence = 0;
};
std::vector<CharsetGuess> detect_charsets(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// ISO 8859-1: every byte is the character of the same number.
std::string decode_latin1(std::string_view bytes);

}  // namespace velloran
