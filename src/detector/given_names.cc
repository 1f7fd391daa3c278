// The given names of many languages (scripts/given-names, from Debian's
// python3-fake-factory), built into the binary at compile time like the
// common-word list, so detection never depends on a file at run time.
#include <string_view>
#include <unordered_set>

#include "detector/word_lists.h"

#ifndef VELLORAN_GIVEN_NAMES_FILE
#error "VELLORAN_GIVEN_NAMES_FILE must name the generated list"
#endif

// NOLINTNEXTLINE: the list's bytes, NUL-terminated, in read-only data.
VELLORAN_EMBED_TEXT_FILE(velloran_given_names_data, VELLORAN_GIVEN_NAMES_FILE);

namespace velloran::detector {

bool is_known_given_name(std::string_view word) {
  // Built once, on first use; about 12,000 names.
  static const std::unordered_set<std::string_view> names =
      embedded_lines(velloran_given_names_data, 16000, [](std::string_view) { return true; });
  return names.count(word) > 0;
}

}  // namespace velloran::detector
