// Joining PDFs end to end: the pages of each input, in order, copied as
// they are into one new file (used for an e-mail's body and attachments).
#pragma once

#include <filesystem>
#include <vector>

namespace velloran::engine {

// Writes the pages of every readable input, in order, to `output` and
// answers how many were written. An input that is missing or cannot be read
// is skipped. Throws EngineError when the output cannot be written; nothing
// is written when no input gave a page.
int concatenate_pdfs(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output);

}  // namespace velloran::engine
