// Spreadsheet number formats, applied as a spreadsheet program shows the
// cell: dates and times (the 1900 and 1904 systems), thousands separators,
// fixed decimals, percentages, currency and other literal text, scientific
// notation, fractions, sections for positive, negative and zero values,
// and conditions. What a format cannot say (colours, fill characters,
// alignment padding) is left out; a code this reader cannot follow shows
// the value as the General format would.
#pragma once

#include <string>

namespace velloran::ingestion::office {

// The code of a built-in format id (0 General, 14 the short date …), as a
// British spreadsheet program shows them; "" for an id with no built-in code.
std::string builtin_format_code(int id);

// `value` shown through the format `code` ("" or "General": the General
// format). `date1904`: the workbook counts days from 1904-01-01.
std::string format_number(double value, const std::string& code, bool date1904 = false);

}  // namespace velloran::ingestion::office
