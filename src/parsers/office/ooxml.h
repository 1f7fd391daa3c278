// Office Open XML documents (Word, Excel, PowerPoint packages) read as
// content: our own extractor, over a ZipPackage and pugixml.
//
// Elements are matched by their local names, so the namespace prefixes a
// producer chose do not matter. Walks are bounded in depth; content nested
// deeper than any real document is not read.
#pragma once

#include <string>
#include <vector>

#include "parsers/office/office_content.h"
#include "parsers/office/zip_package.h"

namespace velloran::ingestion::office {

// The body (headings from the paragraph styles, lists, tables, images,
// links, text boxes), then the headers and footers, footnotes, endnotes and
// comments that hold text, each under its own heading.
Content read_docx(const ZipPackage& package);
// A Word 2003 XML document, often saved as .doc: its body and its headers
// and footers. OfficeExtractError when the bytes are not one.
Content read_wordml(const std::string& bytes);

// Every sheet as "## {name}" and one table of its cells, shared and inline
// strings resolved, numbers shown as simple formats display them.
Content read_xlsx(const ZipPackage& package);

struct Slide {
  std::vector<std::string> lines;  // one per non-empty DrawingML paragraph
  std::vector<std::string> notes;  // the speaker notes' lines
};

// The lines of one slide (or notes) part: each DrawingML paragraph's runs
// joined and trimmed, empty ones dropped; none for a part that is not XML.
std::vector<std::string> drawing_paragraphs(const std::string& xml);

// Slides read straight from the parts named ppt/slides/slide<N>.xml, in the
// order of N, each with its speaker notes.
std::vector<Slide> read_slides_direct(const ZipPackage& package);

// Text a deck's slide masters and layouts draw on every slide that uses
// them (a footer, a notice), placeholders' prompts left out; each line once.
std::vector<std::string> master_texts(const ZipPackage& package);

// The lines of a workbook's drawings (text boxes, shapes) and of every
// SmartArt diagram of a package, each once, in part order.
std::vector<std::string> drawing_texts(const ZipPackage& package);

// Each chart of a package (Word, Excel or PowerPoint) as one line: its
// titles and the labels it shows (series names, categories).
std::vector<std::string> chart_texts(const ZipPackage& package);

// The deck as content in the presentation's own slide order.
Content read_pptx(const ZipPackage& package);

}  // namespace velloran::ingestion::office
