// The zips we write (packs, backups): every regular file under a folder, in
// sorted order of relative path, with "/" separators, deflated (at the
// fastest level, or in stored blocks for formats compressed already),
// ZIP64 where sizes need it. Written beside the target and renamed over it,
// so a failed zip never leaves a half-written pack under the pack's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velloran::exporting {

// The files under `folder`, as relative "/"-separated paths in byte order.
std::vector<std::string> sorted_relative_files(const std::filesystem::path& folder);

// Zips `folder`'s files as "<root_name>/<relative path>" into `zip_path`;
// with an empty `root_name`, as the relative paths themselves. `crcs` holds
// the CRC-32s of files the caller has just written (by relative path; see
// copy_file_digested), so they are not read once more for them. Answers
// the zip's SHA-256 (lowercase hex), taken while it is written.
// Throws Error with libzip's message on failure.
std::string zip_folder(const std::filesystem::path& folder, const std::string& root_name,
                       const std::filesystem::path& zip_path, const std::map<std::string, uint32_t>& crcs = {});

// Zips members held in memory (name, bytes), in the order given, into
// `zip_path`, whole or not at all. Throws Error with libzip's message.
void zip_members(const std::vector<std::pair<std::string, std::string>>& members,
                 const std::filesystem::path& zip_path);

// The member names of an existing zip, and one member's bytes. Error when
// the zip cannot be opened or the member read.
std::vector<std::string> zip_member_names(const std::filesystem::path& zip_path);
std::string read_zip_member(const std::filesystem::path& zip_path, const std::string& name);

}  // namespace velloran::exporting
