/*
 * Decides whether a detected item belongs to the person a request is about, by reducing both sides
 * to one normalised form and comparing those. DataSubject::from_json checks and trims the
 * operator's entries; the SubjectMatcher constructor then turns them into lower-cased words, bare
 * digits or upper-case codes. is_subjects puts the item's text through the same helper before it
 * compares, so a change to a helper shifts both sides together. Names, dates and address lines
 * need more than equality and have rules of their own. After construction the matcher is only
 * read.
 */
#include "engine_types/data_subject.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "common/clock.h"
#include "common/regex.h"
#include "common/text.h"

namespace velloran::engine {

namespace {

// Lower-cased words of letters and digits: an apostrophe joins ("O'Brien"
// is "obrien"), any other mark separates; bytes beyond ASCII are kept.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') continue;
    // The mark takes three bytes in UTF-8: two are skipped here and the third by the loop's own
    // step.
    if (c >= 0x80 && text.compare(i, 3, "\u2019") == 0) {  // a typographic apostrophe
      i += 2;
      continue;
    }
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Expects a word already lower-cased and without its dot, so "Dr." has to arrive as "dr".
bool is_title(const std::string& w) {
  static const std::set<std::string> titles = {"mr",  "mrs",  "ms",   "miss", "mx",  "dr",   "prof",  "professor",
                                               "sir", "dame", "lady", "lord", "rev", "revd", "master"};
  return titles.count(w) > 0;
}

// Drops spaces and punctuation, so that "AB 12-34" and "ab1234" both become "AB1234" and compare
// equal.
std::string alnum_upper(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

std::string email_form(std::string_view text) {
  std::string s = to_lower_ascii(trim(text));
  if (starts_with(s, "mailto:")) s = s.substr(7);
  while (!s.empty() && (s.front() == '<' || s.front() == '(' || s.front() == '[')) s.erase(s.begin());
  // Closing marks come off one at a time and in any order, so an address lifted from the end of a
  // bracketed sentence loses both the bracket and the full stop.
  while (!s.empty() && (s.back() == '>' || s.back() == ')' || s.back() == ']' || s.back() == '.' || s.back() == ',' ||
                        s.back() == ';')) {
    s.pop_back();
  }
  return s;
}

// The number as dialled within the UK: digits only, an international prefix
// for the UK ("+44", "0044", with or without a bracketed trunk 0) read as 0.
std::string phone_form(std::string_view text) {
  // "+44 (0)20 7946 0000" gives 4402079460000, loses the 44 and keeps its 0: 02079460000. "+44 20
  // 7946 0000" gives 442079460000, loses the 44 and is given a 0, so both end up the same.
  std::string digits;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (starts_with(digits, "00")) digits = digits.substr(2);
  // The length test keeps a short number that merely begins with 44 from losing its first two
  // digits.
  if (starts_with(digits, "44") && digits.size() >= 11) {
    digits = digits.substr(2);
    if (!starts_with(digits, "0")) digits = "0" + digits;
  }
  return digits;
}

// Takes two results of phone_form. Fewer than six digits match nothing, not even themselves, which
// also covers text without digits. With ten or more on both sides the last ten decide: 12125550100
// and 2125550100 are one number.
bool phones_match(const std::string& a, const std::string& b) {
  if (a.size() < 6 || b.size() < 6) return false;
  if (a == b) return true;
  // Written with a foreign country code on one side only: the subscriber's
  // ten digits decide.
  return a.size() >= 10 && b.size() >= 10 && a.compare(a.size() - 10, 10, b, b.size() - 10, 10) == 0;
}

const Regex& postcode_pattern() {
  static const Regex re("\\b([A-Z]{1,2}[0-9][A-Z0-9]?)\\s*([0-9][A-Z]{2})\\b", true);
  return re;
}

// Spacing is dropped from each hit, so "SW1A 1AA" and "SW1A1AA" are stored and compared as one
// value.
std::vector<std::string> postcodes_in(std::string_view text) {
  std::vector<std::string> out;
  for (const RegexMatch& m : postcode_pattern().find_all(text)) out.push_back(alnum_upper(m.text(text)));
  return out;
}

// Only the first three letters count, so "sep", "sept" and "september" are all 9. The word must be
// lower-cased already. 0 means no month and can never equal a real one.
int month_named(const std::string& w) {
  static const std::array<const char*, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() < 3) return 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (w.compare(0, 3, names[i]) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

// An empty word is not a number, which keeps std::stoi in date_is from being handed an empty
// string.
bool all_digits(const std::string& w) {
  return !w.empty() &&
         std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Whether a written date is `dob` (YYYY-MM-DD): day-first numeric dates
// (as the UK writes them), year-first ones, and dates with the month in
// words in either order; a two-digit year matches the year's last two.
bool date_is(std::string_view text, const std::string& dob) {
  // Only the length is tested here. from_json admits nothing but a calendar date, but a
  // DataSubject filled in directly must hold digits at these positions, or std::stoi throws.
  if (dob.size() != 10) return false;
  const int year = std::stoi(dob.substr(0, 4)), month = std::stoi(dob.substr(5, 2)), day = std::stoi(dob.substr(8, 2));
  std::vector<std::string> w;
  for (std::string& word : words_of(text)) {
    // "12th" is 12; "of" between day and month is no part of the date.
    while (word.size() > 2 && !all_digits(word) && std::isdigit(static_cast<unsigned char>(word[0])) &&
           all_digits(word.substr(0, word.size() - 2))) {
      word = word.substr(0, word.size() - 2);
    }
    if (word != "of") w.push_back(word);
  }
  if (w.size() < 3) return false;
  // For a birth year of 1985 both "1985" and "85" pass; for 2005, "05" reads as 5 and equals 2005
  // % 100. Years of any other length fail before they are converted.
  auto year_is = [&](const std::string& y) {
    if (!all_digits(y)) return false;
    if (y.size() == 4) return std::stoi(y) == year;
    return y.size() == 2 && std::stoi(y) == year % 100;
  };
  // Leading zeros do not matter ("07" is 7), and the limit of two digits is tested before the
  // conversion, so a long run of digits cannot overflow it.
  auto number_is = [](const std::string& s, int n) { return all_digits(s) && s.size() <= 2 && std::stoi(s) == n; };
  // Slides over three neighbouring words, so a date is found inside a longer text: "born 3 May
  // 1985" matches at its second word.
  for (size_t i = 0; i + 2 < w.size(); ++i) {
    const std::string &a = w[i], &b = w[i + 1], &c = w[i + 2];
    // With a birth date of 1985-03-04, "04/03/1985" matches and "03/04/1985" does not, because the
    // day is read first.
    if (number_is(a, day) && (number_is(b, month) || month_named(b) == month) && year_is(c)) return true;
    // A leading year needs all four digits; a two-digit one could not be told from a day.
    if (a.size() == 4 && year_is(a) && number_is(b, month) && number_is(c, day)) return true;
    if (month_named(a) == month && number_is(b, day) && year_is(c)) return true;
  }
  return false;
}

// `titled` may be null. It is only ever set to true, so the caller must start it at false.
std::vector<std::string> without_titles(const std::vector<std::string>& words, bool* titled) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (is_title(w)) {
      if (titled) *titled = true;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// A word of an address line that tells one street from another: "Flat 2"
// or "Close" alone could be anybody's.
bool is_distinctive(const std::string& w) {
  static const std::set<std::string> generic = {"flat",   "apartment", "apt",   "unit",  "house",  "road", "rd",
                                                "street", "st",        "lane",  "ln",    "avenue", "ave",  "close",
                                                "drive",  "way",       "court", "place", "the",    "of",   "and"};
  return w.size() >= 3 && !all_digits(w) && !generic.count(w);
}

std::vector<std::string> text_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  // An absent key and an explicit null both mean an empty list; any other value that is not an
  // array is refused.
  if (!object.contains(key) || object[key].is_null()) return out;
  const Json& v = object[key];
  if (!v.is_array()) throw SubjectFieldError(key, std::string(key) + " must be a list of texts");
  for (const Json& e : v) {
    if (!e.is_string()) throw SubjectFieldError(key, std::string(key) + " must be a list of texts");
    const std::string t(trim(e.get<std::string>()));
    // Repeats are compared after trimming, and the first one keeps its place in the order.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

}  // namespace

bool DataSubject::empty() const {
  return name.empty() && other_names.empty() && email_addresses.empty() && phone_numbers.empty() && addresses.empty() &&
         !date_of_birth && references.empty();
}

Json DataSubject::to_json() const {
  return Json{{"name", name},
              {"other_names", other_names},
              {"email_addresses", email_addresses},
              {"phone_numbers", phone_numbers},
              {"addresses", addresses},
              {"date_of_birth", date_of_birth ? Json(*date_of_birth) : Json(nullptr)},
              {"references", references}};
}

DataSubject DataSubject::from_json(const Json& o) {
  if (!o.is_object()) throw SubjectFieldError("subject", "subject must be an object");
  static const std::set<std::string> known = {"name",      "other_names",   "email_addresses", "phone_numbers",
                                              "addresses", "date_of_birth", "references"};
  for (const auto& [key, value] : o.items()) {
    // An unknown key is an error, so a misspelt field is reported instead of leaving the subject
    // without that data.
    if (!known.count(key)) throw SubjectFieldError(key, "subject has no field " + key);
  }
  DataSubject s;
  if (o.contains("name") && !o["name"].is_null()) {
    if (!o["name"].is_string()) throw SubjectFieldError("name", "name must be a text");
    s.name = std::string(trim(o["name"].get<std::string>()));
  }
  s.other_names = text_list(o, "other_names");
  s.email_addresses = text_list(o, "email_addresses");
  for (const std::string& e : s.email_addresses) {
    const size_t at = e.find('@');
    // A check of shape only: something on both sides of the first "@", and no space anywhere.
    if (at == std::string::npos || at == 0 || at + 1 == e.size() || e.find(' ') != std::string::npos) {
      throw SubjectFieldError("email_addresses", "email_addresses holds \"" + e + "\", which is not an e-mail address");
    }
  }
  s.phone_numbers = text_list(o, "phone_numbers");
  for (const std::string& p : s.phone_numbers) {
    // The same limit of six digits as in phones_match: a shorter number could be recorded but
    // would never match an item.
    if (phone_form(p).size() < 6) {
      throw SubjectFieldError("phone_numbers", "phone_numbers holds \"" + p + "\", which is not a telephone number");
    }
  }
  s.addresses = text_list(o, "addresses");
  if (o.contains("date_of_birth") && !o["date_of_birth"].is_null()) {
    const Json& d = o["date_of_birth"];
    // date_is cuts the year, month and day out by position, so it relies on this check having
    // passed.
    if (!d.is_string() || !is_calendar_date(trim(d.get<std::string>()))) {
      throw SubjectFieldError("date_of_birth", "date_of_birth must be a date written YYYY-MM-DD, or null");
    }
    s.date_of_birth = std::string(trim(d.get<std::string>()));
  }
  s.references = text_list(o, "references");
  return s;
}

SubjectMatcher::SubjectMatcher(const DataSubject& s) {
  std::vector<std::string> names = s.other_names;
  if (!s.name.empty()) names.insert(names.begin(), s.name);
  for (const std::string& n : names) {
    // A name made of nothing but titles is dropped here, so every entry of names_ has at least one
    // word and name_matches may call back() on it.
    std::vector<std::string> words = without_titles(words_of(n), nullptr);
    if (words.empty()) continue;
    names_.push_back(words);
    // A name of one word stays in names_ for an exact match but is not handed out through
    // name_forms().
    if (words.size() < 2) continue;
    std::vector<std::string> written;
    // Works from the original text to keep capitals and apostrophes: "Dr. Leah J. Khan" becomes
    // "Leah", "J", "Khan".
    for (const std::string& w : split_blanks(n)) {
      std::string bare;
      for (char c : w) {
        if (c != ',' && c != '.') bare.push_back(c);
      }
      if (!bare.empty() && !is_title(to_lower_ascii(bare))) written.push_back(bare);
    }
    // Counted again because the two ways of splitting differ: "Anne-Marie" is two words to
    // words_of but one between blanks.
    if (written.size() >= 2) written_names_.push_back(written);
  }
  for (const std::string& e : s.email_addresses) emails_.push_back(email_form(e));
  for (const std::string& p : s.phone_numbers) phones_.push_back(phone_form(p));
  for (const std::string& a : s.addresses) {
    // Each address keeps its own word list, while the postcodes of all addresses go into one pool,
    // since a postcode is matched by itself.
    addresses_.push_back(words_of(a));
    for (const std::string& pc : postcodes_in(a)) postcodes_.push_back(pc);
  }
  for (const std::string& r : s.references) {
    // References with fewer than four letters or digits are left out without an error and so never
    // match.
    if (std::string form = alnum_upper(r); form.size() >= 4) references_.push_back(form);
  }
  dob_ = s.date_of_birth;
}

// `c` holds the lower-cased words of the mention with titles removed; `titled` tells whether one
// stood there. The recorded names are tried in turn, and the first that fits decides.
bool SubjectMatcher::name_matches(const std::vector<std::string>& c, bool titled) const {
  if (c.empty()) return false;
  for (const std::vector<std::string>& f : names_) {
    // Equality comes before the length test below, so it is the one way a name recorded as a
    // single word can match.
    if (c == f) return true;
    const std::string& surname = f.back();
    if (f.size() < 2) continue;  // a single recorded word names nobody by itself
    // "KHAN, Leah": the same words in another order.
    if (c.size() == f.size() && std::is_permutation(c.begin(), c.end(), f.begin())) return true;
    if (c.back() != surname) continue;
    // A surname alone counts only after a title: "Ms Khan" passes, a bare "Khan" does not.
    if (c.size() == 1) {
      if (titled) return true;  // "Ms Khan"
      continue;
    }
    // Initials, or the given name without the middle ones, then the surname.
    bool fits = c.size() <= f.size();
    // With "leah jane khan" recorded, "l khan", "l j khan" and "leah khan" fit, while "jane khan"
    // fails because its first word is held against "leah". The surname was compared above and is
    // left out, and the size test keeps f[i] in range.
    for (size_t i = 0; fits && i + 1 < c.size(); ++i) {
      const std::string& given = f[i];
      fits = c[i] == given || (c[i].size() == 1 && c[i][0] == given[0]);
    }
    if (fits) return true;
  }
  return false;
}

bool SubjectMatcher::is_subjects(CandidateCategory category, const std::string& pattern_id, const std::string& text,
                                 const std::string& person) const {
  switch (category) {
    case CandidateCategory::kEmail: {
      const std::string e = email_form(text);
      return std::find(emails_.begin(), emails_.end(), e) != emails_.end();
    }
    case CandidateCategory::kPhone: {
      const std::string p = phone_form(text);
      return std::any_of(phones_.begin(), phones_.end(), [&](const std::string& q) { return phones_match(p, q); });
    }
    case CandidateCategory::kPersonName: {
      // A mention the detector tied to a person named in full is theirs
      // whoever else it could name: "Mr Khan" tied to "Imran Khan" is not
      // Leah Khan's.
      if (const std::vector<std::string> full = without_titles(words_of(person), nullptr); full.size() >= 2)
        return name_matches(full, false);
      // Reached when the detector tied the mention to no full name; then the mention's own words
      // and title have to decide.
      bool titled = false;
      const std::vector<std::string> words = without_titles(words_of(text), &titled);
      return name_matches(words, titled);
    }
    case CandidateCategory::kDob:
      return dob_ && date_is(text, *dob_);
    case CandidateCategory::kAddress: {
      // One shared postcode is enough, also when it stands inside a longer address line.
      for (const std::string& pc : postcodes_in(text)) {
        if (std::find(postcodes_.begin(), postcodes_.end(), pc) != postcodes_.end()) return true;
      }
      // For a bare postcode the lookup above was the whole test, so it must not go on to the
      // comparison by words.
      if (pattern_id == "uk_postcode") return false;
      // An address line: every word of it is in one of the subject's
      // addresses, and it says more than a town (two words or more).
      const std::vector<std::string> words = words_of(text);
      // "12 Mill Lane" passes through "mill"; "Flat 2" has no distinctive word and is refused even
      // if the subject's address contains it.
      if (words.size() < 2 || !std::any_of(words.begin(), words.end(), is_distinctive)) return false;
      // All the words must come from the same address, not some from a current and some from a
      // previous one. Their order is not compared.
      return std::any_of(addresses_.begin(), addresses_.end(), [&](const std::vector<std::string>& a) {
        return std::all_of(words.begin(), words.end(),
                           [&](const std::string& w) { return std::find(a.begin(), a.end(), w) != a.end(); });
      });
    }
    case CandidateCategory::kNationalId:
    case CandidateCategory::kFinancialAccount: {
      const std::string r = alnum_upper(text);
      // The whole reference must be equal, a part is not enough. Text without letters or digits
      // gives an empty form, which no stored reference has.
      return std::find(references_.begin(), references_.end(), r) != references_.end();
    }
    default:
      return false;
  }
}

bool SubjectMatcher::is_subjects(const Candidate& c) const {
  // Metadata that is missing, or is not a text, reads as empty, which means no cue and no person.
  auto text_of = [&](const char* key) {
    return c.metadata.is_object() && c.metadata.contains(key) && c.metadata[key].is_string()
               ? c.metadata[key].get<std::string>()
               : std::string();
  };
  // A surname boxed after its title ("Dear Ms Khan", cue "after Ms") is
  // read with the title the detector saw.
  std::string text = c.label;
  if (c.category == CandidateCategory::kPersonName) {
    const std::vector<std::string> cue = words_of(text_of("cue"));
    // With the cue "after Ms" the label "Khan" becomes "ms Khan", so the other overload sees a
    // title and accepts the surname alone.
    if (cue.size() == 2 && cue[0] == "after" && is_title(cue[1])) text = cue[1] + " " + text;
  }
  return is_subjects(c.category, c.detection_pattern_id.value_or(""), text, text_of("person"));
}

// Wider than what is_subjects can recognise: IP addresses, medical terms, biometrics and mixed
// blocks count as personal data here, yet are never found to be the subject's. A category not
// listed gets false.
bool holds_personal_data(CandidateCategory c) {
  switch (c) {
    case CandidateCategory::kPhone:
    case CandidateCategory::kEmail:
    case CandidateCategory::kPersonName:
    case CandidateCategory::kDob:
    case CandidateCategory::kAddress:
    case CandidateCategory::kNationalId:
    case CandidateCategory::kFinancialAccount:
    case CandidateCategory::kIpAddress:
    case CandidateCategory::kMedicalTerm:
    case CandidateCategory::kBiometric:
    case CandidateCategory::kMixedPiiBlock:
      return true;
    default:
      return false;
  }
}

}  // namespace velloran::engine
