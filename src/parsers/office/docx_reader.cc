// The Word reader: a document's body (headings from the paragraph styles,
// numbered and bulleted lists, tables, images, links, text boxes, imported
// content), then its headers and footers, footnotes, endnotes and comments;
// and Word 2003 XML documents, which hold the same elements in one file.
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/text.h"
#include "parsers/html_text.h"
#include "parsers/list_numbers.h"
#include "parsers/office/office_extractor.h"
#include "parsers/office/ooxml.h"
#include "parsers/office/ooxml_parts.h"
#include "parsers/rtf_text.h"

namespace velloran::ingestion::office {

using namespace parts;

namespace {

// Reads one document, once: the tables of relationships, styles and numbering are filled first,
// and the walk then looks paragraphs up in them. List counters advance as paragraphs are met, so a
// second walk with the same reader would go on counting instead of starting over.
class DocxReader {
 public:
  DocxReader(const ZipPackage& package) : package_(package) {}

  Content read() {
    const std::string main = main_document();
    // Links, images and imported chunks name their targets by relationship id, and paragraphs name
    // styles and lists by id, so these three tables must be filled before the walk starts.
    rels_ = relationships(package_, main);
    read_styles();
    read_numbering();
    auto document = load(package_, main, true);
    pugi::xml_node body = child(document->doc.document_element(), "body");
    Content out;
    walk(body, out, 0);
    append_section(out, "Headers and footers", headers_and_footers());
    append_section(out, "Footnotes", notes("word/footnotes.xml", "footnote"));
    append_section(out, "Endnotes", notes("word/endnotes.xml", "endnote"));
    append_section(out, "Comments", comments());
    return out;
  }

  // A Word 2003 XML document (one file, the same paragraph and table
  // elements in the 2003 namespace): its body, then its headers and footers.
  Content read_wordml(const pugi::xml_node& root) {
    // This path fills the style tables only. With numbering_ empty, list_marker() returns "" and
    // list items carry no number of their own.
    read_style_names(child(root, "styles"));
    pugi::xml_node body = child(root, "body");
    Content out;
    walk(body, out, 0);
    Content margins;
    // walk() does not descend into section properties, so headers and footers kept there are
    // missed by the body walk and are searched for here at any depth.
    for (const pugi::xpath_node& found : body.select_nodes(".//*[local-name()='hdr' or local-name()='ftr']")) {
      walk(found.node(), margins, 1);
    }
    append_section(out, "Headers and footers", std::move(margins));
    return out;
  }

 private:
  // The main part named by the package relationships, else the usual name.
  std::string main_document() {
    for (const auto& [id, target] : relationships(package_, "")) {
      (void)id;
      // The name test lets a renamed main part such as word/document2.xml through, and the has()
      // test skips a relationship whose target is not in the package.
      if (target.find("document") != std::string::npos && target.size() > 4 &&
          target.compare(target.size() - 4, 4, ".xml") == 0 && package_.has(target)) {
        return target;
      }
    }
    return "word/document.xml";
  }

  // Heading levels by style id: from the style's name ("heading 2",
  // "Title") or its outline level.
  void read_styles() {
    auto styles = load(package_, "word/styles.xml", false);
    if (!styles->ok) return;
    read_style_names(styles->doc.document_element());
  }

  // Serves both formats. The style's name decides before its outline level does, and a style with
  // neither gets no entry, so heading_level() can go on to its own fallback.
  void read_style_names(const pugi::xml_node& styles) {
    for (pugi::xml_node s : styles.children()) {
      if (local_name(s) != "style") continue;
      const std::string id = attr(s, "styleId");
      const std::string name = to_lower_ascii(attr(child(s, "name"), "val"));
      int level = 0;
      // "heading 2" is nine characters with its digit at index 8; the length test keeps "heading
      // 10" or "heading 1 char" from being taken for level 1.
      if (name == "title")
        level = 1;
      else if (starts_with(name, "heading ") && name.size() == 9 && name[8] >= '1' && name[8] <= '9') {
        level = name[8] - '0';
      } else if (pugi::xml_node outline = child(child(s, "pPr"), "outlineLvl")) {
        // Outline levels count from zero, so a stored 0 is heading level 1.
        level = std::atoi(attr(outline, "val").c_str()) + 1;
      }
      if (level > 0) heading_levels_[id] = level;
      // Paragraphs in these styles count as list items even when they have no numbering properties
      // of their own.
      if (name == "list paragraph" || name == "list bullet" || name == "list number") list_styles_.insert(id);
      if (pugi::xml_node num = child(child(s, "pPr"), "numPr")) {
        // A missing level reads as an empty string, which atoi turns into 0, the outermost level.
        style_numbering_[id] = {attr(child(num, "numId"), "val"), std::atoi(attr(child(num, "ilvl"), "val").c_str())};
      }
    }
  }

  // A list level as numbering.xml defines it.
  struct ListLevel {
    // The defaults stand for whatever a level leaves out, so a level with no definition at all
    // still numbers as "1.", "2." and so on.
    std::string format = "decimal";  // w:numFmt: decimal, lowerLetter, upperRoman, bullet, none …
    std::string text = "%1.";        // w:lvlText, %N standing for level N's number
    int start = 1;
  };
  struct ListNumbering {
    std::map<int, ListLevel> levels;
    // One counter for each of the nine levels, 0 to 8. Zero means the level has not been numbered
    // since the list began or since a shallower level last advanced.
    std::vector<int> counters = std::vector<int>(9, 0);
  };

  void read_numbering() {
    auto numbering = load(package_, "word/numbering.xml", false);
    if (!numbering->ok) return;
    // Numbering is defined in two steps: abstract definitions hold the levels, and each numbered
    // list points to one of them. Two passes over the same children let a list refer to a
    // definition wherever it stands in the part.
    std::map<std::string, std::map<int, ListLevel>> abstract;
    // Sets just the fields the element has, so the same lambda fills a fresh level and lays a
    // partial override over an existing one.
    auto read_level = [](const pugi::xml_node& l, ListLevel& level) {
      if (pugi::xml_node f = child(l, "numFmt")) level.format = attr(f, "val");
      if (pugi::xml_node t = child(l, "lvlText")) level.text = attr(t, "val");
      if (pugi::xml_node st = child(l, "start")) level.start = std::atoi(attr(st, "val").c_str());
    };
    for (pugi::xml_node n : numbering->doc.document_element().children()) {
      if (local_name(n) != "abstractNum") continue;
      auto& levels = abstract[attr(n, "abstractNumId")];
      for (pugi::xml_node l : n.children()) {
        if (local_name(l) != "lvl") continue;
        read_level(l, levels[std::atoi(attr(l, "ilvl").c_str())]);
      }
    }
    for (pugi::xml_node n : numbering->doc.document_element().children()) {
      if (local_name(n) != "num") continue;
      ListNumbering list;
      // The levels are copied, so an override below changes this list alone and not the others
      // built on the same definition. Counters are not shared between lists either.
      list.levels = abstract[attr(child(n, "abstractNumId"), "val")];
      for (pugi::xml_node o : n.children()) {
        if (local_name(o) != "lvlOverride") continue;
        ListLevel& level = list.levels[std::atoi(attr(o, "ilvl").c_str())];
        if (pugi::xml_node st = child(o, "startOverride")) level.start = std::atoi(attr(st, "val").c_str());
        // Applied after startOverride, so a start value inside the full level definition has the
        // last word.
        if (pugi::xml_node l = child(o, "lvl")) read_level(l, level);
      }
      numbering_[attr(n, "numId")] = std::move(list);
    }
  }

  // Formats not named here come out as plain decimal.
  static std::string number_in(const std::string& format, int n) {
    // Letters repeat as in a word processor: item 28 is "bb", not "ab".
    if (format == "lowerLetter") return list_number(n, 'a', true);
    if (format == "upperLetter") return list_number(n, 'A', true);
    if (format == "lowerRoman") return list_number(n, 'i');
    if (format == "upperRoman") return list_number(n, 'I');
    // Pads single digits only: 7 becomes "07", while 12 stays "12".
    if (format == "decimalZero" && n < 10) return "0" + std::to_string(n);
    return std::to_string(n);
  }

  // The number Word shows before a numbered paragraph ("3.", "b)", "1.2."),
  // advancing its list; "" for a bullet, or a paragraph not in a list.
  std::string list_marker(const pugi::xml_node& ppr) {
    std::string num_id;
    int ilvl = 0;
    // Numbering set on the paragraph itself wins; the style's numbering is used only when the
    // paragraph has none.
    if (pugi::xml_node num = child(ppr, "numPr")) {
      num_id = attr(child(num, "numId"), "val");
      ilvl = std::atoi(attr(child(num, "ilvl"), "val").c_str());
    } else if (auto it = style_numbering_.find(attr(child(ppr, "pStyle"), "val")); it != style_numbering_.end()) {
      std::tie(num_id, ilvl) = it->second;
    }
    auto it = numbering_.find(num_id);
    // An unknown list id gives no marker. The range check also guards the counter indexing below,
    // since the vector has exactly nine entries and the level comes straight from the document.
    if (it == numbering_.end() || ilvl < 0 || ilvl > 8) return "";
    ListNumbering& list = it->second;
    const ListLevel& level = list.levels[ilvl];
    if (level.format == "bullet" || level.format == "none") return "";
    // The first item at a level takes the start value and later ones add one, so a list starting
    // at 3 runs 3, 4, 5.
    list.counters[static_cast<size_t>(ilvl)] =
        list.counters[static_cast<size_t>(ilvl)] == 0 ? level.start : list.counters[static_cast<size_t>(ilvl)] + 1;
    // Advancing a level restarts the deeper ones: after 1.1 and 1.2, item 2 clears the second
    // counter, so the next sub-item is 2.1.
    for (size_t deeper = static_cast<size_t>(ilvl) + 1; deeper < list.counters.size(); ++deeper) {
      list.counters[deeper] = 0;
    }
    std::string out;
    for (size_t i = 0; i < level.text.size(); ++i) {
      // Fills in the template: with counters 1 and 2, "%1.%2." becomes "1.2.". A '%' without a
      // digit from 1 to 9 after it is copied as it stands.
      if (level.text[i] == '%' && i + 1 < level.text.size() && level.text[i + 1] >= '1' && level.text[i + 1] <= '9') {
        const int which = level.text[i + 1] - '1';
        // Indexing may insert a default level for one the list never defined. `level` stays valid
        // all the same, because inserting into a std::map does not move its other elements.
        const ListLevel& of = list.levels[which];
        // A referenced level that has not been numbered yet shows its start value, but its counter
        // is left alone.
        const int n =
            list.counters[static_cast<size_t>(which)] == 0 ? of.start : list.counters[static_cast<size_t>(which)];
        out += number_in(of.format, n);
        ++i;
      } else {
        out += level.text[i];
      }
    }
    return std::string(trim(out));
  }

  int heading_level(const pugi::xml_node& ppr) const {
    // The paragraph's own outline level wins over its style. A stored 9, which Word uses for body
    // text, yields 10, and paragraph() does not treat that as a heading.
    if (pugi::xml_node outline = child(ppr, "outlineLvl")) return std::atoi(attr(outline, "val").c_str()) + 1;
    const std::string id = attr(child(ppr, "pStyle"), "val");
    if (auto it = heading_levels_.find(id); it != heading_levels_.end()) return it->second;
    // For a style missing from the table, the id itself is tried: "Heading2" is eight characters
    // with the digit at index 7. The result 0 means not a heading.
    const std::string lower = to_lower_ascii(id);
    if (lower == "title") return 1;
    if (starts_with(lower, "heading") && lower.size() == 8 && lower[7] >= '1' && lower[7] <= '9') return lower[7] - '0';
    return 0;
  }

  void walk(const pugi::xml_node& node, Content& out, int depth) {
    // The depth is passed on through tables, text boxes and wrappers, so deeply nested input loses
    // its innermost content instead of exhausting the stack.
    if (depth > kMaxDepth) return;
    for (pugi::xml_node c : node.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = local_name(c);
      if (name == "p")
        paragraph(c, out, depth);
      else if (name == "tbl")
        table(c, out, depth);
      else if (name == "altChunk")
        alt_chunk(c, out, depth);
      else if (name == "sdt")
        walk(child(c, "sdtContent"), out, depth + 1);
      else if (name == "sdtContent" || name == "customXml" || name == "ins" || name == "txbxContent" ||
               name == "sect" || name == "sub-section") {
        // These wrappers are transparent. Elements not named in this chain are skipped with all
        // they hold; deleted content (`del`) is one of them, while inserted content is kept.
        walk(c, out, depth + 1);
      } else if (name == "AlternateContent") {
        walk(choice(c), out, depth + 1);
      }
    }
  }

  // Content imported whole into the document (an HTML, text or RTF part,
  // or a Word package of its own), shown where it stands as Word shows it.
  void alt_chunk(const pugi::xml_node& chunk, Content& out, int depth) {
    auto it = rels_.find(attr(chunk, "id"));
    // An unresolved id, deep nesting or an absent part makes the chunk add nothing, and the walk
    // goes on after it.
    if (it == rels_.end() || depth > 8) return;
    const std::optional<std::string> bytes = package_.read(it->second);
    if (!bytes) return;
    std::string text;
    const std::string name = to_lower_ascii(it->second);
    auto ends = [&](const char* ext) {
      const size_t n = std::strlen(ext);
      return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    // The leading bytes are tested before the file name, so a package or RTF chunk is recognised
    // whatever its part is called.
    if (starts_with(*bytes, "PK\x03\x04")) {
      try {
        // The inner document gets a reader of its own, because its relationship, style and list
        // ids mean nothing in this one. Blocks are moved over only after read() has returned, so a
        // failure halfway leaves `out` as it was.
        const ZipPackage inner(*bytes);
        for (Block& b : DocxReader(inner).read()) out.push_back(std::move(b));
      } catch (const std::exception&) {
        // a chunk that is not a readable package adds nothing
      }
      return;
    }
    if (starts_with(*bytes, "{\\rtf")) {
      text = rtf_to_text(*bytes).text;
    } else if (ends(".htm") || ends(".html") || ends(".mht") || ends(".xhtml") ||
               bytes->find("<html") != std::string::npos || bytes->find("<HTML") != std::string::npos) {
      text = html_to_text(*bytes);
    } else {
      text = *bytes;
    }
    size_t start = 0;
    // Using <= gives the text after the last newline its own pass, and ends the loop when start
    // becomes size + 1. Blank lines make no paragraph.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line(trim(std::string_view(text).substr(start, end - start)));
      if (!line.empty()) out.push_back(Block{Block::Kind::kParagraph, 0, line, "", {}});
      start = end + 1;
    }
  }

  // Of a markup-compatibility choice, the preferred content only, so one
  // drawing is not read twice.
  static pugi::xml_node choice(const pugi::xml_node& alternate) {
    // With neither branch present this returns a null node, which walk() and runs() see as having
    // no children and drawing() tests for.
    if (pugi::xml_node c = child(alternate, "Choice")) return c;
    return child(alternate, "Fallback");
  }

  void paragraph(const pugi::xml_node& p, Content& out, int depth) {
    pugi::xml_node ppr = child(p, "pPr");
    Content extras;  // images and text boxes anchored in the paragraph
    std::string text;
    // Text goes to one string and anchored images and boxes to another list, so a drawing in
    // mid-sentence does not split the paragraph.
    runs(p, text, extras, depth + 1);
    const int level = heading_level(ppr);
    const bool listed = child(ppr, "numPr") || list_styles_.count(attr(child(ppr, "pStyle"), "val"));
    if (!trim(text).empty()) {
      Block b;
      // Only levels 1 to 3 become headings; deeper ones are kept as ordinary paragraphs or list
      // items.
      if (level >= 1 && level <= 3) {
        b.kind = Block::Kind::kHeading;
        b.level = level;
        b.text = trimmed(text);
      } else {
        b.kind = listed ? Block::Kind::kListItem : Block::Kind::kParagraph;
        b.text = trimmed(text);
        // Each call advances the list's counters, so it must be made just once per item and not
        // for a paragraph without text.
        if (listed) b.marker = list_marker(ppr);
      }
      out.push_back(std::move(b));
    }
    // Extras follow the text they are anchored in. A paragraph holding just a picture produces the
    // image block alone.
    for (auto& e : extras) out.push_back(std::move(e));
  }

  void runs(const pugi::xml_node& node, std::string& text, Content& extras, int depth) {
    if (depth > kMaxDepth) return;
    for (pugi::xml_node c : node.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = local_name(c);
      if (name == "r") {
        run(c, text, extras, depth + 1);
      } else if (name == "hyperlink") {
        // The link's text is gathered apart first, so that a link made of several runs gets a
        // single pair of brackets.
        std::string inner;
        runs(c, inner, extras, depth + 1);
        std::string target;
        // A relationship target comes before a bookmark in the same document, which is written as
        // "#name". Without a target or visible text, the inner text is kept bare.
        if (auto it = rels_.find(attr(c, "id")); it != rels_.end())
          target = it->second;
        else if (!attr(c, "anchor").empty())
          target = "#" + attr(c, "anchor");
        text += !target.empty() && !trim(inner).empty() ? "[" + inner + "](" + target + ")" : inner;
      } else if (name == "fldSimple" || name == "smartTag" || name == "ins" || name == "sdt" || name == "sdtContent" ||
                 name == "customXml" || name == "bdo" || name == "dir" || name == "moveTo") {
        // Inline wrappers are read through. `moveTo` is listed but its counterpart for the old
        // place is not, so moved text is read once, where it ended up.
        runs(c, text, extras, depth + 1);
      } else if (name == "AlternateContent") {
        runs(choice(c), text, extras, depth + 1);
      }
    }
  }

  void run(const pugi::xml_node& r, std::string& text, Content& extras, int depth) {
    // The run's text is collected whole before emphasis is applied, since the marks have to
    // enclose all of it. Children not named below, such as field instructions, add nothing.
    std::string own;
    for (pugi::xml_node c : r.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = local_name(c);
      if (name == "t")
        own += c.text().get();
      else if (name == "tab" || name == "ptab")
        own += "\t";
      else if (name == "br" || name == "cr")
        own += "\n";
      else if (name == "noBreakHyphen")
        own += "-";
      else if (name == "drawing" || name == "pict" || name == "object")
        drawing(c, extras, depth + 1);
      else if (name == "AlternateContent")
        drawing(choice(c), extras, depth + 1);
    }
    pugi::xml_node rpr = child(r, "rPr");
    const bool bold = switched_on(rpr, "b");
    const bool italic = switched_on(rpr, "i");
    const std::string_view core = trim(own);
    // Text that already holds an asterisk or a line break stays plain, because the added marks
    // would then be ambiguous or span lines.
    if ((bold || italic) && !core.empty() && core.find('*') == std::string_view::npos &&
        core.find('\n') == std::string_view::npos) {
      // Marks go inside the surrounding blanks, so a bold " word " becomes " **word** ". `core` is
      // a view into `own`, which must not change until this is done. A run both bold and italic is
      // marked as bold.
      const size_t at = own.find(core);
      const std::string mark = bold ? "**" : "*";
      text += own.substr(0, at) + mark + std::string(core) + mark + own.substr(at + core.size());
    } else {
      text += own;
    }
  }

  // An image (its alt text and target) and any text box inside a drawing.
  void drawing(const pugi::xml_node& d, Content& extras, int depth) {
    // The node is null when a markup-compatibility choice had no usable branch.
    if (!d || depth > kMaxDepth) return;
    // The box's blocks go into the paragraph's extras, ahead of any image from the same drawing.
    if (pugi::xml_node box = first_descendant(d, "txbxContent")) walk(box, extras, depth + 1);
    // A `blip` is the picture reference of newer drawings and `imagedata` that of the older VML
    // ones; a drawing with neither, such as a plain shape, gives no image block.
    pugi::xml_node blip = first_descendant(d, "blip");
    pugi::xml_node imagedata = first_descendant(d, "imagedata");
    if (!blip && !imagedata) return;
    Block image;
    image.kind = Block::Kind::kImage;
    if (pugi::xml_node pr = first_descendant(d, "docPr")) {
      image.text = attr(pr, "descr").empty() ? attr(pr, "title") : attr(pr, "descr");
    } else if (imagedata) {
      image.text = attr(imagedata, "title");
    }
    // The two kinds keep the relationship id in different attributes. If the id is not found, the
    // image is still listed, with an empty target.
    const std::string id = blip ? attr(blip, "embed") : attr(imagedata, "id");
    if (auto it = rels_.find(id); it != rels_.end()) image.target = it->second;
    extras.push_back(std::move(image));
  }

  void table(const pugi::xml_node& tbl, Content& out, int depth) {
    Block t;
    t.kind = Block::Kind::kTable;
    collect_rows(tbl, t.rows, depth + 1);
    if (!t.rows.empty()) out.push_back(std::move(t));
  }

  void collect_rows(const pugi::xml_node& node, std::vector<std::vector<std::string>>& rows, int depth) {
    if (depth > kMaxDepth) return;
    for (pugi::xml_node tr : node.children()) {
      const std::string_view name = local_name(tr);
      // Content controls and other wrappers may stand between a table and its rows, so the search
      // goes through them and adds their rows to the same table in document order.
      if (name == "sdt") {
        collect_rows(child(tr, "sdtContent"), rows, depth + 1);
        continue;
      }
      if (name == "customXml" || name == "ins" || name == "sdtContent") {
        collect_rows(tr, rows, depth + 1);
        continue;
      }
      if (name != "tr") continue;
      std::vector<std::string> row;
      collect_cells(tr, row, depth + 1);
      rows.push_back(std::move(row));
    }
  }

  void collect_cells(const pugi::xml_node& tr, std::vector<std::string>& row, int depth) {
    if (depth > kMaxDepth) return;
    for (pugi::xml_node tc : tr.children()) {
      const std::string_view name = local_name(tc);
      if (name == "sdt") {
        collect_cells(child(tc, "sdtContent"), row, depth + 1);
        continue;
      }
      if (name != "tc") continue;
      // A cell may hold paragraphs, lists, images and further tables, so it is walked like a body
      // and then flattened to one string.
      Content inner;
      walk(tc, inner, depth + 1);
      std::string text;
      for (const Block& b : inner) {
        std::string piece;
        // A nested table becomes its cell texts joined by spaces, as the outer cell has no room
        // for a grid. Non-empty pieces are put on separate lines.
        if (b.kind == Block::Kind::kTable) {
          for (const auto& r : b.rows) {
            for (const auto& cell : r) piece += (piece.empty() ? "" : " ") + cell;
          }
        } else if (b.kind == Block::Kind::kImage) {
          piece = "![" + b.text + "](" + b.target + ")";
        } else {
          piece = b.text;
        }
        if (!piece.empty()) text += (text.empty() ? "" : "\n") + piece;
      }
      row.push_back(text);
      pugi::xml_node tcpr = child(tc, "tcPr");
      const int span = std::atoi(attr(child(tcpr, "gridSpan"), "val").c_str());
      // A cell spanning three columns is followed by two empty ones, so the cells after it stay in
      // their own columns. The limit of 64 bounds what a false span can add.
      for (int i = 1; i < span && i < 64; ++i) row.emplace_back();
    }
  }

  std::vector<std::string> part_lines(const std::string& name) {
    std::vector<std::string> lines;
    auto part = load(package_, name, false);
    if (!part->ok) return lines;
    Content content;
    walk(part->doc.document_element(), content, 0);
    for (const auto& b : content) lines.push_back(to_plain_text({b}));
    return lines;
  }

  Content headers_and_footers() {
    Content out;
    std::set<std::string> seen;
    for (const std::string& name : package_.names()) {
      if (!(starts_with(name, "word/header") || starts_with(name, "word/footer"))) continue;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
      auto part = load(package_, name, false);
      if (!part->ok) continue;
      Content content;
      walk(part->doc.document_element(), content, 0);
      // Sections often repeat the same header or footer in several parts, so parts are compared by
      // their plain text and a repeated one is dropped.
      const std::string key = to_plain_text(content);
      if (trim(key).empty() || !seen.insert(key).second) continue;
      for (auto& b : content) out.push_back(std::move(b));
    }
    return out;
  }

  Content notes(const std::string& part_name, std::string_view element) {
    Content out;
    auto part = load(package_, part_name, false);
    if (!part->ok) return out;
    for (pugi::xml_node n : part->doc.document_element().children()) {
      // The same loop serves footnotes and endnotes, which differ only in part and element name.
      if (local_name(n) != element) continue;
      const std::string type = attr(n, "type");
      if (!type.empty() && type != "normal") continue;  // separators
      walk(n, out, 1);
    }
    return out;
  }

  Content comments() {
    Content out;
    auto part = load(package_, "word/comments.xml", false);
    if (!part->ok) return out;
    for (pugi::xml_node n : part->doc.document_element().children()) {
      if (local_name(n) != "comment") continue;
      Content body;
      walk(n, body, 1);
      std::string text;
      // A comment's paragraphs are joined with spaces into one block, so the author's name stands
      // once before the whole of it.
      for (const auto& b : body) text += (text.empty() ? "" : " ") + b.text;
      if (trim(text).empty()) continue;
      const std::string author = attr(n, "author");
      out.push_back(Block{Block::Kind::kParagraph, 0, author.empty() ? text : author + ": " + text, "", {}});
    }
    return out;
  }

  static void append_section(Content& out, const std::string& title, Content section) {
    // An empty section gets no heading, so callers can pass on whatever they found without
    // checking.
    if (section.empty()) return;
    out.push_back(Block{Block::Kind::kHeading, 2, title, "", {}});
    for (auto& b : section) out.push_back(std::move(b));
  }

  // Held by reference, so the package must outlive the reader.
  const ZipPackage& package_;
  std::map<std::string, std::string> rels_;
  std::map<std::string, int> heading_levels_;
  std::set<std::string> list_styles_;
  std::map<std::string, std::pair<std::string, int>> style_numbering_;  // style id → its numId and level
  std::map<std::string, ListNumbering> numbering_;                      // by numId
};

}  // namespace

Content read_wordml(const std::string& bytes) {
  pugi::xml_document doc;
  // The root is compared by local name, so the namespace prefix the file uses does not matter.
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto) ||
      local_name(doc.document_element()) != "wordDocument") {
    throw OfficeExtractError("not a Word 2003 XML document");
  }
  // No package: a Word 2003 XML file is one part. An empty zip stands in.
  const ZipPackage none(std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The empty package only satisfies the constructor. Nothing fills rels_ on this path, so images
  // are listed without a target.
  return DocxReader(none).read_wordml(doc.document_element());
}

Content read_docx(const ZipPackage& package) { return DocxReader(package).read(); }

}  // namespace velloran::ingestion::office
