// One e-mail as one PDF: a page block with its headers and body, then every
// attachment converted through the registry, in order. Both Internet and
// Outlook messages end here, so they render alike.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ingestion/conversion.h"
#include "parsers/email/mime.h"

namespace velloran::ingestion::email {

// Attachments converted per message at most; the rest are reported.
inline constexpr int kMaxAttachments = 200;

// Renders `message` into `dest`; attachments are unpacked into
// `dest_dir`/<stem>__attachments (with a raw/ folder) and converted there.
// `warnings` are the caller's, kept first.
ConversionResult render_email_message(GMimeMessage* message, const std::filesystem::path& dest,
                                      const std::filesystem::path& dest_dir, const std::string& source_name,
                                      const std::string& method, std::vector<ConversionWarning> warnings);

// "Minutes 2025.01.24 (final).docx" → "Minutes_2025.01.24_final_.docx":
// every run of characters other than letters, digits, ".", "_" and "-"
// becomes "_", leading and trailing "." and "_" go, "file" if nothing is
// left.
std::string safe_attachment_name(const std::string& name);

}  // namespace velloran::ingestion::email
