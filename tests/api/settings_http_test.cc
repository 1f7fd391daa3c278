// The settings routes: terms of use and their acceptance record, the privacy
// switch (written at once, read at the next start), the operator's name and
// the update check. The home folder is the test's own.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Runs the settings routes against a program whose home is the test's own folder. Files under
// velloran_home() are written and read directly, so each test can check both what a route answers
// and what it leaves on disk.
class Settings : public ::testing::Test {
 protected:
  fs::path velloran_home() const { return served.home.path() / ".velloran"; }
  Served served;
  // Has to stay below served: members are initialised in the order they are declared, and this one
  // reads served.home.
  testing::ScopedEnv home_{"HOME", served.home.path().string()};
};

TEST_F(Settings, TermsAreShownAndTheirAcceptanceRecordedForTheCurrentVersionOnly) {
  Json t = served.ok("GET", "/eula");
  EXPECT_EQ(t["accepted"], false);
  EXPECT_EQ(t["current_version"], "1.1");
  EXPECT_TRUE(t["accepted_version"].is_null());
  EXPECT_TRUE(t["accepted_at"].is_null());
  EXPECT_TRUE(t["terms_url"].is_string());
  EXPECT_NE(t["text"].get<std::string>().find("Velloran — terms of use (version 1.1)"), std::string::npos)
      << "the text the program ships";

  // The record is replaced behind the program's back while it runs, so the next answer must come
  // from the file and not from what the first request saw.
  testing::write_file(velloran_home() / "eula-acceptance.json",
                      R"({"accepted_version": "1.0", "accepted_at": "2025-01-01T00:00:00+00:00"})");
  t = served.ok("GET", "/eula");
  EXPECT_EQ(t["accepted"], false) << "an older version is asked for again";
  EXPECT_EQ(t["accepted_version"], "1.0");

  // The source counts in microseconds, hence seconds times 1000000; the int64_t keeps the product
  // from overflowing an int. The second source is 60 seconds later, which turns 09:05:07 into
  // 09:06:07.
  set_clock_source_for_testing([] { return int64_t{1772528707} * 1000000; });
  const Json first = served.ok("POST", "/eula/accept");
  set_clock_source_for_testing([] { return int64_t{1772528767} * 1000000; });
  const Json second = served.ok("POST", "/eula/accept");
  set_clock_source_for_testing({});
  EXPECT_EQ(first["accepted"], true);
  EXPECT_EQ(first["accepted_at"], "2026-03-03T09:05:07+00:00");
  EXPECT_EQ(second["accepted_at"], "2026-03-03T09:06:07+00:00") << "accepting again overwrites the time";
  const Json record = Json::parse(testing::read_file(velloran_home() / "eula-acceptance.json"));
  EXPECT_EQ(record, (Json{{"accepted_version", "1.1"}, {"accepted_at", "2026-03-03T09:06:07+00:00"}}));

  // The first is not JSON at all; the other two are valid JSON but not objects. Each must read as
  // "not accepted" instead of failing the request.
  for (const char* broken : {"{not json", "[]", "\"1.1\""}) {
    testing::write_file(velloran_home() / "eula-acceptance.json", broken);
    EXPECT_EQ(served.ok("GET", "/eula")["accepted"], false) << broken;
  }
}

TEST_F(Settings, ThePrivacySwitchTakesTheTruthOfWhatItIsGiven) {
  Json p = served.ok("GET", "/settings/privacy");
  EXPECT_EQ(p["error_reporting"],
            (Json{{"error_reporting_enabled", true}, {"decided", false}, {"decided_at", nullptr}}));
  EXPECT_EQ(p["class_a_telemetry"], (Json{{"enabled", true}, {"scope", "local_only"}}));
  EXPECT_EQ(p["analytics"], false);

  // Zero, null, false and empty strings, lists and objects switch reporting off; everything else
  // switches it on. So "no" and [0] both mean on, since neither is empty.
  const std::vector<std::pair<Json, bool>> cases = {
      {0, false},     {"", false}, {Json::array(), false}, {Json::object(), false},  {nullptr, false},
      {false, false}, {1, true},   {"no", true},           {Json::array({0}), true}, {true, true},
      {0.5, true}};
  for (const auto& [value, on] : cases) {
    const Json answer = served.ok("POST", "/settings/privacy", Json{{"error_reporting", value}});
    EXPECT_EQ(answer["error_reporting_enabled"], on) << value.dump();
    EXPECT_EQ(answer["decided"], true);
  }
  // Off is the opposite of the fresh default, so falling back to that default on an empty object
  // would show up as true.
  served.ok("POST", "/settings/privacy", Json{{"error_reporting", 0}});
  const Json unchanged = served.ok("POST", "/settings/privacy", Json::object());
  EXPECT_EQ(unchanged["error_reporting_enabled"], false) << "an object without the key changes nothing";
  const Json stored = Json::parse(testing::read_file(velloran_home() / "privacy.json"));
  EXPECT_EQ(stored["error_reporting"], false);
  EXPECT_FALSE(stored.contains("device_id"));
}

TEST_F(Settings, TheOperatorsNameAndTheUpdateCheckAnswer) {
  const Json name = served.ok("GET", "/system/operator-name");
  // Stops the test here if the name is not a string, because get<std::string>() below would throw.
  ASSERT_TRUE(name["name"].is_string());
  EXPECT_FALSE(name["name"].get<std::string>().empty()) << "this account has a name or a login";
  EXPECT_EQ(served.ok("GET", "/updates/check"),
            (Json{{"update_available", false}, {"current_version", "1.2.0"}, {"auto_update_available", false}}));
  EXPECT_EQ(served.ok("POST", "/updates/apply"), (Json{{"status", "noop"}, {"reason", "no_auto_update_in_m1"}}));
}

}  // namespace
}  // namespace velloran::api
