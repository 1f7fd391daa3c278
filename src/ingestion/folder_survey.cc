/*
 * Surveys a source folder before conversion. survey_folder walks the tree with its own stack of
 * directory iterators, gathers regular files, then sorts them into PDFs, convertible files and
 * unsupported names; problems met below the top folder become records instead of ending the walk.
 * The FolderSurvey methods filter the result by the extensions to be converted. The remaining
 * functions build the records for unsupported files and shorten a long list of them. Extensions
 * are compared in the lower-case, dotless form that extension_of returns.
 */
#include "ingestion/folder_survey.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

// Systems report a refusal under either code, so both are treated alike.
bool permission_refused(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

Json record(const std::string& filename, const std::string& format, const std::string& detail) {
  return Json{{"filename", filename}, {"format", format}, {"kind", "failed"}, {"detail", detail}};
}

#ifdef _WIN32
// Windows allows 260 characters including the closing NUL, which leaves 259 for a file. A folder
// must also leave room for a 12-character short file name, hence 247.
constexpr size_t kWindowsFolderLimit = 247;
constexpr size_t kWindowsFileLimit = 259;
#endif

}  // namespace

// Only the last suffix counts: "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". A name without
// one gives an empty string.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return to_lower_ascii(ext);
}

// Maps an error to the matching Python exception name, with "OSError" for whatever is not listed.
std::string error_kind_name(const std::error_code& ec) {
  if (permission_refused(ec)) return "PermissionError";
  if (ec == std::errc::no_such_file_or_directory) return "FileNotFoundError";
  if (ec == std::errc::not_a_directory) return "NotADirectoryError";
  if (ec == std::errc::is_a_directory) return "IsADirectoryError";
  if (ec == std::errc::timed_out) return "TimeoutError";
  return "OSError";
}

std::vector<fs::path> FolderSurvey::converted_by(const std::set<std::string>& extensions) const {
  std::vector<fs::path> out;
  for (const auto& p : convertible) {
    if (extensions.count(extension_of(p))) out.push_back(p);
  }
  return out;
}

// The complement of converted_by: for the same set, each convertible file is in exactly one of the
// two lists, in survey order.
std::vector<fs::path> FolderSurvey::left_out_by(const std::set<std::string>& extensions) const {
  std::vector<fs::path> out;
  for (const auto& p : convertible) {
    if (!extensions.count(extension_of(p))) out.push_back(p);
  }
  return out;
}

// PDFs count whatever the set holds: 3 PDFs and 5 convertible files, 2 of them in `converts`, make
// 5.
size_t FolderSurvey::work(const std::set<std::string>& converts) const {
  return pdfs.size() + converted_by(converts).size();
}

FolderSurvey survey_folder(const fs::path& folder, const std::set<std::string>& convertible) {
  FolderSurvey survey;
  survey.folder = folder;
  std::vector<fs::path> files;
  // The folder itself must list; its failure is the caller's to report.
  fs::directory_iterator root(folder);
  // Holds the folders still being listed, innermost last. Each iterator is parked at its next
  // unread entry, so a folder resumes where it stopped.
  std::vector<fs::directory_iterator> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    fs::directory_iterator it = std::move(stack.back());
    stack.pop_back();
    for (; it != fs::directory_iterator();) {
      const fs::directory_entry entry = *it;
      std::error_code step;
      // Advances before the entry is examined, so each `continue` below moves on and a parked
      // iterator does not meet the same subfolder again. The entry was copied first because
      // incrementing changes what the iterator refers to.
      it.increment(step);
      const std::string name = entry.path().filename().string();
      if (step) {
        // The rest of this folder cannot be read; what was listed so far stays.
        survey.unreachable.push_back(record(
            entry.path().parent_path().filename().string(), "",
            "A folder Velloran could not open (" + error_kind_name(step) + "). Nothing inside it was included."));
        break;
      }
      // Comes before any other check on the entry, so hidden folders are not entered and hidden
      // files leave no record.
      if (starts_with(name, ".")) continue;
      std::error_code ec;
      // A folder is recognised without following links; a file following them.
      bool is_dir = entry.symlink_status(ec).type() == fs::file_type::directory;
      if (ec) {
        survey.unreachable.push_back(
            record(name, extension_of(entry.path()), "Velloran could not examine it (" + error_kind_name(ec) + ")."));
        continue;
      }
      // A symbolic link to a folder is not a directory here, nor a regular file further down, so
      // it is skipped and a link back to a parent cannot make the walk loop.
      if (is_dir) {
#ifdef _WIN32
        if (entry.path().string().size() > kWindowsFolderLimit) {
          survey.unreachable.push_back(record(
              name, "",
              "A folder whose location is too long for Windows (" + std::to_string(entry.path().string().size()) +
                  " characters). Nothing inside it was included. Move the folder nearer the top of the drive "
                  "and create the Matter again."));
          continue;
        }
#endif
        std::error_code open_ec;
        // Opened now, not when its turn comes, so that a failure is recorded under this folder's
        // name and its siblings are still read.
        fs::directory_iterator sub(entry.path(), open_ec);
        if (open_ec) {
          survey.unreachable.push_back(record(
              name, "",
              permission_refused(open_ec) ? "A folder Velloran was not allowed to open. Nothing inside it was included."
                                          : "A folder Velloran could not open (" + error_kind_name(open_ec) +
                                                "). Nothing inside it was included."));
          continue;
        }
        stack.push_back(std::move(it));  // come back to the rest of this folder afterwards
        stack.push_back(std::move(sub));
        // The iterator was moved onto the stack, so this loop must end; the outer loop next takes
        // the subfolder, which was pushed last.
        break;
      }
      bool is_file = entry.status(ec).type() == fs::file_type::regular;
      // A missing target is let through, because the regular-file test below drops it without a
      // record.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        survey.unreachable.push_back(
            record(name, extension_of(entry.path()), "Velloran could not examine it (" + error_kind_name(ec) + ")."));
        continue;
      }
      if (!is_file) continue;  // a broken link, a device: skipped without a record
#ifdef _WIN32
      if (entry.path().string().size() > kWindowsFileLimit) {
        survey.unreachable.push_back(
            record(name, extension_of(entry.path()),
                   "Its location is too long for Windows (" + std::to_string(entry.path().string().size()) +
                       " characters; the limit is 260). Move the folder nearer the top of the drive, or shorten the "
                       "file's name, and create the Matter again."));
        continue;
      }
#endif
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified, so sorting by full path gives the same lists on each run over
  // the same files.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  for (const fs::path& f : files) {
    std::string ext = extension_of(f);
    // Tested first, so a PDF is never queued for conversion even if the set contains "pdf".
    if (ext == "pdf") {
      survey.pdfs.push_back(f);
    } else if (convertible.count(ext)) {
      survey.convertible.push_back(f);
    } else {
      survey.unsupported.push_back(f.filename().string());
    }
  }
  // Stable, so records with the same file name stay in the order in which the walk met them.
  std::stable_sort(survey.unreachable.begin(), survey.unreachable.end(), [](const Json& a, const Json& b) {
    return a["filename"].get<std::string>() < b["filename"].get<std::string>();
  });
  return survey;
}

// Expects the extension as extension_of gives it. Extensions without advice return a JSON null,
// which unsupported_record passes on as its detail.
Json unsupported_guidance(const std::string& ext) {
  static const std::string kMailbox =
      " Export the individual messages you need \u2014 as .msg or .eml \u2014 and add those instead.";
  static const std::string kAudio =
      "Audio is not redacted here, and can hold personal data that still has to be dealt with outside this product.";
  if (ext == "one") {
    return "OneNote sections cannot be opened here yet. In OneNote, open the notebook and use File \u2192 Export to "
           "save the section as a PDF, then add that PDF to this Matter.";
  }
  if (ext == "onetoc2") {
    return "This is a OneNote notebook's index rather than its pages \u2014 there is nothing in it to review. The "
           "pages are in the .one files beside it.";
  }
  if (ext == "pst") return "An Outlook data file holds a whole mailbox." + kMailbox;
  if (ext == "ost") return "An Outlook offline data file holds a whole mailbox." + kMailbox;
  if (ext == "mbox") {
    return "An mbox file holds a whole mailbox \u2014 this is how Google Vault and Thunderbird export mail." + kMailbox;
  }
  if (ext == "olm") return "An Outlook for Mac archive holds a whole mailbox." + kMailbox;
  if (ext == "zip") {
    return "This is an archive rather than a document. Unpack it, then add the folder inside as the Matter's source.";
  }
  if (ext == "heic") {
    return "This image format cannot be opened here yet \u2014 iPhones write it by default. Save or export the image "
           "as a JPEG and add that instead.";
  }
  if (ext == "m4a" || ext == "mp3") return kAudio;
  return nullptr;
}

Json unsupported_record(const std::string& filename) {
  std::string ext = extension_of(filename);
  return Json{{"filename", filename}, {"format", ext}, {"kind", "unsupported"}, {"detail", unsupported_guidance(ext)}};
}

// Lists up to the limit come back unchanged. A longer one keeps its first kExcludedFilesNamed
// records and gains one closing record, so the result is one longer than the limit.
Json cap_excluded_files(const Json& records) {
  if (records.size() <= kExcludedFilesNamed) return records;
  Json out = Json::array();
  for (size_t i = 0; i < kExcludedFilesNamed; ++i) out.push_back(records[i]);
  // The total counts every record, including the named ones. The sentence spells out 1,000, so it
  // must change together with kExcludedFilesNamed.
  out.push_back(Json{{"filename", nullptr},
                     {"format", nullptr},
                     {"kind", "truncated"},
                     {"detail", with_thousands(static_cast<int64_t>(records.size())) +
                                    " source files were not included. The first 1,000 are listed by name."},
                     {"total", records.size()},
                     {"named", kExcludedFilesNamed}});
  return out;
}

}  // namespace velloran::ingestion
