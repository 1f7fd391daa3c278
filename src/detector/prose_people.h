// People in running text: letters, e-mails, case and meeting notes. A name
// is proposed from evidence, never from capital letters alone:
// - strong cues: an honorific or rank before it ("Mrs A. Okafor", "DC
//   Patel"), a salutation ("Dear Priya,"), the line after a sign-off
//   ("Kind regards," / "Daniel Whitcombe"), an e-mail or minutes header
//   ("From: Okafor, Adaeze <…>", "Present: …", "On … Priya Shah wrote:"), a
//   relationship phrase ("her son Arjun", "my neighbour, Daniel Whitcombe"),
//   a formal "OKAFOR, Adaeze";
// - a weak cue: a listed given name followed by a capitalised word.
// Strong findings redact; weak ones are proposed and kept for the operator.
// Once a person is found with strong evidence, their other mentions in the
// document (full name, initial and surname, the given name alone when no one
// else there shares it and it is not a common word) are proposed too.
//
// Addresses of people: a street line ("14 Alder Close", "Flat 3, 27 Mill
// Road, Leeds") in prose, and address blocks of up to five lines ending at a
// postcode line. An organisation's own address (its name or a word such as
// "Council" or "Ltd" in or just above the block, "our office at …") is
// proposed but kept.
//
// Every finding is an engine::PiiMatch of kind "person_name" or "address",
// classification "prose", with a `cue` the reviewer reads ("after Mrs",
// "e-mail header", "also named on page 2"), one box per text line. Pure
// functions over rows of positioned words; thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "detector/text_block.h"
#include "engine/detectors.h"

namespace velloran::detector {

using engine::NamedPerson;

// The rows with each word a line ends in a hyphen ("Smithson-", "Alder-")
// joined to the first word of the next line when that line carries the
// sentence on: one word ("Smithson-Whitworth") whose sources are the two
// pieces, so a name or street wrapped at a hyphen is read whole and boxed
// line by line. Nothing joined: false, and `rows` untouched.
bool join_hyphenated_words(Rows& rows);

// Names and addresses on one page's rows, each line read once for both.
struct ProseFindings {
  std::vector<engine::PiiMatch> names;
  std::vector<engine::PiiMatch> addresses;
};
ProseFindings find_prose_people(const Rows& rows, int64_t page, bool names, bool addresses,
                                std::vector<NamedPerson>& people, std::vector<uint64_t>* word_keys = nullptr);

// The names on one page's rows. Appends to `people` each person a strong cue
// named (once per distinct name); with `word_keys`, the keys of the page's
// capitalised words (engine::name_word_key) are appended to it.
std::vector<engine::PiiMatch> find_prose_names(const Rows& rows, int64_t page, std::vector<NamedPerson>& people,
                                               std::vector<uint64_t>* word_keys = nullptr);

// The addresses of people (and, kept, of organisations) on one page's rows.
std::vector<engine::PiiMatch> find_prose_addresses(const Rows& rows, int64_t page);

// The other mentions of `people` on one page's rows, leaving out words that
// a finding to redact in `found` already boxes. A person another document
// names (`document` set) is mentioned with the cue "also named in <file>,
// page N" and the match's `named_in` set.
std::vector<engine::PiiMatch> find_mentions(const Rows& rows, int64_t page, const std::vector<NamedPerson>& people,
                                            const std::vector<engine::PiiMatch>& found);

// A person's words joined by single spaces ("Adaeze Okafor"): how a person
// is keyed within a run and recorded on their boxes.
std::string joined_words(const std::vector<std::string>& words);

// The people of `people` (their words joined by spaces) whom the rows
// mention by full name, or by initial and surname ("Adaeze Okafor",
// "A. Okafor"): what lets a document that never names them with a cue take
// up a person another document names. One reading of the rows for all.
std::set<std::string> named_in_full(const Rows& rows, const std::vector<NamedPerson>& people);

// True when `word` (as written) is a listed given name ("Priya", "Adaeze").
bool is_listed_given_name(const std::string& word);

}  // namespace velloran::detector
