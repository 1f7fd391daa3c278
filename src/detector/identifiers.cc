/*
 * Scans one line of text for identifiers and returns their byte spans in order. find_identifiers()
 * runs regular expressions that know only shapes, brings the matches to a bare form where blanks
 * or hyphens are allowed, and lets the check functions decide on digits, prefix, length or range.
 * Shapes too common to count on their digits alone also need context on the same line: a label, a
 * partner number or a network word. The kinds are tried in a fixed order, and a span once taken is
 * closed to later kinds. Nothing outlives a call but constant patterns and tables, built on first
 * use.
 */
#include "detector/identifiers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "common/regex.h"

namespace velloran::detector {

namespace {

// How far (in bytes) a network word may stand before or after an address.
constexpr size_t kNetworkWordBefore = 40;
constexpr size_t kNetworkWordAfter = 20;

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Brings a printed number to the form the checks expect: "12-34 ab" becomes "1234AB". A hit's
// offsets come from the regex match instead, since this copy no longer lines up with the line.
std::string compact(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '-') {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// A match inside a longer run of digits or of code is not an identifier of
// its own: neither side touches a letter, a digit, or a joining separator
// ("-", ".", "/") that leads on to a digit.
bool stands_alone(std::string_view text, size_t start, size_t end) {
  // True when the character at `at` ties the match to what lies beyond it. A separator ties only
  // with a digit behind it: a full stop that ends the sentence is ignored, while ".5" right after
  // the match rejects it. The bounds tests keep that second look inside the text.
  auto joins = [&](size_t at, bool leftwards) {
    const char c = text[at];
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@\\+", c)) return true;  // "+": a phone number
    if (c != '-' && c != '.' && c != '/') return false;
    return leftwards ? at > 0 && digit(text[at - 1]) : at + 1 < text.size() && digit(text[at + 1]);
  };
  return (start == 0 || !joins(start - 1, true)) && (end >= text.size() || !joins(end, false));
}

const Regex& nino_pattern() {
  static const Regex re(R"((?<![A-Za-z0-9])[A-Z]{2} ?\d{2} ?\d{2} ?\d{2} ?[A-D](?![A-Za-z0-9]))");
  return re;
}
// The backreference makes both gaps alike: "943 476 5919" and "943-476-5919" match, "943 476-5919"
// does not. The captured separator is empty for an unbroken number, which is how
// find_identifiers() tells the two forms apart.
const Regex& nhs_pattern() {
  static const Regex re(R"((?<![\d-])\d{3}([ -]?)\d{3}\1\d{4}(?![\d-]))");
  return re;
}
// A date written dd-mm-yy has this shape as well, so the shape alone is not enough for
// find_identifiers().
const Regex& sort_code_pattern() {
  static const Regex re(R"((?<![\d-])\d{2}-\d{2}-\d{2}(?![\d-]))");
  return re;
}
const Regex& account_pattern() {
  static const Regex re(R"((?<![\d-])\d{8}(?![\d-]))");
  return re;
}
const Regex& sort_code_label() {
  static const Regex re(R"(\bsort\s*code\b)", true);
  return re;
}
const Regex& account_label() {
  static const Regex re(R"(\b(?:account\s*(?:number|no\.?)|a/c(?:\s*no\.?)?)\b)", true);
  return re;
}
// Admits 12 to 35 characters, blanks not counted; valid_iban() narrows that to 15 to 34 and
// settles the check digits.
const Regex& iban_pattern() {
  static const Regex re(R"((?<![A-Za-z0-9])[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,3})?(?![A-Za-z0-9]))");
  return re;
}
// Each grouped form captures its own separator (\1 and \2), so one number cannot mix blanks and
// hyphens. Twelve-digit matches pass here but not known_card_issuer(), which starts at 13.
const Regex& card_pattern() {
  // Unbroken, or in the groups cards are printed in: fours (the last group
  // shorter), or American Express's 4-6-5.
  static const Regex re(
      R"((?<![\d-])(?:\d{12,19}|\d{4}([ -])\d{4}\1\d{4}(?:\1\d{4})?(?:\1\d{1,3})?|\d{4}([ -])\d{6}\2\d{4,5})(?![\d-]))");
  return re;
}
// The lookahead lets a sentence end after the address ("10.0.0.1.") but refuses a fifth part: in
// "1.2.3.4.5" neither the first four numbers nor the last four match.
const Regex& ipv4_pattern() {
  static const Regex re(R"((?<![\d.])\d{1,3}(?:\.\d{1,3}){3}(?!\d|\.\d))");
  return re;
}
// A loose shape that clock times fit too: "12:30:45" matches here and falls in valid_ipv6(), where
// inet_pton meets three groups and no "::".
const Regex& ipv6_pattern() {
  static const Regex re(R"((?<![0-9A-Fa-f:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![0-9A-Fa-f:]))");
  return re;
}
// The two raw strings join into one alternation: the parenthesis closing the first ends the
// literal, not the regex group, so "logged|" runs straight on into "logon".
const Regex& network_word() {
  static const Regex re(
      R"(\b(?:ip|ipv4|ipv6|address|host|hostname|server|client|gateway|router|dns|subnet|network|login|logged|)"
      R"(logon|connection|connected|remote|src|dst|peer|lan|wan|vpn|firewall|proxy|blocked)\b)",
      true);
  return re;
}
const Regex& nhs_label() {
  static const Regex re(R"(\b(?:nhs|chi|h&c|health|patient)\b)", true);
  return re;
}
// Anchored to the start of the line, after blanks and an optional bracket; a time further along
// does not make it a log line.
const Regex& log_timestamp() {
  static const Regex re(
      R"(^\s*\[?(?:\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}|\d{2}/\d{2}/\d{4}[ ,]+\d{2}:\d{2}|[A-Z][a-z]{2}\s+\d{1,2}\s+\d{2}:\d{2}))");
  return re;
}

// Spans are half-open, so two that merely touch, such as 0 to 5 and 5 to 9, do not overlap.
bool overlaps(const IdentifierHit& h, size_t s, size_t e) { return h.start < e && s < h.end; }

}  // namespace

bool valid_nino(std::string_view s) {
  // Also guards the fixed indexes below, which reach s[8].
  if (s.size() != 9) return false;
  const char a = s[0], b = s[1];
  if (!std::isupper(static_cast<unsigned char>(a)) || !std::isupper(static_cast<unsigned char>(b))) return false;
  if (std::strchr("DFIQUV", a) || std::strchr("DFIOQUV", b)) return false;
  static const std::set<std::string> kNeverIssued = {"BG", "GB", "KN", "NK", "NT", "TN", "ZZ"};
  if (kNeverIssued.count(std::string(s.substr(0, 2)))) return false;
  for (size_t i = 2; i < 8; ++i) {
    if (!digit(s[i])) return false;
  }
  return s[8] >= 'A' && s[8] <= 'D';
}

bool valid_nhs_number(std::string_view d) {
  if (d.size() != 10 || !std::all_of(d.begin(), d.end(), digit)) return false;
  // Issued ranges: England, Wales and the Isle of Man from 4 and 6 to 7,
  // Northern Ireland's from 3; Scotland's numbers open with a date of birth.
  if (d[0] < '3') {
    // Reached only for a first digit of 0 to 2. A number that opens with day 30 or 31 begins with
    // 3 and passes on without this test of day and month.
    const int day = (d[0] - '0') * 10 + (d[1] - '0'), month = (d[2] - '0') * 10 + (d[3] - '0');
    if (day < 1 || day > 31 || month < 1 || month > 12) return false;
  } else if (d[0] == '5' || d[0] == '8') {
    return false;
  }
  int sum = 0;
  // Weights run from 10 down to 2. For 9434765919 the sum is 299, 299 % 11 is 2, and 11 - 2 gives
  // 9, the last digit.
  for (int i = 0; i < 9; ++i) sum += (d[static_cast<size_t>(i)] - '0') * (10 - i);
  int check = 11 - sum % 11;
  // A remainder of 0 gives 11, written as 0. A remainder of 1 gives 10, which no single digit can
  // hold, so the return below refuses that number.
  if (check == 11) check = 0;
  return check != 10 && check == d[9] - '0';
}

bool valid_iban(std::string_view s) {
  if (s.size() < 15 || s.size() > 34) return false;
  if (!std::isupper(static_cast<unsigned char>(s[0])) || !std::isupper(static_cast<unsigned char>(s[1])) ||
      !digit(s[2]) || !digit(s[3])) {
    return false;
  }
  const std::string rearranged = std::string(s.substr(4)) + std::string(s.substr(0, 4));
  // The full number is far too long for an integer, so the remainder is carried from character to
  // character. A letter stands for two digits and shifts by 100: with 5 carried, G (16) gives 516
  // % 97 = 31.
  int remainder = 0;
  for (char c : rearranged) {
    if (digit(c)) {
      remainder = (remainder * 10 + (c - '0')) % 97;
    } else if (std::isupper(static_cast<unsigned char>(c))) {
      const int v = c - 'A' + 10;
      remainder = (remainder * 100 + v) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

bool luhn_valid(std::string_view d) {
  if (d.empty() || !std::all_of(d.begin(), d.end(), digit)) return false;
  int sum = 0;
  bool twice = false;
  // Walks from the right, doubling every second digit, because the doubling is fixed to the check
  // digit's end whatever the length. "59" is valid: 9, then 5 doubled to 10 and reduced to 1,
  // makes 10. A run of zeros passes too; known_card_issuer() stops it.
  for (size_t i = d.size(); i-- > 0;) {
    int v = d[i] - '0';
    if (twice) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Expects digits only, since std::stoi throws on a prefix that does not start with a number;
// find_identifiers() calls luhn_valid() first, which checks this. The length test must precede the
// prefixes, as it guarantees the four digits they read.
bool known_card_issuer(std::string_view d) {
  const size_t n = d.size();
  auto prefix = [&](size_t digits) { return std::stoi(std::string(d.substr(0, digits))); };
  if (n < 13 || n > 19) return false;
  if (d[0] == '4') return n == 13 || n == 16 || n == 19;                                                 // Visa
  if ((prefix(2) >= 51 && prefix(2) <= 55) || (prefix(4) >= 2221 && prefix(4) <= 2720)) return n == 16;  // Mastercard
  if (prefix(2) == 34 || prefix(2) == 37) return n == 15;  // American Express
  // Has to stay above the Maestro test, as does UnionPay: these prefixes lie within its 56 to 69
  // and would pass there with 13 digits.
  if (prefix(4) == 6011 || prefix(2) == 65 || (prefix(3) >= 644 && prefix(3) <= 649)) return n >= 16;  // Discover
  if ((prefix(3) >= 300 && prefix(3) <= 305) || prefix(2) == 36 || prefix(2) == 38 || prefix(2) == 39) {
    return n >= 14;  // Diners Club
  }
  if (prefix(4) >= 3528 && prefix(4) <= 3589) return n >= 16;                   // JCB
  if (prefix(2) == 62) return n >= 16;                                          // UnionPay
  if (prefix(2) == 50 || (prefix(2) >= 56 && prefix(2) <= 69)) return n >= 12;  // Maestro
  return false;
}

bool valid_ipv4(std::string_view text) {
  size_t parts = 0, start = 0;
  // Runs one step past the end so that the last part is closed like the others; empty text gives
  // one empty part and fails. The limit of three digits keeps std::stoi in range.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    const std::string_view part = text.substr(start, i - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;  // "01" is a version's part, not an octet
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = i + 1;
  }
  return parts == 4;
}

bool valid_ipv6(std::string_view text) {
  if (std::count(text.begin(), text.end(), ':') < 2) return false;
  // Two groups or more with a digit among them: "::", "d::e" and "std::c"
  // are scope operators in code, not addresses.
  size_t groups = 0;
  // Adds one at each character that opens a group: "fe80::1" counts two, "::1" only one.
  for (size_t i = 0; i < text.size(); ++i) groups += text[i] != ':' && (i == 0 || text[i - 1] == ':');
  if (groups < 2 || std::none_of(text.begin(), text.end(), digit)) return false;
  in6_addr out{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

std::vector<IdentifierHit> find_identifiers(std::string_view line) {
  std::vector<IdentifierHit> hits;
  // Makes the order of the scans below matter: the first kind to claim a span keeps it. IBANs go
  // first because their digit groups can look like a card, as "1234 5698 7654 32" does.
  auto taken = [&](size_t s, size_t e) {
    return std::any_of(hits.begin(), hits.end(), [&](const IdentifierHit& h) { return overlaps(h, s, e); });
  };
  auto add = [&](const char* kind, const char* pattern, size_t s, size_t e) {
    if (!taken(s, e)) hits.push_back({kind, pattern, s, e, false});
  };
  for (const RegexMatch& m : iban_pattern().find_all(line)) {
    if (valid_iban(compact(m.text(line)))) add("iban", "iban", m.start, m.end);
  }
  for (const RegexMatch& m : nino_pattern().find_all(line)) {
    if (valid_nino(compact(m.text(line)))) add("national_insurance", "uk_nino", m.start, m.end);
  }
  for (const RegexMatch& m : card_pattern().find_all(line)) {
    const std::string d = compact(m.text(line));
    if (stands_alone(line, m.start, m.end) && luhn_valid(d) && known_card_issuer(d)) {
      add("payment_card", "payment_card", m.start, m.end);
    }
  }
  // Ten digits unbroken are as often an order or a serial: they count only
  // on a line that speaks of health.
  const bool health = nhs_label().search(line);
  for (const RegexMatch& m : nhs_pattern().find_all(line)) {
    const bool grouped = m.groups[0].first != m.groups[0].second;
    if ((grouped || health) && stands_alone(line, m.start, m.end) && valid_nhs_number(compact(m.text(line)))) {
      add("nhs_number", "nhs_number", m.start, m.end);
    }
  }
  // Bank details: a sort code and an account number on one line speak for
  // each other; alone, each needs its own label before it on the line.
  const auto sort_codes = sort_code_pattern().find_all(line);
  // Both lists are gathered before either loop, so each number can see its partner wherever it
  // stands on the line. They hold bare shapes, including any that an earlier kind has already
  // claimed.
  const auto accounts = account_pattern().find_all(line);
  const auto sort_labels = sort_code_label().find_all(line);
  const auto account_labels = account_label().find_all(line);
  auto labelled = [](const std::vector<RegexMatch>& labels, size_t at) {
    return std::any_of(labels.begin(), labels.end(), [&](const RegexMatch& l) { return l.end <= at; });
  };
  for (const RegexMatch& m : sort_codes) {
    if (!accounts.empty() || labelled(sort_labels, m.start)) add("bank_account", "uk_sort_code", m.start, m.end);
  }
  for (const RegexMatch& m : accounts) {
    if (!sort_codes.empty() || labelled(account_labels, m.start)) {
      add("bank_account", "uk_account_number", m.start, m.end);
    }
  }
  const auto network_words = network_word().find_all(line);
  auto networked = [&](size_t s, size_t e) {
    return std::any_of(network_words.begin(), network_words.end(), [&](const RegexMatch& w) {
      return (w.end <= s && s - w.end <= kNetworkWordBefore) || (w.start >= e && w.start - e <= kNetworkWordAfter);
    });
  };
  const bool log_line = log_timestamp().search(line);
  for (const RegexMatch& m : ipv4_pattern().find_all(line)) {
    if (networked(m.start, m.end) && valid_ipv4(m.text(line))) add("ip_address", "ipv4", m.start, m.end);
  }
  for (const RegexMatch& m : ipv6_pattern().find_all(line)) {
    if (networked(m.start, m.end) && valid_ipv6(m.text(line))) add("ip_address", "ipv6", m.start, m.end);
  }
  for (IdentifierHit& h : hits) h.in_log_line = log_line && h.kind == "ip_address";
  // Hits never overlap, so no two share a start and the order is fully determined.
  std::sort(hits.begin(), hits.end(), [](const IdentifierHit& a, const IdentifierHit& b) { return a.start < b.start; });
  return hits;
}

}  // namespace velloran::detector
