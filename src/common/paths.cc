/*
 * Takes paths apart as text under both Windows and POSIX rules, shortens file names to fit length
 * limits, and prepares paths for long-path use or comparison. The basename and dirname functions
 * share one splitter, which sets the drive aside before looking for separators. Shortening works
 * in two layers: bounded_by_characters meets the character limits, and bounded_filename calls it
 * with ever smaller limits until the bytes fit too. Only the last two functions consult the host's
 * path rules through std::filesystem.
 */
#include "common/paths.h"

#include <algorithm>
#include <filesystem>

#include "common/env.h"
#include "common/hash.h"
#include "common/text.h"

namespace velloran {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Splits a drive ("C:" or "\\server\share") from the rest of the path.
std::pair<std::string_view, std::string_view> split_drive(std::string_view p) {
  // "C:x.pdf" splits into "C:" and "x.pdf", so the drive never ends up in a name.
  if (p.size() >= 2 && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  // A share needs exactly two leading separators: "\\server\share\a" gives "\\server\share" and
  // "\a". Without both a server and a share name the path counts as having no drive.
  if (p.size() >= 3 && is_sep(p[0]) && is_sep(p[1]) && !is_sep(p[2])) {
    size_t server_end = p.find_first_of("/\\", 2);
    if (server_end == std::string_view::npos) return {std::string_view(), p};
    size_t share_end = p.find_first_of("/\\", server_end + 1);
    if (share_end == server_end + 1) return {std::string_view(), p};  // empty share name
    if (share_end == std::string_view::npos) share_end = p.size();
    return {p.substr(0, share_end), p.substr(share_end)};
  }
  return {std::string_view(), p};
}

struct Split {
  std::string head;
  std::string tail;
};

Split split_any_platform(std::string_view path) {
  auto [drive, rest] = split_drive(path);
  // For "C:\Users\op\doc.pdf" the scan stops just after the last separator: the tail is "doc.pdf"
  // and the head "\Users\op\", trimmed below to "\Users\op" before the drive is put back.
  size_t i = rest.size();
  while (i > 0 && !is_sep(rest[i - 1])) --i;
  std::string_view head = rest.substr(0, i);
  std::string_view tail = rest.substr(i);
  // Trailing separators of the head go, unless the head is nothing but separators (a root).
  size_t keep = head.size();
  while (keep > 0 && is_sep(head[keep - 1])) --keep;
  if (keep > 0) head = head.substr(0, keep);
  return {std::string(drive) + std::string(head), std::string(tail)};
}

}  // namespace

std::string basename_any_platform(std::string_view path) {
  if (path.empty()) return {};
  return split_any_platform(path).tail;
}

std::string dirname_any_platform(std::string_view path) {
  if (path.empty()) return {};
  return split_any_platform(path).head;
}

bool is_plain_component(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

bool is_detached_source(std::string_view path) { return !path.empty() && starts_with(path, DETACHED_SOURCE_PREFIX); }

std::optional<int> default_max_path() {
  if (kHostIsWindows) return MAX_WINDOWS_PATH;
  return std::nullopt;
}

std::string default_suffix(std::string_view name) {
  // Leading dots do not start an extension: ".profile" gives "", while "a.tar.gz" gives ".gz".
  size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {};
  return std::string(name.substr(dot));
}

namespace {

// The rule of bounded_filename, counted in characters.
std::string bounded_by_characters(std::string_view directory, std::string_view name,
                                  std::optional<std::string_view> suffix, int max_name, std::optional<int> max_path) {
  std::string suffix_text = suffix ? std::string(*suffix) : default_suffix(name);
  if (suffix_text.size() > name.size() || name.substr(name.size() - suffix_text.size()) != suffix_text) {
    suffix_text.clear();  // a suffix the name does not end with cannot be kept apart
  }
  std::string stem_text(name.substr(0, name.size() - suffix_text.size()));
  // Cutting is done on decoded characters, so no UTF-8 sequence is ever split.
  std::u32string stem = utf8_decode(stem_text);
  const long suffix_len = static_cast<long>(utf8_decode(suffix_text).size());

  // Limits apply to the stem alone: 200 less the 4 of ".pdf" leaves 196.
  long limit = max_name - suffix_len;
  if (max_path) {
    long dir_len = static_cast<long>(utf8_decode(directory).size());
    // The 1 is the separator between directory and name. A path limit of 240 with a directory of
    // 100 characters and ".pdf" leaves 135.
    limit = std::min(limit, *max_path - dir_len - 1 - suffix_len);
  }
  if (static_cast<long>(stem.size()) <= limit) return std::string(name);

  // Leading id: 1 to 40 characters other than '_', then "__".
  size_t id_len = 0;
  // For "abc__report" run stops at 3 and id_len is 5. In "a_b__c" the first underscore stands
  // alone, so there is no id.
  size_t run = 0;
  while (run < stem.size() && run < 40 && stem[run] != U'_') ++run;
  if (run >= 1 && run + 1 < stem.size() && stem[run] == U'_' && stem[run + 1] == U'_') {
    id_len = run + 2;
  }
  std::u32string prefix = stem.substr(0, id_len);
  std::u32string rest = stem.substr(id_len);

  // Hashing the whole stem lets names that differ only in the elided middle still come out
  // different.
  std::string digits = sha1_hex(stem_text).substr(0, 6);
  std::string marker = "~" + digits + "~";
  long budget = limit - static_cast<long>(prefix.size()) - static_cast<long>(marker.size());
  // With no room for any of the rest, the id, digits and suffix are all that remains; these are
  // not cut.
  if (budget <= 0) return utf8_encode(prefix) + "~" + digits + suffix_text;

  // A limit of 196 with a 5-character id and the 8-character marker leaves a budget of 183: 12 for
  // the tail, 171 for the head. The stem is over the limit here, so rest is longer than the budget
  // and the two pieces cannot overlap.
  long tail = std::min(12L, budget / 3);
  long head = budget - tail;
  std::u32string head_text = rest.substr(0, static_cast<size_t>(head));
  std::u32string tail_text = rest.substr(rest.size() - static_cast<size_t>(tail));
  return utf8_encode(prefix) + utf8_encode(head_text) + marker + utf8_encode(tail_text) + suffix_text;
}

}  // namespace

std::string bounded_filename(std::string_view directory, std::string_view name, std::optional<std::string_view> suffix,
                             int max_name, std::optional<int> max_path, int max_bytes) {
  std::string out = bounded_by_characters(directory, name, suffix, max_name, max_path);
  // Fewer characters until the bytes fit; each step drops at least one
  // character, and a name of zero characters' budget is its id, digits and suffix.
  while (static_cast<int>(out.size()) > max_bytes && max_name > 0) {
    // A UTF-8 character takes at most 4 bytes, so dropping a quarter of the excess does not cut
    // more than needed: 300 bytes against 255 lowers the limit by 11. The minimum of 1 keeps the
    // loop moving.
    max_name -= std::max(1, (static_cast<int>(out.size()) - max_bytes) / 4);
    // Each round starts from the original name, so the digits stay the same and only one marker
    // appears.
    out = bounded_by_characters(directory, name, suffix, max_name, max_path);
  }
  return out;
}

std::string extended_length_path(std::string_view path, bool windows) {
  if (!windows) return std::string(path);
  // This test must come before the share test, because the prefix also begins with two separators.
  if (starts_with(path, "\\\\?\\")) return std::string(path);
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  std::string absolute(path);
  // Windows does not resolve relative paths behind this prefix, so the path is made absolute
  // first. Another host would take "C:\x" for a relative name, hence the check.
  if (kHostIsWindows) absolute = std::filesystem::absolute(std::filesystem::path(absolute)).string();
  return "\\\\?\\" + absolute;
}

std::string normalised_path(const std::string& path) {
  // `~` is expanded first, or absolute would treat it as a folder under the current directory.
  // Normalising is purely lexical, so symbolic links are not resolved.
  std::string p = std::filesystem::absolute(std::filesystem::path(expand_user(path))).lexically_normal().string();
  return kHostIsWindows ? to_lower_ascii(p) : p;
}

}  // namespace velloran
