// Carrying one document's redactions onto a copy of it by their words: each
// page of the original with redactions is paired with the copy's page that
// reads most like it, and each redaction's words are found there.
//
// Invariants:
//  - Only words decide: a redaction over no words (a signature, a mark) or
//    whose words the paired page does not hold is never guessed onto the
//    copy; its page is named for the operator instead.
//  - Of several places with the same words, the one at the same share of
//    the page's words is chosen, and a place another redaction took only
//    when no other holds them: the second "Smith" of a page maps to the
//    second, and two boxes over one word stay two boxes there.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "db/candidate_repository.h"
#include "db/document_repository.h"
#include "db/sqlite.h"
#include "engine/detectors.h"
#include "engine_types/types.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

struct MatterRepos;

// A page word with the form words compare in (case folded, edge punctuation
// trimmed); words of nothing comparable are left out.
struct KeyedWord {
  std::string text;
  std::string key;
  engine::BoundingBox box;
};
std::vector<KeyedWord> keyed_words(const engine::PageWords& read);
// Where the sequence of keys `needle` stands among `words`: each start, in order.
std::vector<size_t> occurrences(const std::vector<KeyedWord>& words, const std::vector<std::string>& needle);

// A redaction of the original found on the copy.
struct CarriedRedaction {
  db::CandidateRecord origin;       // the original's box
  std::string label;                // its words
  int64_t page_number = 0;          // the copy's page
  std::vector<engine::BBox> boxes;  // one per line the words run over on the copy, in its render pixels
};

struct CarryPlan {
  int64_t redactions = 0;  // the original's redacting boxes
  std::vector<CarriedRedaction> carried;
  int64_t not_found = 0;  // redactions whose words the copy's paired page does not hold (or no page pairs)
  int64_t wordless = 0;   // redactions over no words: signatures, marks
  // The copy's pages where a redaction could not be carried by its words.
  std::set<int64_t> pages_for_review;
};

CarryPlan plan_carry(MatterRepos& m, engine::EngineAdapter& adapter, const db::DocumentRecord& original,
                     const db::DocumentRecord& copy);

// Whether the copy already redacts where a carried redaction would go: a
// redacting box of its page covers at least half of each of its boxes.
bool already_redacted(const CarriedRedaction& carried, const std::vector<db::CandidateRecord>& copy_page_boxes);
// The same test for any boxes against a page's boxes.
bool covered_by_redactions(const std::vector<engine::BBox>& boxes, const std::vector<db::CandidateRecord>& page_boxes);

// Words' boxes in reading order as one box per line they run over.
std::vector<engine::BBox> boxes_by_line(const std::vector<engine::BoundingBox>& words, int64_t page_number);

}  // namespace velloran::services
