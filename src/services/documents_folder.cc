/*
 * Maps a Matter to one of up to three candidate folders under a given root and claims it on disk.
 * Ownership is kept in a marker file inside the folder, not in memory, so a later lookup finds the
 * same folder by reading the marker back. Lookups only read; the claim creates the folder and
 * writes the marker, choosing again once if its first attempt fails.
 */
#include "services/documents_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "common/env.h"
#include "common/text.h"

namespace velloran::services {

namespace fs = std::filesystem;

fs::path default_documents_root() {
  if (auto root = env_get("VELLORAN_DOCUMENTS_ROOT"); root && !root->empty()) return expand_user(*root);
  return home_dir() / "Documents" / "Velloran";
}

namespace {

std::string safe_base(const std::string& job_id, const std::optional<std::string>& name) {
  // "Smith / Jones." becomes "Smith _ Jones": the slash would split the path, and the final dot is
  // cut below.
  const std::u32string in = utf8_decode(name.value_or(job_id));
  // Letters and digits of every script are kept; stray bytes (U+DC80..U+DCFF) are not.
  const std::u32string out = replace_runs(
      std::u32string_view(in),
      [](char32_t c) {
        // The range test comes first because isalnum is defined only for unsigned char values and
        // EOF.
        return (c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '_' || c == '.' || c == '-' || c == ' ')) ||
               (c >= 0x80 && !(c >= 0xDC80 && c <= 0xDCFF));
      },
      U'_');
  // Dots and blanks at either end go too: "." and ".." would name the root
  // or its parent, and a leading dot would hide the folder.
  std::string base = utf8_encode(out);
  const size_t first = base.find_first_not_of(". ");
  base = first == std::string::npos ? std::string() : base.substr(first, base.find_last_not_of(". ") - first + 1);
  return base.empty() ? job_id : base;
}

}  // namespace

std::vector<fs::path> candidate_folders(const fs::path& root, const std::string& job_id,
                                        const std::optional<std::string>& matter_name) {
  const std::string base = safe_base(job_id, matter_name);
  return {root / base, root / (base + " (" + job_id.substr(0, 8) + ")"), root / (base + " (" + job_id + ")")};
}

std::optional<std::string> folder_owner(const fs::path& folder) {
  std::ifstream in(folder / kMatterMarker);
  std::string line;
  // A missing marker fails the first getline, so the folder counts as unowned; the cap of 20 lines
  // bounds the search in a file that has no such line.
  for (int i = 0; i < 20 && std::getline(in, line); ++i) {
    // The prefix is 10 characters long; trim drops the space the claim writes after the colon.
    if (starts_with(line, "Matter ID:")) return std::string(trim(line.substr(10)));
  }
  return std::nullopt;
}

fs::path matter_documents_folder(const fs::path& root, const std::string& job_id,
                                 const std::optional<std::string>& matter_name) {
  std::vector<fs::path> candidates = candidate_folders(root, job_id, matter_name);
  // All candidates are searched for this Matter's own marker before a free one is considered, so a
  // Matter settled in the second folder stays there even if the first becomes free.
  for (const auto& c : candidates) {
    if (folder_owner(c) == job_id) return c;
  }
  for (const auto& c : candidates) {
    if (!folder_owner(c)) return c;
  }
  // Reached when other Matters own every candidate; the claim then sees that owner and gives up.
  return candidates.back();
}

std::optional<fs::path> claim_matter_documents_folder(const fs::path& root, const std::string& job_id,
                                                      const std::optional<std::string>& matter_name) {
  // The second attempt chooses afresh, so a Matter that lost a race can find the winner's id and
  // move to the next candidate.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::path folder = matter_documents_folder(root, job_id, matter_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) continue;
    auto owner = folder_owner(folder);
    // A repeated claim ends here without touching the marker.
    if (owner == job_id) return folder;
    if (owner) continue;  // another Matter's folder
    // Exclusive creation: of two Matters racing for this folder, one wins.
    int fd = ::open((folder / kMatterMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    std::string text = "Matter ID: " + job_id +
                       "\nVelloran keeps this file to record which Matter this folder belongs to. It is not part "
                       "of the disclosure.\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) return folder;
  }
  return std::nullopt;
}

}  // namespace velloran::services
