/*
 * Checks the small pieces a launch is made of: reading a handoff link, sorting out the command
 * line, placing the window, and reporting a failed start in a log file or on a page. They are
 * plain functions tested one by one, mostly with tables of input and expected result. Streams,
 * folder and time are passed in, so the tests can compare exact output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/command_line.h"
#include "app/crash_log.h"
#include "app/handoff_url.h"
#include "app/port_conflict_page.h"
#include "app/window_geometry.h"
#include "support/test_support.h"

namespace velloran::app {
namespace {

TEST(HandoffUrl, ParseTable) {
  // nullopt means the text is no usable handoff link. Scheme and host are matched without regard
  // to case and the host may be left out, but another host is refused. The first non-empty bundle
  // wins, "+" reads as a space, and a fragment is not part of the value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"velloran://open-matter?bundle=/tmp/b.zip", "/tmp/b.zip"},
      {"velloran://?bundle=/tmp/b.zip", "/tmp/b.zip"},
      {"VELLORAN://Open-Matter?bundle=x", "x"},
      {"velloran://open-matter?bundle=%2Fhome%2Fop%2FMy+Bundle.zip", "/home/op/My Bundle.zip"},
      // decoded twice: %2520 -> %20 -> space
      {"velloran://open-matter?bundle=C%3A%5CUsers%5Cop%5Ca%2520b.zip", "C:\\Users\\op\\a b.zip"},
      {"velloran://open-matter?other=1&bundle=first&bundle=second", "first"},
      {"velloran://open-matter?bundle=&bundle=second", "second"},
      {"velloran://open-matter?bundle=x#frag", "x"},
      {"velloran://other?bundle=x", std::nullopt},
      {"velloran://open-matter", std::nullopt},
      {"velloran://open-matter?bundle=", std::nullopt},
      {"https://open-matter?bundle=x", std::nullopt},
      {"velloran://[open-matter?bundle=x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(parse_handoff_url(url), path) << url;
}

TEST(HandoffUrl, TheFirstUrlArgumentIsTakenOut) {
  std::vector<std::string> args = {"velloran", "--no-window", "velloran://open-matter?bundle=a",
                                   "velloran://open-matter?bundle=b"};
  // The argument is removed from the vector itself, so what remains can go to the option parser; a
  // second link stays behind.
  EXPECT_EQ(take_url_argument(args), "velloran://open-matter?bundle=a");
  EXPECT_EQ(args, (std::vector<std::string>{"velloran", "--no-window", "velloran://open-matter?bundle=b"}));
  std::vector<std::string> none = {"velloran", "--dev"};
  EXPECT_EQ(take_url_argument(none), std::nullopt);
}

TEST(WindowGeometry, SizesAndPositions) {
  // Width is 92% of the screen held between 1024 and 1440, height 90% held between 600 and 900,
  // and the rest is split evenly. For 1280x720 that gives 1177 (from 1177.6) by 648, at x = 103 /
  // 2 = 51 and y = 72 / 2 = 36. On 1000x560 the minimum is larger than the screen, so the position
  // stops at 0 instead of going negative. If either side is 0, the largest size is used and no
  // position is given.
  struct Case {
    int sw, sh, w, h;
    std::optional<int> x, y;
  } cases[] = {
      {1280, 720, 1177, 648, 51, 36},
      {1000, 560, 1024, 600, 0, 0},
      {2560, 1440, 1440, 900, 560, 270},
      {0, 0, 1440, 900, std::nullopt, std::nullopt},
      {1920, 0, 1440, 900, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    WindowGeometry g = window_geometry(c.sw, c.sh);
    EXPECT_EQ(g.width, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(g.height, c.h) << c.sw << "x" << c.sh;
    EXPECT_EQ(g.x, c.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(g.y, c.y) << c.sw << "x" << c.sh;
  }
}

TEST(CommandLine, OptionsAndDefaults) {
  std::ostringstream out, err;
  auto defaults = parse_command_line({"velloran"}, out, err);
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->port, 8100);
  EXPECT_FALSE(defaults.options->dev);
  EXPECT_FALSE(defaults.options->no_window);
  EXPECT_FALSE(defaults.options->ingest_handoff_bundle);

  auto all = parse_command_line(
      {"velloran", "--dev", "--port", "9001", "--no-window", "--ingest-handoff-bundle", "~/b.zip"}, out, err);
  ASSERT_TRUE(all.options);
  EXPECT_TRUE(all.options->dev);
  EXPECT_EQ(all.options->port, 9001);
  EXPECT_TRUE(all.options->no_window);
  // The "~" is handed on as typed; parsing does not expand it.
  EXPECT_EQ(all.options->ingest_handoff_bundle, "~/b.zip");
}

TEST(CommandLine, BadArgumentsEndWithStatusTwoAndHelpWithZero) {
  // 70000 is a number but lies above 65535, the highest TCP port. The last case is a stray
  // positional argument, refused just like an unknown option.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"velloran", "--port", "abc"}, std::vector<std::string>{"velloran", "--port", "70000"},
        std::vector<std::string>{"velloran", "--frobnicate"}, std::vector<std::string>{"velloran", "velloran:/x"}}) {
    std::ostringstream out, err;
    auto parsed = parse_command_line(bad, out, err);
    EXPECT_FALSE(parsed.options) << bad[1];
    EXPECT_EQ(parsed.exit_code, 2) << bad[1];
  }
  std::ostringstream out, err;
  auto help = parse_command_line({"velloran", "--help"}, out, err);
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exit_code, 0);
  // Help is written to the first stream, the one for normal output.
  EXPECT_NE(out.str().find("Velloran Desktop"), std::string::npos);
  EXPECT_NE(out.str().find("API server port (default: 8100)"), std::string::npos);
  EXPECT_NE(out.str().find("Start API only, no native window (headless mode)"), std::string::npos);
  EXPECT_NE(out.str().find("Open and ingest this handoff bundle (.zip) on launch"), std::string::npos);
}

TEST(CrashLog, NamedByLocalTimeWithTypeAndMessage) {
  testing::TempDir dir;
  testing::ScopedEnv tz("TZ", "UTC");
  // Makes the C library take up the changed TZ; without it the local time in the file name could
  // still follow the zone read earlier.
  tzset();
  auto when = std::chrono::system_clock::from_time_t(1765880645);  // 2025-12-16 10:24:05 UTC
  auto file = write_crash_log(dir.path(), std::runtime_error("cannot bind"), "serving 127.0.0.1:8100", when);
  EXPECT_EQ(file.filename(), "api-start-error-20251216-102405.log");
  std::string text = testing::read_file(file);
  // rfind with position 0 can only match at the start, so this tests that the log begins with the
  // type and message, followed by a blank line.
  EXPECT_EQ(text.rfind("std::runtime_error: cannot bind\n\n", 0), 0u) << text;
}

TEST(PortConflictPage, NamesThePort) {
  std::string page = port_conflict_page(8123);
  EXPECT_NE(page.find("Velloran can't start"), std::string::npos);
  EXPECT_NE(page.find("Port <code>127.0.0.1:8123</code> is already in use."), std::string::npos);
  EXPECT_NE(page.find("Quit the other instance (or the conflicting app), then open Velloran again."),
            std::string::npos);
}

}  // namespace
}  // namespace velloran::app
