// Finding the copies among a Matter's documents: exact duplicates (the same
// file, or the same words), near-duplicates (words that resemble by at least
// 0.9, so a scan pairs with the typed file it was printed from once OCR has
// read it) and e-mail threads (by their ids, else by subject and who took
// part), each with the measure that placed it.
//
// Invariants:
//  - Finding never changes a document, a page, a box or the record: it
//    writes only the derived sketches and groups.
//  - A document is sketched once; one left with pages no text layer covered
//    is sketched again when a pass may read those pages by OCR.
//  - `refresh` never raises: a Matter's creation or detection run is never
//    failed by it (it logs instead).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/document_repository.h"
#include "db/duplicate_repository.h"
#include "db/sqlite.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
struct MatterRepos;

// The digest that shows two files are the same: a native PDF's stored hash,
// the original file's for a converted document, none for a bundle record
// (or an original that is gone).
std::optional<std::string> source_digest(const db::DocumentRecord& document);

// One document as grouping reads it.
struct GroupingInput {
  std::string document_id;
  std::string filename;
  db::DocumentSketchRecord sketch;
};

// The groups of copies and threads among `documents` (pure): exact groups
// first, then near groups (only those joining documents that are not all
// exact copies of one another), then threads. Members are ordered with the
// best-read original first (a text layer before OCR, more words, then file
// name); a thread in the order its messages were sent.
std::vector<db::DuplicateGroupRecord> group_documents(const std::vector<GroupingInput>& documents);

class DuplicateFinder {
 public:
  DuplicateFinder(MatterStore& store, engine::EngineAdapter& adapter) : store_(store), adapter_(adapter) {}

  struct Summary {
    int64_t documents = 0;  // documents sketched
    int64_t sketched = 0;   // of which sketched by this pass
    int64_t groups = 0;
  };
  // Sketches what is missing (pages without text read by OCR at `ocr_dpi`
  // when given, else left unread) and finds the groups again.
  Summary find(const std::string& job_id, std::optional<int> ocr_dpi);
  // The same, logging instead of raising.
  void refresh(const std::string& job_id, std::optional<int> ocr_dpi) noexcept;

  // The documents a pass that may OCR would sketch: none kept yet, or left
  // with pages no text layer covered.
  std::set<std::string> awaiting_ocr(MatterRepos& m, const std::string& job_id);
  // Sketches `document` now, reading its pages without text by OCR at
  // `ocr_dpi`, and keeps the sketch. For a detection run, straight after it
  // read the document: the words OCR read for it are still at hand, where
  // the pass at the run's end would read them again once a long run's
  // reading has moved on. Logs instead of raising.
  void sketch_now(MatterRepos& m, const std::string& job_id, const db::DocumentRecord& document, int ocr_dpi) noexcept;

 private:
  db::DocumentSketchRecord sketch_document(const db::DocumentRecord& document, std::optional<int> ocr_dpi);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
};

}  // namespace velloran::services
