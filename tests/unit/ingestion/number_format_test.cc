/*
 * Checks the text made from a number and a spreadsheet format code, and the codes looked up by
 * built-in id. A table of value, code and expected text covers the ordinary cases; the checks
 * after it cover the 1904 date system, built-in ids and input that a format cannot show normally.
 * The functions are called directly, with no workbook involved.
 */
#include "parsers/office/number_format.h"

#include <gtest/gtest.h>

namespace velloran::ingestion::office {
namespace {

TEST(NumberFormat, ValuesShowAsTheSpreadsheetShowsThem) {
  struct Case {
    double value;
    std::string code;
    std::string shown;
  };
  // Sections split by ";" are chosen by sign, and the second gets the value without its minus: -3
  // under "0;(0)" is "(3)". Each trailing comma divides by a thousand, so 1500000 with two becomes
  // 1.5. With "##0" before the exponent, the exponent moves in threes: 12345 is 12.3E+3, not
  // 1.2E+4. Serial 60 is 29 February 1900, a day the calendar never had, and 61 is therefore 1
  // March.
  const std::vector<Case> cases = {
      {1599.99, "General", "1599.99"},
      {1599.99, "\"$\"#,##0.00", "$1,599.99"},
      {1599.99, "[$$-409]#,##0.00", "$1,599.99"},
      {-1599.99, "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)", "($1,599.99)"},
      {-5, "0.00", "-5.00"},
      {1234567.891, "#,##0", "1,234,568"},
      {0.5, "0%", "50%"},
      {0.12345, "0.00%", "12.35%"},
      {12345.678, "0.00E+00", "1.23E+04"},
      {0.000123, "0.0E+0", "1.2E-4"},
      {12345, "##0.0E+0", "12.3E+3"},
      {1.25, "# ?/?", "1 1/4"},
      {0.3333, "# ?\?/?\?", "1/3"},
      {2.5, "?/8", "20/8"},
      {0, "#,##0.00;-#,##0.00;\"-\"", "-"},
      {42, "0.0#", "42.0"},
      {42.125, "0.0#", "42.13"},
      {0.5, "#.00", ".50"},
      {123456789, "000-00-0000", "123-45-6789"},
      {7, "000", "007"},
      {1500000, "#,##0.0,,\" M\"", "1.5 M"},
      {39219.8479248032, "d-mmm-yy", "17-May-07"},
      {39219.8479248032, "dd/mm/yyyy hh:mm", "17/05/2007 20:21"},
      {39219.8479248032, "dddd, mmmm d, yyyy", "Thursday, May 17, 2007"},
      {39219.8479248032, "h:mm AM/PM", "8:21 PM"},
      {39219.8479248032, "h:mm:ss", "20:21:01"},
      {0.5, "[h]:mm:ss", "12:00:00"},
      {1.75, "[h]:mm", "42:00"},
      {0.000694444, "mm:ss.0", "01:00.0"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {1, "yyyy-mm-dd", "1900-01-01"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {150, "[<100]\"small\";\"big\"", "big"},
      {50, "[<100]\"small\";\"big\"", "small"},
      {3, "\"Qty: \"0", "Qty: 3"},
      {-3, "0;(0)", "(3)"},
      {1.5, "@", "1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value, c.code), c.shown) << c.code << " " << c.value;
  EXPECT_EQ(format_number(0, "yyyy-mm-dd", true), "1904-01-01");
  // The two date systems lie 1462 days apart, so the serial less 1462 must name the same day.
  EXPECT_EQ(format_number(39219.8479248032 - 1462, "d-mmm-yy", true), "17-May-07");
}

TEST(NumberFormat, BuiltInFormatsAndCodesItCannotFollow) {
  EXPECT_EQ(format_number(44197, builtin_format_code(14)), "01/01/2021");
  EXPECT_EQ(format_number(1234.5, builtin_format_code(4)), "1,234.50");
  EXPECT_EQ(format_number(-1234, builtin_format_code(38)), "(1,234)");
  EXPECT_EQ(format_number(0.25, builtin_format_code(9)), "25%");
  EXPECT_EQ(builtin_format_code(200), "");
  // Out of a date's range, or a code of nothing but noise: the value as General shows it.
  EXPECT_EQ(format_number(-1, "yyyy-mm-dd"), "-1");
  EXPECT_EQ(format_number(5, "[Red]"), "");
  EXPECT_EQ(format_number(1e300, "0.00"), format_number(1e300, "0.00"));  // no crash on huge values
  // A quote left open runs to the end of the code.
  EXPECT_EQ(format_number(2, "\"unterminated"), "unterminated");
  // A value too small for the decimals shown reads as zero, and one shown to
  // hundreds of decimals (the digits of a subnormal) as its digits: never a fault.
  EXPECT_EQ(format_number(1e-320, "0.0#"), "0.0");
  // A negative value that rounds to zero loses its minus sign as well.
  EXPECT_EQ(format_number(-1e-320, "0.00"), "0.00");
  const std::string many = format_number(1e-310, "0." + std::string(400, '0'));
  // One digit, the point and 400 decimals make 402 characters.
  EXPECT_EQ(many.size(), 402u);
  EXPECT_EQ(many.substr(0, 12), "0.0000000000");
}

}  // namespace
}  // namespace velloran::ingestion::office
