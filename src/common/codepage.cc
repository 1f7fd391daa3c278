/*
 * Turns bytes in a Windows code page or a named charset into UTF-8, and lists likely charsets for
 * bytes of unknown origin. CodePage::decode picks the route: 1252 uses the table here, 65001 the
 * UTF-8 helpers, and other numbers an ICU converter that decode_with runs, as it does for
 * decode_charset. On each route strict decoding gives nullopt at the first undecodable byte, while
 * the lenient form puts U+FFFD in its place.
 */
#include "common/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <array>
#include <memory>

#include "common/text.h"

namespace velloran {

namespace {

constexpr char32_t kUndefined = 0xFFFD;

// Windows-1252's 0x80..0x9F; the rest of the table is Latin-1. Kept here
// rather than taken from ICU, whose table fills the five holes with C1
// controls.
constexpr std::array<char32_t, 32> k1252High = {
    0x20AC, kUndefined, 0x201A,     0x0192, 0x201E,     0x2026,     0x2020, 0x2021,     0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152,     kUndefined, 0x017D, kUndefined, kUndefined, 0x2018, 0x2019,     0x201C, 0x201D, 0x2022,
    0x2013, 0x2014,     0x02DC,     0x2122, 0x0161,     0x203A,     0x0153, kUndefined, 0x017E, 0x0178};

std::optional<std::string> decode_1252(std::string_view bytes, bool strict) {
  std::u32string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes outside 0x80..0x9F are their own code points; 0x80 takes entry 0 of the table and
    // becomes 0x20AC.
    char32_t c = b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : b;
    if (c == kUndefined && strict) return std::nullopt;
    out.push_back(c);
  }
  return utf8_encode(out);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Tries two spellings, for 1250 "windows-1250" and then "cp1250", and returns null when ICU opens
// neither.
Converter open_converter(int number) {
  for (const std::string& name : {"windows-" + std::to_string(number), "cp" + std::to_string(number)}) {
    UErrorCode err = U_ZERO_ERROR;
    Converter c(ucnv_open(name.c_str(), &err));
    if (U_SUCCESS(err) && c) return c;
  }
  return nullptr;
}

// Takes ownership of the converter, which is closed on return.
std::optional<std::string> decode_with(Converter conv, std::string_view bytes, bool strict);

std::optional<std::string> decode_icu(int number, std::string_view bytes, bool strict) {
  Converter conv = open_converter(number);
  if (!conv) return std::nullopt;
  return decode_with(std::move(conv), bytes, strict);
}

std::optional<std::string> decode_with(Converter conv, std::string_view bytes, bool strict) {
  UErrorCode err = U_ZERO_ERROR;
  if (strict) ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  // Room for two UTF-16 units a byte and four spare: 10 bytes get 24 units. Output that still did
  // not fit would be reported as a failure, not cut short.
  std::u16string units(bytes.size() * 2 + 4, u'\0');
  err = U_ZERO_ERROR;
  const int32_t n =
      ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                    bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) {
    if (strict) return std::nullopt;
    return decode_latin1(bytes);  // substitution does not fail; never lose the text if it does
  }
  units.resize(static_cast<size_t>(n));
  const bool single_byte = ucnv_getMaxCharSize(conv.get()) == 1;
  std::u32string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i passes over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // A single-byte table's holes come back as C1 controls: they are undefined.
    if (single_byte && c >= 0x80 && c < 0xA0) {
      if (strict) return std::nullopt;
      c = kUndefined;
    }
    out.push_back(c);
  }
  return utf8_encode(out);
}

}  // namespace

// An unknown charset gives nullopt even when strict is false; with a known one, lenient decoding
// returns text.
std::optional<std::string> decode_charset(std::string_view charset, std::string_view bytes, bool strict) {
  UErrorCode err = U_ZERO_ERROR;
  Converter conv(ucnv_open(std::string(charset).c_str(), &err));
  if (U_FAILURE(err) || !conv) return std::nullopt;
  return decode_with(std::move(conv), bytes, strict);
}

bool is_valid_utf8(std::string_view bytes) {
  for (char32_t c : utf8_decode(bytes)) {
    if (c >= 0xDC80 && c <= 0xDCFF) return false;  // how utf8_decode carries a stray byte
  }
  return true;
}

std::string decode_latin1(std::string_view bytes) {
  std::u32string out(bytes.begin(), bytes.end());
  // Where char is signed, byte 0xE9 widens to 0xFFFFFFE9; the mask brings it back to 0xE9.
  for (char32_t& c : out) c &= 0xFF;
  return utf8_encode(out);
}

std::optional<CodePage> CodePage::windows(int number) {
  if (number == 1252 || number == 65001) return CodePage(number);
  // Opening a converter here, only to drop it, proves that ICU knows the number before a CodePage
  // carries it.
  if (number <= 0 || !open_converter(number)) return std::nullopt;
  return CodePage(number);
}

std::optional<std::string> CodePage::decode(std::string_view bytes, bool strict) const {
  if (number_ == 1252) return decode_1252(bytes, strict);
  if (number_ == 65001) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    if (strict) return std::nullopt;
    std::u32string chars = utf8_decode(bytes);
    for (char32_t& c : chars) {
      if (c >= 0xDC80 && c <= 0xDCFF) c = kUndefined;
    }
    return utf8_encode(chars);
  }
  return decode_icu(number_, bytes, strict);
}

std::optional<std::string> CodePage::decode(std::string_view bytes) const { return decode(bytes, true); }

// The dereference relies on lenient decoding giving a value, which for an ICU page needs a
// converter that opens; windows() has checked that.
std::string CodePage::decode_replacing(std::string_view bytes) const { return *decode(bytes, false); }

std::vector<CharsetGuess> detect_charsets(std::string_view bytes) {
  std::vector<CharsetGuess> out;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&err), &ucsdet_close);
  if (U_FAILURE(err)) return out;
  // The detector reads a sample: the first 64 KiB tell as much as the rest.
  const std::string_view sample = bytes.substr(0, 64 * 1024);
  // The detector keeps a pointer to the sample, so the bytes must outlive it. A failure here stays
  // in err, makes detectAll do nothing and is caught by the one test after it.
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &err);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &found, &err);
  if (U_FAILURE(err) || !matches) return out;
  // The matches belong to the detector and are not freed here. One whose name or confidence cannot
  // be read is left out.
  for (int32_t i = 0; i < found; ++i) {
    UErrorCode e = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &e);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &e);
    if (U_SUCCESS(e) && name) out.push_back({name, confidence});
  }
  return out;
}

}  // namespace velloran
