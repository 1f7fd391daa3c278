/*
 * Turns the logged review actions of one job into JSON records joined in a hash chain, and
 * optionally into a file with one record per line. Both public entry points run the same walk and
 * differ only in what they do with a finished record, so the same rows give the same seal with or
 * without a file. For each row the walk builds the record, hashes it together with the previous
 * hash, and only then puts the hash into the record.
 */
#include "export/decisions_log.h"

#include <fstream>

#include "common/errors.h"
#include "common/hash.h"
#include "db/box_status.h"

namespace velloran::exporting {

namespace {

// Every record's line and the seal, through one walk of the chain.
template <typename OnLine>
std::optional<DecisionsChain> walk(db::ReviewActionRepository& reviews, const std::string& job_id, OnLine on_line) {
  // Stays empty when the job has no rows, which is how callers learn that there is nothing to
  // seal.
  std::optional<DecisionsChain> chain;
  std::string previous;
  for (const db::LoggedAction& row : reviews.list_for_decisions_log(job_id)) {
    Json record = decision_record(row);
    const std::string hash = entry_hash(previous, record);
    // Only the first row sets the genesis hash. After three rows genesis is still the first hash,
    // final is the third and the count is 3; after one row both hashes are equal.
    if (!chain) chain = DecisionsChain{hash, hash, 0};
    chain->final_sha256 = hash;
    ++chain->entry_count;
    // Added after hashing, since a hash cannot cover itself.
    record["entry_sha256"] = hash;
    on_line(record);
    previous = hash;
  }
  return chain;
}

}  // namespace

Json DecisionsChain::to_json() const {
  return Json{{"genesis_sha256", genesis_sha256}, {"final_sha256", final_sha256}, {"entry_count", entry_count}};
}

// The order of the tests matters: the document-level types are settled first, then the new status,
// and the page-wide type is only a fallback. An accept_all_page row whose new status is "rejected"
// therefore comes out as "kept".
std::optional<std::string> decision_outcome(const std::string& type, const std::optional<std::string>& new_status) {
  if (type == "exclude_document") return "excluded";
  if (type == "include_document") return "included";
  if (type == "follow_origin" || type == "record_reason" || type == "decide_separately") return std::nullopt;
  if (new_status && db::is_redacting_status(*new_status)) return "redacted";
  if (new_status == "rejected") return "kept";
  if (new_status == "dismissed") return "dismissed";
  if (type == "accept_all_page") return "redacted";
  if (type == "reject_all_page") return "kept";
  if (type == "dismiss_all_page") return "dismissed";
  return std::nullopt;
}

Json decision_record(const db::LoggedAction& logged) {
  const db::ActionRecord& row = logged.action;
  const std::string& type = row.action_type;
  // Stays null for other action types, and that null later leaves the exclusion keys out of the
  // record altogether.
  Json detail;
  if (type == "exclude_document" || type == "include_document") detail = row.detail();
  const bool suppressed = type == "exclude_document" && detail.value("note_suppressed", false) == true;
  Json r = Json::object();
  r["timestamp"] = row.created_at;
  r["action_id"] = row.action_id;
  r["action_type"] = type;
  r["document_id"] = row.document_id;
  r["page_id"] = json_or_null(row.page_id);
  r["candidate_id"] = json_or_null(row.candidate_id);
  r["old_status"] = json_or_null(row.old_status);
  r["new_status"] = json_or_null(row.new_status);
  r["old_bbox"] = row.old_bbox();
  r["new_bbox"] = row.new_bbox();
  r["old_category"] = json_or_null(row.old_category);
  r["new_category"] = json_or_null(row.new_category);
  r["reviewer_id"] = json_or_null(row.reviewer_id);
  r["tags"] = row.tags_as_written();
  // A withheld note does not travel, and neither does its justification.
  r["operator_reason"] = suppressed ? Json(nullptr) : json_or_null(row.reason);
  // The key is left out, not set to null, when the flag is unknown; adding it as null would change
  // the hash of such records.
  if (logged.group_ignore_case) r["match_ignored_case"] = *logged.group_ignore_case;
  const std::optional<std::string> outcome = decision_outcome(type, row.new_status);
  r["outcome"] = outcome ? Json(*outcome) : Json(nullptr);
  if (!detail.is_null()) {
    r["exclusion_reason"] = detail.contains("reason") ? detail["reason"] : Json(nullptr);
    if (type == "exclude_document") {
      r["note_suppressed"] = suppressed;
      r["duplicate_of"] = detail.contains("duplicate_of") ? detail["duplicate_of"] : Json(nullptr);
      r["evidence"] = detail.contains("evidence") ? detail["evidence"] : Json(nullptr);
    }
  }
  return r;
}

// Works on a copy and drops the hash, so a line read back from the file gives the same form as the
// record did before its hash was added.
std::string canonical_form(const Json& record) {
  Json copy = record;
  copy.erase("entry_sha256");
  return json_compact_ascii(copy, true);
}

std::string entry_hash(const std::string& previous, const Json& record) {
  return sha256_hex(previous + canonical_form(record));
}

std::optional<DecisionsChain> write_decisions_jsonl(db::ReviewActionRepository& reviews, const std::string& job_id,
                                                    const std::filesystem::path& path) {
  // The partial file sits beside the target, so the rename stays in one directory. A failure
  // before the rename leaves the target untouched.
  const std::filesystem::path partial = path.string() + ".partial";
  std::optional<DecisionsChain> chain;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Cannot write " + path.string());
    chain = walk(reviews, job_id, [&](const Json& record) { out << json_compact_ascii(record) << '\n'; });
    // Flushing first makes the check below see write errors that were still waiting in the buffer.
    // The block then closes the stream before the rename.
    out.flush();
    if (!out) throw Error("Cannot write " + path.string());
  }
  std::filesystem::rename(partial, path);
  return chain;
}

std::optional<DecisionsChain> compute_decisions_chain(db::ReviewActionRepository& reviews, const std::string& job_id) {
  return walk(reviews, job_id, [](const Json&) {});
}

}  // namespace velloran::exporting
