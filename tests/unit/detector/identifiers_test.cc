// Identifiers on a line: each in its own shape, with its check digits, and
// standing on its own.
#include "detector/identifiers.h"

#include <gtest/gtest.h>

namespace velloran::detector {
namespace {

// "pattern:text" of every hit, with "(log)" for an address in a log line.
std::vector<std::string> hits(const std::string& line) {
  std::vector<std::string> out;
  for (const IdentifierHit& h : find_identifiers(line)) {
    out.push_back(h.pattern + ":" + line.substr(h.start, h.end - h.start) + (h.in_log_line ? " (log)" : ""));
  }
  return out;
}

using Hits = std::vector<std::string>;

TEST(Identifiers, EachInItsShapeWithItsCheck) {
  struct {
    const char* line;
    Hits expected;
  } cases[] = {
      // National Insurance numbers: the allocated prefixes and suffixes only.
      {"NI number AB 12 34 56 C on file", {"uk_nino:AB 12 34 56 C"}},
      {"NI number AB123456C on file", {"uk_nino:AB123456C"}},
      {"NI number AB 123456 C on file", {"uk_nino:AB 123456 C"}},
      {"GB 12 34 56 A is never issued", {}},
      {"DA 12 34 56 A has a refused first letter", {}},
      {"AO 12 34 56 A has a refused second letter", {}},
      {"AB 12 34 56 E has no such suffix", {}},
      {"XAB123456C is part of a longer code", {}},
      // NHS numbers: the modulus-11 check.
      {"NHS no. 943 476 5919 registered", {"nhs_number:943 476 5919"}},
      {"NHS no. 9434765919 registered", {"nhs_number:9434765919"}},
      {"NHS no. 943 476 5918 fails its check", {}},
      {"Serial 19434765919 is a longer number", {}},
      {"Order 9434765919 shipped", {}},               // unbroken, on a line that does not speak of health
      {"NHS no. 023 456 7899 was never issued", {}},  // 02/34: no month of a Scottish date of birth
      // Bank details: together, or each after its label.
      {"Sort code 20-00-00 account 12345678", {"uk_sort_code:20-00-00", "uk_account_number:12345678"}},
      {"Sort code: 20-00-00", {"uk_sort_code:20-00-00"}},
      {"Account number: 12345678", {"uk_account_number:12345678"}},
      {"Score 20-00-00 at half time", {}},
      {"Order 12345678 shipped", {}},
      // IBANs: mod-97.
      {"IBAN GB82 WEST 1234 5698 7654 32", {"iban:GB82 WEST 1234 5698 7654 32"}},
      {"IBAN GB82 WEST 1234 5698 7654 33", {}},
      // Payment cards: Luhn and a known issuer.
      {"Card 4111 1111 1111 1111 expires", {"payment_card:4111 1111 1111 1111"}},
      {"Card 3782 822463 10005 expires", {"payment_card:3782 822463 10005"}},
      {"Card 5555555555554444 expires", {"payment_card:5555555555554444"}},
      {"Card 4111 1111 1111 1112 fails Luhn", {}},
      {"Card 9111 1111 1111 1110 has no issuer", {}},
      {"Call +4111 1111 1111 1111 now", {}},
      // IP addresses: valid, and beside a network word.
      {"Login from 192.168.10.20 refused", {"ipv4:192.168.10.20"}},
      {"Server at 2001:db8::1 answered", {"ipv6:2001:db8::1"}},
      {"2024-03-01 12:00:01 Failed login from 192.168.10.20", {"ipv4:192.168.10.20 (log)"}},
      {"Version 3.10.1.2 was released", {}},
      {"Upgrade from 2.17.0.1 to 2.18.0.0 next month, then restart the server", {}},  // the network word is far off
      {"Call std::vector and d::e from the IP code", {}},
      {"Host 256.1.1.1 is no address", {}},
      {"Host 1.02.3.4 has a padded part", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(c.line), c.expected) << c.line;
}

TEST(Identifiers, Checks) {
  EXPECT_TRUE(valid_nhs_number("9434765919"));
  EXPECT_FALSE(valid_nhs_number("943476591"));
  EXPECT_TRUE(valid_iban("GB82WEST12345698765432"));
  EXPECT_FALSE(valid_iban("GB82WEST1234569876543"));
  EXPECT_TRUE(luhn_valid("378282246310005"));
  EXPECT_TRUE(known_card_issuer("378282246310005"));
  EXPECT_FALSE(known_card_issuer("37828224631000"));  // American Express numbers have fifteen digits
  EXPECT_TRUE(valid_ipv4("10.0.0.1"));
  EXPECT_FALSE(valid_ipv4("10.0.0"));
  EXPECT_FALSE(valid_ipv6("12:30:45"));
  EXPECT_FALSE(valid_ipv6("::"));
  EXPECT_TRUE(valid_ipv6("fe80::1"));
  EXPECT_FALSE(valid_nino("QQ123456C"));  // the documentation prefix
}

}  // namespace
}  // namespace velloran::detector
