// Path operations that must not assume the host's path rules.
//
// Stored paths (outputs, manifests, backup rows) may have been written on
// Windows or on macOS and read on the other, so every reader of a stored path
// takes it apart with these helpers: both "\" and "/" separate components and
// a drive prefix ("C:", "\\server\share") is never part of a name. Names are
// never case-folded. None of these functions touches the disk or throws for
// ordinary input. Lengths are counted in characters, not bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

inline constexpr std::string_view DETACHED_SOURCE_PREFIX = "__source_detached__/";
inline constexpr int MAX_FILENAME = 200;
// What the usual file systems allow one name, in bytes of its UTF-8 form: a
// name within MAX_FILENAME characters of another script may be over it.
inline constexpr int MAX_FILENAME_BYTES = 255;
inline constexpr int MAX_WINDOWS_PATH = 240;

#ifdef _WIN32
inline constexpr bool kHostIsWindows = true;
#else
inline constexpr bool kHostIsWindows = false;
#endif

// The final component: "doc.pdf" for "C:\Users\op\doc.pdf" and for
// "/Users/op/doc.pdf"; "x.pdf" for "C:x.pdf"; "" for "a/b/" and for "".
std::string basename_any_platform(std::string_view path);

// Everything before the final component; a root keeps its separator
// ("C:\" for "C:\doc.pdf", "/" for "/doc.pdf"); "" for a bare name.
std::string dirname_any_platform(std::string_view path);

// One plain path component: non-empty, neither "." nor "..", and free of
// every platform's separators and of NUL.
bool is_plain_component(std::string_view name);

// A path as compared for identity: `~` expanded, absolute, lexically
// normal, and case-folded where the host's file system ignores case.
std::string normalised_path(const std::string& path);

// A text test only: non-empty and beginning with DETACHED_SOURCE_PREFIX.
bool is_detached_source(std::string_view path);

// The path limit `bounded_filename` applies by default: 240 on Windows, none elsewhere.
std::optional<int> default_max_path();

// The name's last extension with its dot; "" for a name without a dot or
// whose only dots lead it (".profile").
std::string default_suffix(std::string_view name);

// `name`, shortened only when it would be too long in `directory`: the
// leading "<id>__" kept, the middle elided and replaced by "~" + six hex
// digits of the SHA-1 of the whole stem + "~", the last characters of the stem
// (at most 12) and `suffix` kept. `suffix` defaults to the name's extension;
// pass "" for a folder name. The result is also at most `max_bytes` bytes
// long, shortened the same way (fewer characters kept) until it is.
std::string bounded_filename(std::string_view directory, std::string_view name,
                             std::optional<std::string_view> suffix = std::nullopt, int max_name = MAX_FILENAME,
                             std::optional<int> max_path = default_max_path(), int max_bytes = MAX_FILENAME_BYTES);

// On Windows the absolute path with the extended-length prefix ("\\?\",
// "\\?\UNC\" for a share); elsewhere `path` unchanged. `windows` selects the
// rules (the host's by default) so both can be exercised anywhere.
std::string extended_length_path(std::string_view path, bool windows = kHostIsWindows);

}  // namespace velloran
