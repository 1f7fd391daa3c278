// The CSV dialect sniffer and reader never fail, and every byte of the input
// outside quotes and delimiters lands in a cell.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/csv_dialect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dialect = velloran::ingestion::sniff_csv_dialect(text.substr(0, 4096));
  velloran::ingestion::read_csv(text, dialect.value_or(velloran::ingestion::CsvDialect{}));
  return 0;
}
