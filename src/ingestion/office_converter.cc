/*
 * Turns an Office file into a PDF and gathers warnings on what was lost or changed on the way. A
 * zip package is opened once and shared by the readers; presentations are drawn slide by slide
 * when slides can be read directly, while other input goes through the extractor to Markdown and
 * then to page content, with plain text as the fallback. On the extractor route, files embedded in
 * the package are then converted through the general converter and joined behind the finished PDF,
 * so the document's own PDF must be written first. A per-thread depth count stops documents nested
 * in documents from recursing without end.
 */
#include "ingestion/office_converter.h"

#include "common/files.h"
#include "common/text.h"
#include "engine/pdf_concat.h"
#include "ingestion/conversion.h"
#include "ingestion/conversion_stamps.h"
#include "ingestion/office/office_layout.h"
#include "ingestion/pdf_layout.h"
#include "ingestion/source_limits.h"
#include "parsers/compound_file.h"
#include "parsers/office/office_extractor.h"
#include "parsers/office/ooxml.h"
#include "parsers/office/zip_package.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;
using layout::Paragraph;
using office::ExtractMode;

namespace {

// A table of 4 columns stays upright; one of 5 gives a landscape page.
constexpr size_t kPortraitColumns = 4;  // more columns than this turn the page

// Paragraph text is read as markup, so text taken from the document passes through here before it
// is drawn directly.
std::string escaped(const std::string& s) { return layout::escape_markup(s); }

// The common shell of each PDF made here: the content already starts with the provenance block, so
// callers append to it and must not replace it.
layout::Document office_document(const std::string& name, const std::string& file_format, bool landscape) {
  layout::Document d;
  d.title = name;
  d.page = converter_page(landscape);
  d.footer_left = retypeset_footer(name, file_format);
  d.content = provenance_flowables(name);
  return d;
}

// Headed lists of lines drawn after a document's own content.
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Returns the page count. Slides are numbered by their position in the vector, starting at 1, and
// the extra sections follow the last slide.
int render_slides(const std::vector<office::Slide>& slides, const Sections& after, const std::string& name,
                  const std::string& file_format, const fs::path& dest) {
  layout::Document doc = office_document(name, file_format, false);
  for (size_t i = 0; i < slides.size(); ++i) {
    doc.content.push_back(Paragraph{"Slide " + std::to_string(i + 1), office::office_heading_style(2)});
    // An empty slide still gets its heading and this line, so a reader can tell it from a slide
    // that was dropped.
    if (slides[i].lines.empty())
      doc.content.push_back(Paragraph{"(no text on this slide)", office::office_body_style()});
    for (const auto& line : slides[i].lines)
      doc.content.push_back(Paragraph{escaped(line), office::office_body_style()});
    if (!slides[i].notes.empty()) {
      doc.content.push_back(Paragraph{"Speaker notes", office::office_heading_style(3)});
      for (const auto& line : slides[i].notes)
        doc.content.push_back(Paragraph{escaped(line), office::office_code_style()});
    }
    doc.content.push_back(layout::Spacer{8});
  }
  for (const auto& [title, lines] : after) {
    // A section without lines leaves no heading behind.
    if (lines.empty()) continue;
    doc.content.push_back(Paragraph{escaped(title), office::office_heading_style(2)});
    for (const auto& line : lines) doc.content.push_back(Paragraph{escaped(line), office::office_body_style()});
  }
  return layout::render_pdf(doc, dest);
}

// An empty result is the signal for convert_office to fall back to the extractor. Exceptions other
// than ZipPackageError pass through.
std::vector<office::Slide> slides_of(const office::ZipPackage* package) {
  if (!package) return {};  // not a package: the extractor decides
  try {
    return office::read_slides_direct(*package);
  } catch (const office::ZipPackageError&) {
    return {};  // a part unreadable: the extractor decides
  }
}

// The package over the file when it is one (read part by part from disk),
// else null. Not a readable zip: null, and the extractor decides.
std::unique_ptr<office::ZipPackage> package_of(const fs::path& source) {
  // The four-byte signature is tested first, so a file of another kind is not opened as a zip. The
  // explicit length 4 makes the comparison cover exactly those bytes.
  if (read_file_prefix(source, 4) != std::string_view("PK\x03\x04", 4)) return nullptr;
  try {
    return office::ZipPackage::from_file(source);
  } catch (const office::ZipPackageError&) {
    return nullptr;
  }
}

// The first line of an error, at most 120 characters.
std::string short_reason(const std::string& what) {
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string line = what.substr(0, what.find('\n'));
  const std::u32string chars = utf8_decode(line);
  // Counted in decoded characters, not bytes, so the cut cannot split a multi-byte sequence. The
  // dots come on top: a 200-character line ends up as 120 characters plus "...".
  if (chars.size() > 120) line = utf8_encode(chars.substr(0, 120)) + "...";
  return line;
}

// At least one count must be above zero, since kinds[0] is read unconditionally; the caller tests
// this. With 1200 rows and 3 columns both parts are joined by "and".
std::string trimmed_note(long long rows, long long columns) {
  std::vector<std::string> kinds;
  if (rows > 0) kinds.push_back(with_thousands(rows) + " empty row(s)");
  if (columns > 0) kinds.push_back(with_thousands(columns) + " empty column(s)");
  std::string joined = kinds[0];
  if (kinds.size() > 1) joined += " and " + kinds[1];
  return "Trimmed " + joined +
         " that held no values \u2014 normal where a sheet's used range runs past its data. Nothing was lost; no "
         "action needed.";
}

// Text that a regular expression may read: invalid UTF-8 made U+FFFD.
std::string valid_utf8(const std::string& s) {
  std::u32string chars = utf8_decode(s);
  bool changed = false;
  for (char32_t& c : chars) {
    // Lone surrogates in this range stand for bytes that could not be decoded. They are not valid
    // characters, so each becomes one U+FFFD; text without them is returned as it came.
    if (c >= 0xDC80 && c <= 0xDCFF) {
      c = 0xFFFD;
      changed = true;
    }
  }
  return changed ? utf8_encode(chars) : s;
}

// ---- files embedded in a package ----

constexpr int kMaxEmbeddingDepth = 3;  // documents inside documents inside documents
// Counts the files accepted from one package; parts that are skipped or unreadable do not use it
// up.
constexpr size_t kMaxEmbeddings = 50;
// Nested conversions do not pass the depth along, so it is kept here, and this works because they
// run on the caller's thread. The outer document starts at 0; files at the first, second and third
// level are converted, and one at the third level finds 3 and leaves its own embedded files out.
thread_local int embedding_depth = 0;

struct Embedded {
  std::string name;  // as the operator reads it
  std::string format;
  std::string bytes;
};

// Reads a little-endian 32-bit number: bytes 10 02 00 00 (hex) give 528. With fewer than four
// bytes left it returns 0, so callers must check bounds themselves.
uint32_t le32_at(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Lower-cased and without the dot: "Plan.v2.PDF" gives "pdf". No dot, or a dot at the end, gives
// an empty string.
std::string extension_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : to_lower_ascii(name.substr(dot + 1));
}

// What an OLE object (oleObject*.bin) carries: an Office package, a PDF,
// or a file put in with the Packager (its own name and bytes).
std::optional<Embedded> unwrap_ole(const std::string& part_name, const std::string& bytes) {
  // The three stream kinds are tried in turn and the first usable one wins. An exception, such as
  // bytes that are no compound file, ends in nullopt, so the caller passes over the object.
  try {
    const CompoundFile file(bytes);
    auto stream = [&](std::string_view name) -> std::optional<std::string> {
      const CfbEntry* e = file.find(file.root(), name);
      // A storage that happens to bear the name is refused, as it has no bytes of its own to read.
      if (!e || e->type != CfbEntry::Type::kStream) return std::nullopt;
      return file.read(*e);
    };
    if (auto package = stream("Package")) {
      std::string format = "docx";
      try {
        // Opened on a copy, to prove the stream is a readable zip and to look at its parts; the
        // original bytes stay intact for the move below.
        const office::ZipPackage zip(*package);
        format = zip.has("xl/workbook.xml") ? "xlsx" : zip.has("ppt/presentation.xml") ? "pptx" : "docx";
      } catch (const std::exception&) {
        return std::nullopt;
      }
      return Embedded{part_name, format, std::move(*package)};
    }
    // A CONTENTS stream of another kind falls through to the Packager test.
    if (auto contents = stream("CONTENTS"); contents && starts_with(*contents, "%PDF")) {
      return Embedded{part_name, "pdf", std::move(*contents)};
    }
    if (auto native = stream("\x01Ole10Native")) {
      // Size, flags, then the file's name, its source path, a temporary
      // path, and the data with its length.
      size_t at = 6;
      const size_t name_end = native->find('\0', at);
      if (name_end == std::string::npos) return std::nullopt;
      const std::string name = native->substr(at, name_end - at);
      at = native->find('\0', name_end + 1);  // the source path
      if (at == std::string::npos) return std::nullopt;
      // Example: the name "a.txt" fills 6 to 10 with its zero at 11, and an 8-character source
      // path ends with its zero at 20. This step leads to 25, where the temporary path's length
      // stands; if that is 9, the data length is at 38 and the data starts at 42.
      at += 1 + 4;  // and an unknown word
      const uint32_t temp_len = le32_at(*native, at);
      at += 4 + temp_len;
      const uint32_t size = le32_at(*native, at);
      at += 4;
      // Also catches a stream that ended early: le32_at then gave 0, but the position has already
      // moved beyond the end.
      if (at + size > native->size()) return std::nullopt;
      return Embedded{name, extension_of(name), native->substr(at, size)};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Keeps archive order. Parts that cannot be read, objects that cannot be unwrapped and files
// without an extension are left out without a warning.
std::vector<Embedded> embedded_files(const office::ZipPackage& package) {
  std::vector<Embedded> out;
  for (const std::string& part : package.names()) {
    const bool embedding = part.find("/embeddings/") != std::string::npos;
    if (!embedding || out.size() >= kMaxEmbeddings) continue;
    std::optional<std::string> bytes;
    try {
      bytes = package.read(part);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes) continue;
    // The match on "/embeddings/" guarantees a slash, so rfind cannot fail here.
    const std::string name = part.substr(part.rfind('/') + 1);
    const std::string ext = extension_of(name);
    if (ext == "bin") {
      if (auto inner = unwrap_ole(name, *bytes)) out.push_back(std::move(*inner));
    } else if (!ext.empty() && ext != "emf" && ext != "wmf") {  // previews of objects are pictures, not content
      out.push_back(Embedded{name, ext, std::move(*bytes)});
    }
  }
  return out;
}

// Each file embedded in the package, converted and put after the
// document's own pages, as an e-mail's attachments are.
void add_embedded_files(const office::ZipPackage& package, const std::string& name, const fs::path& dest,
                        ConversionResult& r) {
  if (embedding_depth >= kMaxEmbeddingDepth) return;
  const std::vector<Embedded> files = embedded_files(package);
  if (files.empty()) return;
  // For out/report.pdf this is out/report__embedded, beside the result.
  const fs::path folder = dest.parent_path() / (dest.stem().string() + "__embedded");
  // The document's own PDF comes first, which puts its pages ahead of the embedded ones.
  std::vector<fs::path> pdfs{dest};
  ++embedding_depth;
  int number = 0;
  for (const Embedded& e : files) {
    ++number;
    // The running number keeps two files of the same name apart and counts failed ones too: the
    // third file's stem begins "03__".
    const std::string stem = (number < 10 ? "0" : "") + std::to_string(number) + "__" + e.name;
    try {
      fs::create_directories(folder);
      // The format is appended because the name may not show it: an unwrapped package can still be
      // called oleObject1.bin.
      const fs::path raw = folder / (stem + "." + e.format);
      write_file_atomically(raw, e.bytes);
      // A PDF gets a different output stem, so that its result stays apart from the raw input,
      // which already ends in .pdf.
      ConversionResult inner =
          e.format == "pdf" ? convert(raw, folder, "pdf", stem + "_pdf") : convert(raw, folder, e.format, stem);
      // The prefix tells which embedded file a warning is about; its severity is kept.
      for (auto& w : inner.extraction_warnings)
        r.extraction_warnings.push_back({"[" + e.name + "] " + w.message, w.severity});
      if (inner.pages_written > 0) pdfs.push_back(inner.output_pdf_path);
    } catch (const ConversionError&) {
      r.extraction_warnings.push_back(
          {"Embedded file " + e.name + " in " + name + ": unsupported format (" + e.format + "); not included.",
           "action_required"});
    } catch (const std::exception& ex) {
      r.extraction_warnings.push_back({"Embedded file " + e.name + " in " + name + ": conversion failed (" +
                                           short_reason(ex.what()) + "); not included.",
                                       "action_required"});
    }
  }
  --embedding_depth;
  // Nothing was converted to pages, so dest and its page count stand as they are.
  if (pdfs.size() == 1) return;
  // dest is itself one of the inputs, so the result is built in a neighbouring file and then
  // renamed over it. The page count becomes that of the joined PDF.
  const fs::path joined = dest.string() + ".joined.pdf";
  r.pages_written = engine::concatenate_pdfs(pdfs, joined);
  fs::rename(joined, dest);
}

}  // namespace

// parser_format chooses the reader, while file_format is what the method and footer show. When
// they differ, the file is taken for a macro-enabled variant. If the plain-text fallback render
// fails too, that exception reaches the caller.
ConversionResult convert_office(const fs::path& source, const fs::path& dest, const std::string& file_format,
                                const std::string& parser_format, size_t text_limit) {
  const std::string name = source.filename().string();
  ConversionResult r;
  r.output_pdf_path = dest;
  r.method = "office_" + file_format;
  auto& warnings = r.extraction_warnings;
  if (file_format != parser_format) {
    warnings.push_back({"Macros in this file were not run and are not included. Only its text was extracted.", "note"});
  }
  // A package is read part by part; anything else (a compound file, RTF
  // under an Office name) whole, within its bound.
  const std::unique_ptr<office::ZipPackage> package = package_of(source);

  if (parser_format == "pptx") {
    const std::vector<office::Slide> slides = slides_of(package.get());
    // Slides can come only from an open package, which the dereferences below rely on.
    if (!slides.empty()) {
      r.method = "pptx_native";
      const Sections after = {{"Text on the slide masters and layouts", office::master_texts(*package)},
                              {"Diagrams", office::drawing_texts(*package)},
                              {"Charts", office::chart_texts(*package)}};
      r.pages_written = render_slides(slides, after, name, file_format, dest);
      return r;
    }
    warnings.push_back(
        {"Direct slide reading found no slides in this file, so the Office text extractor was used "
         "instead.",
         "note"});
  }

  office::Content content = package ? office::extract_package_content(*package, parser_format, name)
                                    : office::extract_office_content(read_whole_source(source), parser_format, name);
  if (package) {
    // Drawings and charts hold words the body does not: each read once, under a heading of its own.
    for (const auto& [title, lines] : {std::pair{"Text boxes and diagrams", office::drawing_texts(*package)},
                                       std::pair{"Charts", office::chart_texts(*package)}}) {
      if (lines.empty()) continue;
      // Added as ordinary blocks, so these words pass through the same text conversion, length
      // limit and fallback as the body.
      content.push_back(office::Block{office::Block::Kind::kHeading, 2, title, "", {}});
      for (const std::string& line : lines)
        content.push_back(office::Block{office::Block::Kind::kParagraph, 0, line, "", {}});
    }
  }
  // Records which kind of text is held; cleaning, page orientation and layout depend on it.
  ExtractMode mode = ExtractMode::kMarkdown;
  std::string text;
  try {
    text = valid_utf8(office::to_markdown(content));
  } catch (const std::exception&) {
    mode = ExtractMode::kPlainText;
    text = valid_utf8(office::to_plain_text(content));
    warnings.push_back({"Markdown extraction failed; rendered as plain text.", "action_required"});
  }
  // Taken before the cut, because cut_text shortens the text in place and the warning tells the
  // original size.
  const size_t whole_text = text.size();
  if (cut_text(text, text_limit)) warnings.push_back(text_cut_warning(whole_text, text_limit, false));
  // Conversion goes on after this warning, and a page is still produced.
  if (trim(text).empty()) {
    warnings.push_back({"Document contained no extractable text content.", "action_required"});
  }

  try {
    if (mode == ExtractMode::kMarkdown) text = office::clean_markdown(text);
    // Settled before layout, since the page's orientation determines the text width handed to
    // office_page_content.
    const bool landscape = mode == ExtractMode::kMarkdown && office::widest_pipe_table(text) > kPortraitColumns;
    layout::Document doc = office_document(name, file_format, landscape);
    office::OfficePageContent page = office::office_page_content(text, mode, doc.page.text_width());
    if (page.flowables.empty()) page.flowables.push_back(Paragraph{"(empty document)", office::office_body_style()});
    for (auto& f : page.flowables) doc.content.push_back(std::move(f));
    r.pages_written = layout::render_pdf(doc, dest);
    if (page.orphaned_rows > 0) {
      warnings.push_back({std::to_string(page.orphaned_rows) +
                              " table row(s) could not be rendered as a table (usually a cell containing a line "
                              "break) and appear as plain text. Table structure is lost for those rows, so names and "
                              "addresses were NOT auto-detected in them \u2014 review them manually.",
                          "action_required"});
    }
    if (page.trimmed_rows > 0 || page.trimmed_columns > 0) {
      warnings.push_back({trimmed_note(page.trimmed_rows, page.trimmed_columns), "note"});
    }
  } catch (const std::exception& e) {
    // The second attempt starts again from content, not from the Markdown text, and on an upright
    // page.
    warnings.push_back({"Structured render failed (" + short_reason(e.what()) +
                            "); rendered as plain text. Table structure is lost, so names and addresses were NOT "
                            "auto-detected in this document \u2014 review it manually.",
                        "action_required"});
    layout::Document doc = office_document(name, file_format, false);
    std::string plain = valid_utf8(office::to_plain_text(content));
    cut_text(plain, text_limit);  // the cut, if any, is already told
    office::OfficePageContent page = office::office_page_content(plain, ExtractMode::kPlainText, doc.page.text_width());
    if (page.flowables.empty()) page.flowables.push_back(Paragraph{"(empty document)", office::office_body_style()});
    for (auto& f : page.flowables) doc.content.push_back(std::move(f));
    r.pages_written = layout::render_pdf(doc, dest);
  }
  // Runs after either render, because the join reads the PDF at dest.
  if (package) add_embedded_files(*package, name, dest, r);
  return r;
}

}  // namespace velloran::ingestion
