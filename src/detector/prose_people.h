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
#include <string>
#include <vector>

#include "detector/text_block.h"
#include "engine/detectors.h"

namespace velloran::detector {

// A person named with strong evidence: the name's words in reading order
// (no honorific, no possessive), and the page first naming them.
struct NamedPerson {
  std::vector<std::string> words;
  int64_t page = 0;
};

// The names on one page's rows. Appends to `people` each person a strong cue
// named (once per distinct name).
std::vector<engine::PiiMatch> find_prose_names(const Rows& rows, int64_t page, std::vector<NamedPerson>& people);

// The addresses of people (and, kept, of organisations) on one page's rows.
std::vector<engine::PiiMatch> find_prose_addresses(const Rows& rows, int64_t page);

// The other mentions of `people` on one page's rows, leaving out words that
// a finding to redact in `found` already boxes.
std::vector<engine::PiiMatch> find_mentions(const Rows& rows, int64_t page, const std::vector<NamedPerson>& people,
                                            const std::vector<engine::PiiMatch>& found);

// True when `word` (as written) is a listed given name ("Priya", "Adaeze").
bool is_listed_given_name(const std::string& word);

}  // namespace velloran::detector
