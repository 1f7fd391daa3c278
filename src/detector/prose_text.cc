/*
 * Turns a line's text into tokens and answers the questions about words and line spacing that the
 * name and address passes share. tokenise cuts the text at spaces and sets the flags that depend
 * on punctuation; the Line constructor then fills in the rest from is_capitalised, is_all_caps and
 * never_a_name. The word lists are function-local statics, built on first call and only read
 * afterwards. Some hold lower-case entries, to be looked up by Token::lower, and others hold words
 * as written, to be looked up by Token::core; the wrong field misses silently.
 */
#include "detector/prose_text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/text.h"
#include "common/unicode.h"
#include "detector/word_lists.h"

namespace velloran::detector::prose {

// Splits at whitespace and drops repeats. The adjacent literals in the lists below are fused
// before the call, so each piece but the last must end in a space: without it "DCI" and "DSI"
// would become "DCIDSI".
WordSet words_of(const char* text) {
  WordSet out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

const WordSet& honorifics() {
  static const WordSet w = words_of(
      "Mr Mrs Ms Miss Mx Dr Prof Professor Rev Revd Reverend Sir Dame Lord Lady Cllr Councillor PC DC DS DI DCI "
      "DSI DSupt Sgt Sergeant Insp Inspector Capt Captain Fr Father Rabbi Imam Sister Brother Judge Det Constable "
      "Officer Nurse Matron Mstr Messrs");
  return w;
}

const std::vector<std::string>& sign_offs() {
  static const std::vector<std::string> w = {"yours sincerely",
                                             "yours faithfully",
                                             "yours truly",
                                             "kind regards",
                                             "best regards",
                                             "warm regards",
                                             "warmest regards",
                                             "many regards",
                                             "regards",
                                             "best wishes",
                                             "with best wishes",
                                             "all the best",
                                             "many thanks",
                                             "thanks",
                                             "thank you",
                                             "with thanks",
                                             "sincerely",
                                             "cheers",
                                             "respectfully",
                                             "with kind regards",
                                             "yours"};
  return w;
}

// Trailing punctuation and spaces go first, then the whole line must equal an entry, so "Kind
// regards," matches and "Thanks for coming" does not. New entries in sign_offs must therefore be
// lower case with no closing punctuation.
bool is_sign_off_line(const std::string& text) {
  std::string lower = to_lower_ascii(text);
  while (!lower.empty() && std::string_view(" ,.!-").find(lower.back()) != std::string_view::npos) lower.pop_back();
  return std::find(sign_offs().begin(), sign_offs().end(), lower) != sign_offs().end();
}

// Looked up by Token::lower, so "Council" and "COUNCIL" both match. "May", "April" and "June" are
// refused as months even where a person bears the name.
const WordSet& never_in_name() {
  static const WordSet w = words_of(
      "the a an and or of in on at to for with by from re fw fwd subject date sent dear regards sincerely "
      "faithfully thanks thank yours kind best wishes please note i we you he she they it this that these those "
      "my his her their our your who what when where which why how yes no not all any some each every "
      "january february march april may june july august september october november december jan feb mar apr jun "
      "jul aug sep sept oct nov dec monday tuesday wednesday thursday friday saturday sunday mon tue tues wed thu "
      "thur thurs fri sat sun today tomorrow yesterday morning afternoon evening sir madam colleague colleagues "
      "everyone everybody world team parent parents carers customer customers applicant resident residents friend "
      "friends there officer manager worker service services council borough county district city town village "
      "street road lane avenue close drive court way house flat apartment unit school college academy nursery "
      "university hospital surgery practice clinic centre center trust nhs ltd limited plc llp inc company "
      "group department dept office offices team association society church police housing council's police's "
      "care health social family support children adult adults services' ward unit board committee panel "
      "agency partnership authority government ministry tribunal court's primary secondary junior infant "
      "infants grammar community foundation charity project programme program report appendix section "
      "page chapter table figure item items minutes agenda action actions summary notes note case ref "
      "reference number tel telephone phone mobile email e-mail fax website address postcode dob birth");
  return w;
}

const WordSet& organisation_tails() {
  static const WordSet w = words_of(
      "council borough school college academy nursery university hospital surgery practice clinic centre center "
      "trust nhs ltd limited plc llp inc company group department office offices team association society church "
      "police housing partnership authority service services unit ward board committee foundation charity "
      "project programme station library museum hall park estate road street lane avenue close drive court way "
      "crescent gardens terrace place square bank shop store pharmacy hotel restaurant cafe pub club "
      "solicitors accountants associates & co");
  return w;
}

bool is_particle(const std::string& lower) {
  static const WordSet w = words_of("van von de der den da di du del della la le bin binti bint al el ibn ap mac st");
  return w.count(lower) > 0;
}

// Matched as written, which keeps the adjective "green" apart from the street word "Green".
// Entries carry no full stop because tokenise has already taken it off "Rd.".
const WordSet& street_words() {
  static const WordSet w = words_of(
      "Road Rd Street St Lane Ln Close Avenue Ave Drive Court Ct Crescent Cres Gardens Gdns Terrace Terr Way Mews "
      "Row Walk Place Pl Grove Hill Square Sq Park Rise View Green Parade Vale Meadow Meadows Fields Wharf Gate "
      "End Yard Croft Chase Approach Boulevard Circus Cottages Villas Wynd Brow Bank Side Hollow Heights Path "
      "Quay Reach Ridge Dale Glade Grange Lea Orchard Paddock Pastures Spinney Willows Mount Broadway Highway");
  return w;
}

// The offsets s and e span the whole token, while cs and ce close in on its core. For
// "(Okafor's)," at the start of a line, s is 0 and e is 11; the bracket moves cs to 1, the comma
// and bracket bring ce to 9, and the possessive brings it to 7. The core is "Okafor", with opens,
// closes, possessive and stop_after set.
std::vector<Token> tokenise(const std::string& text) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    Token t;
    t.s = i;
    while (i < text.size() && text[i] != ' ') ++i;
    t.e = i;
    size_t cs = t.s, ce = t.e;
    // Leading and trailing punctuation, the curly quotes' bytes included.
    auto strip_front = [&] {
      for (;;) {
        if (cs < ce && in("([{<\"'", text[cs])) {
          ++cs;
        } else if (ce - cs >= 3 && (text.compare(cs, 3, "\u201C") == 0 || text.compare(cs, 3, "\u2018") == 0)) {
          cs += 3;
        } else {
          return;
        }
      }
    };
    t.opens = t.s < t.e && (in("([{<\"'", text[t.s]) || text.compare(t.s, 3, "\u201C") == 0);
    strip_front();
    std::string trailing;
    for (;;) {
      if (ce > cs && in(".,;:!?)]}>\"'", text[ce - 1])) {
        trailing += text[ce - 1];
        --ce;
      } else if (ce - cs >= 3 && (text.compare(ce - 3, 3, "\u201D") == 0 || text.compare(ce - 3, 3, "\u2019") == 0)) {
        trailing += '"';
        ce -= 3;
      } else {
        break;
      }
    }
    bool possessive = false;
    // This has to follow the punctuation loop, or the comma in "Okafor's," would hide the ending.
    // The length test leaves at least one byte of core. A plural such as "Smiths'" has merely lost
    // its apostrophe above and is not marked possessive.
    if (ce - cs > 2 && (text.compare(ce - 2, 2, "'s") == 0)) {
      ce -= 2;
      possessive = true;
    } else if (ce - cs > 4 && text.compare(ce - 4, 4, "\u2019s") == 0) {
      ce -= 4;
      possessive = true;
    }
    if (ce <= cs) continue;  // punctuation alone ("–", ">" before a quoted line)
    t.possessive = possessive;
    t.cs = cs;
    t.ce = ce;
    t.core = text.substr(cs, ce - cs);
    t.lower = to_lower_ascii(t.core);
    t.initial = t.core.size() == 1 && std::isupper(static_cast<unsigned char>(t.core[0]));
    t.colon = trailing.find(':') != std::string::npos;
    t.closes = trailing.find(')') != std::string::npos || trailing.find(']') != std::string::npos;
    t.has_at = t.core.find('@') != std::string::npos;
    const bool full_stop = trailing.find('.') != std::string::npos || trailing.find('!') != std::string::npos ||
                           trailing.find('?') != std::string::npos;
    // A full stop after an initial belongs to the name, so "A. Okafor" runs on, while "Okafor."
    // ends the clause. A comma ends it even after an initial. "Dr." is no initial, so it gets
    // stop_after too.
    t.stop_after = possessive || t.colon || t.closes || trailing.find(',') != std::string::npos ||
                   trailing.find(';') != std::string::npos || (full_stop && !t.initial);
    out.push_back(std::move(t));
  }
  return out;
}

// Both branches apply the same rule and must be changed together; the second counts code points,
// so the two dots of "Zoë" do not upset positions. A lone "A" fails on length and is covered by
// Token::initial instead, and "OKAFOR" fails for want of a lower-case letter. An apostrophe or
// hyphen needs a letter straight after it, which rejects "Smith-".
bool is_capitalised(const std::string& core) {
  const bool ascii = std::all_of(core.begin(), core.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    // The common case, without decoding.
    if (core.size() < 2 || !std::isupper(static_cast<unsigned char>(core[0]))) return false;
    bool lower_seen = false;
    for (size_t i = 1; i < core.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(core[i]);
      if (c == '\'' || c == '-') {
        if (i + 1 >= core.size() || !std::isalpha(static_cast<unsigned char>(core[i + 1]))) return false;
        continue;
      }
      if (!std::isalpha(c)) return false;
      lower_seen = lower_seen || std::islower(c);
    }
    return lower_seen;
  }
  const std::u32string cs = utf8_decode(core);
  if (cs.size() < 2 || !is_letter(cs[0]) || is_lowercase(cs[0])) return false;
  bool lower_seen = false;
  for (size_t i = 1; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (c == U'\'' || c == U'\u2019' || c == U'-') {
      if (i + 1 >= cs.size() || !is_letter(cs[i + 1])) return false;
      continue;
    }
    if (!is_letter(c)) return false;
    lower_seen = lower_seen || is_lowercase(c);
  }
  return lower_seen;
}

// Marks are skipped wherever they stand and do not count as letters: "O'NEILL" has six, "A-" has
// one and fails. A digit rejects the word, but an acronym such as "NHS" passes, so callers still
// need never_a_name.
bool is_all_caps(const std::string& core) {
  const std::u32string cs = utf8_decode(core);
  size_t letters = 0;
  for (char32_t c : cs) {
    if (c == U'\'' || c == U'\u2019' || c == U'-') continue;
    if (!is_letter(c) || is_lowercase(c)) return false;
    ++letters;
  }
  return letters >= 2;
}

// The first two lists are searched in lower case and the last two as written. "Hill" and "Judge"
// are therefore refused even as surnames.
bool never_a_name(const Token& t) {
  return never_in_name().count(t.lower) > 0 || non_name_words().count(t.lower) > 0 || honorifics().count(t.core) > 0 ||
         street_words().count(t.core) > 0;
}

bool is_honorific(const Token& t) {
  return !t.core.empty() && std::isupper(static_cast<unsigned char>(t.core[0])) && honorifics().count(t.core) > 0;
}

// Lowers a letter only when another ASCII letter stands before it, so "O'NEILL" gives "O'Neill"
// and the first character stays as it came. "MCDONALD" gives "Mcdonald", as nothing here restores
// an inner capital.
std::string title_case(const std::string& word) {
  std::string out = word;
  for (size_t i = 1; i < out.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(out[i - 1]))) {
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

// Compares the first words of the two rows. With heights of 12 and the upper line starting at x
// 100, the lower may start as far right as 112 and leave a gap of up to 18; it may start any
// distance to the left. The minimum height of 1 keeps some tolerance for boxes with no height. A
// true result also promises that both rows hold a word, which join_hyphenated_words relies on when
// it takes the next row's front.
bool carries_on(const Rows& rows, size_t l) {
  if (l + 1 >= rows.size() || rows[l].empty() || rows[l + 1].empty()) return false;
  const TextBlock& a = rows[l].front();
  const TextBlock& b = rows[l + 1].front();
  const int64_t height = std::max<int64_t>(1, std::max(a.height, b.height));
  return b.x <= a.x + height && b.y - a.bottom() <= height * 3 / 2;
}

}  // namespace velloran::detector::prose
