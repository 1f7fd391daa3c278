/*
 * Keeps the page rows of a Matter's documents: creation singly or in batches, then separate
 * updates as rendering, OCR, viewing and the hidden-text check yield results. Each update touches
 * only its own columns, so the steps do not overwrite one another's values. Job-wide queries reach
 * the Matter by joining `documents`, because they select on its job_id.
 */
#include "db/page_repository.h"

#include "common/clock.h"
#include "common/random.h"

namespace velloran::db {

namespace {

// Keeps "not known" apart from zero: an empty optional is bound as NULL, while 0 is stored as 0.
Json opt_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Filled by position, so the order must follow PageRecord's fields. The review status is turned
// from stored text into its enum here, and update_review_status does the reverse with status_name.
PageRecord page_of(const Row& r) {
  return {r.text("page_id"),
          r.text("document_id"),
          r.integer("page_number"),
          r.opt_integer("render_width_px"),
          r.opt_integer("render_height_px"),
          r.opt_integer("render_dpi"),
          r.integer("has_text_layer") != 0,
          r.opt_text("ocr_status"),
          r.integer("candidate_count"),
          stored_page_status(r.text("review_status")),
          r.opt_text("render_path"),
          r.opt_text("first_viewed_at"),
          r.text("created_at"),
          r.opt_integer("hidden_text_chars"),
          r.opt_text("hidden_text_json")};
}

// Shared by create and create_batch, which must both bind eight values in this order. Columns not
// named here, such as review_status and candidate_count, start with what the table gives them.
const char* kInsertPage =
    "INSERT INTO pages (page_id, document_id, page_number, render_width_px, render_height_px, render_dpi, "
    "has_text_layer, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

PageRecord PageRepository::create(const std::string& document_id, int64_t page_number,
                                  std::optional<int64_t> render_width_px, std::optional<int64_t> render_height_px,
                                  std::optional<int64_t> render_dpi, bool has_text_layer) {
  std::string id = new_id();
  conn_.execute(kInsertPage, {id, document_id, page_number, opt_int(render_width_px), opt_int(render_height_px),
                              opt_int(render_dpi), has_text_layer ? 1 : 0, now_iso()});
  conn_.commit();
  return *get(id);
}

// The returned ids follow the input order, so ids[i] belongs to pages[i]. All rows share one
// timestamp and one commit after the loop. Resolution is left NULL and the text-layer flag 0, and
// an empty list returns no ids.
std::vector<std::string> PageRepository::create_batch(const std::string& document_id,
                                                      const std::vector<engine::PageCandidates>& pages) {
  std::string now = now_iso();
  std::vector<std::string> ids;
  ids.reserve(pages.size());
  for (const auto& p : pages) {
    std::string id = new_id();
    conn_.execute(kInsertPage, {id, document_id, p.page_number, p.page_width_px, p.page_height_px, nullptr, 0, now});
    // The move empties id, so it has to come after the insert that binds it.
    ids.push_back(std::move(id));
  }
  conn_.commit();
  return ids;
}

std::optional<PageRecord> PageRepository::get(const std::string& page_id) {
  return record_of(page_of, conn_.query_one("SELECT * FROM pages WHERE page_id = ?", {page_id}));
}

std::optional<PageRecord> PageRepository::get_by_number(const std::string& document_id, int64_t page_number) {
  return record_of(page_of, conn_.query_one("SELECT * FROM pages WHERE document_id = ? AND page_number = ?",
                                            {document_id, page_number}));
}

std::vector<PageRecord> PageRepository::list_by_document(const std::string& document_id) {
  return records_of(page_of,
                    conn_.query("SELECT * FROM pages WHERE document_id = ? ORDER BY page_number", {document_id}));
}

void PageRepository::update_review_status(const std::string& page_id, PageStatus review_status) {
  conn_.execute("UPDATE pages SET review_status = ? WHERE page_id = ?",
                {std::string(status_name(review_status)), page_id});
  conn_.commit();
}

bool PageRepository::mark_first_viewed(const std::string& page_id) {
  // The IS NULL test makes the first view win. If a page is opened at 10:00 and again at 10:05,
  // the second call changes no row, returns false and leaves 10:00 in place. An unknown id also
  // returns false.
  conn_.execute("UPDATE pages SET first_viewed_at = ? WHERE page_id = ? AND first_viewed_at IS NULL",
                {now_iso(), page_id});
  // Read straight after the UPDATE, because the count belongs to the connection's latest change
  // and not to this page.
  bool stamped = conn_.changes() > 0;
  conn_.commit();
  return stamped;
}

void PageRepository::update_candidate_count(const std::string& page_id, int64_t count) {
  conn_.execute("UPDATE pages SET candidate_count = ? WHERE page_id = ?", {count, page_id});
  conn_.commit();
}

void PageRepository::update_render_path(const std::string& page_id, const std::string& render_path) {
  conn_.execute("UPDATE pages SET render_path = ? WHERE page_id = ?", {render_path, page_id});
  conn_.commit();
}

void PageRepository::update_detection_result(const std::string& page_id, int64_t width_px, int64_t height_px,
                                             int64_t dpi, const std::optional<std::string>& ocr_status) {
  // No OCR status means "leave it alone", not "clear it": the second statement omits the column,
  // so an earlier status survives.
  if (ocr_status) {
    conn_.execute(
        "UPDATE pages SET render_width_px = ?, render_height_px = ?, render_dpi = ?, ocr_status = ? WHERE page_id = ?",
        {width_px, height_px, dpi, *ocr_status, page_id});
  } else {
    conn_.execute("UPDATE pages SET render_width_px = ?, render_height_px = ?, render_dpi = ? WHERE page_id = ?",
                  {width_px, height_px, dpi, page_id});
  }
  conn_.commit();
}

void PageRepository::update_render_size(const std::string& page_id, int64_t width_px, int64_t height_px) {
  conn_.execute("UPDATE pages SET render_width_px = ?, render_height_px = ? WHERE page_id = ?",
                {width_px, height_px, page_id});
  conn_.commit();
}

void PageRepository::update_ocr_status(const std::string& page_id, const std::string& ocr_status) {
  conn_.execute("UPDATE pages SET ocr_status = ? WHERE page_id = ?", {ocr_status, page_id});
  conn_.commit();
}

// The inner join yields no row for a document without pages, so a missing key means zero.
std::map<std::string, int64_t> PageRepository::page_counts_by_job(const std::string& job_id) {
  std::map<std::string, int64_t> out;
  for (const Row& r : conn_.query("SELECT p.document_id, COUNT(*) AS n FROM pages p JOIN documents d "
                                  "ON d.document_id = p.document_id WHERE d.job_id = ? GROUP BY p.document_id",
                                  {job_id})) {
    out[r.text("document_id")] = r.integer("n");
  }
  return out;
}

void PageRepository::update_hidden_text(const std::string& page_id, const engine::HiddenText& hidden) {
  // The count is written even when nothing was found, so 0 records a finished check while NULL
  // means no result was stored. The details are kept only when there are some.
  conn_.execute("UPDATE pages SET hidden_text_chars = ?, hidden_text_json = ? WHERE page_id = ?",
                {hidden.characters, hidden.any() ? Json(hidden.to_json().dump()) : Json(nullptr), page_id});
  conn_.commit();
}

std::optional<engine::HiddenText> PageRecord::hidden_text() const {
  if (!hidden_text_chars) return std::nullopt;
  // Zero is a definite answer, so it gives an empty HiddenText and not none, which stands for "not
  // known".
  if (*hidden_text_chars == 0) return engine::HiddenText{};
  const std::optional<Json> stored = stored_json(hidden_text_json, &Json::is_object);
  if (!stored) return std::nullopt;
  engine::HiddenText h = engine::HiddenText::from_json(*stored);
  // A positive count whose details hold no lines contradicts itself. With hidden_text_chars at 12
  // and an empty line list, the result is none, so the page is not mistaken for one without hidden
  // text.
  if (h.characters <= 0 || h.lines.empty()) return std::nullopt;
  return h;
}

// Goes by the count column alone, so a page whose details cannot be read is still listed although
// hidden_text() gives none for it. Pages with a NULL count fail the comparison and are left out. A
// document with counts 0, 4, NULL and 9 on pages 1 to 4 yields 2 and 4.
std::map<std::string, std::vector<int64_t>> PageRepository::hidden_text_pages_by_job(const std::string& job_id) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const Row& r : conn_.query(
           "SELECT p.document_id AS document_id, p.page_number AS page_number FROM pages p JOIN documents d ON "
           "d.document_id = p.document_id WHERE d.job_id = ? AND p.hidden_text_chars > 0 ORDER BY p.document_id, "
           "p.page_number",
           {job_id})) {
    out[r.text("document_id")].push_back(r.integer("page_number"));
  }
  return out;
}

}  // namespace velloran::db
