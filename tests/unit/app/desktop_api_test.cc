/*
 * Sends JSON messages through DesktopApi and checks the answers without starting a real program or
 * showing a real dialog. A message goes through ask(), which hands it to the api together with a
 * fake window and insists on exactly one answer. Spawns stands in for starting a process and
 * FakeHost for the dialogs, and both record what they were asked, so a refused call can also be
 * shown to have had no side effect. The api gets a function that points back into a Spawns, so the
 * Spawns is declared before the api and has to outlive it.
 */
#include "app/desktop_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using velloran::testing::ScopedEnv;
using velloran::testing::TempDir;
using velloran::testing::write_file;

// Records what would have been started; `starts` says whether it could be.
struct Spawns {
  // One argument list per attempt, recorded even when `starts` is false, so failed starts can be
  // counted too.
  std::vector<std::vector<std::string>> started;
  bool starts = true;
  // The function keeps `this`, so the Spawns must stay where it is while the api can still call
  // it; `starts` is read at each call, not when the function is made.
  DesktopApi::Spawn spawn() {
    return [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return starts;
    };
  }
};

// A window whose dialogs answer with `chosen`, remembering what was asked.
struct FakeHost : PickerHost {
  bool window = true;
  std::optional<std::string> chosen;
  // Pointers, not copies: tests read the specs after the call has returned, so a spec has to live
  // longer than the call that shows it.
  std::vector<const PickerSpec*> asked;
  bool has_window() const override { return window; }
  // Answers before it returns, which is what lets ask() look at the result straight after the
  // call.
  void pick(const PickerSpec& spec, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(&spec);
    done(chosen);
  }
};

BridgeAnswer ask(const DesktopApi& api, PickerHost& host, const std::string& message) {
  // Stays empty until the callback runs, so this one optional reveals both a second answer and a
  // missing one.
  std::optional<BridgeAnswer> got;
  api.call(message, host, [&](BridgeAnswer a) {
    EXPECT_FALSE(got) << "answered twice";
    got = std::move(a);
  });
  EXPECT_TRUE(got) << "not answered: " << message;
  // A missing answer is a non-fatal failure, so an empty one is returned and the test can go on.
  return got.value_or(BridgeAnswer{});
}

TEST(DesktopApi, FileActionsStartTheOpenerOnlyForAPathThatExists) {
  TempDir home;
  // With HOME in the temporary folder, "~/packs/pack.zip" must expand to the same file as the
  // absolute path.
  ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home.path() / "packs");
  write_file(home.path() / "packs" / "pack.zip", "zip");
  const std::string file = (home.path() / "packs" / "pack.zip").string();
  const std::string folder = (home.path() / "packs").string();
  struct Case {
    const char* method;
    std::string path;
    std::string answer;
    std::vector<std::vector<std::string>> started;
  };
  const Case cases[] = {
      {"open_path", file, "true", {{"xdg-open", file}}},
      {"open_path", "~/packs/pack.zip", "true", {{"xdg-open", file}}},
      {"reveal_path", file, "true", {{"xdg-open", folder}}},  // the folder, not the file
      {"open_path", "", "false", {}},
      {"reveal_path", "", "false", {}},
      {"open_path", (home.path() / "gone.pdf").string(), "false", {}},
      {"reveal_path", "~/gone.zip", "false", {}},
  };
  for (const Case& c : cases) {
    Spawns spawns;
    DesktopApi api(spawns.spawn());
    FakeHost host;
    nlohmann::json message = {{"method", c.method}, {"args", {c.path}}};
    BridgeAnswer a = ask(api, host, message.dump());
    EXPECT_EQ(a.json, c.answer) << c.method << " " << c.path;
    EXPECT_EQ(spawns.started, c.started) << c.method << " " << c.path;
    EXPECT_TRUE(host.asked.empty());
  }
}

TEST(DesktopApi, AnOpenerThatWillNotStartAnswersFalse) {
  TempDir dir;
  write_file(dir.path() / "a.pdf", "%PDF");
  Spawns spawns;
  spawns.starts = false;
  DesktopApi api(spawns.spawn());
  EXPECT_FALSE(api.open_path((dir.path() / "a.pdf").string()));
  EXPECT_FALSE(api.reveal_path((dir.path() / "a.pdf").string()));
  // Two recorded attempts show that the false came from the failed start and not from the check
  // that the file exists.
  EXPECT_EQ(spawns.started.size(), 2u);
}

TEST(DesktopApi, APathThatLooksLikeAnOptionIsPassedAsAPath) {
  TempDir dir;
  write_file(dir.path() / "--help", "x");
  std::error_code ec;
  fs::path before = fs::current_path();
  // A relative name needs the working folder, which belongs to the whole process. It is therefore
  // put back before the first check, as a failed ASSERT would leave the test early.
  fs::current_path(dir.path());
  Spawns spawns;
  DesktopApi api(spawns.spawn());
  bool opened = api.open_path("--help");
  fs::current_path(before, ec);
  EXPECT_TRUE(opened);
  ASSERT_EQ(spawns.started.size(), 1u);
  // The "./" names the same file but keeps the opener from reading the argument as one of its own
  // options.
  EXPECT_EQ(spawns.started[0], (std::vector<std::string>{"xdg-open", "./--help"}));
}

TEST(DesktopApi, PickersOfferTheirFiltersInOrderAndAnswerThePathOrNull) {
  struct Case {
    const char* method;
    bool folder;
    std::vector<std::string> filters;
  };
  const Case cases[] = {
      {"pick_folder", true, {}},
      {"pick_handoff_zip", false, {"Handoff bundle (*.zip)", "All files (*.*)"}},
      {"pick_pdf", false, {"PDF document (*.pdf)", "All files (*.*)"}},
      {"pick_backup_zip", false, {"Orvanta backup (*.orvbackup)", "All files (*.*)"}},
  };
  Spawns spawns;
  DesktopApi api(spawns.spawn());
  for (const Case& c : cases) {
    const std::string message = nlohmann::json{{"method", c.method}, {"args", nlohmann::json::array()}}.dump();
    FakeHost host;
    host.chosen = "/home/op/Zoë's \"case\"";
    // The answer is a JSON string: the double quotes in the path come back escaped, while the
    // apostrophe and the UTF-8 letter stay as they are.
    EXPECT_EQ(ask(api, host, message).json, R"("/home/op/Zoë's \"case\"")") << c.method;
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0]->folder, c.folder) << c.method;
    std::vector<std::string> names;
    for (const FileFilter& f : host.asked[0]->filters) names.push_back(f.name);
    EXPECT_EQ(names, c.filters) << c.method;

    host.chosen.reset();  // cancelled
    EXPECT_EQ(ask(api, host, message).json, "null") << c.method;

    FakeHost no_window;
    no_window.window = false;
    EXPECT_EQ(ask(api, no_window, message).json, "null") << c.method;
    EXPECT_TRUE(no_window.asked.empty()) << c.method << ": a dialog without a window";
  }
  EXPECT_TRUE(spawns.started.empty());
}

TEST(DesktopApi, ACallThatIsNotOneOfItsOwnIsAnsweredWithAnError) {
  // The rows run from text that is not a JSON object, through a missing or non-string method and
  // an unknown name, to arguments of the wrong shape, number or type.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "A desktop call names its method."},
      {"[]", "A desktop call names its method."},
      {R"({"args": []})", "A desktop call names its method."},
      {R"({"method": 7})", "A desktop call names its method."},
      {R"({"method": "format_disk", "args": []})", "The desktop has no call named \"format_disk\"."},
      {R"({"method": "open_path", "args": "/etc/passwd"})", "The arguments of open_path are a list."},
      {R"({"method": "open_path", "args": []})", "open_path takes one path."},
      {R"({"method": "reveal_path", "args": [1]})", "reveal_path takes one path."},
      {R"({"method": "open_path", "args": ["/a", "/b"]})", "open_path takes one path."},
  };
  Spawns spawns;
  DesktopApi api(spawns.spawn());
  for (const auto& [message, error] : cases) {
    FakeHost host;
    BridgeAnswer a = ask(api, host, message);
    EXPECT_EQ(a.error, error) << message;
    EXPECT_TRUE(a.json.empty()) << message;
  }
  EXPECT_TRUE(spawns.started.empty());
}

TEST(DesktopApi, AChosenNameThatIsNotUtf8IsRefusedRatherThanChanged) {
  Spawns spawns;
  DesktopApi api(spawns.spawn());
  FakeHost host;
  // The byte E9 opens a three-byte sequence in UTF-8 and the dot after it cannot continue one, so
  // the name cannot be put into JSON unchanged.
  host.chosen = std::string("/home/op/caf\xe9.zip");  // Latin-1, as an old disk may hold
  BridgeAnswer a = ask(api, host, R"({"method": "pick_handoff_zip"})");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error, "The chosen name is not valid UTF-8; rename it and choose again.");
}

}  // namespace
}  // namespace velloran::app
