// A document's whole text layer in a normalised form, for telling whether two
// files hold the same words: page texts joined by spaces, NFKC, control and
// format characters (soft hyphens...) dropped, whitespace runs collapsed.
// The text layer only, never OCR: a scan is never shown to be a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloran::engine {

// "" for a document without a text layer. Holds the render lock for the
// whole read. Throws EngineError when the file cannot be opened.
std::string normalised_text(const std::filesystem::path& pdf);

// Each page's text normalised alike, in page order, through one open of the
// file (a page without a text layer is ""). Throws EngineError likewise.
std::vector<std::string> normalised_page_texts(const std::filesystem::path& pdf);

// The normalisation alone, over any text.
std::string normalise_text(const std::string& text);

// One character of a page's own text layer and its box, in points from the
// top-left corner of the page's bounds (as the page is shown, turns applied).
struct PageChar {
  char32_t c;
  double x0, y0, x1, y1;
};

// The text layer's characters of page `page_number` (from 1), in the order
// the file draws them; blanks are kept as characters and no spaces are
// invented from gaps. nullopt when the page is out of range. Throws
// EngineError when the file cannot be read (gone, damaged, protected).
std::optional<std::vector<PageChar>> page_characters(const std::filesystem::path& pdf, int page_number);

}  // namespace velloran::engine
