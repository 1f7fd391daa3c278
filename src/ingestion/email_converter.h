// E-mail messages — Internet (.eml) and Outlook (.msg) — each become one PDF:
// headers and body, then every attachment converted through the registry.
#pragma once

#include <filesystem>

#include "ingestion/conversion.h"

namespace velloran::ingestion {

// `dest_dir` is where the message's attachments are unpacked and converted.
ConversionResult convert_eml(const std::filesystem::path& source, const std::filesystem::path& dest,
                             const std::filesystem::path& dest_dir);
ConversionResult convert_msg(const std::filesystem::path& source, const std::filesystem::path& dest,
                             const std::filesystem::path& dest_dir);

}  // namespace velloran::ingestion
