/*
 * Supplies the fixed wording and page geometry that converters put around their content, as plain
 * values without shared state, and leaves the drawing to the layout code.
 */
#include "ingestion/conversion_stamps.h"

namespace velloran::ingestion {

std::vector<layout::Flowable> provenance_flowables(const std::string& source_name) {
  // The name is escaped because it is placed inside <b> markup, where a "<" in a file name would
  // be read as a tag.
  const std::string name = source_name.empty() ? "the source file" : layout::escape_markup(source_name);
  layout::Style note;
  note.face = layout::Face::kSansOblique;
  note.size = 8;
  note.leading = 11;
  note.space_after = 12;
  note.colour = layout::rgb(0x5a5a5a);
  note.background = layout::rgb(0xf4f4f4);
  note.border = layout::rgb(0xcccccc);
  note.border_width = 0.5;
  note.padding = 5;
  return {layout::Paragraph{"Converted from <b>" + name +
                                "</b> for redaction. The text content is preserved for review; the original visual "
                                "layout, fonts, and images are not reproduced.",
                            note},
          layout::Spacer{4}};
}

// Holds no page number: strip_conversion_stamps expects " page " and digits after this text, as in
// "Re-typeset from a.docx (docx) page 3".
std::string retypeset_footer(const std::string& name, const std::string& format) {
  return "Re-typeset from " + name + " (" + format + ")";
}

std::string rerendered_footer(const std::string& name) { return "Re-rendered from " + name; }

layout::PageSetup converter_page(bool landscape) {
  return landscape ? layout::PageSetup::a4_landscape(kConverterMargin)
                   : layout::PageSetup::a4_portrait(kConverterMargin);
}

}  // namespace velloran::ingestion
