/*
 * Reads Word, Excel and PowerPoint packages, and single-file Word 2003 XML, into a flat list of
 * Content blocks or lists of text lines. XML is matched by local name, so a namespace prefix
 * doesn't matter. A part opened as required throws OfficeExtractError when it is missing or not
 * XML, while an optional one just contributes nothing. The Word and Excel readers first load their
 * lookup tables (relationships, styles, numbering, shared strings) and then walk the content,
 * which refers to those tables by id or position, so that order must be kept. Recursive walks
 * carry a depth that is checked against a limit.
 */
#include "ingestion/office/ooxml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "common/text.h"
#include "ingestion/html_text.h"
#include "ingestion/office/number_format.h"
#include "ingestion/rtf_text.h"

namespace velloran::ingestion::office {

namespace {

// How deep nested elements are followed. The files come from outside, and without a bound deep
// nesting could exhaust the stack; content below the limit is dropped without an error.
constexpr int kMaxDepth = 200;

// "w:p" gives "p", and a name with no colon is returned whole. The view points into the document's
// own memory, so it must not outlive the document.
std::string_view local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

std::string_view local_name(const pugi::xml_attribute& a) {
  const char* name = a.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Looks at direct children and returns the first match, or a null node. A null pugixml node has no
// children or attributes, so lookups can be chained without a check at every step.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

// Takes the first attribute in document order whose local name matches, whatever its prefix. A
// missing attribute and an empty one both give "".
std::string attr(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    if (local_name(a) == local) return a.value();
  }
  return "";
}

// A property switched on: present, with no val or a val other than false.
bool switched_on(const pugi::xml_node& properties, std::string_view local) {
  pugi::xml_node p = child(properties, local);
  if (!p) return false;
  const std::string v = attr(p, "val");
  // `<w:b/>` and `<w:b w:val="1"/>` are on; `<w:b w:val="0"/>` is off, which is how a run cancels
  // what its style sets.
  return v.empty() || (v != "0" && v != "false" && v != "off" && v != "none");
}

// Searches depth first in document order, testing a child before going into it. The starting node
// itself is not tested.
pugi::xml_node first_descendant(const pugi::xml_node& n, std::string_view local, int depth = 0) {
  if (depth > kMaxDepth) return {};
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c) == local) return c;
    if (pugi::xml_node d = first_descendant(c, local, depth + 1)) return d;
  }
  return {};
}

// Nodes are handles into `doc`, so the part has to stay alive as long as a node taken from it is
// used.
struct XmlPart {
  pugi::xml_document doc;
  bool ok = false;
};

// Parses a part; `required` parts that are missing or not XML are errors.
std::unique_ptr<XmlPart> load(const ZipPackage& package, const std::string& name, bool required) {
  // The returned pointer is not null even when an optional part is missing or unreadable; callers
  // test `ok` instead.
  auto part = std::make_unique<XmlPart>();
  std::optional<std::string> bytes = package.read(name);
  if (!bytes) {
    if (required) throw OfficeExtractError("the package has no " + name);
    return part;
  }
  // load_buffer parses a copy of its input, so the nodes don't depend on `bytes` after this
  // function returns.
  pugi::xml_parse_result r = part->doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default);
  if (!r) {
    if (required) throw OfficeExtractError(name + " is not readable XML: " + r.description());
    return part;
  }
  part->ok = true;
  return part;
}

// Relationship id → target part name (or the URL of an external target).
std::map<std::string, std::string> relationships(const ZipPackage& package, const std::string& part) {
  // "word/document.xml" leads to "word/_rels/document.xml.rels". An empty part name leads to
  // "_rels/.rels", the relationships of the package itself.
  const size_t slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  std::map<std::string, std::string> out;
  auto rels = load(package, folder + "_rels/" + file + ".rels", false);
  if (!rels->ok) return out;
  for (pugi::xml_node r : rels->doc.document_element().children()) {
    if (local_name(r) != "Relationship") continue;
    const std::string target = attr(r, "Target");
    // An internal target is written relative to the part that owns it and is resolved to a full
    // part name, whereas an external one stays as written. If an id repeats, the later entry wins.
    out[attr(r, "Id")] = attr(r, "TargetMode") == "External" ? target : resolve_part_name(part, target);
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// ---------------------------------------------------------------- Word

class DocxReader {
 public:
  // Keeps a reference, so the package must outlive the reader.
  DocxReader(const ZipPackage& package) : package_(package) {}

  Content read() {
    const std::string main = main_document();
    // Needed before walk: hyperlinks, pictures and imported chunks name their targets by
    // relationship id.
    rels_ = relationships(package_, main);
    // Styles and numbering must also be in place before the walk, since heading levels and list
    // markers are looked up as each paragraph is met.
    read_styles();
    read_numbering();
    auto document = load(package_, main, true);
    pugi::xml_node body = child(document->doc.document_element(), "body");
    Content out;
    walk(body, out, 0);
    // These texts live in parts of their own, so they follow the body under headings instead of
    // appearing where they are anchored.
    append_section(out, "Headers and footers", headers_and_footers());
    append_section(out, "Footnotes", notes("word/footnotes.xml", "footnote"));
    append_section(out, "Endnotes", notes("word/endnotes.xml", "endnote"));
    append_section(out, "Comments", comments());
    return out;
  }

  // A Word 2003 XML document (one file, the same paragraph and table
  // elements in the 2003 namespace): its body, then its headers and footers.
  Content read_wordml(const pugi::xml_node& root) {
    // Only styles are read here. rels_ and numbering_ stay empty, so list_marker gives "" and
    // relationship lookups find nothing.
    read_style_names(child(root, "styles"));
    pugi::xml_node body = child(root, "body");
    Content out;
    walk(body, out, 0);
    Content margins;
    // walk passes over hdr and ftr elements when it goes through the body, so selecting them here
    // doesn't repeat text.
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
      // The file name can differ, for example "word/document2.xml", so a target counts if it
      // contains "document", ends in ".xml" and exists in the package.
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

  // Shared by both kinds of Word file. It fills heading_levels_, list_styles_ and
  // style_numbering_, all keyed by style id, because paragraphs refer to the id and not to the
  // display name.
  void read_style_names(const pugi::xml_node& styles) {
    for (pugi::xml_node s : styles.children()) {
      if (local_name(s) != "style") continue;
      const std::string id = attr(s, "styleId");
      const std::string name = to_lower_ascii(attr(child(s, "name"), "val"));
      int level = 0;
      if (name == "title")
        level = 1;
      else if (starts_with(name, "heading ") && name.size() == 9 && name[8] >= '1' && name[8] <= '9') {
        // The size test of 9 admits one digit after "heading ", so "heading 2" gives 2 and
        // "heading 10" is not matched here.
        level = name[8] - '0';
      } else if (pugi::xml_node outline = child(child(s, "pPr"), "outlineLvl")) {
        // Outline levels count from 0, so a value of 0 is heading level 1.
        level = std::atoi(attr(outline, "val").c_str()) + 1;
      }
      if (level > 0) heading_levels_[id] = level;
      if (name == "list paragraph" || name == "list bullet" || name == "list number") list_styles_.insert(id);
      if (pugi::xml_node num = child(child(s, "pPr"), "numPr")) {
        // A missing ilvl reads as "" and atoi makes it 0, the outermost level.
        style_numbering_[id] = {attr(child(num, "numId"), "val"), std::atoi(attr(child(num, "ilvl"), "val").c_str())};
      }
    }
  }

  // A list level as numbering.xml defines it.
  struct ListLevel {
    std::string format = "decimal";  // w:numFmt: decimal, lowerLetter, upperRoman, bullet, none …
    std::string text = "%1.";        // w:lvlText, %N standing for level N's number
    int start = 1;
  };
  // One list as paragraphs use it: its level definitions plus the running count of each of the
  // nine levels. A count of 0 means the level has not been used since the list began or since a
  // shallower level advanced.
  struct ListNumbering {
    std::map<int, ListLevel> levels;
    std::vector<int> counters = std::vector<int>(9, 0);
  };

  void read_numbering() {
    auto numbering = load(package_, "word/numbering.xml", false);
    if (!numbering->ok) return;
    std::map<std::string, std::map<int, ListLevel>> abstract;
    // Sets just the settings the element contains, so a new level keeps the defaults and an
    // override keeps whatever it doesn't mention.
    auto read_level = [](const pugi::xml_node& l, ListLevel& level) {
      if (pugi::xml_node f = child(l, "numFmt")) level.format = attr(f, "val");
      if (pugi::xml_node t = child(l, "lvlText")) level.text = attr(t, "val");
      if (pugi::xml_node st = child(l, "start")) level.start = std::atoi(attr(st, "val").c_str());
    };
    // Abstract definitions are gathered in a first pass so that the second can look them up
    // wherever they stand in the part.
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
      // A copy, so the overrides below change this list and not others built on the same abstract
      // definition.
      list.levels = abstract[attr(child(n, "abstractNumId"), "val")];
      for (pugi::xml_node o : n.children()) {
        if (local_name(o) != "lvlOverride") continue;
        ListLevel& level = list.levels[std::atoi(attr(o, "ilvl").c_str())];
        // The start override is applied before a full replacement level, so a start given inside
        // that level takes precedence.
        if (pugi::xml_node st = child(o, "startOverride")) level.start = std::atoi(attr(st, "val").c_str());
        if (pugi::xml_node l = child(o, "lvl")) read_level(l, level);
      }
      numbering_[attr(n, "numId")] = std::move(list);
    }
  }

  // Takes the largest value that still fits, with pairs such as "iv" as units: 14 is "x" then
  // "iv", giving "xiv". Zero and negative numbers give "", and the length check stops a huge
  // number from producing a huge string.
  static std::string roman(int n) {
    static const std::pair<int, const char*> digits[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                         {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                                                         {5, "v"},    {4, "iv"},   {1, "i"}};
    std::string out;
    for (const auto& [value, text] : digits) {
      for (; n >= value && out.size() < 30; n -= value) out += text;
    }
    return out;
  }

  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string number_in(const std::string& format, int n) {
    if (format == "lowerLetter" || format == "upperLetter") {
      std::string letters;
      // Past z the letter is repeated instead of carried: 27 is "aa" and 28 is "bb", since (28 -
      // 1) / 26 + 1 = 2 copies of the letter at 27 % 26 = 1.
      if (n >= 1) letters = std::string(static_cast<size_t>((n - 1) / 26 + 1), static_cast<char>('a' + (n - 1) % 26));
      return format == "upperLetter" ? upper(letters) : letters;
    }
    if (format == "lowerRoman") return roman(n);
    if (format == "upperRoman") return upper(roman(n));
    if (format == "decimalZero" && n < 10) return "0" + std::to_string(n);
    // Formats not handled above fall back to plain decimal digits.
    return std::to_string(n);
  }

  // The number Word shows before a numbered paragraph ("3.", "b)", "1.2."),
  // advancing its list; "" for a bullet, or a paragraph not in a list.
  std::string list_marker(const pugi::xml_node& ppr) {
    std::string num_id;
    int ilvl = 0;
    // The paragraph's own numbering takes precedence over the one its style brings.
    if (pugi::xml_node num = child(ppr, "numPr")) {
      num_id = attr(child(num, "numId"), "val");
      ilvl = std::atoi(attr(child(num, "ilvl"), "val").c_str());
    } else if (auto it = style_numbering_.find(attr(child(ppr, "pStyle"), "val")); it != style_numbering_.end()) {
      std::tie(num_id, ilvl) = it->second;
    }
    auto it = numbering_.find(num_id);
    // An unknown list or a level outside 0 to 8 gives no marker. The range check also guards the
    // indexing of the nine counters below.
    if (it == numbering_.end() || ilvl < 0 || ilvl > 8) return "";
    ListNumbering& list = it->second;
    // operator[] creates a level that numbering.xml left undefined, which then counts in decimal
    // with the text "%1.".
    const ListLevel& level = list.levels[ilvl];
    if (level.format == "bullet" || level.format == "none") return "";
    // A level that hasn't been used takes its start value, otherwise it goes up by one.
    list.counters[static_cast<size_t>(ilvl)] =
        list.counters[static_cast<size_t>(ilvl)] == 0 ? level.start : list.counters[static_cast<size_t>(ilvl)] + 1;
    // Advancing a level restarts those below it: after 1, a, b, the next top-level item is 2 and
    // the sub-item after it is a again.
    for (size_t deeper = static_cast<size_t>(ilvl) + 1; deeper < list.counters.size(); ++deeper) {
      list.counters[deeper] = 0;
    }
    std::string out;
    for (size_t i = 0; i < level.text.size(); ++i) {
      // With counters 2 and 3, the text "%1.%2." becomes "2.3.". Each number is written in the
      // format of the level it refers to, not that of the current one.
      if (level.text[i] == '%' && i + 1 < level.text.size() && level.text[i + 1] >= '1' && level.text[i + 1] <= '9') {
        const int which = level.text[i + 1] - '1';
        const ListLevel& of = list.levels[which];
        // A level that hasn't been used yet shows its start value, and its counter is left alone.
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

  // Tries the paragraph's own outline level, then its style's level, then the style id itself. The
  // last step covers a document without a usable styles part, where "Heading2" still gives 2. A
  // result of 0 means no heading.
  int heading_level(const pugi::xml_node& ppr) const {
    if (pugi::xml_node outline = child(ppr, "outlineLvl")) return std::atoi(attr(outline, "val").c_str()) + 1;
    const std::string id = attr(child(ppr, "pStyle"), "val");
    if (auto it = heading_levels_.find(id); it != heading_levels_.end()) return it->second;
    const std::string lower = to_lower_ascii(id);
    if (lower == "title") return 1;
    if (starts_with(lower, "heading") && lower.size() == 8 && lower[7] >= '1' && lower[7] <= '9') return lower[7] - '0';
    return 0;
  }

  // The block-level walk shared by the body, table cells, text boxes, notes and margins. Elements
  // not named here, such as section properties, are skipped with all they contain.
  void walk(const pugi::xml_node& node, Content& out, int depth) {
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
    // A chunk whose id has no relationship, or one nested too deep, adds nothing.
    if (it == rels_.end() || depth > 8) return;
    const std::optional<std::string> bytes = package_.read(it->second);
    if (!bytes) return;
    std::string text;
    const std::string name = to_lower_ascii(it->second);
    auto ends = [&](const char* ext) {
      const size_t n = std::strlen(ext);
      return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    // The type is judged by the leading bytes before the part's name is consulted: a zip signature
    // means a whole Word package, "{\rtf" means RTF.
    if (starts_with(*bytes, "PK\x03\x04")) {
      try {
        const ZipPackage inner(*bytes);
        // read finishes before the first block is moved, so a package that fails halfway through
        // leaves `out` untouched. `inner` lives to the end of the loop, as the reader refers to
        // it.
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
    // Each line that isn't blank becomes a paragraph. The last line needs no newline: `end` is
    // then set to the text size and `start` goes past it, which ends the loop.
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
    if (pugi::xml_node c = child(alternate, "Choice")) return c;
    return child(alternate, "Fallback");
  }

  // Text and anchored objects are gathered separately, and the objects follow the paragraph's own
  // block. A paragraph with nothing but a picture in it therefore yields just the image.
  void paragraph(const pugi::xml_node& p, Content& out, int depth) {
    pugi::xml_node ppr = child(p, "pPr");
    Content extras;  // images and text boxes anchored in the paragraph
    std::string text;
    runs(p, text, extras, depth + 1);
    const int level = heading_level(ppr);
    const bool listed = child(ppr, "numPr") || list_styles_.count(attr(child(ppr, "pStyle"), "val"));
    if (!trim(text).empty()) {
      Block b;
      // Three heading levels are kept; deeper ones become ordinary paragraphs or list items.
      if (level >= 1 && level <= 3) {
        b.kind = Block::Kind::kHeading;
        b.level = level;
        b.text = trimmed(text);
      } else {
        b.kind = listed ? Block::Kind::kListItem : Block::Kind::kParagraph;
        b.text = trimmed(text);
        // list_marker advances the list's counters, so it has to be called once per list item and
        // in document order.
        if (listed) b.marker = list_marker(ppr);
      }
      out.push_back(std::move(b));
    }
    for (auto& e : extras) out.push_back(std::move(e));
  }

  // Collects inline text in reading order. Names not listed are left out with their content, so
  // tracked deletions (del, moveFrom) disappear while tracked insertions (ins, moveTo) are kept.
  void runs(const pugi::xml_node& node, std::string& text, Content& extras, int depth) {
    if (depth > kMaxDepth) return;
    for (pugi::xml_node c : node.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = local_name(c);
      if (name == "r") {
        run(c, text, extras, depth + 1);
      } else if (name == "hyperlink") {
        // The link's text is gathered on its own first, so that it can be wrapped as a whole.
        std::string inner;
        runs(c, inner, extras, depth + 1);
        std::string target;
        if (auto it = rels_.find(attr(c, "id")); it != rels_.end())
          target = it->second;
        else if (!attr(c, "anchor").empty())
          target = "#" + attr(c, "anchor");
        // An external target takes precedence over a bookmark, which is written as in
        // "[Terms](#sec1)". With no target or only blank text, the text is added without link
        // syntax.
        text += !target.empty() && !trim(inner).empty() ? "[" + inner + "](" + target + ")" : inner;
      } else if (name == "fldSimple" || name == "smartTag" || name == "ins" || name == "sdt" || name == "sdtContent" ||
                 name == "customXml" || name == "bdo" || name == "dir" || name == "moveTo") {
        runs(c, text, extras, depth + 1);
      } else if (name == "AlternateContent") {
        runs(choice(c), text, extras, depth + 1);
      }
    }
  }

  // The run's text is built in full before formatting is applied, because the emphasis marks go
  // around the whole run and not around single text elements.
  void run(const pugi::xml_node& r, std::string& text, Content& extras, int depth) {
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
    // Text that already holds an asterisk or a line break is left unmarked, since added marks
    // would be ambiguous or would span lines.
    if ((bold || italic) && !core.empty() && core.find('*') == std::string_view::npos &&
        core.find('\n') == std::string_view::npos) {
      const size_t at = own.find(core);
      const std::string mark = bold ? "**" : "*";
      // The marks go inside the surrounding blanks, as Markdown requires: a bold " total " becomes
      // " **total** ". A run both bold and italic is marked as bold.
      text += own.substr(0, at) + mark + std::string(core) + mark + own.substr(at + core.size());
    } else {
      text += own;
    }
  }

  // An image (its alt text and target) and any text box inside a drawing.
  void drawing(const pugi::xml_node& d, Content& extras, int depth) {
    if (!d || depth > kMaxDepth) return;
    // Text box content goes through walk again and lands in `extras` ahead of the picture. The
    // depth is passed on so that boxes within boxes stay bounded.
    if (pugi::xml_node box = first_descendant(d, "txbxContent")) walk(box, extras, depth + 1);
    // Pictures come in two forms: DrawingML uses a blip with an embed id, the older VML uses
    // imagedata with an id. A drawing with neither is not an image.
    pugi::xml_node blip = first_descendant(d, "blip");
    pugi::xml_node imagedata = first_descendant(d, "imagedata");
    if (!blip && !imagedata) return;
    Block image;
    image.kind = Block::Kind::kImage;
    if (pugi::xml_node pr = first_descendant(d, "docPr")) {
      // The description serves as alt text, and the title stands in when the description is empty.
      image.text = attr(pr, "descr").empty() ? attr(pr, "title") : attr(pr, "descr");
    } else if (imagedata) {
      image.text = attr(imagedata, "title");
    }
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

  // Rows can sit inside content controls, custom XML or tracked insertions, so those wrappers are
  // opened and their rows are added to the same table in order.
  void collect_rows(const pugi::xml_node& node, std::vector<std::vector<std::string>>& rows, int depth) {
    if (depth > kMaxDepth) return;
    for (pugi::xml_node tr : node.children()) {
      const std::string_view name = local_name(tr);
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
      Content inner;
      // A cell can hold whatever a body can, so it is walked into blocks first and then flattened
      // to one string.
      walk(tc, inner, depth + 1);
      std::string text;
      for (const Block& b : inner) {
        std::string piece;
        if (b.kind == Block::Kind::kTable) {
          // A nested table is flattened to its cells joined by spaces, because a cell holds one
          // string.
          for (const auto& r : b.rows) {
            for (const auto& cell : r) piece += (piece.empty() ? "" : " ") + cell;
          }
        } else if (b.kind == Block::Kind::kImage) {
          piece = "![" + b.text + "](" + b.target + ")";
        } else {
          piece = b.text;
        }
        // Blocks within a cell are separated by line breaks, and empty ones leave no blank line.
        if (!piece.empty()) text += (text.empty() ? "" : "\n") + piece;
      }
      row.push_back(text);
      pugi::xml_node tcpr = child(tc, "tcPr");
      const int span = std::atoi(attr(child(tcpr, "gridSpan"), "val").c_str());
      // A cell spanning several columns is followed by empty cells so that later ones stay in
      // their column: a span of 3 gives the text and two empties. A missing span reads as 0 and
      // adds none, and the bound stops an absurd value from filling memory.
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
    // Goes by part name instead of by relationship, so a header or footer is found whichever
    // section uses it.
    for (const std::string& name : package_.names()) {
      if (!(starts_with(name, "word/header") || starts_with(name, "word/footer"))) continue;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
      auto part = load(package_, name, false);
      if (!part->ok) continue;
      Content content;
      walk(part->doc.document_element(), content, 0);
      const std::string key = to_plain_text(content);
      // Sections often repeat the same header, so the plain text serves as a key and a repeat is
      // dropped along with blank ones.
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
      if (local_name(n) != element) continue;
      const std::string type = attr(n, "type");
      // Ordinary notes carry no type or "normal".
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
      // A comment becomes a single paragraph, with its blocks joined by spaces and the author's
      // name put in front when there is one.
      for (const auto& b : body) text += (text.empty() ? "" : " ") + b.text;
      if (trim(text).empty()) continue;
      const std::string author = attr(n, "author");
      out.push_back(Block{Block::Kind::kParagraph, 0, author.empty() ? text : author + ": " + text, "", {}});
    }
    return out;
  }

  // Adds nothing for an empty section, so no heading appears without content under it.
  static void append_section(Content& out, const std::string& title, Content section) {
    if (section.empty()) return;
    out.push_back(Block{Block::Kind::kHeading, 2, title, "", {}});
    for (auto& b : section) out.push_back(std::move(b));
  }

  const ZipPackage& package_;
  std::map<std::string, std::string> rels_;
  std::map<std::string, int> heading_levels_;
  // Ids of styles whose name marks a list; a paragraph in one is a list item even without
  // numbering of its own.
  std::set<std::string> list_styles_;
  std::map<std::string, std::pair<std::string, int>> style_numbering_;  // style id → its numId and level
  std::map<std::string, ListNumbering> numbering_;                      // by numId
};

// ---------------------------------------------------------------- Excel

// Column index (from 0) of a cell reference such as "AB12"; -1 when none.
int column_of(std::string_view ref) {
  // Reads the letters as a base-26 number with A = 1: "AB12" gives 1, then 1 * 26 + 2 = 28, and
  // returns 27. The digits are ignored.
  int col = 0;
  size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // 16384 is the last column of an Excel sheet (XFD). Stopping there also keeps a long run of
    // letters from overflowing the int.
    if (col > 16384) return -1;
    ++i;
  }
  return i == 0 ? -1 : col - 1;
}

// Joins plain text and formatted runs. Phonetic guides (rPh) are neither, so their reading aids
// are left out.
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

// Reads a workbook sheet by sheet. Cells hold positions into shared_ and formats_, so both are
// filled before the first sheet is read.
class XlsxReader {
 public:
  XlsxReader(const ZipPackage& package) : package_(package) {}

  Content read() {
    const std::string workbook_part = "xl/workbook.xml";
    auto workbook = load(package_, workbook_part, true);
    const auto rels = relationships(package_, workbook_part);
    const std::string base = attr(child(workbook->doc.document_element(), "workbookPr"), "date1904");
    // Chooses which of Excel's two date systems serial numbers are counted from; it is handed to
    // format_number for each numeric cell.
    base_1904_ = base == "1" || base == "true";
    read_shared_strings();
    read_styles();
    Content out;
    for (pugi::xml_node sheet : child(workbook->doc.document_element(), "sheets").children()) {
      if (local_name(sheet) != "sheet") continue;
      const std::string name = attr(sheet, "name");
      auto it = rels.find(attr(sheet, "id"));
      if (it == rels.end()) continue;
      out.push_back(Block{Block::Kind::kHeading, 2, name, "", {}});
      // read_sheet also fills print_margins_ as a side effect. The lines are written out after the
      // table and cleared, so they don't carry over to the next sheet.
      Block table{Block::Kind::kTable, 0, "", "", read_sheet(it->second)};
      if (!table.rows.empty()) out.push_back(std::move(table));
      for (std::string& line : print_margins_)
        out.push_back(Block{Block::Kind::kParagraph, 0, std::move(line), "", {}});
      print_margins_.clear();
    }
    return out;
  }

 private:
  // A sheet's printed headers and footers, each as its text with the
  // formatting codes taken out (&L, &C and &R part it; &P, &N, &D, &T, &F
  // and &A are filled in when printed and read as words here).
  void read_print_margins(const pugi::xml_node& header_footer) {
    for (pugi::xml_node part : header_footer.children()) {
      const std::string_view name = local_name(part);
      const char* what = name == "oddHeader" || name == "evenHeader" || name == "firstHeader"   ? "Header"
                         : name == "oddFooter" || name == "evenFooter" || name == "firstFooter" ? "Footer"
                                                                                                : nullptr;
      if (!what) continue;
      const std::string code = part.text().get();
      std::string text;
      for (size_t i = 0; i < code.size(); ++i) {
        // An ampersand at the very end starts no code and is kept as text.
        if (code[i] != '&' || i + 1 >= code.size()) {
          text += code[i];
          continue;
        }
        // Moves onto the code letter, so the loop's own increment then steps past it.
        // "&LReport&RPage &P of &N" reads as "Report  Page [page] of [pages]".
        const char c = code[++i];
        if (c == '&') {
          text += '&';
        } else if (c == 'L' || c == 'C' || c == 'R') {
          if (!text.empty() && text.back() != ' ') text += "  ";
        } else if (c == '"') {
          const size_t end = code.find('"', i + 1);  // a font name
          // Leaves i on the closing quote; without one, the rest of the string is taken as the
          // font name and the loop ends.
          i = end == std::string::npos ? code.size() : end;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
          while (i + 1 < code.size() && std::isdigit(static_cast<unsigned char>(code[i + 1]))) ++i;  // a font size
        } else {
          static const std::map<char, const char*> fields = {{'P', "[page]"}, {'N', "[pages]"},  {'D', "[date]"},
                                                             {'T', "[time]"}, {'F', "[file]"},   {'A', "[sheet]"},
                                                             {'Z', "[path]"}, {'G', "[picture]"}};
          // Codes not in the table, such as &B for bold, are dropped without a trace in the text.
          if (auto it = fields.find(c); it != fields.end()) text += it->second;
        }
      }
      const std::string line(trim(text));
      if (line.empty()) continue;
      const std::string entry = std::string(what) + ": " + line;
      // Odd, even and first pages often share a text, which is then listed once.
      if (std::find(print_margins_.begin(), print_margins_.end(), entry) == print_margins_.end()) {
        print_margins_.push_back(entry);
      }
    }
  }

  void read_shared_strings() {
    auto part = load(package_, "xl/sharedStrings.xml", false);
    if (!part->ok) return;
    for (pugi::xml_node si : part->doc.document_element().children()) {
      // Empty strings are added too, because cells refer to entries by position and skipping one
      // would shift all those after it.
      if (local_name(si) == "si") shared_.push_back(rich_text(si));
    }
  }

  void read_styles() {
    auto part = load(package_, "xl/styles.xml", false);
    if (!part->ok) return;
    std::map<int, std::string> codes;
    pugi::xml_node root = part->doc.document_element();
    for (pugi::xml_node f : child(root, "numFmts").children()) {
      codes[std::atoi(attr(f, "numFmtId").c_str())] = attr(f, "formatCode");
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      const int id = std::atoi(attr(xf, "numFmtId").c_str());
      // Position in formats_ equals the style index a cell carries. A format code defined in the
      // workbook is used before the built-in one of the same id.
      formats_.push_back(codes.count(id) ? codes[id] : builtin_format_code(id));
    }
  }

  std::string cell_text(const pugi::xml_node& c) {
    const std::string type = attr(c, "t");
    // Text of a missing element is "" in pugixml, not null, so `v` can be read without a check.
    const char* v = child(c, "v").text().get();
    if (type == "s") {
      const long i = std::atol(v);
      // An index outside the table gives an empty cell.
      return i >= 0 && static_cast<size_t>(i) < shared_.size() ? shared_[static_cast<size_t>(i)] : "";
    }
    if (type == "inlineStr") return rich_text(child(c, "is"));
    // Formula strings and error values such as "#DIV/0!" are stored as text already.
    if (type == "str" || type == "e") return v;
    if (type == "b") return std::string(v) == "1" ? "TRUE" : "FALSE";
    if (!*v) return "";
    char* end = nullptr;
    const double number = std::strtod(v, &end);
    if (end == v) return v;
    // A cell without a style reads as style 0. If the workbook defines no styles, the General
    // format applies.
    const int style = std::atoi(attr(c, "s").c_str());
    const std::string& code =
        style >= 0 && static_cast<size_t>(style) < formats_.size() ? formats_[static_cast<size_t>(style)] : kGeneral;
    return format_number(number, code, base_1904_);
  }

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
        // A cell without a usable reference goes right after the last one held so far.
        const size_t at = col >= 0 ? static_cast<size_t>(col) : cells.size();
        std::string text = cell_text(c);
        if (at >= cells.size()) {
          // Cells with nothing in them only widen the table when they are
          // not past everything else.
          if (text.empty()) continue;
          // Fills any columns the file skipped with empty strings: "A1" followed by "D1" makes a
          // row of four.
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
      // Keeps the first column even when it is empty, so the table has at least one. `columns` is
      // above 0 here, as the product exceeded the bound.
      used[0] = true;
      for (auto& r : rows) {
        std::vector<std::string> kept;
        for (size_t c = 0; c < columns; ++c) {
          // Short rows are padded as they are copied, so the kept columns line up across rows.
          if (used[c]) kept.push_back(c < r.size() ? std::move(r[c]) : std::string());
        }
        r = std::move(kept);
      }
      columns = static_cast<size_t>(std::count(used.begin(), used.end(), true));
    }
    // Makes the table rectangular; rows were only as long as their last filled cell.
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
  // "a:p" is looked up as "xmlns:a" and an unprefixed name as "xmlns". The search goes outwards
  // from the element, so the nearest declaration wins, as XML scoping requires.
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  const std::string declaration =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(declaration.c_str())) return a.value();
  }
  return "";
}

// Works in two stages: first it finds the DrawingML paragraphs under `root`, then it joins the
// text elements inside each one into a line.
std::vector<std::string> paragraphs_of(const pugi::xml_node& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<pugi::xml_node, int>> stack{{root, 0}};
  // Iterative walk in document order: the parts come from outside.
  std::vector<pugi::xml_node> order;
  while (!stack.empty()) {
    // Copied out before the pop, which destroys the entry on the stack.
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.type() != pugi::node_element || depth > kMaxDepth) continue;
    // The namespace is checked because a local name as short as "p" can belong to other
    // vocabularies. A paragraph found is not searched for further ones.
    if (local_name(node) == "p" && namespace_of(node) == kDrawingMain) {
      order.push_back(node);
      continue;
    }
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node c : node.children()) kids.push_back(c);
    // Pushed in reverse, so the first child is popped first and document order is kept.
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
  // "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels". With no slash in the name,
  // npos + 1 wraps to 0, so the folder is empty and the whole name is the file.
  const std::string rels_name = slide_part.substr(0, slash + 1) + "_rels/" + slide_part.substr(slash + 1) + ".rels";
  auto rels = load(package, rels_name, false);
  if (!rels->ok) return {};
  for (pugi::xml_node r : rels->doc.document_element().children()) {
    if (local_name(r) != "Relationship") continue;
    std::string target = attr(r, "Target");
    if (target.find("notesSlide") == std::string::npos) continue;
    // Turns the relative target into a package name: "../notesSlides/notesSlide1.xml" loses its
    // "../" and gains "ppt/" in front. An absolute target loses its leading slash instead.
    for (size_t at; (at = target.find("../")) != std::string::npos;) target.erase(at, 3);
    while (!target.empty() && target[0] == '/') target.erase(0, 1);
    if (!starts_with(target, "ppt/")) target = "ppt/" + target;
    std::optional<std::string> xml = package.read(target);
    // The first notes relationship decides the result, even when its part can't be read.
    return xml ? drawing_paragraphs(*xml) : std::vector<std::string>{};
  }
  return {};
}

}  // namespace

// Text that is not XML gives no lines rather than an error.
std::vector<std::string> drawing_paragraphs(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return {};
  return paragraphs_of(doc.document_element());
}

std::vector<std::string> master_texts(const ZipPackage& package) {
  std::vector<std::string> out;
  // Shared across all masters and layouts, so a line repeated on several of them is returned once.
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

// Gives one line per chart part: the title "Sales" with series "North" and "South" becomes "Sales
// · North · South". Charts without any words add no line.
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
      // Repeats are dropped within one chart, since the same cached categories recur for every
      // series.
      if (!text.empty() && std::find(words.begin(), words.end(), text) == words.end()) words.push_back(text);
    }
    if (words.empty()) continue;
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " \u00B7 ") + w;
    out.push_back(line);
  }
  return out;
}

Content read_wordml(const std::string& bytes) {
  pugi::xml_document doc;
  // Well-formed XML is not enough: the root must be wordDocument, under whatever prefix.
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto) ||
      local_name(doc.document_element()) != "wordDocument") {
    throw OfficeExtractError("not a Word 2003 XML document");
  }
  // No package: a Word 2003 XML file is one part. An empty zip stands in.
  const ZipPackage none(std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  return DocxReader(none).read_wordml(doc.document_element());
}

Content read_docx(const ZipPackage& package) { return DocxReader(package).read(); }

Content read_xlsx(const ZipPackage& package) { return XlsxReader(package).read(); }

// Finds slides by part name alone, without the presentation part, so the order is that of the file
// numbers and not necessarily the order of the show.
std::vector<Slide> read_slides_direct(const ZipPackage& package) {
  std::vector<std::pair<long, std::string>> parts;
  for (const std::string& name : package.names()) {
    static constexpr std::string_view kPrefix = "ppt/slides/slide";
    if (!starts_with(name, kPrefix) || name.size() <= kPrefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".xml") != 0) {
      continue;
    }
    const std::string digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    // At most nine digits keeps the value at or below 999,999,999, which fits a 32-bit long, so
    // stol can't throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    parts.emplace_back(std::stol(digits), name);
  }
  // Sorted by number and not by name, so slide2 comes before slide10.
  std::sort(parts.begin(), parts.end());
  std::vector<Slide> slides;
  for (const auto& [n, name] : parts) {
    (void)n;
    Slide s;
    // A slide that can't be read still yields an entry without lines, so the count and order of
    // the slides hold.
    if (std::optional<std::string> xml = package.read(name)) s.lines = drawing_paragraphs(*xml);
    s.notes = notes_of(package, name);
    slides.push_back(std::move(s));
  }
  return slides;
}

Content read_pptx(const ZipPackage& package) {
  const std::string presentation = "ppt/presentation.xml";
  // The presentation part is required, so its absence throws; a missing relationships part just
  // leaves the map empty.
  auto doc = load(package, presentation, true);
  const auto rels = relationships(package, presentation);
  Content out;
  int number = 0;
  for (pugi::xml_node id : child(doc->doc.document_element(), "sldIdLst").children()) {
    auto it = rels.find(attr(id, "id"));
    if (it == rels.end()) continue;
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
