#include "parsers/office/office_extractor.h"

#include "common/text.h"
#include "parsers/compound_file.h"
#include "parsers/office/legacy.h"
#include "parsers/office/ooxml.h"
#include "parsers/office/ooxml_crypto.h"
#include "parsers/office/zip_package.h"
#include "parsers/rtf_text.h"

namespace velloran::ingestion::office {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCompoundMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The package's own kind, by the parts it holds; `format` when it holds
// more than one or none.
std::string package_kind(const ZipPackage& package, const std::string& format) {
  const bool word = package.has("word/document.xml");
  const bool excel = package.has("xl/workbook.xml");
  const bool slides = package.has("ppt/presentation.xml");
  if (word + excel + slides != 1) return format;
  return word ? "docx" : excel ? "xlsx" : "pptx";
}

Content read_package(const ZipPackage& package, const std::string& format) {
  const std::string kind = package_kind(package, format);
  if (kind == "docx" || kind == "doc") return read_docx(package);
  if (kind == "xlsx" || kind == "xls") return read_xlsx(package);
  return read_pptx(package);
}

// Word 2003 XML, saved under an Office name: its root element names it
// within the first few kilobytes.
bool is_wordml(const std::string& bytes) {
  const std::string_view head = std::string_view(bytes).substr(0, 8192);
  return head.find("<?xml") != std::string_view::npos && head.find("wordDocument") != std::string_view::npos;
}

// A compound file's own kind, by the streams it holds.
Content read_compound(const std::string& bytes, const std::string& format) {
  CompoundFile file(bytes);
  auto has = [&](std::string_view name) { return file.find(file.root(), name) != nullptr; };
  if (has("WordDocument")) return read_doc(file);
  if (has("Workbook") || has("Book")) return read_xls(file);
  if (has("PowerPoint Document")) return read_ppt(file);
  if (has("EncryptedPackage")) {
    // Made read-only with the built-in default password, a workbook opens
    // without asking in every spreadsheet program; any other password is refused.
    if (std::optional<std::string> package = decrypt_package(file, kDefaultWorkbookPassword)) {
      return read_package(ZipPackage(std::move(*package)), format);
    }
    throw OfficeExtractError("the document is password-protected");
  }
  throw OfficeExtractError("the compound file holds no " + format + " document");
}

// RTF saved under an Office name: its text, paragraph by paragraph.
Content read_rtf(const std::string& bytes) {
  Content out;
  const RtfText rtf = rtf_to_text(bytes);
  size_t start = 0;
  while (start <= rtf.text.size()) {
    size_t end = rtf.text.find('\n', start);
    if (end == std::string::npos) end = rtf.text.size();
    const std::string line(trim(std::string_view(rtf.text).substr(start, end - start)));
    if (!line.empty()) out.push_back(Block{Block::Kind::kParagraph, 0, line, "", {}});
    start = end + 1;
  }
  return out;
}

// Runs `read`, its failures made OfficeExtractError naming the extractor,
// the file and the cause.
template <typename Read>
Content extracting(const std::string& format, const std::string& name, Read read) {
  const std::string what = "The Office text extractor could not read " + name + " as " + format + ": ";
  try {
    return read();
  } catch (const OfficeExtractError& e) {
    throw OfficeExtractError(what + e.what());
  } catch (const std::bad_alloc&) {
    throw OfficeExtractError(what + "it needs more memory than this machine can give");
  } catch (const std::exception& e) {
    throw OfficeExtractError(what + e.what());
  }
}

}  // namespace

Content extract_office_content(const std::string& bytes, const std::string& format, const std::string& name) {
  return extracting(format, name, [&] {
    if (starts_with(bytes, kZipMagic)) return read_package(ZipPackage(bytes), format);
    if (starts_with(bytes, kCompoundMagic)) return read_compound(bytes, format);
    if (starts_with(bytes, "{\\rtf")) return read_rtf(bytes);
    if (is_wordml(bytes)) return read_wordml(bytes);
    if (format == "docx" || format == "xlsx" || format == "pptx") return read_package(ZipPackage(bytes), format);
    if (format == "doc" || format == "xls" || format == "ppt") return read_compound(bytes, format);
    throw OfficeExtractError("not a document this extractor can open");
  });
}

Content extract_package_content(const ZipPackage& package, const std::string& format, const std::string& name) {
  return extracting(format, name, [&] { return read_package(package, format); });
}

std::string extract_office_text(const std::string& bytes, const std::string& format, const std::string& name,
                                ExtractMode mode) {
  const Content content = extract_office_content(bytes, format, name);
  return mode == ExtractMode::kMarkdown ? to_markdown(content) : to_plain_text(content);
}

}  // namespace velloran::ingestion::office
