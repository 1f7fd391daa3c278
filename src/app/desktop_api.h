// The desktop bridge: what the interface's page may ask of the desktop
// through the native window — four pickers and two file actions.
//
// The page sends one call as JSON, {"method": "<name>", "args": [...]}, and
// receives one answer as JSON (a path or null for a picker, true or false
// for a file action), or an error sentence for a call that is not one of
// these. This half knows the calls and runs the file actions; the dialogs
// themselves belong to the window, which hands them in as a `PickerHost`.
// Nothing here touches the window system, so every rule is testable
// without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::app {

enum class Picker { folder, handoff_zip, pdf, backup_zip };

struct FileFilter {
  std::string name;                   // as the dialog shows it: "PDF document (*.pdf)"
  std::vector<std::string> patterns;  // glob patterns: "*.pdf"
};

struct PickerSpec {
  Picker kind;
  const char* method;               // the page's name for it: "pick_pdf"
  const char* title;                // the dialog's title
  bool folder;                      // chooses a folder rather than opens a file
  std::vector<FileFilter> filters;  // in the order the dialog offers them
};

// The four pickers, in a fixed order.
const std::vector<PickerSpec>& picker_specs();

// Where the dialogs are shown. `pick` answers exactly once, with the chosen
// absolute path or nothing (cancelled); it may answer later, from the
// window loop.
class PickerHost {
 public:
  virtual ~PickerHost() = default;
  virtual bool has_window() const = 0;
  virtual void pick(const PickerSpec& spec, std::function<void(std::optional<std::string>)> done) = 0;
};

// One answer to the page: `json` when the call was understood, else `error`.
struct BridgeAnswer {
  std::string json;
  std::string error;
  bool ok() const { return error.empty(); }
};

class DesktopApi {
 public:
  // Starts a program from its argument vector without waiting for it;
  // false when it could not be started.
  using Spawn = std::function<bool(const std::vector<std::string>&)>;

  explicit DesktopApi(Spawn spawn);

  // Opens a file with the system's default program. False for an empty
  // path, a path that does not exist, or a program that would not start.
  bool open_path(const std::string& path) const;
  // Shows the file's folder in the file manager (the folder itself is
  // opened: there is no portable way to select the file in it).
  bool reveal_path(const std::string& path) const;

  // Answers one call from the page. File actions answer at once; a picker
  // answers when its dialog closes, or at once with null when there is no
  // window. `answer` is called exactly once.
  void call(std::string_view message_json, PickerHost& host, std::function<void(BridgeAnswer)> answer) const;

 private:
  std::optional<std::string> existing_path(const std::string& path) const;
  Spawn spawn_;
};

}  // namespace velloran::app
