// Reading a text file's bytes in the encoding they show never fails: a
// byte-order mark, a declared charset, UTF-16 without a mark, a guessed
// code page, or Windows-1252 and Latin-1 at the last.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingestion/text_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velloran::ingestion::decode_text_bytes(bytes);
  velloran::ingestion::decode_text_bytes(bytes, velloran::ingestion::declared_html_charset(bytes));
  return 0;
}
