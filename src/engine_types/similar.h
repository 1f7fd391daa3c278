// What a similar-occurrence search answers: the other places in a document
// where the string under one box occurs, and how much of the document the
// search could read. The search itself reads page words (detector layer);
// these are the types it speaks across the adapter, and the one function
// that names a string, shared by the search, the selection resolver and the
// origin lock so that the three always compare alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine_types/types.h"

namespace velloran::engine {

inline constexpr double kOriginCoverFraction = 0.5;  // a word is under a box at half its area
inline constexpr double kWrapGapLineHeights = 1.5;   // how far below a wrapped match may continue
inline constexpr size_t kOccurrenceCap = 500;
inline constexpr int kOcrPageBudget = 25;

// Refusal codes of a search.
inline constexpr const char* kNoTextInSelection = "no_text_in_selection";
inline constexpr const char* kOcrUnavailable = "ocr_unavailable";

// A string's label: trailing , . ; : ) ] removed from its end, then trimmed.
std::string label_of(std::string_view text);

// One word as the search compares it: surrounding blanks trimmed, edge
// punctuation stripped from both ends, and with `ignore_case` full Unicode
// case folding. Nothing inside the word changes, so two words never merge.
std::string normalise_word(std::string_view word, bool ignore_case);

struct Occurrence {
  int64_t page_number = 0;
  BBox bbox;
};

struct SimilarMatches {
  std::string origin_string;
  std::vector<Occurrence> occurrences;      // page order, then reading order; a wrapped match one per line
  std::vector<int64_t> pages_without_text;  // read by OCR and empty: nothing to find
  std::vector<int64_t> pages_read_by_ocr;   // matches there may be incomplete
  std::vector<int64_t> pages_not_searched;  // over the OCR budget or unreadable: a real gap
  bool origin_from_ocr = false;
  bool truncated = false;
  std::optional<std::string> refusal;

  int64_t count() const { return static_cast<int64_t>(occurrences.size()); }
  bool fully_searched() const { return !refusal && pages_read_by_ocr.empty() && pages_not_searched.empty(); }
  static SimilarMatches refused(const char* code);
  Json to_json() const;
};

// What a search is asked: the origin box in render pixels at `dpi` (the
// dpi it was drawn at) on `origin_page`, which is authoritative.
struct SimilarQuery {
  std::filesystem::path pdf;
  int page_count = 0;
  BBox origin_bbox;
  int origin_page = 1;
  int dpi = 300;
  int max_ocr_pages = kOcrPageBudget;
  bool ignore_case = false;
};

}  // namespace velloran::engine
