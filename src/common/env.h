// Reading the process environment: the operator's home folder, `~`
// expansion, and variables that replaced a deprecated name.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velloran {

// The value of an environment variable; set-but-empty is a value.
std::optional<std::string> env_get(const char* name);

// The operator's home folder: $HOME, else the user-account database.
std::filesystem::path home_dir();

// The account this process runs as, from the user-account database: its
// login name and its full name (the whole comment field). Nothing when the
// database cannot tell.
struct Account {
  std::string login;
  std::string full_name;
};
std::optional<Account> current_account();

// Replaces a leading "~" or "~/" by the home folder and "~name" by that
// user's home folder; any other text is returned unchanged.
std::string expand_user(std::string_view path);

// `name` whenever it is set at all (empty included); otherwise `old_name`,
// writing "WARNING: <old> is deprecated; use <new> instead." to `warn` each
// time the old name is used; otherwise nothing.
std::optional<std::string> env_with_deprecated_fallback(const char* name, const char* old_name, std::ostream& warn);

// The folder that holds the registry, logs and settings: ~/.velloran.
std::filesystem::path velloran_home();

// VELLORAN_DB_PATH (deprecated KVX_DB_PATH), else ~/.velloran/registry.db; `~` expanded.
std::filesystem::path resolve_registry_db_path(std::ostream& warn);

// VELLORAN_WORKSPACE_ROOT (deprecated KVX_WORKSPACE_ROOT), else ~/.velloran/workspace.
std::filesystem::path resolve_workspace_root(std::ostream& warn);

// True when the variable, trimmed, equals "1".
bool env_flag_is_one(const char* name);

// The select-similar switch, read at every call: VELLORAN_SELECT_SIMILAR
// unset leaves the feature on; "0", "no", "off" or "false" (trimmed, any
// case) turn it off; any other value leaves it on.
bool select_similar_enabled();

}  // namespace velloran
