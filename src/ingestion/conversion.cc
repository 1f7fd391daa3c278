/*
 * Chooses a converter by file extension and returns every outcome in one common shape, for a
 * single file or a whole list. convert_files names each output with folder_output_stem, hands the
 * file to convert and sorts the outcome into documents or failures, so one bad file does not end
 * the batch. is_convertible answers from the same format tables, which leave out PDF. Separate
 * helpers read stored warnings back and take the converters' own wording out of extracted text.
 */
#include "ingestion/conversion.h"

#include <map>
#include <regex>

#include "common/hash.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "engine/pdf_render.h"
#include "ingestion/email_converter.h"
#include "ingestion/folder_survey.h"
#include "ingestion/image_converter.h"
#include "ingestion/office_converter.h"
#include "ingestion/text_converter.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kImageFormats = {"bmp", "gif", "jpeg", "jpg", "png", "tif", "tiff"};
const std::set<std::string> kTextFormats = {"csv", "htm", "html", "rtf", "txt"};
// convert tests eml and msg by name, not through this set. An entry added here needs its own
// branch there too, or is_convertible says yes and convert throws.
const std::set<std::string> kEmailFormats = {"eml", "msg"};
// Office formats → the format their package is read as.
const std::map<std::string, std::string> kOfficeFormats = {{"docx", "docx"}, {"xlsx", "xlsx"}, {"pptx", "pptx"},
                                                           {"docm", "docx"}, {"xlsm", "xlsx"}, {"pptm", "pptx"},
                                                           {"doc", "doc"},   {"xls", "xls"},   {"ppt", "ppt"}};

std::set<std::string> keys_of(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

std::set<std::string> union_of(std::initializer_list<const std::set<std::string>*> sets) {
  std::set<std::string> out;
  for (const auto* s : sets) out.insert(s->begin(), s->end());
  return out;
}

// Trims before looking for the dot, so " .PDF " becomes "pdf". Only one leading dot goes: "..pdf"
// becomes ".pdf" and matches no format.
std::string normalised_format(std::string f) {
  f = to_lower_ascii(trim(f));
  if (!f.empty() && f[0] == '.') f.erase(0, 1);
  return f;
}

// A PDF arriving as a record or an attachment: its bytes, unchanged.
ConversionResult pass_through(const fs::path& source, const fs::path& output) {
  // Without overwrite_existing, a second run into the same folder would throw here. A failed copy
  // is not caught, unlike a failed page count, because it leaves no output to return.
  fs::copy_file(source, output, fs::copy_options::overwrite_existing);
  ConversionResult r;
  r.output_pdf_path = output;
  r.method = "passthrough";
  try {
    r.pages_written = engine::count_pdf_pages(output);
  } catch (const std::exception&) {
    r.pages_written = 0;  // still returned: the reader decides later what it can open
  }
  return r;
}

}  // namespace

// An object keeps its severity only if it is one of the two known values; otherwise it gets
// "note". Plain text carries no severity, so its wording decides: text containing "NOT
// auto-detected" becomes "action_required". That phrase is not looked for in an object's message.
ConversionWarning normalise_warning(const Json& raw) {
  if (raw.is_object()) {
    std::string message;
    if (raw.contains("message")) {
      const Json& m = raw["message"];
      message = m.is_string() ? m.get<std::string>() : (m.is_null() ? "" : m.dump());
    }
    std::string severity =
        raw.contains("severity") && raw["severity"].is_string() ? raw["severity"].get<std::string>() : "";
    if (severity == "action_required" || severity == "note") return {message, severity};
    return {message, "note"};
  }
  std::string text = raw.is_string() ? raw.get<std::string>() : raw.dump();
  return {text, text.find("NOT auto-detected") != std::string::npos ? "action_required" : "note"};
}

std::vector<ConversionWarning> stored_warnings(const Json& column) {
  // With exceptions turned off, unreadable text parses to a discarded value. That is not an array,
  // so the check below covers it along with null.
  const Json list = column.is_string() ? Json::parse(column.get<std::string>(), nullptr, false) : column;
  std::vector<ConversionWarning> out;
  if (!list.is_array()) return out;
  for (const Json& w : list) out.push_back(normalise_warning(w));
  return out;
}

const std::set<std::string>& SUPPORTED_NON_PDF_FORMATS() {
  // Both sets are built on the first call from the tables above, so that call must not come from
  // another file's static initialiser, which may run before the tables exist.
  static const std::set<std::string> office = keys_of(kOfficeFormats);
  static const std::set<std::string> formats = union_of({&office, &kEmailFormats, &kImageFormats, &kTextFormats});
  return formats;
}

bool is_convertible(std::string extension) {
  return SUPPORTED_NON_PDF_FORMATS().count(normalised_format(extension)) > 0;
}

ConversionResult convert(const fs::path& source, const fs::path& dest_dir, std::string file_format,
                         const std::string& output_stem) {
  const std::string fmt = normalised_format(file_format);
  fs::create_directories(dest_dir);
  fs::path output = dest_dir / bounded_filename(dest_dir.string(), output_stem + ".pdf");
  if (fmt == "pdf") return pass_through(source, output);
  if (kImageFormats.count(fmt)) return convert_image(source, output);
  if (kTextFormats.count(fmt)) return convert_text(source, output, fmt);
  if (fmt == "eml") return convert_eml(source, output, dest_dir);
  if (fmt == "msg") return convert_msg(source, output, dest_dir);
  if (auto office = kOfficeFormats.find(fmt); office != kOfficeFormats.end()) {
    return convert_office(source, output, fmt, office->second);
  }
  throw ConversionError("Unsupported file_format: '" + fmt + "' (source: " + source.filename().string() + ")");
}

// Hashing the relative path gives a/report.docx and b/report.docx different stems, and likewise
// report.docx and report.xlsx side by side, since the extension is part of the key. A file outside
// the folder, or one whose relative path cannot be worked out, is hashed by its name alone.
std::string folder_output_stem(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path relative = fs::relative(file, folder, ec);
  std::string key =
      (ec || relative.empty() || starts_with(relative.string(), "..")) ? file.filename().string() : relative.string();
  return sha1_hex(key).substr(0, 8) + "__" + file.stem().string();
}

FolderConversionResult convert_files(const std::vector<fs::path>& paths, const fs::path& folder,
                                     const fs::path& converted_dir, const FolderConversionHooks& hooks) {
  FolderConversionResult result;
  const fs::path root = fs::absolute(folder);
  const fs::path out_dir = fs::absolute(converted_dir);
  for (const fs::path& path : paths) {
    // Asked before each file, so a stop keeps the finished files and leaves the remaining ones in
    // neither list.
    if (hooks.should_stop && hooks.should_stop()) break;
    if (hooks.on_file_start) hooks.on_file_start(path);
    const std::string ext = extension_of(path);
    const std::string name = path.filename().string();
    try {
      ConversionResult r = convert(path, out_dir, ext, folder_output_stem(fs::absolute(path), root));
      ConvertedDocument d;
      d.converted_path = r.output_pdf_path;
      d.original_filename = name;
      d.original_path = fs::absolute(path);
      d.original_format = ext;
      d.page_count = r.pages_written;
      d.method = r.method;
      d.warnings = r.extraction_warnings;
      std::error_code ec;
      // A missing output is still listed, with an empty sha256 and size 0. If hashing throws, the
      // file goes to failed instead, because push_back comes last.
      if (fs::exists(d.converted_path, ec)) {
        d.sha256 = sha256_file_hex(d.converted_path);
        d.file_size_bytes = static_cast<int64_t>(fs::file_size(d.converted_path, ec));
      }
      result.documents.push_back(std::move(d));
    } catch (const ConversionError& e) {
      log::warning("folder_convert.unsupported", {{"format", ext}});
      result.failed.push_back({name, ext, e.what()});
    } catch (const std::exception& e) {
      log::warning("folder_convert.failed", {{"format", ext}, {"error", e.what()}});
      result.failed.push_back({name, ext, std::string("Converter error: ") + e.what()});
    }
    if (hooks.on_file) hooks.on_file();
  }
  log::info("folder_convert.complete", {{"converted", result.documents.size()}, {"failed", result.failed.size()}});
  return result;
}

std::string strip_conversion_stamps(const std::string& text) {
  static const std::regex kNote(
      R"(Converted from [\s\S]*? for redaction\. The text content [\s\S]*? are not reproduced\.)");
  static const std::regex kFooter(R"((?:Re-rendered from |Re-typeset from )[\s\S]*?(?: \([A-Za-z0-9]+\))? page \d+)");
  static const std::regex kBlanks(R"(\s+)");
  // Each match becomes a space so that the words around it do not join. The patterns are lazy and
  // end at the nearest closing phrase, which keeps the text between two footers.
  std::string out = std::regex_replace(text, kNote, " ");
  out = std::regex_replace(out, kFooter, " ");
  out = std::regex_replace(out, kBlanks, " ");
  out = std::string(trim(out));
  // Compared last, once stamps and outer blanks are gone: "(empty file) Re-rendered from a.txt
  // page 1" is first reduced to "(empty file)", then returned as "".
  if (out == "(empty file)" || out == "(empty document)") return "";
  return out;
}

}  // namespace velloran::ingestion
