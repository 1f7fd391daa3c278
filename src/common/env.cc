/*
 * Reads settings from environment variables and finds home folders, falling back to the
 * user-account database. The path resolvers ask for the current variable name, then the deprecated
 * one, expand a leading `~` in what they find, and otherwise build a default under
 * velloran_home(). Nothing is cached, so a change to the environment shows at the next call.
 */
#include "common/env.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace velloran {

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// The account entry of `user`, or of this process's user when null.
template <class Read>
auto passwd_entry(const char* user, Read read) -> std::optional<decltype(read(std::declval<const passwd&>()))> {
  // sysconf() gives -1 when the system states no size, hence the fixed fallback.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = user ? getpwnam_r(user, &pw, buf.data(), buf.size(), &result)
                : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
  // A missing entry is reported as rc 0 with a null result, so both are tested. The entry's
  // strings point into `buf`, so `read` must return copies, not pointers.
  if (rc != 0 || !result) return std::nullopt;
  return read(*result);
}

std::optional<std::string> passwd_home(const char* user) {
  auto dir = passwd_entry(
      user, [](const passwd& p) { return p.pw_dir ? std::optional<std::string>(p.pw_dir) : std::nullopt; });
  // Flattens two levels of optional: no account entry, and an entry without a folder, both become
  // nullopt.
  return dir ? *dir : std::nullopt;
}

}  // namespace

std::optional<Account> current_account() {
  return passwd_entry(nullptr, [](const passwd& p) {
    return Account{p.pw_name ? p.pw_name : "", p.pw_gecos ? p.pw_gecos : ""};
  });
}

std::filesystem::path home_dir() {
  // An empty HOME is treated like an unset one; "/" is the last resort.
  if (auto h = env_get("HOME"); h && !h->empty()) return *h;
  if (auto h = passwd_home(nullptr)) return *h;
  return "/";
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so the user is the 3 characters "bob" and the rest is "/x".
  // For "~/x" the user is empty, which means the operator's own home.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
  std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
  std::string home;
  if (user.empty()) {
    home = home_dir().string();
  } else {
    auto h = passwd_home(std::string(user).c_str());
    // An unknown user leaves the text as it was, tilde included.
    if (!h) return std::string(path);
    home = *h;
  }
  // Keeps a home of "/" from turning "~/x" into "//x"; for a bare "~" the slash must stay, as it
  // is the whole path.
  if (!home.empty() && home.back() == '/' && !rest.empty()) home.pop_back();
  return home + rest;
}

std::optional<std::string> env_with_deprecated_fallback(const char* name, const char* old_name, std::ostream& warn) {
  if (auto v = env_get(name)) return v;
  if (auto v = env_get(old_name)) {
    warn << "WARNING: " << old_name << " is deprecated; use " << name << " instead." << std::endl;
    return v;
  }
  return std::nullopt;
}

std::filesystem::path velloran_home() { return home_dir() / ".velloran"; }

std::filesystem::path resolve_registry_db_path(std::ostream& warn) {
  if (auto v = env_with_deprecated_fallback("VELLORAN_DB_PATH", "KVX_DB_PATH", warn)) {
    return expand_user(*v);
  }
  return velloran_home() / "registry.db";
}

std::filesystem::path resolve_workspace_root(std::ostream& warn) {
  if (auto v = env_with_deprecated_fallback("VELLORAN_WORKSPACE_ROOT", "KVX_WORKSPACE_ROOT", warn)) {
    return expand_user(*v);
  }
  return velloran_home() / "workspace";
}

bool env_flag_is_one(const char* name) {
  auto v = env_get(name);
  return v && trim(*v) == "1";
}

bool select_similar_enabled() {
  auto v = env_get("VELLORAN_SELECT_SIMILAR");
  if (!v) return true;
  std::string value(trim(*v));
  // The unsigned char parameter matters: tolower() is undefined for the negative values a plain
  // char can hold.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return value != "0" && value != "no" && value != "off" && value != "false";
}

}  // namespace velloran
