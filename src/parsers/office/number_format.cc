/*
 * Turns a cell's numeric value into text by following a spreadsheet number format code. The code
 * is split at its semicolons into sections, each section becomes a list of tokens, and the parsed
 * result is kept per thread so that later cells reuse it. One section is then picked by its
 * condition or by the value's sign. A section with a date token goes through a calendar
 * conversion; otherwise the magnitude is laid out as General, scientific, a fraction or fixed
 * decimals, and the minus sign is added last. A value the chosen path cannot show falls back to
 * general_number. A separate lookup gives the codes behind built-in format ids.
 */
#include "parsers/office/number_format.h"

#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

namespace {

// kSlash serves both as a date separator and as a fraction bar, and kPoint and kComma also occur
// in dates; the section's other tokens decide which reading applies.
enum class Kind { kLiteral, kDigit, kPoint, kComma, kPercent, kExp, kSlash, kDate, kGeneral, kText };

// parse_section writes date parts in lower case and in a fixed set of lengths, so format_date can
// compare them as exact strings. AM/PM and A/P are the exceptions, kept in capitals.
struct Token {
  Kind kind;
  std::string text;  // a literal's characters, a date part ("yyyy", "mm", "[h]", "AM/PM", ".00"), a digit's kind
};

// The operator stays as text, and a combination not listed in holds, such as "=>", matches no
// value.
struct Condition {
  std::string op;  // "<", "<=", ">", ">=", "=", "<>"
  double value = 0;
  bool holds(double v) const {
    if (op == "<") return v < value;
    if (op == "<=") return v <= value;
    if (op == ">") return v > value;
    if (op == ">=") return v >= value;
    if (op == "=") return v == value;
    if (op == "<>") return v != value;
    return false;
  }
};

struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  // One date token makes the whole section a date: its digit placeholders are then no longer
  // filled from the value.
  bool is_date() const {
    for (const Token& t : tokens) {
      if (t.kind == Kind::kDate) return true;
    }
    return false;
  }
};

std::string lower(std::string s) {
  // The cast to unsigned char is required, because tolower is undefined for negative values and
  // UTF-8 bytes such as those of "£" are negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Neighbouring literals are merged into one token. Fractions rely on this: the "16" of "?/16"
// arrives as two characters but must be read as one denominator.
void literal(std::vector<Token>& out, const std::string& text) {
  if (!out.empty() && out.back().kind == Kind::kLiteral) {
    out.back().text += text;
  } else {
    out.push_back({Kind::kLiteral, text});
  }
}

// One section's code, read into tokens.
Section parse_section(const std::string& s) {
  // Each branch leaves i on the last character it used, and the loop's own step moves past it. An
  // unclosed quote or bracket runs to the end of the section.
  Section sec;
  std::vector<Token>& out = sec.tokens;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Counts how often a letter repeats from i on, ignoring case, so "YYYY" and "yyyy" give the
    // same run.
    auto run_of = [&](char letter) {
      size_t n = 0;
      while (i + n < s.size() && std::tolower(static_cast<unsigned char>(s[i + n])) == letter) ++n;
      return n;
    };
    if (c == '"') {
      const size_t end = s.find('"', i + 1);
      literal(out, s.substr(i + 1, (end == std::string::npos ? s.size() : end) - i - 1));
      i = end == std::string::npos ? s.size() : end;
    } else if (c == '\\') {
      if (i + 1 < s.size()) literal(out, std::string(1, s[++i]));
    } else if (c == '_') {
      literal(out, " ");
      ++i;  // the width of the next character
    } else if (c == '*') {
      ++i;  // a fill character: no width to fill here
    } else if (c == '[') {
      const size_t end = s.find(']', i);
      const std::string inner = s.substr(i + 1, (end == std::string::npos ? s.size() : end) - i - 1);
      i = end == std::string::npos ? s.size() : end;
      const std::string li = lower(inner);
      // A currency mark such as [$£-809] keeps only the text between "$" and the first dash, here
      // "£". Without a dash everything after "$" is kept.
      if (!inner.empty() && inner[0] == '$') {
        const size_t dash = inner.find('-');
        literal(out, inner.substr(1, dash == std::string::npos ? std::string::npos : dash - 1));
      } else if (!li.empty() &&
                 (li.find_first_not_of('h') == std::string::npos || li.find_first_not_of('m') == std::string::npos ||
                  li.find_first_not_of('s') == std::string::npos)) {
        // Elapsed time: "[h]" and "[hh]" both become "[h]", so the number of letters does not pad
        // the result. A name such as [Red] mixes letters and does not reach this branch.
        out.push_back({Kind::kDate, "[" + std::string(1, li[0]) + "]"});
      } else if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
        size_t k = 0;
        while (k < inner.size() && (inner[k] == '<' || inner[k] == '>' || inner[k] == '=')) ++k;
        // The leading run of comparison signs is the operator and the rest is the bound: "[>=100]"
        // gives ">=" and 100. If a section has several conditions, the last one stands.
        Condition cond{inner.substr(0, k), std::atof(inner.c_str() + k)};
        sec.condition = cond;
      }  // a colour or a locale: nothing to show
    } else if (l == 'y' || l == 'd' || l == 'h' || l == 's' || l == 'm') {
      const size_t n = run_of(l);
      std::string part(n, l);
      // Run lengths are brought down to the parts format_date knows: "yyy" becomes "yyyy" and
      // "hhh" becomes "hh". Five m's are kept, since "mmmmm" means the month's first letter.
      if (l == 'y') part = n <= 2 ? "yy" : "yyyy";
      if ((l == 'h' || l == 's') && n > 2) part = std::string(2, l);
      if (l == 'd' && n > 4) part = "dddd";
      if (l == 'm' && n > 5) part = "mmmm";
      out.push_back({Kind::kDate, part});
      i += n - 1;
    } else if (l == 'a' && lower(s.substr(i, 5)) == "am/pm") {
      // The mark is taken whole; read letter by letter, its "m" would turn into a month or minute
      // part.
      out.push_back({Kind::kDate, "AM/PM"});
      i += 4;
    } else if (l == 'a' && lower(s.substr(i, 3)) == "a/p") {
      out.push_back({Kind::kDate, "A/P"});
      i += 2;
    } else if (l == 'g' && lower(s.substr(i, 7)) == "general") {
      out.push_back({Kind::kGeneral, ""});
      i += 6;
    } else if (l == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      // An "e" counts as an exponent only with a sign right after it; otherwise it ends up as a
      // literal.
      out.push_back({Kind::kExp, std::string("E") + s[i + 1]});
      ++i;
    } else if (c == '0' || c == '#' || c == '?') {
      out.push_back({Kind::kDigit, std::string(1, c)});
    } else if (c == '.') {
      // Tenths of a second after seconds: ss.0
      if (!out.empty() && out.back().kind == Kind::kDate && (out.back().text == "s" || out.back().text == "ss") &&
          i + 1 < s.size() && s[i + 1] == '0') {
        size_t n = 0;
        while (i + 1 + n < s.size() && s[i + 1 + n] == '0') ++n;
        // The token is a point and its zeros, so its length less one is the number of decimals:
        // "ss.00" gives ".00" and two decimals. Read as an ordinary point and digits, it would
        // print fixed zeros.
        out.push_back({Kind::kDate, "." + std::string(n, '0')});
        i += n;
      } else {
        out.push_back({Kind::kPoint, "."});
      }
    } else if (c == ',') {
      out.push_back({Kind::kComma, ","});
    } else if (c == '%') {
      out.push_back({Kind::kPercent, "%"});
    } else if (c == '/') {
      out.push_back({Kind::kSlash, "/"});
    } else if (c == '@') {
      out.push_back({Kind::kText, ""});
    } else {
      literal(out, std::string(1, c));
    }
  }
  return sec;
}

std::vector<std::string> split_sections(const std::string& code) {
  // Starts with one empty section, so even an empty code yields one entry.
  std::vector<std::string> out(1);
  bool quoted = false, bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\\' && !quoted && i + 1 < code.size()) {
      // The backslash is copied along with its character because parse_section reads the escape
      // again. An escaped semicolon thus stays inside its section, while a backslash within quotes
      // is plain text to both functions.
      out.back() += code.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '[') bracket = true;
    if (!quoted && c == ']') bracket = false;
    if (c == ';' && !quoted && !bracket) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// ---- dates ----

struct Moment {
  // The month stays within 1 to 12, which the name lookups in format_date depend on, but the day
  // can be 0 for serial 0.
  long long y = 1900, m = 1, d = 1, weekday = 0;  // weekday: 0 Sunday
  long long hour = 0, minute = 0, second = 0;
  double fraction = 0;  // of a second
  double serial = 0;
};

std::optional<Moment> moment_of(double serial, bool date1904, int second_decimals) {
  // Serial 2958465 is 31 December 9999. Negative, later and non-finite values give no moment, and
  // apply_format then shows them as General.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958465.99999) return std::nullopt;
  const double scale = std::pow(10.0, second_decimals);
  // Rounding to the smallest unit shown comes before the split into day and time, so a carry
  // reaches every part. With whole seconds, 0.999999 is 86399.9 seconds, rounds to 86400 and
  // becomes day 1 at 00:00:00.
  double units = std::round(serial * 86400.0 * scale);  // whole seconds, or tenths …
  long long days = static_cast<long long>(std::floor(units / (86400.0 * scale)));
  double rest = units - static_cast<double>(days) * 86400.0 * scale;
  Moment t;
  t.serial = serial;
  const long long secs = static_cast<long long>(std::floor(rest / scale));
  t.fraction = (rest - static_cast<double>(secs) * scale) / scale;
  t.hour = secs / 3600;
  t.minute = secs / 60 % 60;
  t.second = secs % 60;
  // Serial 0 shows as 1900-01-00 and 60 as the 29 February 1900 that never
  // was, as the 1900 system has it.
  if (!date1904 && days < 61) {
    // Days 0 and 60 return early because no real calendar date matches them; the time of day is
    // already set by then.
    if (days == 0) {
      t.y = 1900, t.m = 1, t.d = 0, t.weekday = 6;
      return t;
    }
    if (days == 60) {
      t.y = 1900, t.m = 2, t.d = 29, t.weekday = 3;
      return t;
    }
    // Serial 1 becomes 2, and 2 - 25569 = -25567 is 1 January 1900. Serial 59 lands on 28 February
    // in the same way, and from 61 on the count needs no shift.
    if (days < 60) ++days;  // before the phantom day, one day later than the count says
  }
  // The offsets are day 0 of each system counted from 1 January 1970: 1 January 1904 is day
  // -24107, and serial 25569 in the 1900 system is 1 January 1970 itself.
  const long long unix_days = days + (date1904 ? -24107 : -25569);
  // Counting from 1 March of year 0 puts the leap day at the end of its year, so month lengths
  // follow one formula. Serial 45000 gives z = 738899, era 5, doe 8414, yoe 23 and doy 14, which
  // is 15 March 2023.
  const long long z = unix_days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  t.d = doy - (153 * mp + 2) / 5 + 1;
  t.m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  t.y = t.m <= 2 ? y + 1 : y;
  t.weekday = ((unix_days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return t;
}

const std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
const std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string two(long long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", n);
  return buf;
}

std::optional<std::string> format_date(double value, const Section& sec, bool date1904) {
  int second_decimals = 0;
  bool twelve_hour = false;
  for (const Token& t : sec.tokens) {
    // The decimals must be known before moment_of runs, because it rounds to that precision. The
    // AM/PM mark is also looked for ahead of the output, since it usually follows the hour it
    // changes.
    if (t.kind == Kind::kDate && t.text[0] == '.') second_decimals = static_cast<int>(t.text.size()) - 1;
    if (t.kind == Kind::kDate && (t.text == "AM/PM" || t.text == "A/P")) twelve_hour = true;
  }
  const std::optional<Moment> at = moment_of(value, date1904, second_decimals);
  if (!at) return std::nullopt;
  const Moment& t = *at;
  // Which "m" are minutes: one after an hour, or before a second.
  std::vector<int> date_index;
  // Only date tokens are listed, so separators do not come between neighbours: in "h:mm" the part
  // before "mm" is "h", despite the colon.
  for (size_t i = 0; i < sec.tokens.size(); ++i) {
    if (sec.tokens[i].kind == Kind::kDate) date_index.push_back(static_cast<int>(i));
  }
  std::vector<bool> minute(sec.tokens.size(), false);
  for (size_t k = 0; k < date_index.size(); ++k) {
    const Token& tok = sec.tokens[static_cast<size_t>(date_index[k])];
    // Three or more m's are always a month. In "dd/mm/yyyy" neither neighbour is an hour or a
    // second, so "mm" is the month; in "mm:ss" the seconds that follow make it minutes.
    if (tok.text != "m" && tok.text != "mm") continue;
    const bool after_hour = k > 0 && (sec.tokens[static_cast<size_t>(date_index[k - 1])].text[0] == 'h' ||
                                      sec.tokens[static_cast<size_t>(date_index[k - 1])].text == "[h]");
    const bool before_second =
        k + 1 < date_index.size() && (sec.tokens[static_cast<size_t>(date_index[k + 1])].text[0] == 's' ||
                                      sec.tokens[static_cast<size_t>(date_index[k + 1])].text == "[s]");
    minute[static_cast<size_t>(date_index[k])] = after_hour || before_second;
  }
  std::string out;
  for (size_t i = 0; i < sec.tokens.size(); ++i) {
    const Token& tok = sec.tokens[i];
    if (tok.kind != Kind::kDate) {
      if (tok.kind == Kind::kLiteral) out += tok.text;
      if (tok.kind == Kind::kSlash) out += "/";
      if (tok.kind == Kind::kComma) out += ",";
      if (tok.kind == Kind::kPoint) out += ".";
      if (tok.kind == Kind::kDigit && tok.text == "0") out += "0";
      continue;
    }
    const std::string& p = tok.text;
    // Hours 0 and 12 both show as 12 on the twelve-hour clock, and 13 shows as 1.
    const long long hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    const long long hour = twelve_hour ? hour12 : t.hour;
    if (p == "yy") {
      out += two(t.y % 100);
    } else if (p == "yyyy") {
      // The minute test has to come before the month branches below, which match the same "m" and
      // "mm" texts.
      out += std::to_string(t.y);
    } else if (minute[i]) {
      out += p == "mm" ? two(t.minute) : std::to_string(t.minute);
    } else if (p == "m") {
      out += std::to_string(t.m);
    } else if (p == "mm") {
      out += two(t.m);
    } else if (p == "mmm") {
      out += std::string(kMonths[static_cast<size_t>(t.m - 1)]).substr(0, 3);
    } else if (p == "mmmm") {
      out += kMonths[static_cast<size_t>(t.m - 1)];
    } else if (p == "mmmmm") {
      out += std::string(kMonths[static_cast<size_t>(t.m - 1)]).substr(0, 1);
    } else if (p == "d") {
      out += std::to_string(t.d);
    } else if (p == "dd") {
      out += two(t.d);
    } else if (p == "ddd") {
      out += std::string(kDays[static_cast<size_t>(t.weekday)]).substr(0, 3);
    } else if (p == "dddd") {
      out += kDays[static_cast<size_t>(t.weekday)];
    } else if (p == "h") {
      out += std::to_string(hour);
    } else if (p == "hh") {
      out += two(hour);
    } else if (p == "s") {
      out += std::to_string(t.second);
    } else if (p == "ss") {
      out += two(t.second);
    } else if (p[0] == '.') {
      char buf[32];
      // The fraction already sits on a step of this precision, so it does not print as "1.0" and
      // lose its carry when the first digit is cut off.
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(p.size()) - 1, t.fraction);
      out += std::string(buf).substr(1);  // ".5" from "0.5"
    } else if (p == "AM/PM") {
      out += t.hour < 12 ? "AM" : "PM";
    } else if (p == "A/P") {
      out += t.hour < 12 ? "A" : "P";
    } else if (p == "[h]") {
      // Elapsed parts count from the whole serial, not the time of day: 1.25 days gives 30 hours.
      // The small addition keeps a product that falls just under a whole hour from losing that
      // hour.
      out += std::to_string(static_cast<long long>(std::floor(t.serial * 24 + 1e-9)));
    } else if (p == "[m]") {
      out += std::to_string(static_cast<long long>(std::floor(t.serial * 1440 + 1e-9)));
    } else if (p == "[s]") {
      out += std::to_string(static_cast<long long>(std::llround(t.serial * 86400)));
    }
  }
  return out;
}

// ---- numbers ----

std::string group_thousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    if ((n - i - 1) % 3 == 0 && i + 1 < n) out += ',';
  }
  return out;
}

// Digits placed into a run of tokens right to left (an integer part): the
// leftmost placeholder takes every digit left over; literals stay put.
std::string fill_integer(const std::vector<Token>& part, std::string digits, bool grouping) {
  size_t placeholders = 0, zeros = 0;
  bool inner_literal = false;
  for (const Token& t : part) {
    if (t.kind == Kind::kDigit) {
      ++placeholders;
      zeros += t.text == "0";
    } else if (t.kind == Kind::kLiteral && placeholders > 0) {
      inner_literal = true;
    }
  }
  // With no "0" placeholder a zero integer part shows nothing, so 0.5 under "#.00" gives ".50".
  if (digits == "0" && zeros == 0) digits.clear();
  // Without a literal after the first placeholder the digits can go out as one block, padded to
  // the number of "0" placeholders: 7 under "000" gives "007".
  if (!inner_literal) {
    while (digits.size() < zeros) digits.insert(digits.begin(), '0');
    std::string out;
    for (const Token& t : part) {
      if (t.kind == Kind::kLiteral) out += t.text;
      if (t.kind == Kind::kDigit) break;
    }
    out += grouping ? group_thousands(digits) : digits;
    bool seen = false;
    for (const Token& t : part) {
      if (t.kind == Kind::kDigit) seen = true;
      if (seen && t.kind == Kind::kLiteral) out += t.text;
    }
    return out;
  }
  std::string out;
  size_t left = digits.size();
  size_t remaining = placeholders;
  // Filling from the right keeps the literals in place: 123456789 under "000-00-0000" gives
  // "123-45-6789".
  for (size_t i = part.size(); i-- > 0;) {
    const Token& t = part[i];
    if (t.kind == Kind::kLiteral) {
      out.insert(0, t.text);
    } else if (t.kind == Kind::kDigit) {
      --remaining;
      // This is the leftmost placeholder, so it takes all digits still left and none are dropped
      // when the number is longer than the code.
      if (remaining == 0) {
        out.insert(0, digits.substr(0, left));
        if (left == 0 && t.text == "0") out.insert(0, "0");
        left = 0;
      } else if (left > 0) {
        out.insert(0, 1, digits[--left]);
      } else if (t.text == "0") {
        out.insert(0, "0");
      } else if (t.text == "?") {
        out.insert(0, " ");
      }
    }
  }
  return out;
}

// The digits come from plain_digits, already rounded to one per placeholder. Under "0.0#" the
// value 2.5 brings "50", and the last zero goes, leaving "5".
std::string fill_decimals(const std::vector<Token>& part, const std::string& digits) {
  std::string out;
  size_t k = 0;
  std::vector<std::pair<size_t, char>> placed;  // position in out, placeholder
  for (const Token& t : part) {
    if (t.kind == Kind::kLiteral) {
      out += t.text;
    } else if (t.kind == Kind::kDigit) {
      placed.emplace_back(out.size(), t.text[0]);
      out += k < digits.size() ? digits[k] : '0';
      ++k;
    }
  }
  // Trailing zeros under '#' go, under '?' become spaces.
  for (size_t j = placed.size(); j-- > 0;) {
    const auto [at, kind] = placed[j];
    if (out[at] != '0' || kind == '0') break;
    if (kind == '#') {
      out.erase(at, 1);
    } else {
      out[at] = ' ';
    }
  }
  return out;
}

std::string plain_digits(double v, int decimals, std::string* fraction) {
  // Halves round away from zero, as spreadsheets show them (42.125 to 42.13),
  // where the value is small enough to scale exactly.
  const double scale = std::pow(10.0, decimals);
  // The factor just above 1 lifts products that fall barely short of a half: 1.005 * 100 is stored
  // as 100.49999999999999, and with the lift it rounds to 101 and shows 1.01. Larger values are
  // left to snprintf's own rounding.
  if (std::fabs(v) * scale < 1e15) v = std::round(v * scale * (1 + 4 * DBL_EPSILON)) / scale;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  const size_t point = s.find('.');
  if (fraction) *fraction = point == std::string::npos ? "" : s.substr(point + 1);
  return point == std::string::npos ? s : s.substr(0, point);
}

std::string format_fraction(double v, const std::vector<Token>& tokens, size_t slash) {
  // Placeholders before the slash: the numerator, and before a literal gap
  // the whole part; after it the denominator (its digits, or a fixed one).
  size_t numerator_start = slash;
  while (numerator_start > 0 && tokens[numerator_start - 1].kind == Kind::kDigit) --numerator_start;
  bool whole_part = false;
  for (size_t i = 0; i < numerator_start; ++i) whole_part = whole_part || tokens[i].kind == Kind::kDigit;
  int denominator_digits = 0;
  int fixed = 0;
  size_t after = slash + 1;
  for (; after < tokens.size() && tokens[after].kind == Kind::kDigit; ++after) ++denominator_digits;
  if (denominator_digits == 0 && after < tokens.size() && tokens[after].kind == Kind::kLiteral) {
    // Digits 1 to 9 are literals to the parser, which is how a fixed denominator such as the 16 in
    // "# ?/16" gets here. 2.5 then shows as "2 8/16", not reduced.
    fixed = std::atoi(tokens[after].text.c_str());
  }
  double whole = whole_part ? std::floor(v) : 0;
  const double frac = v - whole;
  long long best_n = 0, best_d = 1;
  if (fixed > 0) {
    best_d = fixed;
    best_n = std::llround(frac * fixed);
  } else {
    const long long max_d = denominator_digits >= 3 ? 999 : denominator_digits == 2 ? 99 : 9;
    double best_err = 2;
    for (long long d = 1; d <= max_d; ++d) {
      const long long n = std::llround(frac * static_cast<double>(d));
      const double err = std::fabs(frac - static_cast<double>(n) / static_cast<double>(d));
      // Only a clear improvement replaces the best match, so the smallest fitting denominator
      // wins: 0.5 stays 1/2 and does not become 2/4.
      if (err < best_err - 1e-12) {
        best_err = err;
        best_n = n;
        best_d = d;
      }
    }
  }
  // A fraction that rounds to one moves into the whole part: 2.95 under "# ?/?" finds 1/1 and
  // shows "3".
  if (best_n == best_d && whole_part) {
    whole += 1;
    best_n = 0;
  }
  std::string out;
  for (size_t i = 0; i < numerator_start && i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::kLiteral && !whole_part) out += tokens[i].text;
  }
  // A zero whole part is left out beside a fraction, so 0.5 shows "1/2", but a value of 0 still
  // shows "0".
  if (whole_part && (whole != 0 || best_n == 0)) {
    out += std::to_string(static_cast<long long>(whole));
    if (best_n == 0) return out;
    out += " ";
  }
  out += std::to_string(best_n) + "/" + std::to_string(best_d);
  return out;
}

std::string format_plain(double v, const Section& sec, bool show_minus) {
  // Works on a copy, because scaling commas are erased below while the section itself lives in the
  // shared cache.
  std::vector<Token> tokens = sec.tokens;
  for (const Token& t : tokens) {
    // Each percent sign multiplies by 100, so 0.256 under "0%" becomes 25.6 and shows "26%". The
    // finite check comes after this, so an overflow here also goes to general_number.
    if (t.kind == Kind::kPercent) v *= 100;
  }
  if (!std::isfinite(v)) return general_number(v);
  // The number's span: first digit or point to last digit.
  size_t first = tokens.size(), last = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Kind k = tokens[i].kind;
    if (k == Kind::kDigit || k == Kind::kPoint || k == Kind::kGeneral) {
      first = std::min(first, i);
      last = i;
    }
  }
  // A fraction's fixed denominator ("?/8") ends the number.
  if (first < tokens.size() && last + 1 < tokens.size() && tokens[last + 1].kind == Kind::kSlash) {
    ++last;
    if (last + 1 < tokens.size() && tokens[last + 1].kind == Kind::kLiteral &&
        std::isdigit(static_cast<unsigned char>(tokens[last + 1].text[0]))) {
      ++last;
    }
  }
  // Commas right after the number scale it by a thousand each ("0.0,,").
  int trailing_scale = 0;
  while (first < tokens.size() && last + 1 < tokens.size() && tokens[last + 1].kind == Kind::kComma) {
    // Erased commas are neither printed nor taken for grouping: 1234567 under "0.0,," is divided
    // twice and shows "1.2".
    tokens.erase(tokens.begin() + static_cast<long>(last) + 1);
    ++trailing_scale;
  }
  for (int k = 0; k < trailing_scale; ++k) v /= 1000;
  const bool negative = v < 0;
  // From here on only the magnitude is formatted; the helpers below expect no sign, and negative
  // is kept for the last step.
  v = std::fabs(v);
  std::string prefix, suffix, body;
  auto outside = [&](size_t from, size_t to, std::string& into) {
    for (size_t i = from; i < to; ++i) {
      const Token& t = tokens[i];
      if (t.kind == Kind::kLiteral || t.kind == Kind::kPercent || t.kind == Kind::kSlash || t.kind == Kind::kComma) {
        into += t.kind == Kind::kLiteral ? t.text : t.kind == Kind::kPercent ? "%" : t.text;
      }
    }
  };
  if (first == tokens.size()) {  // literal text alone ("-", "n/a")
    outside(0, tokens.size(), prefix);
    return prefix;
  }
  outside(0, first, prefix);
  outside(last + 1, tokens.size(), suffix);
  std::vector<Token> span(tokens.begin() + static_cast<long>(first), tokens.begin() + static_cast<long>(last) + 1);
  bool zero_result = false;
  for (size_t i = 0; i < span.size(); ++i) {
    if (span[i].kind == Kind::kGeneral) {
      body = general_number(v);
      zero_result = v == 0;
      // An empty span makes every layout branch below pass, so the General text stays as the body
      // between prefix and suffix.
      span.clear();
      break;
    }
  }
  // Scientific, fractions, then fixed decimals.
  size_t exp_at = span.size(), slash_at = span.size(), point_at = span.size();
  for (size_t i = 0; i < span.size(); ++i) {
    if (span[i].kind == Kind::kExp && exp_at == span.size()) exp_at = i;
    if (span[i].kind == Kind::kSlash && slash_at == span.size()) slash_at = i;
    if (span[i].kind == Kind::kPoint && point_at == span.size()) point_at = i;
  }
  // A point inside the exponent's digits is not the mantissa's.
  if (point_at > exp_at) point_at = span.size();
  if (!span.empty() && exp_at < tokens.size() && exp_at < span.size()) {
    // The exponent's own digits follow the E in the tokens after the span.
    size_t exp_digits = 0;
    for (size_t i = exp_at + 1; i < span.size(); ++i) exp_digits += span[i].kind == Kind::kDigit;
    int int_places = 0, decimals = 0;
    for (size_t i = 0; i < exp_at; ++i) {
      if (span[i].kind != Kind::kDigit) continue;
      (i < point_at ? int_places : decimals) += 1;
    }
    int exponent = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(v)));
    // Brings the exponent down to a multiple of the integer places, for negative exponents too.
    // Under "##0.0E+0", 12345 goes from exponent 4 to 3 and shows "12.3E+3"; 0.0123 goes from -2
    // to -3 and shows "12.3E-3".
    if (int_places > 1) exponent -= ((exponent % int_places) + int_places) % int_places;  // engineering steps
    double mantissa = v == 0 ? 0 : v / std::pow(10.0, exponent);
    std::string fraction;
    std::string whole = plain_digits(mantissa, decimals, &fraction);
    // Under "0.00E+00" the value 9.999 rounds to "10.00", one digit too many, so it is redone as
    // 0.9999 with exponent 1 and shows "1.00E+01".
    if (whole.size() > static_cast<size_t>(std::max(1, int_places)) && v != 0) {  // 9.99 rounded to 10.0
      exponent += 1;
      mantissa /= 10;
      whole = plain_digits(mantissa, decimals, &fraction);
    }
    body = whole + (decimals > 0 ? "." + fraction : std::string());
    char e[32];
    std::snprintf(e, sizeof e, "%0*d", static_cast<int>(std::max<size_t>(1, exp_digits)), std::abs(exponent));
    // "E+" shows a sign on every exponent, while "E-" shows one only on negative exponents.
    const bool plus = span[exp_at].text == "E+";
    body += std::string("E") + (exponent < 0 ? "-" : plus ? "+" : "") + e;
    zero_result = v == 0;
  } else if (!span.empty() && slash_at < span.size()) {
    body = format_fraction(v, span, slash_at);
    zero_result = v == 0;
  } else if (!span.empty()) {
    std::vector<Token> int_part(span.begin(), span.begin() + static_cast<long>(std::min(point_at, span.size())));
    std::vector<Token> dec_part;
    if (point_at < span.size()) dec_part.assign(span.begin() + static_cast<long>(point_at) + 1, span.end());
    // Commas between integer placeholders group thousands; commas after the
    // last one scale by a thousand each.
    bool grouping = false;
    int scale = 0;
    size_t last_digit = 0;
    for (size_t i = 0; i < int_part.size(); ++i) {
      if (int_part[i].kind == Kind::kDigit) last_digit = i;
    }
    for (size_t i = 0; i < int_part.size(); ++i) {
      if (int_part[i].kind != Kind::kComma) continue;
      // This covers commas before the decimal point, which the earlier scan past the number's end
      // does not reach: 12345 under "0,.0" is 12.345 and shows "12.3". In "#,##0" the comma
      // precedes the last placeholder and so means grouping.
      if (i > last_digit) {
        ++scale;
      } else {
        grouping = true;
      }
    }
    for (int s = 0; s < scale; ++s) v /= 1000;
    int decimals = 0;
    for (const Token& t : dec_part) decimals += t.kind == Kind::kDigit;
    std::string fraction;
    const std::string whole = plain_digits(v, decimals, &fraction);
    zero_result = (whole + fraction).find_first_not_of('0') == std::string::npos;  // rounded to nothing
    std::vector<Token> int_clean;
    for (const Token& t : int_part) {
      if (t.kind != Kind::kComma) int_clean.push_back(t);
    }
    body = fill_integer(int_clean, whole, grouping);
    // The point is written whenever the code has one, even if all decimals are then dropped: 2
    // under "0.##" shows "2.".
    if (point_at < span.size()) body += "." + fill_decimals(dec_part, fraction);
  }
  // The sign goes ahead of the prefix, so -5 under "\"£\"0.00" reads "-£5.00". A value that rounds
  // to zero loses it: -0.001 under "0.00" shows "0.00".
  const std::string sign = negative && show_minus && !zero_result ? "-" : "";
  return sign + prefix + body + suffix;
}

}  // namespace

// The currency codes use the pound sign and the dates put the day first. Positive, negative, zero
// and text sections follow one another, split by semicolons.
std::string builtin_format_code(int id) {
  switch (id) {
    case 0:
      return "General";
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 5:
      return "\"£\"#,##0;-\"£\"#,##0";
    case 6:
      return "\"£\"#,##0;[Red]-\"£\"#,##0";
    case 7:
      return "\"£\"#,##0.00;-\"£\"#,##0.00";
    case 8:
      return "\"£\"#,##0.00;[Red]-\"£\"#,##0.00";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?\?/?\?";
    case 14:
      return "dd/mm/yyyy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "hh:mm";
    case 21:
      return "hh:mm:ss";
    case 22:
      return "dd/mm/yyyy hh:mm";
    case 37:
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;[Red](#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;[Red](#,##0.00)";
    case 41:
      return "_-* #,##0_-;-* #,##0_-;_-* \"-\"_-;_-@_-";
    case 42:
      return "_-\"£\"* #,##0_-;-\"£\"* #,##0_-;_-\"£\"* \"-\"_-;_-@_-";
    case 43:
      return "_-* #,##0.00_-;-* #,##0.00_-;_-* \"-\"??_-;_-@_-";
    case 44:
      return "_-\"£\"* #,##0.00_-;-\"£\"* #,##0.00_-;_-\"£\"* \"-\"??_-;_-@_-";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mm:ss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      // Ids without an entry, such as 23 to 36, give an empty code, which apply_format shows as
      // General.
      return "";
  }
}

namespace {

// A code's number sections, parsed once per thread: a sheet applies a few
// codes to every one of its cells. Text sections (a fourth, or one holding
// @) never show a number and are left out.
const std::vector<Section>& sections_of(const std::string& code) {
  // The returned reference holds until a later call on the same thread clears the map; adding
  // other codes does not move it, since unordered_map keeps its elements in place. The date system
  // is not part of the key because parsing does not depend on it.
  thread_local std::unordered_map<std::string, std::vector<Section>> parsed;
  if (auto it = parsed.find(code); it != parsed.end()) return it->second;
  if (parsed.size() >= 512) parsed.clear();  // a workbook holds far fewer codes
  std::vector<Section> sections;
  for (const std::string& s : split_sections(code)) sections.push_back(parse_section(s));
  // Sections are removed from the end only, and the first one always stays, so callers can rely on
  // at least one. "0;0;0;@" keeps three.
  while (sections.size() > 1) {
    bool text = false;
    for (const Token& t : sections.back().tokens) text = text || t.kind == Kind::kText;
    if (!text && sections.size() <= 3) break;
    sections.pop_back();
  }
  return parsed.emplace(code, std::move(sections)).first->second;
}

std::string apply_format(double value, const std::string& code, bool date1904) {
  const std::string trimmed = lower(code);
  if (code.empty() || trimmed == "general" || trimmed == "@") return general_number(value);
  const std::vector<Section>& sections = sections_of(code);
  if (sections.empty()) return general_number(value);
  // The first section serves positive values and whatever has no section of its own, such as zero
  // in a code with two sections.
  const Section* chosen = &sections[0];
  bool show_minus = true;
  bool conditional = false;
  for (const Section& s : sections) conditional = conditional || s.condition.has_value();
  // A single condition anywhere turns off the choice by sign for the whole code. The first
  // condition that holds wins, then the first section without one.
  if (conditional) {
    chosen = nullptr;
    for (const Section& s : sections) {
      if (s.condition && s.condition->holds(value)) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) {
      for (const Section& s : sections) {
        if (!s.condition) {
          chosen = &s;
          break;
        }
      }
    }
    if (!chosen) return general_number(value);
    // A section chosen by a condition shows the value's magnitude when it
    // says "less than" a negative bound; otherwise the sign stays.
    show_minus = !(chosen->condition && value < 0 && chosen->condition->op[0] == '<' && chosen->condition->value <= 0);
  } else if (value < 0 && sections.size() >= 2) {
    chosen = &sections[1];
    // The negative section brings its own mark, so "#,##0 ;(#,##0)" shows -1234 as "(1,234)" with
    // no extra minus.
    show_minus = false;
  } else if (value == 0 && sections.size() >= 3) {
    chosen = &sections[2];
  }
  if (chosen->is_date()) {
    if (std::optional<std::string> text = format_date(value, *chosen, date1904)) return *text;
    return general_number(value);
  }
  return format_plain(value, *chosen, show_minus);
}

}  // namespace

// date1904 affects only date sections: the same serial falls 1462 days later in the 1904 system.
std::string format_number(double value, const std::string& code, bool date1904) {
  try {
    return apply_format(value, code, date1904);
  } catch (const std::exception&) {
    return general_number(value);  // a code this reader cannot follow shows the value as General does
  }
}

}  // namespace velloran::ingestion::office
