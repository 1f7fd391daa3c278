// The identifiers UK records carry: National Insurance numbers, NHS
// numbers, bank sort codes and account numbers, IBANs, payment card numbers,
// and IP addresses. Each is found only in its own shape and, where it has
// one, with its check digits valid: a number that fails its check is not
// the identifier it resembles. Pure functions over a line's text; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloran::detector {

struct IdentifierHit {
  std::string kind;     // "national_insurance", "nhs_number", "bank_account", "iban", "payment_card", "ip_address"
  std::string pattern;  // the sub-kind: "uk_nino", "nhs_number", "uk_sort_code", "uk_account_number", "iban",
                        // "payment_card", "ipv4", "ipv6"
  size_t start = 0;     // byte offsets into the line
  size_t end = 0;
  bool in_log_line = false;  // an IP address on a line that opens with a timestamp
};

// Two prefix letters from the allocated set (neither D, F, I, Q, U nor V
// first; nor O second; none of BG, GB, KN, NK, NT, TN, ZZ), six digits, a
// suffix A to D; blanks removed, upper case.
bool valid_nino(std::string_view compact);
// Ten digits whose last is the modulus-11 check of the nine before, in an
// issued range (Scotland's opening with a day and month).
bool valid_nhs_number(std::string_view digits);
// Letters, two check digits, then the account; mod-97 of the rearranged
// number is 1. Blanks removed.
bool valid_iban(std::string_view compact);
bool luhn_valid(std::string_view digits);
// A card issuer's prefix and a length it issues (Visa, Mastercard, American
// Express, Discover, Diners Club, JCB, Maestro, UnionPay).
bool known_card_issuer(std::string_view digits);
bool valid_ipv4(std::string_view text);
bool valid_ipv6(std::string_view text);

// Every identifier on one line of text (words joined by single spaces), in
// text order. Sort codes and account numbers count only in each other's
// company or after their own label ("Sort code: 12-34-56"); unbroken NHS
// numbers only on a line that speaks of health; IP addresses only near a
// network word ("IP", "host", "server", "login"...), so that a version such
// as 3.10.1.2 in a manual is not taken for one.
std::vector<IdentifierHit> find_identifiers(std::string_view line);

}  // namespace velloran::detector
