// Pages of a Matter's documents (`pages`, Matter database). Pages have no
// updated_at; their first view is stamped once, by the page display only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "db/statuses.h"
#include "engine_types/types.h"

namespace velloran::db {

// One page as stored. The hidden-text measure stays the text it was written
// as (`hidden_text_json`); `hidden_text()` decodes it.
struct PageRecord {
  std::string page_id;
  std::string document_id;
  int64_t page_number = 0;
  std::optional<int64_t> render_width_px;  // null, or 0, until a render or detection measured it
  std::optional<int64_t> render_height_px;
  std::optional<int64_t> render_dpi;
  bool has_text_layer = false;
  std::optional<std::string> ocr_status;  // "not_needed", "pending", "completed" or "failed"
  int64_t candidate_count = 0;
  PageStatus review_status = PageStatus::kPending;
  std::optional<std::string> render_path;
  std::optional<std::string> first_viewed_at;
  std::string created_at;
  std::optional<int64_t> hidden_text_chars;  // null until measured
  std::optional<std::string> hidden_text_json;

  // The stored measure; nullopt when the page was never measured or the
  // record cannot be read (so it is measured again).
  std::optional<engine::HiddenText> hidden_text() const;
};

class PageRepository {
 public:
  explicit PageRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  PageRecord create(const std::string& document_id, int64_t page_number,
                    std::optional<int64_t> render_width_px = std::nullopt,
                    std::optional<int64_t> render_height_px = std::nullopt,
                    std::optional<int64_t> render_dpi = std::nullopt, bool has_text_layer = false);
  // One page per entry, all with one created_at; the candidates are not stored.
  std::vector<std::string> create_batch(const std::string& document_id,
                                        const std::vector<engine::PageCandidates>& pages);
  std::optional<PageRecord> get(const std::string& page_id);
  std::optional<PageRecord> get_by_number(const std::string& document_id, int64_t page_number);
  std::vector<PageRecord> list_by_document(const std::string& document_id);
  void update_review_status(const std::string& page_id, PageStatus review_status);
  // True when this call stamped first_viewed_at (it was still null).
  bool mark_first_viewed(const std::string& page_id);
  void update_candidate_count(const std::string& page_id, int64_t count);
  void update_render_path(const std::string& page_id, const std::string& render_path);
  void update_render_size(const std::string& page_id, int64_t width_px, int64_t height_px);
  // What OCR did for the page ("not_needed", "completed", "failed", ...).
  void update_ocr_status(const std::string& page_id, const std::string& ocr_status);
  // What a detection run measured: the render size and dpi, and the OCR outcome when known.
  void update_detection_result(const std::string& page_id, int64_t width_px, int64_t height_px, int64_t dpi,
                               const std::optional<std::string>& ocr_status);

  // What the page's text layer holds that its reader cannot see (measured
  // from the file; hidden_text_chars stays NULL until it is).
  void update_hidden_text(const std::string& page_id, const engine::HiddenText& hidden);
  // Per document of the Matter: the numbers of its pages measured with
  // hidden text, ascending.
  std::map<std::string, std::vector<int64_t>> hidden_text_pages_by_job(const std::string& job_id);

  // Per document of the Matter: its number of page rows.
  std::map<std::string, int64_t> page_counts_by_job(const std::string& job_id);

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
