// Handoff URLs: `velloran://open-matter?bundle=<path>` asks the program to
// open a handoff bundle. They arrive as a bare command-line argument (how
// Windows starts the program) or from the operating system's get-URL events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::app {

inline constexpr std::string_view kUrlScheme = "velloran";

// The bundle path a handoff URL names, or nothing: the scheme must be
// `velloran`, the authority `open-matter` or empty, and the query must carry
// a non-empty `bundle`; its first value is query-decoded (percent escapes,
// '+' as a space) and then percent-decoded once more.
std::optional<std::string> parse_handoff_url(std::string_view url);

// Removes the first argument that begins with "velloran://" (after the
// program name) and returns it.
std::optional<std::string> take_url_argument(std::vector<std::string>& args);

// Percent-decoding; `plus_as_space` also turns '+' into a space.
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace velloran::app
