// Laying out an Office document's extracted text (Markdown or plain) as
// page content: headings, body paragraphs, bullets, code blocks and tables
// that keep their header, split into column blocks tied back to column 1
// when too wide for the page.
#pragma once

#include <string>
#include <vector>

#include "ingestion/pdf_layout.h"
#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

inline constexpr double kMinColumnWidth = 110;  // points: the narrowest readable column

// Images to "[image: alt]", links to their text, emphasis marks removed
// (never turned into bold or italic); an unbalanced asterisk stays.
std::string clean_markdown(const std::string& markdown);

// The most cells of any line that starts and ends with "|".
size_t widest_pipe_table(const std::string& markdown);

struct OfficePageContent {
  std::vector<layout::Flowable> flowables;
  int orphaned_rows = 0;  // lines that look like table rows but belong to no table
  long long trimmed_rows = 0;
  long long trimmed_columns = 0;
};

OfficePageContent office_page_content(const std::string& text, ExtractMode mode, double text_width);

// The styles of Office conversions.
layout::Style office_body_style();
layout::Style office_heading_style(int level);  // 1..3
layout::Style office_code_style();

}  // namespace velloran::ingestion::office
