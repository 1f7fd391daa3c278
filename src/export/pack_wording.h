// Every sentence of the disclosure pack a person reads: the README, the
// detection-coverage record with its statement, and the sentences stating
// excluded documents. Each states only what the record supports: what was
// scanned for and where, never what was found. Pure text functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velloran::exporting {

// "a", "a and b", "a, b and c" (no comma before the conjunction).
std::string sentence_list(const std::vector<std::string>& items, const std::string& conjunction = "and");

// "{n} further document(s) was/were excluded by the operator and is/are not counted here."
std::string excluded_not_counted(int64_t n);
// "{total} was/were excluded by the operator: {parts}." Known reasons first in
// their fixed order, then others alphabetically as "{n} ({reason})".
std::string operator_exclusions_sentence(const std::map<std::string, int64_t>& by_reason);
// "Each exclusion, with its reason and any note, is in {path}."
std::string where_each_exclusion_is(const std::string& path);

// Disclosed documents scanned by each detector family.
struct FamilyCounts {
  int64_t signatures = 0;
  int64_t pii = 0;  // e-mails and telephone numbers
  int64_t credentials = 0;
  int64_t pro_pii = 0;      // names, addresses, postcodes, dates of birth
  int64_t identifiers = 0;  // National Insurance, NHS, bank, card and IP numbers
};
// The detection_coverage record of disclosure.json, statement included.
Json detection_coverage(int64_t ran_count, int64_t total_count, const FamilyCounts& ran, int64_t excluded_count);

// The sentence on pages delivered as images because their text layer held
// text that could not be seen on them; empty for none.
std::string hidden_text_sentence(int64_t pages);
// The coverage record with that count: a "hidden_text" type note and the
// sentence before the statement's last. Unchanged for none.
Json with_hidden_text_pages(Json coverage, int64_t pages);

// The paragraph on the Matter's documents, used when any was excluded.
std::string matter_paragraph(int64_t matter_total, int64_t disclosed, int64_t not_imported,
                             const std::map<std::string, int64_t>& excluded_by_reason);

// Trimmed; right ends trimmed; a hard break between consecutive non-empty lines.
std::string note_as_markdown(const std::string& note);

struct ReadmeInputs {
  std::string matter_name;  // display name
  std::string matter_id;
  std::optional<std::string> subject;  // "(unknown)" when absent
  std::string built_at;                // reader form
  int64_t disclosed = 0;
  int64_t not_imported = 0;  // source files that could not be included
  std::map<std::string, int64_t> excluded_by_reason;
  int64_t matter_total = 0;
  bool any_document_act = false;  // the log holds an exclude or include act
  Json coverage;                  // from detection_coverage
  std::optional<std::string> note;
  // The redaction schedule's rows, when the pack carries one.
  std::optional<int64_t> schedule_rows;
  // The boxes kept as the data subject's own, when the Matter names its subject.
  std::optional<int64_t> subject_items_kept;
  // The Matter's copies and e-mail threads, and what was done with each.
  struct CopyGroup {
    std::string kind;  // "exact", "near", "thread"
    int64_t members = 0;
    std::vector<std::string> disclosed;  // file names of the members in this pack
    int64_t excluded_as_copies = 0;
    int64_t excluded_otherwise = 0;
    int64_t contained = 0;
    bool redactions_carried = true;
  };
  std::vector<CopyGroup> copy_groups;
};
// One group's line of the README's list of copies and threads.
std::string copy_group_line(const ReadmeInputs::CopyGroup& g);
std::string default_readme(const ReadmeInputs& in);

}  // namespace velloran::exporting
