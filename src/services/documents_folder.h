// The Matter's folder in the operator's Documents folder: the one place
// outside the hidden workspace where files the operator keeps are written.
//
// Several Matters may share a name, so each folder carries a marker file
// naming the Matter that owns it; a folder is claimed by creating that
// marker exclusively, so two Matters racing for one name cannot both win.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloran::services {

inline constexpr const char* kMatterMarker = ".velloran-matter";

// The operator's default: VELLORAN_DOCUMENTS_ROOT (`~` expanded) when set
// and non-empty, else ~/Documents/Velloran. The functions below are given
// their root; only the service container reads this.
std::filesystem::path default_documents_root();

// <base>, <base> (<first 8 of id>), <base> (<id>), where base is the Matter's
// name made safe for a folder (its id when nothing is left).
std::vector<std::filesystem::path> candidate_folders(const std::filesystem::path& root, const std::string& job_id,
                                                     const std::optional<std::string>& matter_name);

// The Matter that owns a folder, from its marker; nothing when unowned.
std::optional<std::string> folder_owner(const std::filesystem::path& folder);

// The first candidate this Matter owns, else the first unowned, else the last.
std::filesystem::path matter_documents_folder(const std::filesystem::path& root, const std::string& job_id,
                                              const std::optional<std::string>& matter_name);

// Creates and claims the Matter's folder; nothing when it cannot be claimed.
std::optional<std::filesystem::path> claim_matter_documents_folder(const std::filesystem::path& root,
                                                                   const std::string& job_id,
                                                                   const std::optional<std::string>& matter_name);

}  // namespace velloran::services
