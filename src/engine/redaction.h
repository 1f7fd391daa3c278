// Turning the operator's decisions into a redacted PDF that cannot leak:
// freeze a document's redacting boxes into a Manifest, burn it into a new
// PDF through the rasterising redactor, and check the output against its
// source.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detectors.h"
#include "engine_types/types.h"

namespace velloran::engine {

// The label recorded for a category ("[EMAIL REDACTED]"...); the box itself is plain black.
std::string_view redaction_label(CandidateCategory category);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits.
std::string compute_sha256(const std::filesystem::path& path);

// Every accepted or resized candidate becomes an entry; pages without entries are left out.
Manifest build_manifest(const std::filesystem::path& pdf, const std::vector<PageCandidates>& pages);

// The manifest's stored text: its serialised form with ", " and ": "
// separators and non-ASCII characters escaped.
std::string manifest_json_text(const Manifest& manifest);

// Burns the manifest into `output_path`. RedactionError for a malformed box
// (before any work), an unreadable source or a redactor that throws; an
// unsuccessful run is returned with success false and its error text.
// `on_page` (when given) hears (pages done, pages) as the output is built.
// Pages of `hidden_text_pages` (from 1) are delivered as pixels of what is
// seen even without a box: their text layer holds what nobody saw.
RedactionResult apply_redaction(const Manifest& manifest, const std::filesystem::path& output_path, int dpi = 300,
                                const PageProgress& on_page = {}, const std::set<int>& hidden_text_pages = {});

// Source unchanged since the manifest, output readable, same page count.
// ValidationError only when the source cannot be read.
ValidationResult validate_output(const std::filesystem::path& original, const std::filesystem::path& redacted,
                                 const Manifest& manifest);

}  // namespace velloran::engine
