// Turning every non-PDF file that arrives in a Matter into exactly one PDF:
// a registry of converters keyed on the file's extension, the folder batch
// used by Matter creation, and the warnings a conversion leaves.
//
// The registry holds the PDF pass-through and the converters of Office
// documents, e-mail, images and the text family. The set of convertible
// extensions is what Matter creation imports; every other extension is
// reported as unsupported.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "parsers/conversion_warning.h"

namespace velloran::ingestion {

class ConversionError : public Error {
 public:
  using Error::Error;
};

// Reads one stored warning, whatever form an older row stored it in.
ConversionWarning normalise_warning(const Json& raw);

// The warnings of a document row's `conversion_warnings_json`, given as the
// stored text or as an already parsed list, each normalised; none for null,
// unreadable text or anything that is not a list. The one reader of stored
// warnings: every view that shows them goes through it.
std::vector<ConversionWarning> stored_warnings(const Json& column);

struct ConversionResult {
  std::filesystem::path output_pdf_path;
  int pages_written = 0;
  std::string method;  // diagnostic: which converter ran
  std::vector<ConversionWarning> extraction_warnings;
};

// The convertible extensions other than pdf (lower-case, no dot).
const std::set<std::string>& SUPPORTED_NON_PDF_FORMATS();
// With or without a leading dot, any case.
bool is_convertible(std::string extension);

// Converts `source` into `dest_dir`/<output_stem>.pdf (shortened only when
// too long for the folder). ConversionError for a format no converter takes.
ConversionResult convert(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                         std::string file_format, const std::string& output_stem);

struct ConvertedDocument {
  std::filesystem::path converted_path;
  std::string original_filename;
  std::filesystem::path original_path;
  std::string original_format;
  int page_count = 0;
  std::string sha256;  // "" when the output is missing
  int64_t file_size_bytes = 0;
  std::string method;
  std::vector<ConversionWarning> warnings;
};

struct FailedConversion {
  std::string original_filename;
  std::string file_format;
  std::string reason;
  Json to_json() const {
    return Json{{"original_filename", original_filename}, {"file_format", file_format}, {"reason", reason}};
  }
};

struct FolderConversionResult {
  std::vector<ConvertedDocument> documents;
  std::vector<FailedConversion> failed;
  std::vector<std::string> skipped;  // filled by the caller
};

// What a folder conversion tells its caller: each file as it starts, each
// file done (whatever happened to it); and whether to stop before the next.
struct FolderConversionHooks {
  std::function<void(const std::filesystem::path&)> on_file_start;
  std::function<void()> on_file;
  std::function<bool()> should_stop;
};

// Converts each path in order into `converted_dir`. Never throws for a bad
// file.
FolderConversionResult convert_files(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& folder, const std::filesystem::path& converted_dir,
                                     const FolderConversionHooks& hooks = {});

// The output stem of a folder file: 8 hex digits of the SHA-1 of its path
// relative to the folder, "__", then its own stem.
std::string folder_output_stem(const std::filesystem::path& file, const std::filesystem::path& folder);

// Text with every provenance note and footer removed and blanks collapsed;
// "" for a text that is only an empty-file placeholder.
std::string strip_conversion_stamps(const std::string& text);

}  // namespace velloran::ingestion
