// The older binary Office formats read as content, from the streams of
// their compound file: Word 97–2003 text through its piece table, Excel
// 97–2003 (BIFF8) cells sheet by sheet, PowerPoint 97–2003 text atoms slide
// by slide. Text only: formatting, pictures and embedded objects are not
// read. Every length and offset is checked against the stream it points
// into; a damaged file raises OfficeExtractError.
#pragma once

#include "parsers/compound_file.h"
#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

// Paragraphs, and tables where cell marks show them (rows end at a cell
// mark that follows another); text after the main document (footnotes,
// headers, comments) under its own heading.
Content read_doc(const CompoundFile& file);

// Each sheet as "## {name}" and one table of its cells: shared strings,
// labels, numbers (as general numbers) and formulas' cached results.
Content read_xls(const CompoundFile& file);

// "## Slide {n}" and the slide's text, then speaker notes and any text
// found only in the slides' drawings, each under its own heading.
Content read_ppt(const CompoundFile& file);

}  // namespace velloran::ingestion::office
