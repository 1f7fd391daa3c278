// What a reader of a converted PDF sees: the words the detectors read from
// each page's text layer.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "detector/text_layer.h"
#include "engine/pdf_render.h"

namespace velloran::testing {

inline std::vector<std::string> page_words(const std::filesystem::path& pdf, int page) {
  std::vector<std::string> out;
  for (const auto& b : detector::text_layer_blocks_or_throw(pdf, page, 72)) out.push_back(b.text);
  return out;
}

inline std::vector<std::string> all_words(const std::filesystem::path& pdf) {
  std::vector<std::string> out;
  const int pages = engine::count_pdf_pages(pdf);
  for (int p = 1; p <= pages; ++p) {
    for (auto& w : page_words(pdf, p)) out.push_back(std::move(w));
  }
  return out;
}

// The expected words a document's text layer lacks.
inline std::vector<std::string> missing_words(const std::filesystem::path& pdf, const std::vector<std::string>& want) {
  const std::vector<std::string> got = all_words(pdf);
  const std::multiset<std::string> have(got.begin(), got.end());
  std::vector<std::string> missing;
  for (const auto& w : want) {
    if (!have.count(w)) missing.push_back(w);
  }
  return missing;
}

}  // namespace velloran::testing
