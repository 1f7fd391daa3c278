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
asm(".pushsection .rodata\n"
    ".global velloran_common_words_data\n"
    ".type velloran_common_words_data, @object\n"
    "velloran_common_words_data:\n"
    ".incbin \"" VELLORAN_COMMON_WORDS_FILE
    "\"\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char velloran_common_words_data[];

namespace velloran::detector {

bool is_common_word(std::string_view lower) {
  // Built once, on first use; about 80,000 words.
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> out;
    out.reserve(90000);
    const std::string_view all(velloran_common_words_data);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view word = all.substr(start, end - start);
      // Only words written in lower case: "Grace" as a name is listed
      // capitalised, "grace" as a word in lower case.
      if (!word.empty() && word.front() >= 'a' && word.front() <= 'z' && word.find('\'') == std::string_view::npos) {
        out.insert(word);
      }
      start = end + 1;
    }
    return out;
  }();
  return words.count(lower) > 0;
}

}  // namespace velloran::detector
