/*
 * Joins words split at a line-end hyphen and runs the name and address passes over one page's
 * rows. find_prose_names and find_prose_addresses each call find_prose_people with one flag set,
 * and the passes it starts share one LazyLines. That object refers to the rows and caches their
 * tokens, so join_hyphenated_words, which edits rows, has to run before a search.
 */
#include "detector/prose_people.h"

#include <cctype>

#include "detector/prose_text.h"

namespace velloran::detector {

using prose::carries_on;
using prose::LazyLines;

std::string joined_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool join_hyphenated_words(Rows& rows) {
  auto ends_in_hyphen = [](const std::string& t) {
    return t.size() >= 3 && t.back() == '-' && std::isalpha(static_cast<unsigned char>(t[t.size() - 2]));
  };
  bool joined = false;
  for (size_t l = 0; l + 1 < rows.size(); ++l) {
    if (rows[l].empty() || !ends_in_hyphen(rows[l].back().text) || !carries_on(rows, l)) continue;
    const TextBlock& next = rows[l + 1].front();
    // Only an ASCII letter continues the word: "Alder-" before "Close" becomes "Alder-Close", but
    // before "27" the two stay apart.
    if (next.text.empty() || !std::isalpha(static_cast<unsigned char>(next.text[0]))) continue;
    TextBlock& last = rows[l].back();
    TextBlock word;
    word.text = last.text + next.text;
    word.x = last.x;
    word.y = last.y;
    word.width = last.width;
    word.height = last.height;
    word.page_number = last.page_number;
    // Both pieces are copied before last is overwritten and next is erased. The box set above is
    // the upper piece's, so the lower one's position survives only in sources.
    word.sources = std::vector<TextBlock>{last, next};
    last = std::move(word);
    rows[l + 1].erase(rows[l + 1].begin());
    joined = true;
  }
  // A next line that held one word is now empty; dropping it only here keeps l and l + 1
  // neighbouring lines throughout the loop.
  std::erase_if(rows, [](const std::vector<TextBlock>& row) { return row.empty(); });
  return joined;
}

ProseFindings find_prose_people(const Rows& rows, int64_t page, bool names, bool addresses,
                                std::vector<NamedPerson>& people, std::vector<uint64_t>* word_keys) {
  // One reading of each line serves both passes.
  LazyLines lines(rows);
  ProseFindings found;
  if (names) found.names = prose::names_on(rows, lines, page, people, word_keys);
  if (addresses) found.addresses = prose::addresses_on(rows, lines, page);
  return found;
}

std::vector<engine::PiiMatch> find_prose_names(const Rows& rows, int64_t page, std::vector<NamedPerson>& people,
                                               std::vector<uint64_t>* word_keys) {
  return find_prose_people(rows, page, true, false, people, word_keys).names;
}

std::vector<engine::PiiMatch> find_prose_addresses(const Rows& rows, int64_t page) {
  std::vector<NamedPerson> none;
  return find_prose_people(rows, page, false, true, none, nullptr).addresses;
}

}  // namespace velloran::detector
