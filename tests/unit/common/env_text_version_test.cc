/*
 * Checks the shared helpers for environment settings, UTF-8 text, JSON and version names. The
 * settings tests set or unset variables through ScopedEnv, where nullopt means unset, and collect
 * warnings in a stream of their own. The text and JSON tests centre on bytes that are not valid
 * UTF-8, which have to survive a round trip, and on nesting, which is limited for text from
 * outside.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/env.h"
#include "common/json.h"
#include "common/text.h"
#include "common/version.h"
#include "support/test_support.h"

namespace velloran {
namespace {

using testing::ScopedEnv;

TEST(Env, NewNameWinsWheneverSetAndTheOldIsNotRead) {
  ScopedEnv a("VELLORAN_DB_PATH", "/data/new.db");
  ScopedEnv b("KVX_DB_PATH", "/data/old.db");
  std::ostringstream warn;
  EXPECT_EQ(resolve_registry_db_path(warn), "/data/new.db");
  EXPECT_EQ(warn.str(), "");
}

TEST(Env, EmptyNewValueStillCountsAsSet) {
  ScopedEnv a("VELLORAN_WORKSPACE_ROOT", "");
  ScopedEnv b("KVX_WORKSPACE_ROOT", "/old");
  std::ostringstream warn;
  // Set but empty is not the same as unset: the empty value is returned and hides the old name,
  // without a warning.
  EXPECT_EQ(env_with_deprecated_fallback("VELLORAN_WORKSPACE_ROOT", "KVX_WORKSPACE_ROOT", warn), "");
  EXPECT_EQ(warn.str(), "");
}

TEST(Env, OldNameAloneIsUsedWithAWarningEachTime) {
  ScopedEnv a("VELLORAN_WORKSPACE_ROOT", std::nullopt);
  ScopedEnv b("KVX_WORKSPACE_ROOT", "~/ws");
  ScopedEnv home("HOME", "/home/op");
  std::ostringstream warn;
  EXPECT_EQ(resolve_workspace_root(warn), "/home/op/ws");
  // The second call shows that the warning is not held back after the first time, hence the
  // doubled line below.
  resolve_workspace_root(warn);
  const std::string line = "WARNING: KVX_WORKSPACE_ROOT is deprecated; use VELLORAN_WORKSPACE_ROOT instead.\n";
  EXPECT_EQ(warn.str(), line + line);
}

TEST(Env, DefaultsLiveUnderTheHomeFolder) {
  ScopedEnv a("VELLORAN_DB_PATH", std::nullopt);
  ScopedEnv b("KVX_DB_PATH", std::nullopt);
  ScopedEnv home("HOME", "/home/op");
  std::ostringstream warn;
  EXPECT_EQ(resolve_registry_db_path(warn), "/home/op/.velloran/registry.db");
  EXPECT_EQ(resolve_workspace_root(warn), "/home/op/.velloran/workspace");
}

TEST(Env, ExpandUser) {
  ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(expand_user("~"), "/home/op");
  EXPECT_EQ(expand_user("~/b.zip"), "/home/op/b.zip");
  // A "~" counts only at the very start of the path.
  EXPECT_EQ(expand_user("/abs/~/x"), "/abs/~/x");
  // A user that cannot be found leaves the text unchanged instead of failing.
  EXPECT_EQ(expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
}

TEST(Env, FlagIsOneAfterTrimming) {
  {
    ScopedEnv v("VELLORAN_API_DOCS", " 1 ");
    EXPECT_TRUE(env_flag_is_one("VELLORAN_API_DOCS"));
  }
  // Words such as "true" do not switch a flag on, and "11" shows that the whole value is compared,
  // not just its first character.
  for (const char* off : {"0", "true", "", "11"}) {
    ScopedEnv v("VELLORAN_API_DOCS", off);
    EXPECT_FALSE(env_flag_is_one("VELLORAN_API_DOCS")) << off;
  }
}

TEST(Text, Utf8RoundTripKeepsStrayBytes) {
  const std::string texts[] = {"plain",    "caf\xC3\xA9", "\xF0\x9F\x93\x84 doc", "bad\xFF\xFE", "\xC3",
                               "\xE2\x82", "\xC0\xAF" /* overlong '/' */};
  for (const auto& t : texts) EXPECT_EQ(utf8_encode(utf8_decode(t)), t);
  // Decoding counts characters: the two bytes of the accented letter become one, so five bytes
  // give four.
  EXPECT_EQ(utf8_decode("caf\xC3\xA9").size(), 4u);
  EXPECT_EQ(utf8_decode("\xC0\xAF").size(), 2u);  // an overlong form is two stray bytes
}

TEST(Json, WhatJsonDumpsWroteReadsBackByteForByte) {
  // Stray bytes, a real NUL before a Latin-1 letter, a character beyond the
  // Basic Multilingual Plane, and a key with a stray byte.
  const Json value = {{"path", std::string("/home/x/caf\xe9 notes.pdf")},
                      {"label", std::string("a\0\xc3\xa9"
                                            "b",
                                            5)},
                      {"emoji", "\xf0\x9f\x98\x80"},
                      {std::string("k\xff"), Json::array({std::string("\x80\xff")})}};
  const std::string text = json_dumps(value);                     // the stored form: ASCII with escapes
  EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded());  // a strict reader refuses it
  EXPECT_TRUE(json_loads(text) == value) << text;                 // (a Json with stray bytes cannot be printed)
  // Text that is cut off gives a discarded value, not an exception, so callers have to test for
  // it.
  EXPECT_TRUE(json_loads("{\"a\": ").is_discarded());
  // The escape comes back as the two UTF-8 bytes of the letter.
  EXPECT_EQ(json_loads("{\"a\": \"\\u00e9\"}")["a"], "\xc3\xa9");
}

TEST(Json, TextFromOutsideNestedTooDeepIsRefusedBeforeItIsParsed) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(json_nesting_depth(nested(64)), 64u);
  // The outer object is level 1, the list under "b" level 2 and the object in it level 3. The
  // escaped quote must not end its string, or the brackets after it would be counted.
  EXPECT_EQ(json_nesting_depth(R"({"a": "[[[[", "b": [{"c": "\"]]"}]})"), 3u);  // brackets in strings do not count
  EXPECT_NO_THROW(parse_outside_json(nested(64)));
  // 64 levels are the most that pass. parse_outside_json throws beyond that, while json_loads
  // reports the same refusal as a discarded value.
  EXPECT_THROW(parse_outside_json(nested(65)), JsonTooDeepError);
  EXPECT_THROW(parse_outside_json(nested(1000000)), JsonTooDeepError);
  EXPECT_TRUE(json_loads(nested(1000000)).is_discarded());
  EXPECT_EQ(json_loads(nested(3)), Json::parse("[[[]]]"));
}

TEST(Version, ReleaseVersionAndLabel) {
  struct Case {
    const char* version;
    const char* suffix;
    const char* release;
    const char* label;
  } cases[] = {
      {"1.2.0", "", "1.2.0", "1.2.0"},
      {"1.2.0", "rc1", "1.2.0rc1", "1.2 rc1"},
      {"1.2.1", "rc1", "1.2.1rc1", "1.2.1 rc1"},
      {"1.10.0", "b2", "1.10.0b2", "1.10 b2"},
  };
  // With a suffix the label drops a final ".0", so 1.2.0 becomes "1.2 rc1" and 1.10.0 becomes
  // "1.10 b2", while 1.2.1 keeps its last part. Without a suffix nothing is dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(release_version(c.version, c.suffix), c.release);
    EXPECT_EQ(version_label(c.version, c.suffix), c.label);
  }
  EXPECT_EQ(release_version(), std::string(kPackageVersion) + std::string(prerelease_suffix()));
}

}  // namespace
}  // namespace velloran
