// Randomness from the operating system's cryptographic source, and the forms
// built from it: record identifiers and URL-safe secrets.
#pragma once

#include <string>
#include <string_view>

namespace velloran {

// `n` bytes from the cryptographic random source. Throws `Error` on failure;
// there is no weaker fallback.
std::string random_bytes(size_t n);

// URL-safe Base64 (the '-' and '_' alphabet of RFC 4648) without '=' padding.
std::string base64url_nopad(std::string_view bytes);

// A record identifier: a random version-4 UUID as 32 lower-case hexadecimal
// characters without hyphens.
std::string new_id();

}  // namespace velloran
