// Reading running text for people: a line's words as tokens, each judged
// once (capitalised, in capitals, never a name's word), the word lists the
// name and address passes share, and a page's lines read only when asked
// for. Internal to the running-text passes (prose_people.cc and its two
// passes, prose_names.cc and prose_addresses.cc). Pure functions; the
// lists are built once, on first use; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detector/text_block.h"
#include "engine/detectors.h"

namespace velloran::detector::prose {

using WordSet = std::unordered_set<std::string>;
// The words of a space-separated list.
WordSet words_of(const char* text);

// Honorifics and ranks, as written (with or without a full stop).
const WordSet& honorifics();

// Closing phrases after which the next line (or the rest of the line) is the writer's name.
const std::vector<std::string>& sign_offs();

// A line that is a closing phrase alone ("Kind regards,", "Thanks").
bool is_sign_off_line(const std::string& text);

// Words that are never part of a name, whatever their case.
const WordSet& never_in_name();

// A word after a run of capitalised words that makes it an organisation or a place.
const WordSet& organisation_tails();

// Lower-case words inside a name ("van", "de", "bin").
bool is_particle(const std::string& lower);

// Street words, capitalised, that end the street part of an address line.
const WordSet& street_words();

// True when `c` is one of `chars`.
inline bool in(std::string_view chars, char c) { return chars.find(c) != std::string_view::npos; }

struct Token {
  size_t s = 0, e = 0;    // the token in the line's text, in bytes
  size_t cs = 0, ce = 0;  // its core: no surrounding punctuation, no possessive
  std::string core;
  std::string lower;        // the core in lower case (ASCII folding)
  bool initial = false;     // one capital letter, alone or with a full stop
  bool stop_after = false;  // a clause ends after it (",", ";", ":", a full stop after a word, a possessive)
  bool colon = false;       // ends with ":"
  bool opens = false;       // starts with "(", "[", "<" or a quotation mark
  bool closes = false;      // ends with ")" or "]"
  bool has_at = false;      // holds "@"
  bool possessive = false;  // ended with "'s"
  // Judged once per token (the passes ask many times):
  bool capitalised = false;  // "Okafor", "O'Neill"
  bool all_caps = false;     // "OKAFOR"
  bool never = false;        // never part of a name ("the", "Council", "Road", "Mrs")
};

std::vector<Token> tokenise(const std::string& text);

// A capitalised word: a capital, then letters (apostrophes and hyphens
// between them), at least one in lower case: "Okafor", "O'Neill",
// "Smith-Jones", "McDonald", "Zoë".
bool is_capitalised(const std::string& core);

// A word in capitals: "OKAFOR", "O'NEILL" (two letters at least).
bool is_all_caps(const std::string& core);

bool never_a_name(const Token& t);

bool is_honorific(const Token& t);

// "OKAFOR" → "Okafor" (ASCII letters; others as they are).
std::string title_case(const std::string& word);

struct Line {
  const std::vector<TextBlock>* row = nullptr;
  PageString text;
  std::vector<Token> tokens;
  explicit Line(const std::vector<TextBlock>& r) : row(&r), text(r), tokens(tokenise(text.text)) {
    for (Token& t : tokens) {
      t.capitalised = is_capitalised(t.core);
      t.all_caps = !t.capitalised && is_all_caps(t.core);
      // Only a capitalised word can be a name's: the others need no look-up.
      t.never = (t.capitalised || t.all_caps) && never_a_name(t);
    }
  }
};

// A page's lines, each read (tokenised) the first time it is asked for.
class LazyLines {
 public:
  explicit LazyLines(const Rows& rows) : rows_(rows), lines_(rows.size()) {}
  size_t size() const { return rows_.size(); }
  const Line& operator[](size_t l) {
    if (!lines_[l]) lines_[l] = std::make_unique<Line>(rows_[l]);
    return *lines_[l];
  }

 private:
  const Rows& rows_;
  std::vector<std::unique_ptr<Line>> lines_;
};

// Row `l + 1` carries on row `l`'s text: it starts no further right and
// follows it closely (a wrapped sentence, not the next block).
bool carries_on(const Rows& rows, size_t l);

// The passes over a page's lines (each line read once for both).
std::vector<engine::PiiMatch> names_on(const Rows& rows, LazyLines& lines, int64_t page,
                                       std::vector<engine::NamedPerson>& people, std::vector<uint64_t>* word_keys);
std::vector<engine::PiiMatch> addresses_on(const Rows& rows, LazyLines& lines, int64_t page);

}  // namespace velloran::detector::prose
