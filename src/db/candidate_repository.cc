/*
 * Stores and queries the boxes found or drawn on pages, through one database connection held by
 * the repository. Rows become CandidateRecords through candidate_of, and to_candidate turns those
 * into the engine's own type. Most writers commit before returning, but clear_detector_clash,
 * record_detector_clash and set_detected_verdict leave that to their caller, so that several
 * changes can land together. The queries about unconfirmed boxes share one FROM and WHERE text,
 * which keeps their counts, their listing and the step to the next box in agreement.
 */
#include "db/candidate_repository.h"

#include "common/clock.h"
#include "common/random.h"
#include "db/converters.h"

namespace velloran::db {

// Reads leniently: missing, empty or malformed text and anything but a list give no tags, and
// items that are not non-empty strings are skipped. The stored text ["a", "", 3, "b"] yields "a"
// and "b".
std::vector<std::string> candidate_tags(const std::optional<std::string>& tags_json) {
  std::vector<std::string> tags;
  if (!tags_json || tags_json->empty()) return tags;
  // The last argument turns exceptions off, so bad text comes back as a discarded value, which is
  // not an array and fails the next test.
  const Json parsed = Json::parse(*tags_json, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const Json& item : parsed) {
    if (item.is_string() && !item.get<std::string>().empty()) tags.push_back(item.get<std::string>());
  }
  return tags;
}

std::vector<std::string> CandidateRecord::tags() const { return candidate_tags(tags_json); }

Json CandidateRecord::metadata() const { return stored_json(metadata_json, &Json::is_object).value_or(Json::object()); }

engine::BBox CandidateRecord::bbox() const { return {bbox_x, bbox_y, bbox_w, bbox_h, bbox_page}; }

// Rebuilds the engine's candidate from the stored columns. The names of category, method and
// status go through the engine's parsers.
engine::Candidate CandidateRecord::to_candidate() const {
  engine::Candidate c;
  c.bbox = bbox();
  c.category = engine::parse_category(category);
  c.confidence = confidence;
  c.method = engine::parse_method(method);
  // The proposal comes from its own column, not from the review status, so a box the operator
  // rejected can still carry should_redact.
  c.should_redact = proposed_action == "redact";
  c.status = engine::parse_status(status);
  c.label = label;
  c.context = context;
  if (metadata_json && !metadata_json->empty()) {
    Json parsed = Json::parse(*metadata_json, nullptr, false);
    // Stricter than the readers that treat bad metadata as empty: malformed text stops the
    // conversion with an error, while null or empty text leaves the candidate's default metadata
    // in place.
    if (parsed.is_discarded()) throw ValueError("candidate metadata_json is not valid JSON");
    c.metadata = parsed;
  }
  c.detection_pattern_id = detection_pattern_id;
  // The operator's grounds travel with the box (into its manifest entry):
  // the text tags of a stored list, and a non-empty reason.
  c.tags = tags();
  // An empty reason is treated like an absent one, so the candidate's field stays unset.
  if (operator_reason && !operator_reason->empty()) c.operator_reason = operator_reason;
  return c;
}

namespace {

// The key inside the metadata map under which record_detector_clash stores its value and
// clear_detector_clash looks for it.
constexpr const char* kClashKey = "detector_clash";

// Columns are fetched by name, so a query may return them in any order but must select all of
// them, as "SELECT *" and "SELECT c.*" do. The opt_text columns are those that may be null.
CandidateRecord candidate_of(const Row& r) {
  CandidateRecord c;
  c.candidate_id = r.text("candidate_id");
  c.document_id = r.text("document_id");
  c.page_id = r.text("page_id");
  c.category = r.text("category");
  c.bbox_x = r.integer("bbox_x");
  c.bbox_y = r.integer("bbox_y");
  c.bbox_w = r.integer("bbox_w");
  c.bbox_h = r.integer("bbox_h");
  c.bbox_page = r.integer("bbox_page");
  c.confidence = r.real("confidence");
  c.method = r.text("method");
  c.detector_version = r.text("detector_version");
  c.detection_pattern_id = r.opt_text("detection_pattern_id");
  c.subtypes_json = r.opt_text("subtypes_json");
  c.subtype_counts_json = r.opt_text("subtype_counts_json");
  c.proposed_action = r.text("proposed_action");
  c.rationale_json = r.opt_text("rationale_json");
  c.status = r.text("status");
  c.reason_code = r.opt_text("reason_code");
  c.tags_json = r.opt_text("tags_json");
  c.operator_reason = r.opt_text("operator_reason");
  c.label = r.text("label");
  c.context = r.text("context");
  c.metadata_json = r.opt_text("metadata_json");
  c.propagation_group_id = r.opt_text("propagation_group_id");
  c.created_at = r.text("created_at");
  c.updated_at = r.text("updated_at");
  return c;
}

// The metadata map of a stored box: null or unparseable text reads as empty.
Json metadata_of(const std::optional<Row>& row) {
  if (!row) return Json::object();
  auto text = row->opt_text("metadata_json");
  if (!text || text->empty()) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

}  // namespace

// Inserts one box, commits it and returns it as read back from the table, so the caller gets the
// stored values rather than its own input.
CandidateRecord CandidateRepository::create(const engine::Candidate& candidate, const std::string& document_id,
                                            const std::string& page_id, const std::string& detector_version,
                                            const std::optional<std::string>& proposed_action,
                                            const std::vector<std::string>& rationale) {
  std::string id = new_id();
  Params params =
      candidate_to_params(candidate, id, document_id, page_id, detector_version, proposed_action, rationale);
  // The insert statement takes the group as its last parameter, after those candidate_to_params
  // builds, so it has to be appended last. A box made here starts in no group.
  params.push_back(nullptr);  // propagation_group_id
  conn_.execute(kCandidateInsertSql, params);
  conn_.commit();
  return *get(id);
}

// Inserts a page's boxes with one timestamp and one commit for the whole batch. The returned ids
// are in the order of page.candidates, so a caller can pair them by index; a page without
// candidates gives an empty list.
std::vector<std::string> CandidateRepository::create_batch(const engine::PageCandidates& page,
                                                           const std::string& document_id, const std::string& page_id,
                                                           const std::string& detector_version,
                                                           const std::optional<std::string>& propagation_group_id) {
  std::string now = now_iso();
  std::vector<std::string> ids;
  ids.reserve(page.candidates.size());
  for (const engine::Candidate& c : page.candidates) {
    std::string id = new_id();
    // No proposed action or rationale is passed for a batch, unlike in create, where the caller
    // can supply both.
    Params params = candidate_to_params(c, id, document_id, page_id, detector_version, std::nullopt, {}, now);
    params.push_back(propagation_group_id ? Json(*propagation_group_id) : Json(nullptr));
    conn_.execute(kCandidateInsertSql, params);
    ids.push_back(std::move(id));
  }
  conn_.commit();
  return ids;
}

std::optional<CandidateRecord> CandidateRepository::get(const std::string& candidate_id) {
  return record_of(candidate_of, conn_.query_one("SELECT * FROM candidates WHERE candidate_id = ?", {candidate_id}));
}

std::optional<engine::Candidate> CandidateRepository::get_as_candidate(const std::string& candidate_id) {
  auto row = get(candidate_id);
  if (!row) return std::nullopt;
  return row->to_candidate();
}

// Top to bottom, then left to right, by the box's upper-left coordinates.
std::vector<CandidateRecord> CandidateRepository::list_by_page(const std::string& page_id) {
  return records_of(candidate_of,
                    conn_.query("SELECT * FROM candidates WHERE page_id = ? ORDER BY bbox_y, bbox_x", {page_id}));
}

std::vector<engine::Candidate> CandidateRepository::list_by_page_as_candidates(const std::string& page_id) {
  std::vector<engine::Candidate> out;
  // One box with malformed metadata makes to_candidate throw, and the whole call then fails
  // instead of leaving that box out.
  for (const CandidateRecord& r : list_by_page(page_id)) out.push_back(r.to_candidate());
  return out;
}

std::vector<CandidateRecord> CandidateRepository::list_by_document(const std::string& document_id) {
  return records_of(
      candidate_of,
      conn_.query("SELECT * FROM candidates WHERE document_id = ? ORDER BY bbox_page, bbox_y, bbox_x", {document_id}));
}

std::vector<CandidateRecord> CandidateRepository::list_by_group(const std::string& propagation_group_id) {
  return records_of(
      candidate_of,
      conn_.query("SELECT * FROM candidates WHERE propagation_group_id = ? ORDER BY bbox_page, bbox_y, bbox_x",
                  {propagation_group_id}));
}

// Passing no group takes the box out of the one it was in. An id that matches no row changes
// nothing and raises no error here.
void CandidateRepository::set_propagation_group(const std::string& candidate_id,
                                                const std::optional<std::string>& group_id) {
  conn_.execute("UPDATE candidates SET propagation_group_id = ?, updated_at = ? WHERE candidate_id = ?",
                {group_id ? Json(*group_id) : Json(nullptr), now_iso(), candidate_id});
  conn_.commit();
}

// Sets the operator's state and drops any recorded detector clash, since the decision settles it.
// The name is stored as given, without a check against the known states.
void CandidateRepository::update_status(const std::string& candidate_id, const std::string& status) {
  conn_.execute("UPDATE candidates SET status = ?, updated_at = ? WHERE candidate_id = ?",
                {status, now_iso(), candidate_id});
  // Must run before the commit, so that the new status and the removed clash become visible
  // together.
  clear_detector_clash(candidate_id);
  conn_.commit();
}

// Removes only the clash entry and keeps the rest of the metadata. It neither commits nor stamps
// updated_at; update_status has already done the stamping when it calls here.
void CandidateRepository::clear_detector_clash(const std::string& candidate_id) {
  auto row = conn_.query_one("SELECT metadata_json FROM candidates WHERE candidate_id = ?", {candidate_id});
  if (!row) return;
  auto text = row->opt_text("metadata_json");
  if (!text || text->empty()) return;
  Json meta = Json::parse(*text, nullptr, false);
  // Without a clash there is nothing to write, so the row's stored text stays exactly as it was.
  if (!meta.is_object() || !meta.contains(kClashKey)) return;
  meta.erase(kClashKey);
  conn_.execute("UPDATE candidates SET metadata_json = ? WHERE candidate_id = ?",
                {meta.empty() ? Json(nullptr) : Json(meta.dump()), candidate_id});
}

// One commit covers the whole list, and ids that match no row are passed over. An empty list still
// commits whatever the connection has pending.
void CandidateRepository::remove(const std::vector<std::string>& candidate_ids) {
  for (const std::string& id : candidate_ids) conn_.execute("DELETE FROM candidates WHERE candidate_id = ?", {id});
  conn_.commit();
}

// Merges the clash into the box's metadata, replacing an earlier clash and keeping the other keys.
// It does not commit: the caller must, or the change is not kept. An unknown id is ignored.
void CandidateRepository::record_detector_clash(const std::string& candidate_id, const Json& clash) {
  auto row = conn_.query_one("SELECT metadata_json FROM candidates WHERE candidate_id = ?", {candidate_id});
  if (!row) return;
  // Stored text that is not a JSON object counts as an empty map here, so the write below replaces
  // it with a map holding the clash alone.
  Json meta = metadata_of(row);
  meta[kClashKey] = clash;
  conn_.execute("UPDATE candidates SET metadata_json = ?, updated_at = ? WHERE candidate_id = ?",
                {meta.dump(), now_iso(), candidate_id});
}

// Replaces both fields as a pair: tags already stored are not merged with the new ones, and
// passing no reason clears the old one.
void CandidateRepository::update_tags_and_reason(const std::string& candidate_id, const std::vector<std::string>& tags,
                                                 const std::optional<std::string>& reason) {
  conn_.execute("UPDATE candidates SET tags_json = ?, operator_reason = ?, updated_at = ? WHERE candidate_id = ?",
                {json_list_or_null(tags), reason ? Json(*reason) : Json(nullptr), now_iso(), candidate_id});
  conn_.commit();
}

std::vector<ScheduledBox> CandidateRepository::redactions_by_job(const std::string& job_id) {
  // Every box the Matter redacts, read once into the schedule: stepped
  // without making a Row of each. The joins run in the schedule's own order
  // (CROSS JOIN keeps it): the Matter's documents, their pages, their boxes,
  // so that only each page's boxes are sorted rather than all of them.
  std::vector<ScheduledBox> out;
  conn_.each(
      "SELECT c.candidate_id, c.page_id, c.document_id, c.category, c.method, c.tags_json, c.operator_reason, "
      "c.created_at, c.propagation_group_id, d.filename, p.page_number "
      "FROM documents d CROSS JOIN pages p ON p.document_id = d.document_id "
      "CROSS JOIN candidates c ON c.page_id = p.page_id "
      "WHERE d.job_id = ? AND d.excluded_at IS NULL AND c.status IN ('accepted', 'resized') "
      "ORDER BY d.rowid, p.page_number, c.bbox_y, c.bbox_x, c.rowid",
      {job_id}, [&out](const Cells& r) {
        // Cells are read by position, so this list, the SELECT's columns and the fields of
        // ScheduledBox must stay in the same order. Changing one means changing all three.
        out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.opt_text(5), r.opt_text(6), r.text(7),
                       r.opt_text(8), r.text(9), r.integer(10)});
      });
  return out;
}

// Counts rejected boxes in included documents that carry the tag. Null or malformed tag lists are
// filtered out by json_valid, and EXISTS counts a box once even when its list repeats the tag.
int64_t CandidateRepository::count_kept_with_tag(const std::string& job_id, const std::string& tag) {
  return conn_
      .scalar(
          "SELECT COUNT(*) FROM candidates c JOIN documents d ON d.document_id = c.document_id "
          "WHERE d.job_id = ? AND d.excluded_at IS NULL AND c.status = 'rejected' AND json_valid(c.tags_json) "
          "AND EXISTS (SELECT 1 FROM json_each(c.tags_json) WHERE value = ?)",
          {job_id, tag})
      .get<int64_t>();
}

namespace {

// The detector boxes no audit row touches, on pages not done, of the
// Matter's included documents: the verdicts still detection's own.
constexpr const char* kUnconfirmedFrom =
    "FROM candidates c JOIN documents d ON d.document_id = c.document_id JOIN pages p ON p.page_id = c.page_id "
    "WHERE d.job_id = ? AND d.excluded_at IS NULL AND c.method != 'manual' "
    "AND c.status IN ('accepted', 'rejected', 'pending') "
    "AND p.review_status NOT IN ('completed', 'confirmed_clear') "
    "AND NOT EXISTS (SELECT 1 FROM review_actions r WHERE r.candidate_id = c.candidate_id)";

}  // namespace

// Documents with no unconfirmed box have no entry, so a caller must read a missing key as zero.
std::map<std::string, int64_t> CandidateRepository::unconfirmed_by_document(const std::string& job_id) {
  std::map<std::string, int64_t> out;
  for (const Row& r :
       conn_.query(std::string("SELECT c.document_id, COUNT(*) AS n ") + kUnconfirmedFrom + " GROUP BY c.document_id",
                   {job_id}))
    out[r.text("document_id")] = r.integer("n");
  return out;
}

// Narrows the same count to one document, by page. The extra condition can simply be appended
// because the shared text ends inside its WHERE clause; its parameter therefore follows the job's.
std::map<std::string, int64_t> CandidateRepository::unconfirmed_by_page(const std::string& job_id,
                                                                        const std::string& document_id) {
  std::map<std::string, int64_t> out;
  for (const Row& r : conn_.query(std::string("SELECT c.page_id, COUNT(*) AS n ") + kUnconfirmedFrom +
                                      " AND c.document_id = ? GROUP BY c.page_id",
                                  {job_id, document_id}))
    out[r.text("page_id")] = r.integer("n");
  return out;
}

// Finds the first unconfirmed box after the given page, going through the rest of this document
// and then the later ones by file name, with rowid settling equal names. From page 4 of "b.pdf" it
// looks at page 5 onwards, then at "c.pdf"; it does not wrap round to "a.pdf", and boxes on page 4
// itself are not offered.
std::optional<CandidateRepository::BoxPlace> CandidateRepository::next_unconfirmed(const std::string& job_id,
                                                                                   const std::string& document_id,
                                                                                   int64_t page_number) {
  // The current document's place in the order: its file name and rowid.
  const std::optional<Row> here =
      conn_.query_one("SELECT filename, rowid AS r FROM documents WHERE document_id = ?", {document_id});
  // Without the current document there is no place to continue from, so an unknown id gives the
  // same answer as having no box left.
  if (!here) return std::nullopt;
  const std::optional<Row> next = conn_.query_one(
      std::string("SELECT c.document_id, p.page_number, c.candidate_id ") + kUnconfirmedFrom +
          " AND ((d.document_id = ? AND p.page_number > ?) OR d.filename > ? OR (d.filename = ? AND d.rowid > ?)) "
          "ORDER BY d.filename, d.rowid, p.page_number, c.bbox_y, c.bbox_x LIMIT 1",
      {job_id, document_id, page_number, here->text("filename"), here->text("filename"), here->integer("r")});
  if (!next) return std::nullopt;
  return BoxPlace{next->text("document_id"), next->integer("page_number"), next->text("candidate_id")};
}

// Lists the boxes whose verdict is still the detector's own, in rowid order. These are the same
// boxes the unconfirmed counts cover.
std::vector<CandidateRecord> CandidateRepository::untouched_detector_boxes(const std::string& job_id) {
  return records_of(candidate_of,
                    conn_.query(std::string("SELECT c.* ") + kUnconfirmedFrom + " ORDER BY c.rowid", {job_id}));
}

// Rewrites the verdict, tags and metadata without committing, so a caller can change many boxes in
// one transaction and must commit at the end. The metadata replaces the stored map entirely: a key
// to be kept, a detector clash included, has to be in the value passed.
void CandidateRepository::set_detected_verdict(const std::string& candidate_id, const std::string& status,
                                               const std::vector<std::string>& tags, const Json& metadata) {
  conn_.execute(
      "UPDATE candidates SET status = ?, tags_json = ?, metadata_json = ?, updated_at = ? WHERE candidate_id = ?",
      {status, json_list_or_null(tags), metadata.dump(), now_iso(), candidate_id});
}

// Changes the category alone; the status, and so whether the box redacts, stays as it was.
void CandidateRepository::update_category(const std::string& candidate_id, const std::string& category) {
  conn_.execute("UPDATE candidates SET category = ?, updated_at = ? WHERE candidate_id = ?",
                {category, now_iso(), candidate_id});
  conn_.commit();
}

// Moves or resizes the box on its own page: bbox_page is not written, and neither is the status. A
// caller that wants the box marked as resized has to set that separately.
void CandidateRepository::update_bbox(const std::string& candidate_id, int64_t x, int64_t y, int64_t width,
                                      int64_t height) {
  conn_.execute(
      "UPDATE candidates SET bbox_x = ?, bbox_y = ?, bbox_w = ?, bbox_h = ?, updated_at = ? WHERE candidate_id = ?",
      {x, y, width, height, now_iso(), candidate_id});
  conn_.commit();
}

// States that no box on the page has are absent from the map. The result has the form
// redacting_count takes.
std::map<std::string, int64_t> CandidateRepository::count_by_status(const std::string& page_id) {
  std::map<std::string, int64_t> out;
  for (const Row& r :
       conn_.query("SELECT status, COUNT(*) AS n FROM candidates WHERE page_id = ? GROUP BY status", {page_id})) {
    out[r.text("status")] = r.integer("n");
  }
  return out;
}

// One entry for each combination of document, status and page that occurs, so a caller can add
// them up by page, document or Matter without another query. Excluded documents are tallied as
// well, since there is no filter on excluded_at.
std::vector<StatusTally> CandidateRepository::status_tally_by_job(const std::string& job_id) {
  std::vector<StatusTally> out;
  for (const Row& r :
       conn_.query("SELECT c.document_id, c.status, c.bbox_page, COUNT(*) AS n FROM candidates c JOIN documents d "
                   "ON d.document_id = c.document_id WHERE d.job_id = ? GROUP BY c.document_id, c.status, c.bbox_page",
                   {job_id})) {
    out.push_back({r.text("document_id"), r.text("status"), r.integer("bbox_page"), r.integer("n")});
  }
  return out;
}

// The categories in each document's list are distinct and sorted, thanks to DISTINCT and the ORDER
// BY. A document whose boxes were all dismissed has no entry.
std::map<std::string, std::vector<std::string>> CandidateRepository::categories_by_document(const std::string& job_id) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Row& r : conn_.query("SELECT DISTINCT c.document_id, c.category FROM candidates c JOIN documents d "
                                  "ON d.document_id = c.document_id WHERE d.job_id = ? AND c.status != 'dismissed' "
                                  "ORDER BY c.document_id, c.category",
                                  {job_id}))
    out[r.text("document_id")].push_back(r.text("category"));
  return out;
}

// Collects the names stored with redacting boxes of the one pattern, oldest box first. Repeats are
// kept: a name found in three boxes gives three entries, each with its own page.
std::vector<NamedInDocument> CandidateRepository::people_named(const std::string& job_id) {
  std::vector<NamedInDocument> out;
  for (const Row& r :
       conn_.query("SELECT c.document_id, c.bbox_page, c.metadata_json FROM candidates c JOIN documents d "
                   "ON d.document_id = c.document_id WHERE d.job_id = ? AND "
                   "c.detection_pattern_id = 'name_prose' AND c.status IN ('accepted', 'resized') "
                   "ORDER BY c.created_at, c.rowid",
                   {job_id})) {
    const Json meta = Json::parse(r.opt_text("metadata_json").value_or(""), nullptr, false);
    // Null metadata was parsed as empty text and is discarded, so it is skipped here together with
    // maps that hold no text under "person".
    if (!meta.is_object() || !meta.contains("person") || !meta["person"].is_string()) continue;
    out.push_back({r.text("document_id"), r.integer("bbox_page"), meta["person"].get<std::string>()});
  }
  return out;
}

// The status does not matter here: a document whose detector boxes were all rejected or dismissed
// is still included, while one with only manual boxes is not.
std::set<std::string> CandidateRepository::documents_with_detector_boxes(const std::string& job_id) {
  std::set<std::string> out;
  for (const Row& r : conn_.query("SELECT DISTINCT c.document_id FROM candidates c JOIN documents d "
                                  "ON d.document_id = c.document_id WHERE d.job_id = ? AND c.method != 'manual'",
                                  {job_id})) {
    out.insert(r.text("document_id"));
  }
  return out;
}

// Counts boxes in every state, excluded documents included.
int64_t CandidateRepository::count_by_job(const std::string& job_id) {
  return conn_
      .scalar(
          "SELECT COUNT(*) FROM candidates c JOIN documents d ON d.document_id = c.document_id "
          "WHERE d.job_id = ?",
          {job_id})
      .get<int64_t>();
}

// Timestamps are compared as text, so since must have the same format as the stored ones for the
// order to hold. The comparison is strict: a box stamped exactly at since does not count. A
// deleted box leaves no row behind, so its page is not reported on its account.
std::set<std::string> CandidateRepository::pages_touched_after(const std::string& document_id,
                                                               const std::string& since) {
  std::set<std::string> out;
  for (const Row& r : conn_.query("SELECT DISTINCT page_id FROM candidates WHERE document_id = ? AND "
                                  "(created_at > ? OR updated_at > ?)",
                                  {document_id, since, since})) {
    out.insert(r.text("page_id"));
  }
  return out;
}

}  // namespace velloran::db
