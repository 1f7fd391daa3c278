/*
 * Checks the rules that decide whether a request may be served: the Host header, the launch token,
 * the session cookie that is looked up by name, and the allowed origins. The tests lean on near
 * misses, values one character or one label away from a good one, since a loose comparison would
 * let those through.
 */
#include "api/guards.h"

#include <gtest/gtest.h>

#include <sstream>

#include "api/launch_token.h"

namespace velloran::api {
namespace {

TEST(HostGuard, HostNameTable) {
  // Spaces are trimmed, letters lowered and a valid port dropped. A port that is empty, has a
  // non-digit or runs to six digits gives no name at all, and so does a bracketed IPv6 address.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"localhost:8100", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"  Localhost:80  ", "localhost"},
      {"LOCALHOST.", "localhost."},  // a name of its own, not allowed
      {"127.0.0.1.example", "127.0.0.1.example"},
      {"127.0.0.1:8231@evil", std::nullopt},
      {"localhost:80x", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:123456", std::nullopt},
      {"[::1]:8100", std::nullopt},
      {"[::1", std::nullopt},
      {":8100", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, host] : cases) {
    // The view points into the table row, which outlives the call; a missing header stays distinct
    // from an empty one.
    std::optional<std::string_view> h;
    if (header) h = *header;
    EXPECT_EQ(host_name(h), host) << header.value_or("<none>");
  }
}

TEST(HostGuard, OnlyTheTwoExactNamesAreAllowed) {
  EXPECT_TRUE(host_allowed("127.0.0.1"));
  EXPECT_TRUE(host_allowed("localhost"));
  // Names that merely begin or end like an allowed one are refused, and so is another loopback
  // address.
  for (const char* refused :
       {"127.0.0.1.example", "localhost.evil", "localhost.", "evil-localhost", "::1", "127.0.0.2"}) {
    EXPECT_FALSE(host_allowed(std::string(refused))) << refused;
  }
  EXPECT_FALSE(host_allowed(std::nullopt));
}

TEST(LaunchTokenGuard, TokenComparison) {
  const std::string token(43, 'k');
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches(std::nullopt, token));
  EXPECT_FALSE(token_matches(std::string(), token));
  EXPECT_FALSE(token_matches(token.substr(1), token));
  EXPECT_FALSE(token_matches(token + "k", token));
  // The length is right and only the last character differs, so a comparison of prefixes or
  // lengths would not catch it.
  EXPECT_FALSE(token_matches(std::string(42, 'k') + "x", token));
}

TEST(LaunchTokenGuard, CookieValueAmongOthers) {
  EXPECT_EQ(cookie_value("a=1; velloran_session=abc; b=2", "velloran_session"), "abc");
  EXPECT_EQ(cookie_value("velloran_session=\"q\"", "velloran_session"), "q");
  // The wanted name is the tail of this one, so a plain substring search would wrongly return abc.
  EXPECT_EQ(cookie_value("xvelloran_session=abc", "velloran_session"), std::nullopt);
  EXPECT_EQ(cookie_value("", "velloran_session"), std::nullopt);
}

TEST(LaunchToken, SuppliedTokenNeedsThirtyTwoCharacters) {
  std::ostringstream warn;
  const std::string thirty_two(32, 'a');
  EXPECT_EQ(resolve_launch_token(thirty_two, warn), thirty_two);
  EXPECT_EQ(resolve_launch_token("  " + thirty_two + "\n", warn), thirty_two);  // trimmed
  // Still empty at this point, so the text checked next comes from the 31-character token alone.
  EXPECT_EQ(warn.str(), "");

  std::string random = resolve_launch_token(std::string(31, 'a'), warn);
  EXPECT_EQ(warn.str(),
            "VELLORAN_LAUNCH_TOKEN is shorter than 32 characters; ignored, and a random token used "
            "instead.\n");
  EXPECT_EQ(random.size(), 43u);
  // These characters need no escaping in a URL query, where session_start_url places the token.
  EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  std::ostringstream quiet;
  // Two separate calls must not share a token, whether the setting is unset or blank.
  EXPECT_NE(resolve_launch_token(std::nullopt, quiet), resolve_launch_token("   ", quiet));
  EXPECT_EQ(quiet.str(), "");  // unset and blank are not "too short"
}

TEST(LaunchToken, SessionStartUrl) {
  EXPECT_EQ(session_start_url("http://127.0.0.1:8100/", "tok"),
            "http://127.0.0.1:8100/api/v1/session/start?launch=tok");
  // Unescaped, "+" could be read as a space and "&" would begin another parameter.
  EXPECT_EQ(session_start_url("http://127.0.0.1:5173", "a+b&c"),
            "http://127.0.0.1:5173/api/v1/session/start?launch=a%2Bb%26c");
}

TEST(Cors, NoOriginInAReleaseRunAndTheLocalDevelopmentOnesUnderDev) {
  for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:8100", "http://127.0.0.1:5173"}) {
    // With an empty list even the local origins are refused.
    EXPECT_FALSE(origin_allowed(origin, {})) << origin;
    EXPECT_TRUE(origin_allowed(origin, development_origins())) << origin;
  }
  // One differs in scheme, one in host and one in port; the last is empty.
  for (const char* origin : {"https://localhost:3000", "http://evil.example", "http://127.0.0.1:5174", ""}) {
    EXPECT_FALSE(origin_allowed(origin, development_origins())) << origin;
  }
}

}  // namespace
}  // namespace velloran::api
