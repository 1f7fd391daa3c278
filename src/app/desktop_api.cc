/*
 * Answers the page's desktop calls: a JSON message is parsed, its method name is looked up first
 * among the pickers and then among the two file actions, and one answer goes back through the
 * callback. Pickers are passed to the host with a row of the table, so their answer can come after
 * `call` has returned. File actions check the path and then start a program through the `Spawn`
 * function given at construction, which is the object's sole state.
 */
#include "app/desktop_api.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/env.h"

namespace velloran::app {

namespace fs = std::filesystem;
using nlohmann::json;

// Both statics are built on the first call and live until the program ends, so a host may keep a
// reference to a spec while its dialog is open.
const std::vector<PickerSpec>& picker_specs() {
  static const FileFilter kAllFiles{"All files (*.*)", {"*"}};
  static const std::vector<PickerSpec> kSpecs = {
      {Picker::folder, "pick_folder", "Choose the folder of documents", true, {}},
      {Picker::handoff_zip,
       "pick_handoff_zip",
       "Choose a handoff bundle",
       false,
       {{"Handoff bundle (*.zip)", {"*.zip", "*.ZIP"}}, kAllFiles}},
      {Picker::pdf, "pick_pdf", "Choose a PDF", false, {{"PDF document (*.pdf)", {"*.pdf", "*.PDF"}}, kAllFiles}},
      {Picker::backup_zip,
       "pick_backup_zip",
       "Choose a backup",
       false,
       {{"Orvanta backup (*.orvbackup)", {"*.orvbackup", "*.ORVBACKUP"}}, kAllFiles}},
  };
  return kSpecs;
}

DesktopApi::DesktopApi(Spawn spawn) : spawn_(std::move(spawn)) {}

std::optional<std::string> DesktopApi::existing_path(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::string expanded = expand_user(path);
  std::error_code ec;
  // With `ec` given, a path that cannot be examined counts as missing instead of throwing.
  if (!fs::exists(expanded, ec)) return std::nullopt;
  return expanded;
}

// The opener is named, never a shell: the path is one argument whatever it
// holds. A path beginning with "-" is made "./-…" so it cannot be read as
// an option.
namespace {
std::string as_operand(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }
}  // namespace

bool DesktopApi::open_path(const std::string& path) const {
  auto file = existing_path(path);
  if (!file) return false;
#if defined(__APPLE__)
  return spawn_({"/usr/bin/open", as_operand(*file)});
#else
  return spawn_({"xdg-open", as_operand(*file)});
#endif
}

bool DesktopApi::reveal_path(const std::string& path) const {
  auto file = existing_path(path);
  if (!file) return false;
#if defined(__APPLE__)
  return spawn_({"/usr/bin/open", "-R", as_operand(*file)});
#else
  fs::path parent = fs::path(*file).parent_path();
  // A bare relative name such as "report.pdf" has no parent part, so the current folder is opened.
  if (parent.empty()) parent = ".";
  return spawn_({"xdg-open", as_operand(parent.string())});
#endif
}

void DesktopApi::call(std::string_view message_json, PickerHost& host, std::function<void(BridgeAnswer)> answer) const {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // gets the error below.
  json message = json::parse(message_json, nullptr, false);
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    answer({"", "A desktop call names its method."});
    return;
  }
  const std::string method = message["method"];
  const json args = message.value("args", json::array());
  if (!args.is_array()) {
    answer({"", "The arguments of " + method + " are a list."});
    return;
  }
  for (const PickerSpec& spec : picker_specs()) {
    if (method != spec.method) continue;
    if (!host.has_window()) {
      answer({"null", ""});
      return;
    }
    // `answer` is captured by copy because the dialog may close long after this call has returned.
    host.pick(spec, [answer](std::optional<std::string> path) {
      if (!path) return answer({"null", ""});
      try {
        answer({json(*path).dump(), ""});
      } catch (const json::exception&) {
        // The interface speaks UTF-8; a name in another encoding would
        // reach it changed, and a changed path names another file.
        answer({"", "The chosen name is not valid UTF-8; rename it and choose again."});
      }
    });
    return;
  }
  if (method == "open_path" || method == "reveal_path") {
    if (args.size() != 1 || !args[0].is_string()) {
      answer({"", method + " takes one path."});
      return;
    }
    const std::string path = args[0];
    // A file that is missing or will not open is still an understood call: the page gets false,
    // not an error sentence.
    bool started = method == "open_path" ? open_path(path) : reveal_path(path);
    answer({started ? "true" : "false", ""});
    return;
  }
  // Dumping the name as JSON quotes it and escapes quotes and control characters within the
  // sentence.
  answer({"", "The desktop has no call named " + json(method).dump() + "."});
}

}  // namespace velloran::app
