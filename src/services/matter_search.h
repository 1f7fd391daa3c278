// Find across the Matter: a word, a phrase or a pattern over every page of
// the Matter's included documents (their text layers, and OCR's words for
// scanned pages within a budget), and the redaction of what was found as
// one propagation group the operator can decide or undo as a whole.
//
// Invariants:
//  - Words compare as copies do (case folded, edge punctuation trimmed), so
//    "<leah.khan@example.com>" and "Leah.Khan@example.com" are one address;
//    a pattern is matched over each page's words joined by single spaces.
//  - Every page that could not be searched is named, never passed over.
//  - Redacting writes one typed group and, for each box, one audit row with
//    the box; words an existing redaction already covers are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine_types/types.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;

// A query that cannot be searched for (nothing in it, a pattern that does
// not compile): answered 409 with the sentence.
class SearchQueryError : public Refusal {
 public:
  using Refusal::Refusal;
};

struct SearchQuery {
  std::string text;
  bool pattern = false;  // a regular expression, rather than words
  // Words only: compare case too (edge punctuation is still trimmed).
  bool match_case = false;
  // A document left out (the one a search from a box already read).
  std::optional<std::string> except_document;
};

struct SearchHit {
  std::string hit_id;  // "<document id>:<page>:<first word>": the same for the same text while it stands
  std::string document_id;
  std::string filename;
  int64_t page_number = 0;
  std::string words;                // as the page has them
  std::string context;              // the words around them on the page
  std::vector<engine::BBox> boxes;  // one per line the words run over, in render pixels
  bool already_redacted = false;    // an existing redaction covers them
};

struct SearchResult {
  std::vector<SearchHit> hits;
  bool truncated = false;  // the hit cap was reached
  int64_t pages_searched = 0;
  struct Page {
    std::string document_id;
    std::string filename;
    int64_t page_number = 0;
  };
  std::vector<Page> pages_not_searched;  // scanned pages past the OCR budget, or that could not be read
  std::vector<Page> pages_read_by_ocr;
};

struct RedactedHits {
  std::string group_id;
  std::vector<std::string> created_candidate_ids;
  int64_t skipped_existing = 0;
};

inline constexpr size_t kSearchHitCap = 500;
inline constexpr int64_t kSearchOcrBudget = 25;

class MatterSearch {
 public:
  MatterSearch(MatterStore& store, engine::EngineAdapter& adapter) : store_(store), adapter_(adapter) {}

  // SearchQueryError for an empty query or a pattern that does not compile
  // (the compiler's words).
  SearchResult find(const std::string& job_id, const SearchQuery& query);
  // Redacts the hits named (every hit when none is), boxes of `category`.
  RedactedHits redact(const std::string& job_id, const SearchQuery& query, const std::vector<std::string>& hit_ids,
                      const std::string& category);

 private:
  MatterStore& store_;
  engine::EngineAdapter& adapter_;
};

}  // namespace velloran::services
