/*
 * Cuts strings down to a comparable form and writes a search's answer as JSON. label_of works on
 * the end of a whole string, while normalise_word strips both ends of a single word against the
 * punctuation set held here. A refused search carries its code and otherwise default fields, and
 * the JSON derives the count and the fully searched flag when it is written.
 */
#include "engine_types/similar.h"

#include <algorithm>

#include "common/text.h"
#include "common/unicode.h"

namespace velloran::engine {

namespace {

bool is_edge_punctuation(char32_t c) {
  static const std::u32string kEdge =
      U".,;:!?()[]{}<>\"'\u201C\u201D\u2018\u2019\u00AB\u00BB\u00B7\u2022-\u2013\u2014/\\|";
  return kEdge.find(c) != std::u32string::npos;
}

Json page_list(const std::vector<int64_t>& pages) { return Json(pages); }

}  // namespace

std::string label_of(std::string_view text) {
  // Stripping runs before the trim, so "Smith );" loses ; and ) and then the blank, leaving
  // "Smith".
  std::string_view s = text;
  while (!s.empty() && std::string_view(",.;:)]").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(trim(s));
}

std::string normalise_word(std::string_view word, bool ignore_case) {
  // Decoded first so that a curly quote or dash, several bytes in UTF-8, is tested as one
  // character. "(O'Brien)," becomes "O'Brien"; punctuation alone becomes empty.
  std::u32string w = utf8_decode(trim(word));
  size_t begin = 0, end = w.size();
  while (begin < end && is_edge_punctuation(w[begin])) ++begin;
  while (end > begin && is_edge_punctuation(w[end - 1])) --end;
  const std::string stripped = utf8_encode(std::u32string_view(w).substr(begin, end - begin));
  return ignore_case ? casefold(stripped) : stripped;
}

SimilarMatches SimilarMatches::refused(const char* code) {
  SimilarMatches m;
  m.refusal = code;
  return m;
}

Json SimilarMatches::to_json() const {
  Json occ = Json::array();
  for (const Occurrence& o : occurrences)
    occ.push_back(Json{{"page_number", o.page_number}, {"bbox", o.bbox.to_json()}});
  return Json{{"origin_string", origin_string},
              {"count", count()},
              {"occurrences", std::move(occ)},
              {"pages_without_text", page_list(pages_without_text)},
              {"pages_read_by_ocr", page_list(pages_read_by_ocr)},
              {"pages_not_searched", page_list(pages_not_searched)},
              {"origin_from_ocr", origin_from_ocr},
              {"fully_searched", fully_searched()},
              {"truncated", truncated},
              {"refusal", refusal ? Json(*refusal) : Json(nullptr)}};
}

}  // namespace velloran::engine
