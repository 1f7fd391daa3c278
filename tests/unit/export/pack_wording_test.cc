// The pack's generated sentences, word for word.
#include "export/pack_wording.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"

namespace velloran::exporting {
namespace {

TEST(PackWording, ListsNumbersAndExclusions) {
  EXPECT_EQ(sentence_list({}), "");
  EXPECT_EQ(sentence_list({"a"}), "a");
  // The second argument is the joining word. It stands only before the last item, and the others
  // are parted by commas.
  EXPECT_EQ(sentence_list({"a", "b", "c"}, "or"), "a, b or c");
  EXPECT_EQ(with_thousands(1250), "1,250");
  EXPECT_EQ(with_thousands(999), "999");
  EXPECT_EQ(with_thousands(1000000), "1,000,000");
  // The reasons come out in a fixed order of their own, neither as given nor by alphabet, and the
  // opening 4 is their sum. A reason with no wording, such as legacy_reason, is put last as its
  // raw name in brackets so that its 2 documents are still accounted for.
  EXPECT_EQ(operator_exclusions_sentence({{"legacy_reason", 2}, {"duplicate", 1}, {"not_requester_personal_data", 1}}),
            "4 were excluded by the operator: 1 judged to contain none of your personal data; 1 a copy of another "
            "document in this disclosure; 2 (legacy_reason).");
  EXPECT_EQ(operator_exclusions_sentence({{"other", 1}}),
            "1 was excluded by the operator: 1 for a reason the operator recorded.");
  // The parts add up to the total: 1,247 disclosed and 3 excluded make 1,250. A count of 0 not
  // imported leaves out that sentence.
  EXPECT_EQ(matter_paragraph(1250, 1247, 0, {{"duplicate", 3}}),
            "This Matter held 1,250 documents. 1,247 are in this disclosure. 3 were excluded by the operator: 3 "
            "copies of other documents in this disclosure. Each exclusion, with its reason and any note, is in "
            "`audit/decisions.jsonl`.");
  // Here 1 + 1 + 1 make 3, and each verb is singular while "documents" follows the total.
  EXPECT_EQ(matter_paragraph(3, 1, 1, {{"other", 1}}),
            "This Matter held 3 documents. 1 is in this disclosure. 1 could not be imported (unsupported format or "
            "conversion failure) \u2014 you may ask for it to be included. 1 was excluded by the operator: 1 for a "
            "reason the operator recorded. Each exclusion, with its reason and any note, is in "
            "`audit/decisions.jsonl`.");
}

// Each row gives the counts and the full statement they must produce, so any change of wording has
// to be made here as well. Families with the same count share one sentence, as in the last row:
// e-mails, phone numbers and credentials at 3 of 4, postcodes apart at 1 of 4.
TEST(PackWording, CoverageStatements) {
  struct Case {
    int64_t ran, total;
    // By position: signatures, then e-mails and phone numbers together, then credentials, then
    // postcodes with names, addresses and dates of birth. The row {11, 11, 5, 0} shows the second
    // and third apart: only credentials are reported for 5 of the 11 documents.
    FamilyCounts families;
    // Excluded documents stand outside total. In the last row detection ran on 3 of 4, and the
    // excluded one is mentioned as a further document.
    int64_t excluded;
    std::string statement;
  } cases[] = {
      {0,
       4,
       {},
       0,
       "Automated detection was not run on this Matter. The operator made the final decision on every redaction."},
      {0,
       4,
       {},
       2,
       "Automated detection was not run on this Matter. 2 further documents were excluded by the operator and are "
       "not counted here. The operator made the final decision on every redaction."},
      {11,
       11,
       {11, 11, 5, 0},
       0,
       "The documents were scanned automatically for signatures, emails and phone numbers. 5 of the 11 documents "
       "were scanned automatically for credentials; the other 6 were not. No automated scan was run for names, "
       "addresses, UK postcodes or dates of birth. The operator made the final decision on every redaction."},
      {1,
       1,
       {1, 1, 1, 1},
       0,
       "The document was scanned automatically for signatures, emails, phone numbers, credentials and UK postcodes. "
       "Names and full addresses were scanned for automatically in structured tables and CSV files, and in "
       "running text where a cue shows them (an honorific or rank, a greeting or sign-off, an e-mail or minutes "
       "header, a relationship such as \"her son\", a listed given name, or a UK street address or address block); "
       "names with no such cue and addresses in other countries' shapes were not scanned for. Dates of birth were "
       "scanned for "
       "automatically in tables and CSV files, and in text where a date-of-birth label precedes them; dates without "
       "such a label were not scanned for. The operator made the final decision on every redaction."},
      {3,
       4,
       {0, 3, 3, 1},
       1,
       "3 of the 4 documents were scanned automatically for emails, phone numbers and credentials; the other 1 was "
       "not. 1 of the 4 documents was scanned automatically for UK postcodes; the other 3 were not. Names and full "
       "addresses were scanned for automatically in structured tables and CSV files, and in running text where a cue "
       "shows them (an honorific or rank, a greeting or sign-off, an e-mail or minutes header, a relationship such "
       "as \"her son\", a listed given name, or a UK street address or address block), in 1 of the 4 documents and "
       "not in the other 3; names with no such cue and addresses in other countries' shapes were not scanned for. "
       "Dates of "
       "birth were scanned for automatically in tables and CSV files, and in text where a date-of-birth label "
       "precedes them, in 1 of the 4 documents and not in the other 3; dates without such a label were not scanned "
       "for. No automated scan was run for signatures. Automated detection ran on 3 of the 4 documents and not on "
       "the other 1. 1 further document was excluded by the operator and is not counted here. The operator made the "
       "final decision on every redaction."},
  };
  for (const Case& c : cases) {
    Json record = detection_coverage(c.ran, c.total, c.families, c.excluded);
    EXPECT_EQ(record["statement"], c.statement);
    // This stays false in each row, even where all four families ran, because names and addresses
    // in running text are found only where a cue shows them.
    EXPECT_EQ(record["free_text_auto_scanned"], false);
  }
  Json none = detection_coverage(0, 4, {}, 0);
  EXPECT_EQ(none["auto_detected_types"], Json::array());
  // With no detection the notes are null, while the list of types is an empty array; a reader has
  // to handle both.
  EXPECT_EQ(none["type_notes"], nullptr);
  Json all = detection_coverage(1, 1, {1, 1, 1, 1}, 0);
  // One count for the fourth family brings in three types: person_name, address and dob. Postcodes
  // are named in the statement but have no type of their own in this list.
  EXPECT_EQ(all["auto_detected_types"],
            Json({"signature", "email", "phone", "credential", "person_name", "address", "dob"}));
  EXPECT_EQ(all["structured_only_types"], Json::array());
  // The notes are read by position, so their order is checked too: the date-of-birth note stands
  // before the one for person_name.
  EXPECT_EQ(all["type_notes"][2]["type"], "person_name");
  EXPECT_EQ(all["type_notes"][1]["note"],
            "by column header in tables and CSV files, and where a date-of-birth label precedes the date");
}

// The identifiers are named in a sentence of their own where they were
// scanned for, and among the auto-detected types.
TEST(PackWording, TheIdentifiersSentence) {
  // The fifth count is for the identifiers. The rows of the test above leave it out, so it is zero
  // there and their statements do not mention identifiers.
  FamilyCounts families{3, 3, 3, 3, 2};
  Json record = detection_coverage(3, 3, families, 0);
  const std::string statement = record["statement"].get<std::string>();
  EXPECT_NE(statement.find("National Insurance numbers, NHS numbers, bank details, payment card numbers and IP "
                           "addresses were scanned for automatically throughout, in 2 of the 3 documents and not in "
                           "the other 1, each in its own format and, where it has one, with its check digits."),
            std::string::npos)
      << statement;
  // The sentence names five kinds of identifier, while the record must carry these three type
  // names.
  for (const char* type : {"national_id", "financial_account", "ip_address"}) {
    EXPECT_NE(std::find(record["auto_detected_types"].begin(), record["auto_detected_types"].end(), Json(type)),
              record["auto_detected_types"].end())
        << type;
  }
  // At zero the identifiers vanish from the statement altogether; they are not even listed among
  // the things that were not scanned for.
  families.identifiers = 0;
  EXPECT_EQ(detection_coverage(3, 3, families, 0)["statement"].get<std::string>().find("National Insurance"),
            std::string::npos);
}

TEST(PackWording, TheReadme) {
  // Markdown runs single line breaks together, so a line with another below it in the same
  // paragraph gets two trailing spaces. The end of a paragraph needs none, and the blanks around
  // the note are trimmed.
  EXPECT_EQ(note_as_markdown("  First line  \nSecond line\n\nNew paragraph \n"),
            "First line  \nSecond line\n\nNew paragraph");
  ReadmeInputs in;
  // The name goes into the heading. The Matter line further down reads "(unknown)" with these
  // inputs, so the two are not the same value.
  in.matter_name = "Smith SAR";
  in.matter_id = "abc123";
  in.built_at = "16 December 2026 at 10:00 UTC";
  in.disclosed = 1;
  in.not_imported = 2;
  in.coverage = detection_coverage(0, 1, {}, 0);
  in.note = "Dear Ms Smith,\nplease find enclosed";
  const std::string readme = default_readme(in);
  // A prefix test again: it fixes the whole opening, with the sender's note placed before the
  // contents and its lines already turned into Markdown. "1 redacted PDF document" takes its
  // number from disclosed.
  EXPECT_EQ(readme.rfind("# Disclosure pack \u2014 Smith SAR\n\nThis pack was produced by Velloran on 16 December 2026 "
                         "at 10:00 UTC and relates to:\n\n- **Matter:** (unknown)\n- **Matter ID:** `abc123`\n\n"
                         "## A note from the sender\n\nDear Ms Smith,  \nplease find enclosed\n\n## Contents\n\n"
                         "- `redacted/` \u2014 1 redacted PDF document\n",
                         0),
            0u)
      << readme;
  // With no exclusions recorded, the 2 files that were not imported get a section of their own.
  EXPECT_NE(readme.find("\n## Excluded source files\n\n2 source file(s) in the original folder could not be included"),
            std::string::npos);
  EXPECT_EQ(readme.find("## Documents in this Matter"), std::string::npos);
  EXPECT_EQ(readme.find("`excluded`"), std::string::npos);  // no document-level act logged
  EXPECT_NE(readme.find("- `null` \u2014 the action set no outcome (an undo, a page-level\n  confirmation"),
            std::string::npos);
  const std::string tail = "integrity: `sha256sum redacted/*.pdf` and compare against the manifest.\n";
  // An ends-with test. The sizes are unsigned, so the subtraction relies on the readme being
  // longer than the tail.
  EXPECT_EQ(readme.substr(readme.size() - tail.size()), tail);

  // The same inputs are used again with an exclusion added: 1 disclosed, 2 not imported and 1
  // excluded make the total of 4.
  in.excluded_by_reason = {{"duplicate", 1}};
  in.matter_total = 4;
  in.any_document_act = true;
  const std::string with_exclusion = default_readme(in);
  EXPECT_NE(
      with_exclusion.find("## Documents in this Matter\n\nThis Matter held 4 documents. 1 is in this disclosure."),
      std::string::npos);
  // Once the section on the Matter's documents is there, the files that were not imported lose
  // their separate section, so they are not reported twice.
  EXPECT_EQ(with_exclusion.find("## Excluded source files"), std::string::npos);
  // Outcomes for whole documents are explained only when any_document_act is set; the first readme
  // had it unset.
  EXPECT_NE(with_exclusion.find("- `included` \u2014 an earlier exclusion was taken back\n"), std::string::npos);
}

TEST(PackWording, EachGroupOfCopiesOrThreadSaysWhatWasDoneWithIt) {
  using G = ReadmeInputs::CopyGroup;
  // By position a group holds its kind, its size, the names disclosed, the number excluded as
  // copies, the number excluded for another reason, the messages quoted whole in a later one, and
  // a flag. For near-duplicates the flag decides whether the line says that each is redacted at
  // least where the others are. The counts add up: in the first row 1 disclosed and 2 excluded
  // make 3.
  const std::vector<std::pair<G, std::string>> cases = {
      {{"exact", 3, {"a.pdf"}, 2, 0, 0, true},
       "Exact copies (3 documents): `a.pdf` is disclosed; 2 copies were excluded as copies."},
      {{"near", 3, {"a.pdf", "b.pdf", "c.pdf"}, 0, 0, 0, true},
       "Near-duplicates (3 documents): `a.pdf`, `b.pdf` and `c.pdf` are disclosed, each redacted at least where the "
       "others are on the same words."},
      {{"near", 2, {"a.pdf", "b.pdf"}, 0, 0, 0, false},
       "Near-duplicates (2 documents): `a.pdf` and `b.pdf` are disclosed."},
      {{"exact", 2, {}, 1, 1, 0, true},
       "Exact copies (2 documents): none is disclosed; 1 copy was excluded as a copy; 1 was excluded for another "
       "reason."},
      {{"thread", 5, {"1.eml", "2.eml", "3.eml", "4.eml", "5.msg"}, 0, 0, 4, true},
       "An e-mail thread of 5 messages: `1.eml`, `2.eml`, `3.eml`, `4.eml` and `5.msg` are disclosed; 4 messages are "
       "quoted whole in a later one."}};
  for (const auto& [group, line] : cases) EXPECT_EQ(copy_group_line(group), line);

  ReadmeInputs in;
  in.matter_name = "M";
  in.coverage = Json{{"statement", "Detection ran."}};
  EXPECT_EQ(default_readme(in).find("## Copies and e-mail threads"), std::string::npos);  // none found: no section
  // The first case is used again, so the list item in the readme must open with the same words as
  // copy_group_line gives for it.
  in.copy_groups = {cases[0].first};
  EXPECT_NE(
      default_readme(in).find("## Copies and e-mail threads\n\nVelloran found these documents to be copies of one "
                              "another or messages of one thread, so each was judged with the others:\n\n- "
                              "Exact copies (3 documents)"),
      std::string::npos);
}

}  // namespace
}  // namespace velloran::exporting
