// The word lists the detectors share, kept in one place so that every rule
// reads the same words. All lists are lower case; callers fold before they
// look a word up.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velloran::detector {

// The e-mail local parts that mark a role address (compared with the whole
// local part).
const std::set<std::string>& default_role_names();

// Words that keep a title-case pair from being a person's name ("Customer
// Services"), and that a table cell made only of them never is ("Details",
// "Daughter", "Human Resources").
const std::set<std::string>& non_name_words();

// Whole cell values that are never names ("n/a", "pending", "yes").
const std::set<std::string>& never_name_values();

// The endings of a mailing list's addresses ("r-help", "tex-announce",
// "list-request"): the part after the last hyphen of the local part.
const std::set<std::string>& mailing_list_suffixes();

// Lower-case words that belong inside a name ("van", "de", "bin").
const std::set<std::string>& name_particles();

// The letters that open a UK postcode ("ls", "m", "sw"): the postal areas,
// with the forces' and the non-geographic ones.
const std::set<std::string>& uk_postcode_areas();

// Places the bytes of the text file at `path` (a string literal), followed
// by a NUL, in read-only data under the C name `symbol`, at compile time:
// detection never depends on a file being present at run time. Declares
// the bytes as `extern "C" const char symbol[]`.
#define VELLORAN_EMBED_TEXT_FILE(symbol, path) \
  asm(".pushsection .rodata\n"                 \
      ".global " #symbol                       \
      "\n"                                     \
      ".type " #symbol ", @object\n" #symbol   \
      ":\n"                                    \
      ".incbin \"" path                        \
      "\"\n"                                   \
      ".byte 0\n"                              \
      ".popsection\n");                        \
  extern "C" const char symbol[]

// The lines of a list built into the binary (one entry a line) that `keep`
// accepts, as views of the list's own bytes (which live as long as the
// process).
template <typename Keep>
std::unordered_set<std::string_view> embedded_lines(std::string_view all, size_t expected, Keep keep) {
  std::unordered_set<std::string_view> out;
  out.reserve(expected);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    if (!line.empty() && keep(line)) out.insert(line);
    start = end + 1;
  }
  return out;
}

// True when `lower` (lower case) is a common English word ("grace", "will",
// "close"): a capitalised word that is one is not taken for a name without
// a cue. The British English word list's lower-case entries.
bool is_common_word(std::string_view lower);

// True when `word` (as written, "Kyle", "Wojciech") is a given name in one of
// many languages' name lists, common English words left out. Evidence that
// a capitalised pair is a person's name, never proof.
bool is_known_given_name(std::string_view word);

}  // namespace velloran::detector
