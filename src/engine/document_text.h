// A document's whole text layer in a normalised form, for telling whether two
// files hold the same words: page texts joined by spaces, NFKC, control and
// format characters (soft hyphens...) dropped, whitespace runs collapsed.
// The text layer only, never OCR: a scan is never shown to be a copy.
#pragma once

#include <filesystem>
#include <string>

namespace velloran::engine {

// "" for a document without a text layer. Holds the render lock for the
// whole read. Throws EngineError when the file cannot be opened.
std::string normalised_text(const std::filesystem::path& pdf);

// The normalisation alone, over any text.
std::string normalise_text(const std::string& text);

}  // namespace velloran::engine
