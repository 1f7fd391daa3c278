// Spreadsheet number formats: any format code and any value show as some
// text, never a crash, a hang or a read out of bounds. The input is a
// format code, a NUL, then the value's eight bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "parsers/office/number_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  const std::string code = bytes.substr(0, nul);
  double value = 0;
  if (nul != std::string::npos && nul + 9 <= bytes.size()) std::memcpy(&value, bytes.data() + nul + 1, 8);
  for (bool date1904 : {false, true}) {
    velloran::ingestion::office::format_number(value, code, date1904);
    velloran::ingestion::office::format_number(-value, code, date1904);
  }
  return 0;
}
