/*
 * Turns counts, names and notes about a disclosure into finished English: single sentences, a JSON
 * coverage record and the whole text of a Markdown readme. Everything is built from the arguments
 * and a constant phrase table, so no state passes between calls. Coverage wording is made in
 * steps: detection_coverage writes the record, with_hidden_text_pages can then add to its
 * statement, and default_readme prints that statement as it receives it, so the additions must
 * come before the readme is built. The exclusion sentences and copy-group lines are composed
 * separately and placed in the readme under conditions that it checks itself.
 */
#include "export/pack_wording.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace velloran::exporting {

namespace {

// `reason` is the key matched exactly against the keys of the count map. `one` and `several` are
// written to follow a number, so they start in lower case and carry no full stop.
struct Phrase {
  const char* reason;
  const char* one;
  const char* several;
};
// The row order is the order in which reasons appear in the sentence. The 6 must equal the number
// of rows: a larger size would leave rows of null pointers, which operator_exclusions_sentence
// would go on to use as strings.
constexpr std::array<Phrase, 6> kExclusionPhrases{{
    {"not_requester_personal_data", "judged to contain none of your personal data",
     "judged to contain none of your personal data"},
    {"not_in_statutory_record", "judged not to be part of the statutory record",
     "judged not to be part of the statutory record"},
    {"duplicate", "a copy of another document in this disclosure", "copies of other documents in this disclosure"},
    {"other", "for a reason the operator recorded", "for reasons the operator recorded"},
    {"conversion_failed", "could not be converted", "could not be converted"},
    {"redaction_failed", "could not be redacted", "could not be redacted"},
}};

// Zero takes the plural, as in "0 were".
const char* was_were(int64_t n) { return n == 1 ? "was" : "were"; }

// The separator depends on whether any text has been written so far, not on the position, so empty
// parts at the very start leave no separator behind. Empty parts after the first text do get one,
// which is how default_readme obtains its blank lines: its first line is a heading and never
// empty.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

int64_t total_of(const std::map<std::string, int64_t>& by_reason) {
  int64_t n = 0;
  for (const auto& [reason, count] : by_reason) n += count;
  return n;
}

}  // namespace

// Commas separate all but the last item, and the conjunction stands before the last with no comma:
// a, b, c with "or" gives "a, b or c". A single item comes back bare, and the early returns also
// keep `end() - 1` and `back()` off an empty vector.
std::string sentence_list(const std::vector<std::string>& items, const std::string& conjunction) {
  if (items.empty()) return "";
  if (items.size() == 1) return items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return join(head, ", ") + " " + conjunction + " " + items.back();
}

// Does not special-case zero, so detection_coverage calls it only for a count above zero.
std::string excluded_not_counted(int64_t n) {
  return n == 1 ? with_thousands(n) + " further document was excluded by the operator and is not counted here."
                : with_thousands(n) + " further documents were excluded by the operator and are not counted here.";
}

// Writes known reasons first in table order, then unknown ones in brackets. For example, duplicate
// 1, other 2 and an unlisted key x 3 give "6 were excluded by the operator: 1 a copy of another
// document in this disclosure; 2 for reasons the operator recorded; 3 (x)." An empty map would
// leave nothing after the colon, so default_readme tests the total before this sentence is
// reached.
std::string operator_exclusions_sentence(const std::map<std::string, int64_t>& by_reason) {
  const int64_t total = total_of(by_reason);
  std::vector<std::string> parts;
  for (const Phrase& p : kExclusionPhrases) {
    auto it = by_reason.find(p.reason);
    // A reason present with a count of zero is passed over, so it leaves no "0 ..." entry.
    if (it == by_reason.end() || it->second == 0) continue;
    parts.push_back(with_thousands(it->second) + " " + (it->second == 1 ? p.one : p.several));
  }
  for (const auto& [reason, count] : by_reason) {  // std::map: alphabetical
    const std::string& name = reason;              // a structured binding cannot be captured before C++20's clang 16
    const bool known = std::any_of(kExclusionPhrases.begin(), kExclusionPhrases.end(),
                                   [&](const Phrase& p) { return name == p.reason; });
    // A reason missing from the table is still printed under its raw key. Otherwise the listed
    // parts would add up to less than the total at the front.
    if (!known && count > 0) parts.push_back(with_thousands(count) + " (" + reason + ")");
  }
  return with_thousands(total) + (total == 1 ? " was" : " were") + " excluded by the operator: " + join(parts, "; ") +
         ".";
}

// The path goes in unchanged, so a caller that wants Markdown code marks supplies them, as
// matter_paragraph does.
std::string where_each_exclusion_is(const std::string& path) {
  return "Each exclusion, with its reason and any note, is in " + path + ".";
}

namespace {

// ", in {k} of the {total} documents and not in the other {rest}", or
// nothing when the scan covered every document.
std::string in_part(int64_t k, int64_t total) {
  // With k 3 and total 10 this gives ", in 3 of the 10 documents and not in the other 7". The
  // leading comma lets the result be appended straight after a clause, and the empty case leaves
  // that clause untouched.
  return k < total ? ", in " + std::to_string(k) + " of the " + std::to_string(total) +
                         " documents and not in the other " + std::to_string(total - k)
                   : "";
}

}  // namespace

// Sorts each detector family by how many documents it ran on, then writes one sentence per outcome
// and joins them into the statement. `ran_count` is the number of documents on which detection ran
// at all, while `ran` holds the count for each family. The type identifiers are recorded for a
// family that ran on even one document; how far it reached is told only in the statement.
Json detection_coverage(int64_t ran_count, int64_t total, const FamilyCounts& ran, int64_t excluded_count) {
  // with_hidden_text_pages searches for this same text at the end of the statement, so the two
  // literals must stay identical and this must remain the last sentence on both return paths.
  const std::string final_sentence = "The operator made the final decision on every redaction.";
  Json record{{"auto_detected_types", Json::array()},
              {"structured_only_types", Json::array()},
              {"free_text_auto_scanned", false},
              {"type_notes", nullptr},
              {"statement", ""}};
  // Returns before the family counts are looked at, so they have no effect when no document was
  // scanned, and `type_notes` stays null.
  if (ran_count == 0) {
    std::string s = "Automated detection was not run on this Matter. ";
    if (excluded_count > 0) s += excluded_not_counted(excluded_count) + " ";
    record["statement"] = s + final_sentence;
    return record;
  }
  // `types` are identifiers for the JSON, `labels` the words for the "scanned" sentences, and
  // `not_run` the words used when the family did not run at all.
  struct Family {
    int64_t count;
    std::vector<std::string> types, labels, not_run;
  };
  // The labels of the last family name only postcodes, because names, full addresses and dates of
  // birth get their own qualified sentences further down. Its `not_run` list names all four, since
  // none of those sentences appears when the family did not run.
  const std::vector<Family> families = {
      {ran.signatures, {"signature"}, {"signatures"}, {"signatures"}},
      {ran.pii, {"email", "phone"}, {"emails", "phone numbers"}, {"emails", "phone numbers"}},
      {ran.credentials, {"credential"}, {"credentials"}, {"credentials"}},
      {ran.pro_pii,
       {"person_name", "address", "dob"},
       {"UK postcodes"},
       {"names", "addresses", "UK postcodes", "dates of birth"}},
  };
  // With total 10, signatures 10, pii 4, credentials 4 and pro_pii 0, `full` holds signatures,
  // `partial[4]` holds emails, phone numbers and credentials, and `not_run` holds the four labels
  // of the last family.
  std::vector<std::string> full, not_run;
  std::map<int64_t, std::vector<std::string>, std::greater<>> partial;  // largest count first
  for (const Family& f : families) {
    if (f.count <= 0) {
      not_run.insert(not_run.end(), f.not_run.begin(), f.not_run.end());
      continue;
    }
    for (const std::string& t : f.types) record["auto_detected_types"].push_back(t);
    // The first use of a count creates its entry in `partial`. A count equal to or above the total
    // goes to `full`, so every key in `partial` lies between 1 and total - 1 and "the other" below
    // is never zero.
    auto& into = f.count >= total ? full : partial[f.count];
    into.insert(into.end(), f.labels.begin(), f.labels.end());
  }
  std::vector<std::string> sentences;
  if (!full.empty()) {
    sentences.push_back(std::string(total == 1 ? "The document was" : "The documents were") +
                        " scanned automatically for " + sentence_list(full) + ".");
  }
  // The trailing space is part of the text: the sentences that use it continue directly with
  // "was", "were" or "and".
  const std::string of_total = " of the " + std::to_string(total) + " documents ";
  for (const auto& [k, labels] : partial) {
    sentences.push_back(std::to_string(k) + of_total + was_were(k) + " scanned automatically for " +
                        sentence_list(labels) + "; the other " + std::to_string(total - k) + " " + was_were(total - k) +
                        " not.");
  }
  if (ran.pro_pii > 0) {
    // The same phrase is used in two sentences below. It is empty when the family covered every
    // document, which leaves the semicolon straight after the clause.
    const std::string where = in_part(ran.pro_pii, total);
    sentences.push_back(
        "Names and full addresses were scanned for automatically in structured tables and CSV files, and in "
        "running text where a cue shows them (an honorific or rank, a greeting or sign-off, an e-mail or minutes "
        "header, a relationship such as \"her son\", a listed given name, or a UK street address or address "
        "block)" +
        where + "; names with no such cue and addresses in other countries' shapes were not scanned for.");
    sentences.push_back(
        "Dates of birth were scanned for automatically in tables and CSV files, and in text where a "
        "date-of-birth label precedes them" +
        where + "; dates without such a label were not scanned for.");
    // Running text is scanned by cue, not wholly: free_text_auto_scanned stays
    // false, and the notes say what the cues are.
    record["type_notes"] =
        Json::array({Json{{"type", "address"},
                          {"note",
                           "UK postcodes were scanned for throughout; full addresses in structured regions, and in "
                           "running text in UK street and address-block shapes"}},
                     Json{{"type", "dob"},
                          {"note",
                           "by column header in tables and CSV files, and where a date-of-birth label "
                           "precedes the date"}},
                     Json{{"type", "person_name"},
                          {"note",
                           "in structured regions, and in running text where a cue shows the name; names with no "
                           "cue were not scanned for"}}});
  }
  // The identifiers have a sentence of their own, said only where they were
  // scanned for, so that a Matter detected without them keeps its statement
  // word for word.
  if (ran.identifiers > 0) {
    for (const char* t : {"national_id", "financial_account", "ip_address"}) record["auto_detected_types"].push_back(t);
    const std::string where = in_part(ran.identifiers, total);
    sentences.push_back(
        "National Insurance numbers, NHS numbers, bank details, payment card numbers and IP addresses were scanned "
        "for automatically throughout" +
        where + ", each in its own format and, where it has one, with its check digits.");
  }
  // Uses "or" because the sentence is negative: "No automated scan was run for names, addresses,
  // UK postcodes or dates of birth."
  if (!not_run.empty()) sentences.push_back("No automated scan was run for " + sentence_list(not_run, "or") + ".");
  // Concerns documents that no detection reached, which the family sentences do not state. With 8
  // of 10 it reads "ran on 8 of the 10 documents and not on the other 2."
  if (ran_count < total) {
    sentences.push_back("Automated detection ran on " + std::to_string(ran_count) + of_total + "and not on the other " +
                        std::to_string(total - ran_count) + ".");
  }
  if (excluded_count > 0) sentences.push_back(excluded_not_counted(excluded_count));
  sentences.push_back(final_sentence);
  record["statement"] = join(sentences, " ");
  return record;
}

// Returns an empty string for zero or fewer pages, so it can be called without a test.
std::string hidden_text_sentence(int64_t pages) {
  if (pages <= 0) return "";
  return with_thousands(pages) + (pages == 1 ? " page" : " pages") +
         " held text that could not be seen on the page (drawn invisibly, in the colour of what lies under it, "
         "clipped away or covered); nobody reviewed that text, so " +
         (pages == 1 ? "that page was" : "those pages were") +
         " delivered as images of what the page shows, without a text layer.";
}

// Takes the record by value and returns the amended copy, so the caller must use the result. Each
// call with pages above zero adds another note and another sentence, so it belongs once per
// record.
Json with_hidden_text_pages(Json coverage, int64_t pages) {
  if (pages <= 0) return coverage;
  const std::string sentence = hidden_text_sentence(pages);
  // detection_coverage leaves this null when the pro_pii family did not run, so it is made an
  // array before the push.
  if (!coverage["type_notes"].is_array()) coverage["type_notes"] = Json::array();
  coverage["type_notes"].push_back(Json{{"type", "hidden_text"}, {"note", sentence}});
  std::string statement = coverage.value("statement", "");
  // Must match the closing sentence in detection_coverage word for word. If they differ, the new
  // sentence is appended after the closing one instead of being placed before it.
  const std::string last = "The operator made the final decision on every redaction.";
  const size_t at = statement.rfind(last);
  // The closing sentence counts only when it ends the statement exactly. The new text then goes in
  // front of it with its own trailing space, so the remark on the operator's final decision still
  // comes last.
  if (at != std::string::npos && at + last.size() == statement.size()) {
    statement.insert(at, sentence + " ");
  } else {
    statement += (statement.empty() ? "" : " ") + sentence;
  }
  coverage["statement"] = statement;
  return coverage;
}

// The numbers are printed as passed in; nothing here checks that disclosed, not imported and
// excluded add up to the matter total. The exclusion sentence is added unconditionally, so
// `excluded_by_reason` should have a total above zero.
std::string matter_paragraph(int64_t matter_total, int64_t disclosed, int64_t not_imported,
                             const std::map<std::string, int64_t>& excluded_by_reason) {
  std::vector<std::string> parts;
  parts.push_back("This Matter held " + with_thousands(matter_total) +
                  (matter_total == 1 ? " document." : " documents."));
  parts.push_back(with_thousands(disclosed) + (disclosed == 1 ? " is" : " are") + " in this disclosure.");
  if (not_imported > 0) {
    parts.push_back(with_thousands(not_imported) +
                    " could not be imported (unsupported format or conversion failure) \u2014 you may ask for " +
                    (not_imported == 1 ? "it" : "them") + " to be included.");
  }
  parts.push_back(operator_exclusions_sentence(excluded_by_reason));
  parts.push_back(where_each_exclusion_is("`audit/decisions.jsonl`"));
  return join(parts, " ");
}

// Keeps the sender's line breaks when the note is rendered: Markdown folds single newlines into
// one paragraph unless a line ends in two spaces. "a\nb\n\nc" becomes "a  \nb\n\nc", where only
// the first line gains the spaces because the others are followed by a blank line or by nothing.
std::string note_as_markdown(const std::string& note) {
  std::vector<std::string> lines;
  const std::string text(trim(note));
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // Trailing whitespace, including the carriage return of a Windows line ending, is stripped
    // before the two spaces are added. This way a line holding only blanks counts as empty and
    // still separates paragraphs.
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Written as `i + 1 < size` so that the last line is left alone and the unsigned size is never
  // reduced below zero.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].empty() && !lines[i + 1].empty()) lines[i] += "  ";
  }
  return join(lines, "\n");
}

namespace {

// Three names give "`a`, `b` and `c`". The first-position test comes before the last-position
// test, so a single name gets no "and".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("`" + names[i] + "`");
  }
  return out;
}

std::string count_of(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Builds one sentence by adding clauses, each opening with its own punctuation. Kind "exact" with
// 3 members, one disclosed file `a.pdf` and 2 excluded as copies gives "Exact copies (3
// documents): `a.pdf` is disclosed; 2 copies were excluded as copies." A kind other than "exact"
// or "near" gets the e-mail thread opening.
std::string copy_group_line(const ReadmeInputs::CopyGroup& g) {
  std::string line = g.kind == "exact"  ? "Exact copies (" + count_of(g.members, "document", "documents") + "): "
                     : g.kind == "near" ? "Near-duplicates (" + count_of(g.members, "document", "documents") + "): "
                                        : "An e-mail thread of " + count_of(g.members, "message", "messages") + ": ";
  const int64_t n = static_cast<int64_t>(g.disclosed.size());
  // The empty case needs its own words because listed() returns nothing for no names.
  line += n == 0 ? "none is disclosed" : listed(g.disclosed) + (n == 1 ? " is disclosed" : " are disclosed");
  if (g.excluded_as_copies > 0) {
    line += "; " + count_of(g.excluded_as_copies, "copy was", "copies were") + " excluded as " +
            (g.excluded_as_copies == 1 ? "a copy" : "copies");
  }
  if (g.excluded_otherwise > 0)
    line += "; " + count_of(g.excluded_otherwise, "was", "were") + " excluded for another reason";
  if (g.kind == "thread" && g.contained > 0) {
    line += "; " + count_of(g.contained, "message is", "messages are") + " quoted whole in a later one";
  }
  // Needs at least two disclosed documents, since the clause compares each with "the others".
  if (g.kind != "thread" && n > 1 && g.redactions_carried) {
    line += ", each redacted at least where the others are on the same words";
  }
  return line + ".";
}

// Collects the readme line by line and joins the lines at the end, so an empty string is a blank
// line that separates Markdown blocks. Optional sections bring their own blank lines, which keeps
// the spacing right whichever of them are present.
std::string default_readme(const ReadmeInputs& in) {
  std::vector<std::string> l;
  l.push_back("# Disclosure pack \u2014 " + in.matter_name);
  l.push_back("");
  l.push_back("This pack was produced by Velloran on " + in.built_at + " and relates to:");
  l.push_back("");
  l.push_back("- **Matter:** " + in.subject.value_or("(unknown)"));
  l.push_back("- **Matter ID:** `" + in.matter_id + "`");
  l.push_back("");
  if (in.note && !trim(*in.note).empty()) {
    l.push_back("## A note from the sender");
    l.push_back("");
    l.push_back(note_as_markdown(*in.note));
    l.push_back("");
  }
  l.push_back("## Contents");
  l.push_back("");
  l.push_back("- `redacted/` \u2014 " + std::to_string(in.disclosed) +
              (in.disclosed == 1 ? " redacted PDF document" : " redacted PDF documents"));
  l.push_back("- `manifests/` \u2014 Per-document redaction manifests (JSON)");
  l.push_back("- `audit/decisions.jsonl` \u2014 Full operator action log");
  // Tests whether the value is set, not whether it is above zero: a schedule with no rows is still
  // listed, as "0 redactions".
  if (in.schedule_rows) {
    l.push_back("- `redaction-schedule.csv`, `redaction-schedule.xlsx` \u2014 The redaction schedule: " +
                std::to_string(*in.schedule_rows) + (*in.schedule_rows == 1 ? " redaction" : " redactions") +
                ", each with its document, page, category, grounds and who decided it (no redacted text)");
  }
  l.push_back("- `disclosure.json` \u2014 Top-level manifest with file SHA-256 digests");
  // Likewise depends on presence, so a set value of zero still produces the section, with "0 items
  // were".
  if (in.subject_items_kept) {
    l.insert(l.end(), {"", "## The requester's own data", ""});
    const int64_t n = *in.subject_items_kept;
    l.push_back("The data subject is entitled to their own personal data, so it was left visible on purpose: " +
                std::to_string(n) + (n == 1 ? " item was" : " items were") +
                " recognised as theirs and kept. What is redacted is other people's data, and anything withheld on "
                "the grounds the schedule gives.");
  }
  if (!in.copy_groups.empty()) {
    l.insert(l.end(), {"", "## Copies and e-mail threads", ""});
    l.push_back(
        "Velloran found these documents to be copies of one another or messages of one thread, so each was "
        "judged with the others:");
    l.push_back("");
    for (const ReadmeInputs::CopyGroup& g : in.copy_groups) l.push_back("- " + copy_group_line(g));
  }
  // matter_paragraph already mentions files that could not be imported, so the separate section
  // for them is the `else` branch; with both, the reader would be told twice.
  if (total_of(in.excluded_by_reason) > 0) {
    l.insert(l.end(), {"", "## Documents in this Matter", ""});
    l.push_back(matter_paragraph(in.matter_total, in.disclosed, in.not_imported, in.excluded_by_reason));
  } else if (in.not_imported > 0) {
    l.insert(l.end(), {"", "## Excluded source files", ""});
    l.push_back(std::to_string(in.not_imported) +
                " source file(s) in the original folder could not be included in this disclosure (unsupported format "
                "or conversion failure). You may request their inclusion.");
  }
  l.insert(l.end(), {"", "## Detection coverage", ""});
  // Printed verbatim. Hidden-text wording appears here only if the caller has already passed the
  // record through with_hidden_text_pages.
  l.push_back(in.coverage.value("statement", ""));
  l.insert(l.end(), {"", "## Reading the action log", "",
                     "Each line in `audit/decisions.jsonl` carries an `outcome` naming what",
                     "the action did to the document:", "", "- `redacted` \u2014 the content was blacked out",
                     "- `kept` \u2014 reviewed and left visible",
                     "- `dismissed` \u2014 the box was not a real detection and was removed"});
  // Inserted between the fixed outcomes and `null`, so all of them form one unbroken list.
  if (in.any_document_act) {
    l.insert(l.end(), {"- `excluded` \u2014 the operator excluded the whole document from this",
                       "  disclosure; the line gives the reason and any note",
                       "- `included` \u2014 an earlier exclusion was taken back"});
  }
  // Each element is one output line, and the two leading spaces keep a continuation inside its
  // list item. The commas matter: without one, neighbouring literals would silently merge into a
  // single line.
  l.insert(l.end(),
           {"- `null` \u2014 the action set no outcome (an undo, a page-level",
            "  confirmation that a page had been reviewed, a reason recorded for a",
            "  decision already made, or a repeat of some text set apart to be", "  decided on its own)", "",
            "`new_status` alongside it is Velloran's internal identifier for the",
            "same event; where the two differ in wording, `outcome` is the one that", "describes the document.", "",
            "Every action on a box carries the `tags` and `operator_reason` the box",
            "held once that action was made, so a box's latest line states the", "grounds its decision stands on.", "",
            "## Verification", "", "Each file's SHA-256 digest is recorded in `disclosure.json`. To verify",
            "integrity: `sha256sum redacted/*.pdf` and compare against the manifest."});
  return join(l, "\n") + "\n";
}

}  // namespace velloran::exporting
