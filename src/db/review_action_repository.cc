/*
 * Writes audit rows and answers questions about them: full listings, the latest decision per box,
 * the latest assertion per page, and which pages changed since they were asserted done. create()
 * checks the action, copies tags and reason from the candidate row and inserts; the readers turn
 * rows into records or reduce them to maps and sets. Ordering rests on created_at compared as
 * text, with rowid breaking ties where a query sorts, so timestamps must keep one format that
 * sorts by time.
 */
#include "db/review_action_repository.h"

#include <map>

#include "common/clock.h"
#include "common/random.h"

namespace velloran::db {

const std::set<std::string>& PROVENANCES() {
  static const std::set<std::string> s = {OPERATOR, GROUP, FOLLOW, PROPAGATION};
  return s;
}

const std::set<std::string>& DOCUMENT_ACTIONS() {
  static const std::set<std::string> s = {"exclude_document", "include_document"};
  return s;
}

// complete_document is an assertion about pages and is not in DOCUMENT_ACTIONS, so create()
// refuses it without a page_id.
const std::set<std::string>& PAGE_ASSERTIONS() {
  static const std::set<std::string> s = {"complete_page", "confirm_page_clear", "complete_document"};
  return s;
}

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads columns by name, so a query must select them all; extra columns, such as the joined
// group_ignore_case, do no harm.
ActionRecord action_of(const Row& r) {
  ActionRecord a;
  a.action_id = r.text("action_id");
  a.job_id = r.text("job_id");
  a.document_id = r.text("document_id");
  a.page_id = r.opt_text("page_id");
  a.candidate_id = r.opt_text("candidate_id");
  a.action_type = r.text("action_type");
  a.old_status = r.opt_text("old_status");
  a.new_status = r.opt_text("new_status");
  a.old_bbox_json = r.opt_text("old_bbox_json");
  a.new_bbox_json = r.opt_text("new_bbox_json");
  a.old_category = r.opt_text("old_category");
  a.new_category = r.opt_text("new_category");
  a.reviewer_id = r.opt_text("reviewer_id");
  a.created_at = r.text("created_at");
  a.tags_json = r.opt_text("tags_json");
  a.reason = r.opt_text("reason");
  a.provenance = r.opt_text("provenance");
  a.detail_json = r.opt_text("detail_json");
  return a;
}

}  // namespace

// A missing value becomes null, so callers check for null before reading coordinates; the tag and
// detail readers below give an empty array or object instead, which can be iterated directly.
Json ActionRecord::old_bbox() const { return stored_json(old_bbox_json, &Json::is_object).value_or(nullptr); }

Json ActionRecord::new_bbox() const { return stored_json(new_bbox_json, &Json::is_object).value_or(nullptr); }

Json ActionRecord::tags_as_written() const { return stored_json(tags_json, &Json::is_array).value_or(Json::array()); }

Json ActionRecord::detail() const { return stored_json(detail_json, &Json::is_object).value_or(Json::object()); }

// All checks come before the insert, so a refused action leaves no row. For a box, the candidate
// row must already hold its new tags and reason, because they are read from it here.
ActionRecord ReviewActionRepository::create(const NewReviewAction& a) {
  if (!PROVENANCES().count(a.provenance)) {
    throw ValueError("Unknown review action provenance: '" + a.provenance + "'");
  }
  bool document_level = DOCUMENT_ACTIONS().count(a.action_type) > 0;
  if (document_level && a.page_id) {
    throw ValueError("'" + a.action_type + "' is a document-level action, written without a page");
  }
  if (!document_level && !a.page_id) {
    throw ValueError("'" + a.action_type + "' is about a page; name it");
  }

  Json tags_json = nullptr;
  Json reason = opt(a.reason);
  if (a.candidate_id) {
    if (a.reason) {
      throw ValueError("A box's reason is recorded from its candidate row; update the row, then write the action");
    }
    reason = nullptr;
    auto box =
        conn_.query_one("SELECT tags_json, operator_reason FROM candidates WHERE candidate_id = ?", {*a.candidate_id});
    // When the candidate row does not exist, the action is still written, with null tags and
    // reason.
    if (box) {
      if (auto tags = box->opt_text("tags_json")) {
        // Parsing with exceptions off makes unreadable text a discarded value, which fails the
        // array test and leaves the tags null. A stored [] also becomes null, while ["a"] is
        // copied as its original text.
        Json parsed = Json::parse(*tags, nullptr, false);
        if (parsed.is_array() && !parsed.empty()) tags_json = *tags;
      }
      auto r = box->opt_text("operator_reason");
      if (r && !r->empty()) reason = *r;
    }
  }

  Json row = Json::object();
  row["action_id"] = new_id();
  row["job_id"] = a.job_id;
  row["document_id"] = a.document_id;
  row["page_id"] = opt(a.page_id);
  row["candidate_id"] = opt(a.candidate_id);
  row["action_type"] = a.action_type;
  row["old_status"] = opt(a.old_status);
  row["new_status"] = opt(a.new_status);
  row["old_bbox_json"] = a.old_bbox ? Json(a.old_bbox->dump()) : Json(nullptr);
  row["new_bbox_json"] = a.new_bbox ? Json(a.new_bbox->dump()) : Json(nullptr);
  row["old_category"] = opt(a.old_category);
  row["new_category"] = opt(a.new_category);
  row["reviewer_id"] = opt(a.reviewer_id);
  row["created_at"] = now_iso();
  row["tags_json"] = tags_json;
  row["reason"] = reason;
  row["provenance"] = a.provenance;
  // nlohmann::json sorts object keys, so this round trip gives equal details the same text
  // whatever order their keys came in.
  row["detail_json"] = a.detail ? Json(nlohmann::json::parse(a.detail->dump()).dump()) : Json(nullptr);

  Params params;
  std::string columns, marks;
  // Columns, marks and values grow in the same pass, so they line up in whatever order the object
  // yields its keys. Only the fixed keys above enter the SQL text; the values are bound.
  for (const auto& [column, value] : row.items()) {
    columns += (columns.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  conn_.execute("INSERT INTO review_actions (" + columns + ") VALUES (" + marks + ")", params);
  conn_.commit();
  // Built from the object just inserted, without a second read, so its keys must match the columns
  // that action_of reads.
  return action_of(Row(row));
}

std::vector<ActionRecord> ReviewActionRepository::list_by_page(const std::string& page_id) {
  return records_of(
      action_of, conn_.query("SELECT * FROM review_actions WHERE page_id = ? ORDER BY created_at, rowid", {page_id}));
}

std::vector<ActionRecord> ReviewActionRepository::list_by_candidate(const std::string& candidate_id) {
  return records_of(
      action_of,
      conn_.query("SELECT * FROM review_actions WHERE candidate_id = ? ORDER BY created_at, rowid", {candidate_id}));
}

std::vector<LoggedAction> ReviewActionRepository::list_for_decisions_log(const std::string& job_id) {
  std::vector<LoggedAction> out;
  // The left joins keep rows that have no box, or whose box has no group. The group is the one the
  // box belongs to now, not at the time of the action.
  for (const Row& r : conn_.query("SELECT r.*, g.ignore_case AS group_ignore_case FROM review_actions r "
                                  "LEFT JOIN candidates c ON c.candidate_id = r.candidate_id "
                                  "LEFT JOIN propagation_groups g ON g.group_id = c.propagation_group_id "
                                  "WHERE r.job_id = ? ORDER BY r.created_at, r.rowid",
                                  {job_id})) {
    const std::optional<int64_t> ignore_case = r.opt_integer("group_ignore_case");
    // NULL from the join means no group row and stays nullopt; a stored 0 becomes false.
    out.push_back({action_of(r), ignore_case ? std::optional<bool>(*ignore_case != 0) : std::nullopt});
  }
  return out;
}

std::vector<ActionRecord> ReviewActionRepository::list_by_job(const std::string& job_id, int64_t limit,
                                                              int64_t offset) {
  // Newest first, unlike the other listings; the rowid tie-break keeps rows with equal times in a
  // fixed order from one page of results to the next.
  return records_of(
      action_of,
      conn_.query("SELECT * FROM review_actions WHERE job_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                  {job_id, limit, offset}));
}

std::map<std::string, int64_t> ReviewActionRepository::count_by_action_type(const std::string& job_id) {
  // An action type without rows has no entry, so callers must not expect a zero.
  std::map<std::string, int64_t> out;
  for (const Row& r : conn_.query(
           "SELECT action_type, COUNT(*) AS n FROM review_actions WHERE job_id = ? GROUP BY action_type", {job_id})) {
    out[r.text("action_type")] = r.integer("n");
  }
  return out;
}

std::set<std::string> ReviewActionRepository::pages_changed_since_assertion(const std::vector<std::string>& page_ids) {
  std::set<std::string> changed;
  if (page_ids.empty()) return changed;
  struct Times {
    std::string asserted;  // empty: never asserted
    std::string changed;   // empty: no change from elsewhere
  };
  std::map<std::string, Times> times;
  // In chunks, to stay inside SQLite's limit on parameters.
  constexpr size_t kChunk = 500;
  // 1200 ids run as queries of 500, 500 and 200. An id repeated across chunks does no harm, since
  // taking the maximum twice gives the same result.
  for (size_t start = 0; start < page_ids.size(); start += kChunk) {
    size_t end = std::min(page_ids.size(), start + kChunk);
    std::string marks;
    Params params;
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(page_ids[i]);
    }
    for (const Row& r : conn_.query("SELECT page_id, action_type, provenance, created_at FROM review_actions "
                                    "WHERE page_id IN (" +
                                        marks + ")",
                                    params)) {
      Times& t = times[r.text("page_id")];
      std::string at = r.text("created_at");
      std::string type = r.text("action_type");
      auto provenance = r.opt_text("provenance");
      if (PAGE_ASSERTIONS().count(type)) t.asserted = std::max(t.asserted, at);
      // Rows without a provenance do not count as changes from elsewhere. The empty starting
      // string sorts before any timestamp, so the first match replaces it.
      if (provenance && *provenance != OPERATOR && type != "record_reason") t.changed = std::max(t.changed, at);
    }
  }
  for (const auto& [page, t] : times) {
    // A page that was changed but never asserted is included too. Asserted at 10:00 and changed at
    // 10:05, it is reported; with equal times it is not.
    if (!t.changed.empty() && (t.asserted.empty() || t.changed > t.asserted)) changed.insert(page);
  }
  return changed;
}

std::set<std::string> ReviewActionRepository::pages_acted_on_after(const std::string& document_id,
                                                                   const std::string& since) {
  std::set<std::string> out;
  // Strictly later: a row stamped exactly `since` is left out. Document-level rows have no page
  // and are filtered out.
  for (const Row& r : conn_.query("SELECT DISTINCT page_id FROM review_actions WHERE document_id = ? AND "
                                  "page_id IS NOT NULL AND created_at > ?",
                                  {document_id, since})) {
    out.insert(r.text("page_id"));
  }
  return out;
}

std::map<std::string, ReviewActionRepository::Latest> ReviewActionRepository::latest_box_decisions(
    const std::string& job_id) {
  std::map<std::string, Latest> out;
  for (Row& r : conn_.query("SELECT candidate_id, action_type, provenance, reviewer_id, created_at FROM review_actions "
                            "WHERE job_id = ? AND candidate_id IS NOT NULL AND action_type IN ('accept', 'reject', "
                            "'resize', 'add_candidate', 'accept_all_page', 'reject_all_page', 'record_reason', "
                            "'undo', 'follow_origin', 'decide_separately') ORDER BY created_at, rowid",
                            {job_id})) {
    // Rows arrive oldest first and each overwrites the one before, so the last one stays; the
    // ascending order is essential. An accept followed by an undo leaves the undo as the latest
    // decision.
    out.insert_or_assign(r.text("candidate_id"), Latest{r.text("action_type"), r.opt_text("provenance"),
                                                        r.opt_text("reviewer_id"), r.text("created_at")});
  }
  return out;
}

std::map<std::string, ReviewActionRepository::Latest> ReviewActionRepository::latest_page_assertions(
    const std::string& job_id) {
  std::map<std::string, Latest> out;
  // The three types repeat PAGE_ASSERTIONS(), so a new assertion type has to be added in both
  // places.
  for (Row& r : conn_.query("SELECT page_id, action_type, provenance, reviewer_id, created_at FROM review_actions "
                            "WHERE job_id = ? AND page_id IS NOT NULL AND action_type IN ('complete_page', "
                            "'confirm_page_clear', 'complete_document') ORDER BY created_at, rowid",
                            {job_id})) {
    out.insert_or_assign(r.text("page_id"), Latest{r.text("action_type"), r.opt_text("provenance"),
                                                   r.opt_text("reviewer_id"), r.text("created_at")});
  }
  return out;
}

}  // namespace velloran::db
