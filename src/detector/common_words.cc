// The common-word list: the lower-case entries of the British English word
// list, built into the binary at compile time (the file's bytes are placed
// in the object by the assembler), so detection never depends on a file
// being present at run time.
#include <string>
#include <string_view>
#include <unordered_set>

#include "detector/word_lists.h"

#ifndef VELLORAN_COMMON_WORDS_FILE
#error "VELLORAN_COMMON_WORDS_FILE must name the word list"
#endif

// NOLINTNEXTLINE: the list's bytes, NUL-terminated, in read-only data.
VELLORAN_EMBED_TEXT_FILE(velloran_common_words_data, VELLORAN_COMMON_WORDS_FILE);

namespace velloran::detector {

bool is_common_word(std::string_view lower) {
  // Built once, on first use; about 80,000 words.
  // Only words written in lower case: "Grace" as a name is listed
  // capitalised, "grace" as a word in lower case.
  static const std::unordered_set<std::string_view> words =
      embedded_lines(velloran_common_words_data, 90000, [](std::string_view word) {
        return word.front() >= 'a' && word.front() <= 'z' && word.find('\'') == std::string_view::npos;
      });
  return words.count(lower) > 0;
}

}  // namespace velloran::detector
