/*
 * Settles the process's launch token and builds the address that hands it to the browser, where
 * run_guards compares it with the "launch" query value.
 */
#include "api/launch_token.h"

#include <iostream>

#include "api/guards.h"
#include "common/env.h"
#include "common/random.h"
#include "common/text.h"

namespace velloran::api {

std::string resolve_launch_token(const std::optional<std::string>& supplied, std::ostream& warn) {
  // An unset or blank value falls through to a random token without a notice; only a short one is
  // reported.
  if (supplied) {
    std::string value(trim(*supplied));
    if (!value.empty()) {
      if (utf8_decode(value).size() >= kMinSuppliedTokenLength) return value;
      warn << "VELLORAN_LAUNCH_TOKEN is shorter than 32 characters; ignored, and a random token "
              "used instead."
           << std::endl;
    }
  }
  // 32 bytes make 43 characters without padding.
  return base64url_nopad(random_bytes(32));
}

const std::string& launch_token() {
  // A static local is initialised once, even with several threads, so later changes to the
  // environment have no effect.
  static const std::string token = resolve_launch_token(env_get("VELLORAN_LAUNCH_TOKEN"), std::cerr);
  return token;
}

std::string session_start_url(std::string_view origin, std::string_view token) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A random token is URL-safe already; a supplied one may hold any character,
  // so it is percent-encoded to arrive unchanged.
  std::string encoded;
  // "a+b" becomes "a%2Bb". The unsigned type keeps c >> 4 within the sixteen digits for bytes
  // above 0x7F.
  for (unsigned char c : token) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xf]);
    }
  }
  return base + std::string(SESSION_START_PATH) + "?launch=" + encoded;
}

}  // namespace velloran::api
