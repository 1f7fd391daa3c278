/*
 * Turns the XML parts of an Excel or PowerPoint package into content blocks or plain lines. A
 * workbook goes through one XlsxReader, which loads the relationships, shared strings and styles
 * before any sheet, because cells hold only indexes into those tables. Slides are reached either
 * through the presentation's slide list or by part name, and both ways share drawing_paragraphs
 * for the text and notes_of for the notes. The functions for masters, drawings and charts scan the
 * package's part names instead of following relationships. An optional part that does not load
 * adds nothing and does not stop the rest.
 */
#include "parsers/office/ooxml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "common/text.h"
#include "parsers/office/number_format.h"
#include "parsers/office/ooxml_parts.h"

namespace velloran::ingestion::office {

using namespace parts;

namespace {

// ---------------------------------------------------------------- Excel

// Column index (from 0) of a cell reference such as "AB12"; -1 when none.
int column_of(std::string_view ref) {
  int col = 0;
  size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are base-26 digits running from 1 to 26, with no zero. For "AB12", A gives 1, B
    // gives 1 * 26 + 2 = 28, the digits end the loop, and 27 is returned.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // 16384 is column XFD, the last one Excel has. Testing inside the loop also keeps a long run
    // of letters from overflowing col.
    if (col > 16384) return -1;
    ++i;
  }
  return i == 0 ? -1 : col - 1;
}

// Joins the plain "t" children and the "t" of each run "r", in order. Other children are passed
// over, so phonetic guides (rPh) do not get mixed into the words. Shared strings, inline strings
// and cell comments all use it.
std::string rich_text(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c : si.children()) {
    const std::string_view name = local_name(c);
    if (name == "t")
      out += c.text().get();
    else if (name == "r")
      out += child(c, "t").text().get();
  }
  return out;
}

// Reads one workbook in one call of read(): the tables it fills are appended to and not reset. It
// holds the package by reference, so the package must outlive it.
class XlsxReader {
 public:
  XlsxReader(const ZipPackage& package) : package_(package) {}

  Content read() {
    const std::string workbook_part = "xl/workbook.xml";
    auto workbook = load(package_, workbook_part, true);
    const auto rels = relationships(package_, workbook_part);
    const std::string base = attr(child(workbook->doc.document_element(), "workbookPr"), "date1904");
    // XML booleans may be written either way. This must be set before the first read_sheet, since
    // cell_text hands it to format_number for every number.
    base_1904_ = base == "1" || base == "true";
    read_shared_strings();
    read_styles();
    Content out;
    for (pugi::xml_node sheet : child(workbook->doc.document_element(), "sheets").children()) {
      if (local_name(sheet) != "sheet") continue;
      const std::string name = attr(sheet, "name");
      // The sheet names its part only through a relationship id. A sheet whose id is not found is
      // left out altogether, heading included.
      auto it = rels.find(attr(sheet, "id"));
      if (it == rels.end()) continue;
      out.push_back(Block{Block::Kind::kHeading, 2, name, "", {}});
      // read_sheet also fills print_margins_ for this sheet, so it has to run before the loop over
      // those lines below.
      Block table{Block::Kind::kTable, 0, "", "", read_sheet(it->second)};
      // A sheet without rows keeps its heading but gets no table.
      if (!table.rows.empty()) out.push_back(std::move(table));
      for (std::string& line : print_margins_)
        out.push_back(Block{Block::Kind::kParagraph, 0, std::move(line), "", {}});
      // The strings were moved from, and the next sheet must start with an empty list, or its
      // duplicate check would run against leftovers.
      print_margins_.clear();
      for (std::string& line : comments_of(it->second))
        out.push_back(Block{Block::Kind::kParagraph, 0, std::move(line), "", {}});
    }
    return out;
  }

 private:
  // A sheet's cell comments, each as "Comment on B4: …", in the order kept.
  std::vector<std::string> comments_of(const std::string& sheet_part) {
    std::vector<std::string> out;
    for (const std::string& name : related_parts(package_, sheet_part, "/comments")) {
      auto part = load(package_, name, false);
      if (!part->ok) continue;
      for (const pugi::xpath_node& found : part->doc.select_nodes("//*[local-name()='comment']")) {
        const std::string text = trimmed(rich_text(child(found.node(), "text")));
        if (!text.empty()) out.push_back("Comment on " + attr(found.node(), "ref") + ": " + text);
      }
    }
    return out;
  }

  // A sheet's printed headers and footers, each as its words, once.
  void read_print_margins(const pugi::xml_node& header_footer) {
    // Odd, even and first pages each have their own text, often the same words, so an entry is
    // kept once per sheet. The "Header" or "Footer" label is part of the comparison: the same
    // words in both places give two lines.
    for (pugi::xml_node part : header_footer.children()) {
      const std::string_view name = local_name(part);
      const char* what = name == "oddHeader" || name == "evenHeader" || name == "firstHeader"   ? "Header"
                         : name == "oddFooter" || name == "evenFooter" || name == "firstFooter" ? "Footer"
                                                                                                : nullptr;
      if (!what) continue;
      const std::string line = printed_margin_text(part.text().get());
      if (line.empty()) continue;
      const std::string entry = std::string(what) + ": " + line;
      if (std::find(print_margins_.begin(), print_margins_.end(), entry) == print_margins_.end()) {
        print_margins_.push_back(entry);
      }
    }
  }

  void read_shared_strings() {
    auto part = load(package_, "xl/sharedStrings.xml", false);
    if (!part->ok) return;
    for (pugi::xml_node si : part->doc.document_element().children()) {
      // A cell refers to a string by its position here, so an "si" without text must still add an
      // empty entry. Skipping one would shift every string after it.
      if (local_name(si) == "si") shared_.push_back(rich_text(si));
    }
  }

  void read_styles() {
    auto part = load(package_, "xl/styles.xml", false);
    if (!part->ok) return;
    std::map<int, std::string> codes;
    pugi::xml_node root = part->doc.document_element();
    // The workbook's own formats come first, keyed by id. The styles below look here before
    // falling back to the built-in code for that id.
    for (pugi::xml_node f : child(root, "numFmts").children()) {
      codes[std::atoi(attr(f, "numFmtId").c_str())] = attr(f, "formatCode");
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      const int id = std::atoi(attr(xf, "numFmtId").c_str());
      // One entry per cellXfs child, in order, because a cell's "s" attribute is an index into
      // this list: s="3" means the fourth entry.
      formats_.push_back(codes.count(id) ? codes[id] : builtin_format_code(id));
    }
  }

  // Shows one cell by its type: an index into shared_, inline text, text or an error code kept as
  // stored, a boolean, and otherwise a number shown through the cell's style.
  std::string cell_text(const pugi::xml_node& c) {
    const std::string type = attr(c, "t");
    const char* v = child(c, "v").text().get();
    if (type == "s") {
      const long i = std::atol(v);
      // An index outside the table gives an empty cell rather than an error.
      return i >= 0 && static_cast<size_t>(i) < shared_.size() ? shared_[static_cast<size_t>(i)] : "";
    }
    if (type == "inlineStr") return rich_text(child(c, "is"));
    if (type == "str" || type == "e") return v;
    if (type == "b") return std::string(v) == "1" ? "TRUE" : "FALSE";
    if (!*v) return "";
    char* end = nullptr;
    const double number = std::strtod(v, &end);
    // Nothing at the front parsed as a number, so the stored text is shown as it is instead of a
    // 0.
    if (end == v) return v;
    const int style = std::atoi(attr(c, "s").c_str());
    // A style index out of range falls back to General. Both branches are existing strings, so the
    // reference binds to one of them without a copy or a dangling temporary.
    const std::string& code =
        style >= 0 && static_cast<size_t>(style) < formats_.size() ? formats_[static_cast<size_t>(style)] : kGeneral;
    return format_number(number, code, base_1904_);
  }

  // Builds a rectangular grid: cells are placed by their reference, then all rows are brought to
  // one width. Row numbers are not consulted, so rows the sheet leaves out do not appear as blank
  // ones.
  std::vector<std::vector<std::string>> read_sheet(const std::string& part_name) {
    std::vector<std::vector<std::string>> rows;
    auto part = load(package_, part_name, false);
    if (!part->ok) return rows;
    read_print_margins(child(part->doc.document_element(), "headerFooter"));
    pugi::xml_node data = child(part->doc.document_element(), "sheetData");
    size_t columns = 0;
    for (pugi::xml_node row : data.children()) {
      if (local_name(row) != "row") continue;
      std::vector<std::string> cells;
      for (pugi::xml_node c : row.children()) {
        if (local_name(c) != "c") continue;
        const int col = column_of(attr(c, "r"));
        // A cell without a usable reference goes right after the last one stored. After a cell B2
        // the row holds two entries, so the next such cell lands at index 2, column C.
        const size_t at = col >= 0 ? static_cast<size_t>(col) : cells.size();
        std::string text = cell_text(c);
        if (at >= cells.size()) {
          // Cells with nothing in them only widen the table when they are
          // not past everything else.
          if (text.empty()) continue;
          // Fills the gap with empty strings: D1 straight after A1 makes four cells, the middle
          // two empty.
          cells.resize(at + 1);
        }
        cells[at] = std::move(text);
      }
      columns = std::max(columns, cells.size());
      rows.push_back(std::move(cells));
    }
    // A sheet whose used range is mostly empty (a value far to the right on
    // one row of many) would make a grid of millions of empty cells: past a
    // bound, only the columns that hold something are kept.
    if (rows.size() * columns > kMaxGridCells) {
      std::vector<bool> used(columns, false);
      for (const auto& r : rows) {
        for (size_t c = 0; c < r.size(); ++c) used[c] = used[c] || !r[c].empty();
      }
      // The product exceeded the bound, so there is at least one column and index 0 exists. The
      // first column stays even when it is blank.
      used[0] = true;
      for (auto& r : rows) {
        std::vector<std::string> kept;
        for (size_t c = 0; c < columns; ++c) {
          // Each row gives one entry per used column, an empty one where the row was shorter, so
          // columns stay aligned across rows.
          if (used[c]) kept.push_back(c < r.size() ? std::move(r[c]) : std::string());
        }
        r = std::move(kept);
      }
      columns = static_cast<size_t>(std::count(used.begin(), used.end(), true));
    }
    // Rows end at their last cell with text, so the shorter ones are padded here to the widest.
    for (auto& r : rows) r.resize(columns);
    return rows;
  }

  static constexpr size_t kMaxGridCells = 4'000'000;

  const ZipPackage& package_;
  std::vector<std::string> shared_;
  std::vector<std::string> print_margins_;  // the sheet being read: its printed header and footer lines
  std::vector<std::string> formats_;        // each cell style's number format code
  inline static const std::string kGeneral = "General";
  bool base_1904_ = false;
};

// ---------------------------------------------------------------- PowerPoint

constexpr std::string_view kDrawingMain = "http://schemas.openxmlformats.org/drawingml/2006/main";

// The namespace URI of an element: its prefix looked up on it and its
// ancestors.
std::string namespace_of(const pugi::xml_node& node) {
  // pugixml does not resolve namespaces, so the declaration is searched by hand: "a:p" looks for
  // "xmlns:a", a plain "p" for "xmlns". The nearest ancestor wins, as XML scoping requires. An
  // undeclared prefix gives an empty string, which never equals kDrawingMain.
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  const std::string declaration =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(declaration.c_str())) return a.value();
  }
  return "";
}

// Works in two passes: the first collects the DrawingML paragraphs below root, the second joins
// the text inside each one.
std::vector<std::string> paragraphs_of(const pugi::xml_node& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<pugi::xml_node, int>> stack{{root, 0}};
  // Iterative walk in document order: the parts come from outside.
  std::vector<pugi::xml_node> order;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.type() != pugi::node_element || depth > kMaxDepth) continue;
    if (local_name(node) == "p" && namespace_of(node) == kDrawingMain) {
      order.push_back(node);
      // A paragraph is not searched for further ones. Text nested inside it joins its own line in
      // the second pass and is not listed twice.
      continue;
    }
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node c : node.children()) kids.push_back(c);
    // Children are pushed last to first, so the stack hands them back in document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  for (const pugi::xml_node& p : order) {
    std::string text;
    std::vector<pugi::xml_node> walk{p};
    while (!walk.empty()) {
      pugi::xml_node n = walk.back();
      walk.pop_back();
      if (n.type() != pugi::node_element) continue;
      if (local_name(n) == "t") {
        // Runs are joined with nothing between them, since a word may be split over several: "Hel"
        // and "lo" become "Hello".
        text += n.text().get();
        continue;
      }
      std::vector<pugi::xml_node> kids;
      for (pugi::xml_node c : n.children()) kids.push_back(c);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) walk.push_back(*it);
    }
    const std::string line = trimmed(text);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> notes_of(const ZipPackage& package, const std::string& slide_part) {
  const size_t slash = slide_part.rfind('/');
  // "ppt/slides/slide3.xml" gives "ppt/slides/_rels/slide3.xml.rels". Without a slash, npos + 1
  // wraps to 0 and the folder is simply empty.
  const std::string rels_name = slide_part.substr(0, slash + 1) + "_rels/" + slide_part.substr(slash + 1) + ".rels";
  auto rels = load(package, rels_name, false);
  if (!rels->ok) return {};
  for (pugi::xml_node r : rels->doc.document_element().children()) {
    if (local_name(r) != "Relationship") continue;
    std::string target = attr(r, "Target");
    if (target.find("notesSlide") == std::string::npos) continue;
    // Brings relative and absolute targets to one form: "../notesSlides/notesSlide3.xml" loses its
    // "../" and gains "ppt/", while "/ppt/notesSlides/notesSlide3.xml" only loses its slash.
    for (size_t at; (at = target.find("../")) != std::string::npos;) target.erase(at, 3);
    while (!target.empty() && target[0] == '/') target.erase(0, 1);
    if (!starts_with(target, "ppt/")) target = "ppt/" + target;
    std::optional<std::string> xml = package.read(target);
    return xml ? drawing_paragraphs(*xml) : std::vector<std::string>{};
  }
  return {};
}

}  // namespace

std::vector<std::string> drawing_paragraphs(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return {};
  return paragraphs_of(doc.document_element());
}

std::vector<std::string> master_texts(const ZipPackage& package) {
  std::vector<std::string> out;
  // Shared by all masters and layouts, so a footer repeated on many layouts is reported once.
  std::set<std::string> seen;
  for (const std::string& name : package.names()) {
    if (!(starts_with(name, "ppt/slideMasters/") || starts_with(name, "ppt/slideLayouts/")) ||
        name.find("/_rels/") != std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) {
      continue;
    }
    auto part = load(package, name, false);
    if (!part->ok) continue;
    // Shapes of the master's own, never its placeholders: their text is the
    // prompt a slide replaces ("Click to edit Master title style").
    for (const pugi::xpath_node& shape : part->doc.select_nodes("//*[local-name()='sp']")) {
      if (shape.node().select_node(".//*[local-name()='ph']")) continue;
      for (std::string& line : paragraphs_of(shape.node())) {
        if (seen.insert(line).second) out.push_back(std::move(line));
      }
    }
  }
  return out;
}

std::vector<std::string> drawing_texts(const ZipPackage& package) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : package.names()) {
    // The two tests differ in reach: drawings are taken from the workbook's folder only, diagram
    // data from any folder, such as "word/diagrams/data1.xml".
    const bool sheet_drawing = starts_with(name, "xl/drawings/drawing");
    const bool diagram = name.find("/diagrams/data") != std::string::npos;
    if ((!sheet_drawing && !diagram) || name.find("/_rels/") != std::string::npos) continue;
    auto part = load(package, name, false);
    if (!part->ok) continue;
    for (std::string& line : paragraphs_of(part->doc.document_element())) {
      if (seen.insert(line).second) out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<std::string> chart_texts(const ZipPackage& package) {
  std::vector<std::string> out;
  for (const std::string& name : package.names()) {
    if (name.find("/charts/chart") == std::string::npos || name.find("/_rels/") != std::string::npos) continue;
    auto part = load(package, name, false);
    if (!part->ok) continue;
    std::vector<std::string> words;
    // The title's and axis titles' runs, then every label the chart caches
    // (series names, categories), in the part's order.
    for (const pugi::xpath_node& t : part->doc.select_nodes(
             "//*[local-name()='title']//*[local-name()='t'] | //*[local-name()='strCache']//*[local-name()='v']")) {
      const std::string text(trim(t.node().text().get()));
      // Duplicates are dropped within one chart only; categories repeated by each series appear
      // once, yet two charts may share a label.
      if (!text.empty() && std::find(words.begin(), words.end(), text) == words.end()) words.push_back(text);
    }
    if (words.empty()) continue;
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " \u00B7 ") + w;
    out.push_back(line);
  }
  return out;
}

Content read_xlsx(const ZipPackage& package) { return XlsxReader(package).read(); }

std::vector<Slide> read_slides_direct(const ZipPackage& package) {
  std::vector<std::pair<long, std::string>> parts;
  for (const std::string& name : package.names()) {
    static constexpr std::string_view kPrefix = "ppt/slides/slide";
    // The length test ensures at least one character between prefix and extension, so the substr
    // below cannot underflow.
    if (!starts_with(name, kPrefix) || name.size() <= kPrefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".xml") != 0) {
      continue;
    }
    const std::string digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    // Nine digits at most keeps the number within a 32-bit long, so stol cannot throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    parts.emplace_back(std::stol(digits), name);
  }
  // Sorting by number puts slide2 before slide10, which sorting by name would reverse.
  std::sort(parts.begin(), parts.end());
  std::vector<Slide> slides;
  for (const auto& [n, name] : parts) {
    (void)n;
    Slide s;
    if (std::optional<std::string> xml = package.read(name)) s.lines = drawing_paragraphs(*xml);
    s.notes = notes_of(package, name);
    // A slide is added even when nothing could be read from it, so the later ones keep their
    // places.
    slides.push_back(std::move(s));
  }
  return slides;
}

Content read_pptx(const ZipPackage& package) {
  const std::string presentation = "ppt/presentation.xml";
  auto doc = load(package, presentation, true);
  const auto rels = relationships(package, presentation);
  Content out;
  int number = 0;
  for (pugi::xml_node id : child(doc->doc.document_element(), "sldIdLst").children()) {
    auto it = rels.find(attr(id, "id"));
    if (it == rels.end()) continue;
    // Numbers follow the presentation's order, not the part names: the first slide listed is
    // "Slide 1" even if its part is slide7.xml. An id without a relationship is skipped before
    // counting and leaves no gap.
    out.push_back(Block{Block::Kind::kHeading, 2, "Slide " + std::to_string(++number), "", {}});
    if (std::optional<std::string> xml = package.read(it->second)) {
      for (auto& line : drawing_paragraphs(*xml)) out.push_back(Block{Block::Kind::kParagraph, 0, line, "", {}});
    }
    std::vector<std::string> notes = notes_of(package, it->second);
    if (!notes.empty()) {
      out.push_back(Block{Block::Kind::kHeading, 3, "Speaker notes", "", {}});
      for (auto& line : notes) out.push_back(Block{Block::Kind::kParagraph, 0, line, "", {}});
    }
  }
  return out;
}

}  // namespace velloran::ingestion::office
