// One walk of a Matter's source folder: which files are PDFs, which can be
// converted, which cannot be imported, and which entries could not even be
// reached. The walk opens no file; it classifies by extension only.
//
// Also the excluded-file records a Matter keeps of what did not make it in,
// their guidance texts and the cap on how many are named.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace velloran::ingestion {

inline constexpr size_t kExcludedFilesNamed = 1000;

struct FolderSurvey {
  std::filesystem::path folder;                    // as given, `~` expanded, not resolved
  std::vector<std::filesystem::path> pdfs;         // sorted by full path
  std::vector<std::filesystem::path> convertible;  // sorted by full path
  std::vector<std::string> unsupported;            // file names, in path order
  Json unreachable = Json::array();                // excluded-file records, sorted by file name

  std::vector<std::filesystem::path> converted_by(const std::set<std::string>& extensions) const;
  std::vector<std::filesystem::path> left_out_by(const std::set<std::string>& extensions) const;
  // The progress total: the PDFs plus the files converted.
  size_t work(const std::set<std::string>& converts) const;
};

// Walks `folder` depth-first. Names beginning with "." are skipped (files and
// folders alike); a link to a folder is never entered, a link to a file is
// followed. Throws std::filesystem::filesystem_error when the folder itself
// cannot be listed.
FolderSurvey survey_folder(const std::filesystem::path& folder, const std::set<std::string>& convertible);

// The extension of a file name, lower-case, without the dot ("" for none).
std::string extension_of(const std::filesystem::path& path);

// The guidance shown for an unsupported format, or null.
Json unsupported_guidance(const std::string& extension);
// {"filename", "format", "kind": "unsupported", "detail": guidance}.
Json unsupported_record(const std::string& filename);

// At most 1,000 records named; a longer list keeps its first 1,000 and gains
// one "truncated" record carrying the real total.
Json cap_excluded_files(const Json& records);

// The name of an operating-system error's kind, as the operator sees it in
// messages ("PermissionError", "FileNotFoundError", "OSError"...).
std::string error_kind_name(const std::error_code& error);

}  // namespace velloran::ingestion
