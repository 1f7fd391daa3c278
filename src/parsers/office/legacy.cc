/*
 * Reads the binary Word, Excel and PowerPoint formats out of a compound file into the same blocks
 * the other readers produce. Each reader fetches its stream by name, steps through it with
 * bounds-checked little-endian reads, and throws OfficeExtractError when the structure cannot be
 * followed. Word text is located through the piece table and fed one character at a time to a
 * small state machine. Excel records are handled in stream order, so tables from the workbook's
 * start are ready when cells refer to them. PowerPoint's nested records are walked recursively and
 * sorted by the container they lie in.
 */
#include "parsers/office/legacy.h"

#include <algorithm>

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "common/codepage.h"
#include "common/text.h"
#include "parsers/office/number_format.h"
#include "parsers/office/ooxml_crypto.h"
#include "parsers/office/word_lists.h"
#include "parsers/office/xls_crypto.h"

namespace velloran::ingestion::office {

namespace {

constexpr size_t kMaxCharacters = size_t{64} << 20;  // of text read from one document

uint16_t u16(std::string_view d, size_t at) {
  // All offsets come from the document, so this check is what stops a false one from reading
  // outside the stream; u32 inherits it through its two halves.
  if (at + 2 > d.size()) throw OfficeExtractError("a record runs past the end of its stream");
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t u32(std::string_view d, size_t at) {
  // Low half first, as the formats store numbers little-endian.
  return static_cast<uint32_t>(u16(d, at)) | (static_cast<uint32_t>(u16(d, at + 2)) << 16);
}
double f64(std::string_view d, size_t at) {
  if (at + 8 > d.size()) throw OfficeExtractError("a record runs past the end of its stream");
  double v;
  // The eight bytes are copied as they stand, which relies on a host that keeps doubles in
  // little-endian IEEE form. memcpy also avoids an unaligned read.
  std::memcpy(&v, d.data() + at, 8);
  return v;
}

// Names are tried in order of preference, and the first one is also the name given in the error. A
// storage with a matching name is passed over.
std::string stream(const CompoundFile& file, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (const CfbEntry* e = file.find(file.root(), name); e && e->type == CfbEntry::Type::kStream) {
      return file.read(*e);
    }
  }
  throw OfficeExtractError("the file has no " + std::string(*names.begin()) + " stream");
}

std::string windows_1252(std::string_view bytes) { return CodePage::windows(1252)->decode_replacing(bytes); }

Block paragraph(std::string text) { return Block{Block::Kind::kParagraph, 0, std::move(text), "", {}}; }
Block heading(int level, std::string text) { return Block{Block::Kind::kHeading, level, std::move(text), "", {}}; }

// ---------------------------------------------------------------- Word

// Word's text, character by character, turned into blocks: paragraph marks
// end paragraphs, cell marks end cells, a cell mark right after another
// ends the row; field instructions are left out and their results kept.
class WordText {
 public:
  void add(char32_t c) {
    switch (c) {
      case 0x13:  // field begins: its instructions follow
        // Fields nest, so their state is a stack: true while reading instructions, false once the
        // separator has been seen.
        fields_.push_back(true);
        return;
      case 0x14:  // field separator: its result follows
        if (!fields_.empty()) fields_.back() = false;
        return;
      case 0x15:
        if (!fields_.empty()) fields_.pop_back();
        return;
      default:
        break;
    }
    // Text is hidden while any open field is still in its instructions, so a field's result inside
    // another field's instructions stays hidden too. The marks themselves are handled above this
    // test, or a hidden field could never end.
    if (std::find(fields_.begin(), fields_.end(), true) != fields_.end()) return;
    // A page or section break (0x0C) ends the paragraph just as a paragraph mark does.
    if (c == 0x0D || c == 0x0C) {
      end_paragraph();
    } else if (c == 0x07) {
      // Two cell marks with nothing between them close the row: "a", mark, "b", mark, mark gives
      // one row of two cells.
      if (last_was_cell_mark_ && line_.empty() && cell_.empty()) {
        end_row();
        return;
      }
      // `cell_` holds the cell's earlier paragraphs and `line_` its last one, which is ended by
      // the cell mark itself.
      cell_ += (cell_.empty() ? U"" : U"\n") + line_;
      line_.clear();
      row_.push_back(utf8_encode(cell_));
      cell_.clear();
      last_was_cell_mark_ = true;
      return;
    } else if (c == 0x0B) {
      // A line break inside a paragraph is kept as a newline and does not end the block; 0x1E just
      // below is Word's non-breaking hyphen.
      line_.push_back(U'\n');
    } else if (c == 0x1E) {
      line_.push_back(U'-');
    } else if (c == 0x09 || c >= 0x20) {
      // Control characters not handled above are dropped, and so is 0xFFFF, which is not a
      // character.
      if (c != 0xFFFF) line_.push_back(c);
    }
    last_was_cell_mark_ = false;
  }

  // The list text Word shows before the paragraph now ending ("1.", "•").
  void label(const std::u32string& text) { label_ = text; }

  Content finish() {
    // Text without a closing mark is still delivered: first the open line, then the open row, then
    // the table. The blocks are moved out, so the object is spent after this call.
    end_paragraph();
    if (!row_.empty()) end_row();
    flush_table();
    return std::move(out_);
  }

 private:
  void end_paragraph() {
    // A non-empty row means a cell has been closed and its row has not, so this paragraph belongs
    // inside the table.
    if (!row_.empty()) {
      // A paragraph inside a row's cell: part of the next cell.
      if (!label_.empty() && !line_.empty()) line_.insert(0, label_ + U" ");
      label_.clear();
      cell_ += (cell_.empty() ? U"" : U"\n") + line_;
      line_.clear();
      last_was_cell_mark_ = false;
      return;
    }
    // The first paragraph outside a row ends the table. This comes before the test for empty text,
    // so even a blank paragraph separates two tables.
    flush_table();
    const std::string text(trim(utf8_encode(line_)));
    const std::string marker(trim(utf8_encode(label_)));
    line_.clear();
    label_.clear();
    last_was_cell_mark_ = false;
    if (text.empty()) return;
    if (marker.empty()) {
      out_.push_back(paragraph(text));
      return;
    }
    // A number as Word shows it; a bullet (or any one symbol) as a bullet.
    Block item{Block::Kind::kListItem, 0, text, "", {}};
    // "1." has two characters and "a" is alphanumeric, so both are kept as markers, while a lone
    // "•" leaves the marker empty.
    if (utf8_decode(marker).size() > 1 || std::isalnum(static_cast<unsigned char>(marker[0]))) item.marker = marker;
    out_.push_back(std::move(item));
  }

  void end_row() {
    rows_.push_back(std::move(row_));
    // A moved-from vector has an unspecified content, so it is cleared before the next row;
    // flush_table() does the same with the rows.
    row_.clear();
    last_was_cell_mark_ = false;
  }

  void flush_table() {
    if (rows_.empty()) return;
    out_.push_back(Block{Block::Kind::kTable, 0, "", "", std::move(rows_)});
    rows_.clear();
  }

  Content out_;
  std::u32string line_, cell_, label_;
  // Finished cells of the row in progress; being non-empty is also how end_paragraph() knows it is
  // inside a table.
  std::vector<std::string> row_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> fields_;  // per open field: still in its instructions
  bool last_was_cell_mark_ = false;
};

// ---------------------------------------------------------------- Excel

// A BIFF8 record stream, record by record.
struct Record {
  uint16_t type = 0;
  // A view into the stream, so the stream's string must outlive the record and stay unchanged.
  std::string_view data;
  size_t offset = 0;  // of the record's header in the stream
};

std::vector<Record> records_of(std::string_view s) {
  std::vector<Record> out;
  size_t at = 0;
  // Each record has a four-byte header, type then length, so a record with 10 bytes of data puts
  // the next one 14 bytes further on.
  while (at + 4 <= s.size()) {
    const uint16_t type = u16(s, at);
    const uint16_t len = u16(s, at + 2);
    if (at + 4 + len > s.size()) break;  // a last record cut short: the rest is unreadable
    out.push_back({type, s.substr(at + 4, len), at});
    at += 4 + len;
  }
  return out;
}

// Reads strings that may continue across CONTINUE records: at each record
// boundary inside a string's characters a new option byte says whether the
// rest is one byte or two per character.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  bool at_end() const { return segment_ >= segments_.size(); }

  uint8_t byte() {
    // The step to the next segment is made when a byte is wanted, not when the last one is taken,
    // so that string() can still notice the boundary and read its option byte.
    next_segment_if_done();
    if (at_end()) throw OfficeExtractError("a string table runs past its records");
    return static_cast<uint8_t>(segments_[segment_][pos_++]);
  }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t dword() { return static_cast<uint32_t>(word()) | (static_cast<uint32_t>(word()) << 16); }
  void skip(size_t n) {
    while (n > 0) {
      next_segment_if_done();
      if (at_end()) throw OfficeExtractError("a string table runs past its records");
      // Takes what the current segment has left and carries on in the next. No option byte is
      // expected here, since that applies only to a string's characters.
      const size_t take = std::min(n, segments_[segment_].size() - pos_);
      pos_ += take;
      n -= take;
    }
  }

  // An XLUnicodeRichExtendedString.
  std::string string() {
    // The layout is a character count, option flags, an optional count of formatting runs, an
    // optional size of extra data, then the characters, the runs and the extra data.
    const uint16_t count = word();
    const uint8_t flags = byte();
    bool wide = flags & 0x01;
    const uint16_t runs = (flags & 0x08) ? word() : 0;
    const uint32_t ext = (flags & 0x04) ? dword() : 0;
    std::u32string chars;
    for (uint16_t i = 0; i < count; ++i) {
      // The boundary is tested before each character, because the new record's first byte is an
      // option byte and not text. A string of ten characters with six in the first record may
      // therefore switch width for the last four.
      if (segment_ < segments_.size() && pos_ >= segments_[segment_].size()) {
        ++segment_;
        pos_ = 0;
        wide = byte() & 0x01;
      }
      chars.push_back(wide ? word() : byte());
    }
    // Formatting runs take four bytes each. They and the extra data are not used, but must be
    // passed over exactly or the next string would start in the wrong place.
    skip(static_cast<size_t>(runs) * 4 + ext);
    for (char32_t& c : chars) {
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    }
    return utf8_encode(chars);
  }

 private:
  void next_segment_if_done() {
    // A loop and not a single step, so that empty records are passed over.
    while (segment_ < segments_.size() && pos_ >= segments_[segment_].size()) {
      ++segment_;
      pos_ = 0;
    }
  }
  std::vector<std::string_view> segments_;
  size_t segment_ = 0, pos_ = 0;
};

// An XLUnicodeString (2-byte count) or ShortXLUnicodeString (1-byte count)
// inside one record.
std::string record_string(std::string_view d, size_t at, bool short_count) {
  const size_t count = short_count ? static_cast<unsigned char>(d.at(at)) : u16(d, at);
  at += short_count ? 1 : 2;
  // A record that ends after the count has no option byte and no text.
  if (at >= d.size()) return "";
  const bool wide = static_cast<unsigned char>(d[at]) & 0x01;
  ++at;
  // The stored count is clipped to what the record holds, so a false count shortens the string and
  // does not read past the record.
  const size_t bytes = std::min(count * (wide ? 2 : 1), d.size() - at);
  return wide ? utf16le_to_utf8(d.substr(at, bytes)) : windows_1252(d.substr(at, bytes));
}

double rk_number(uint32_t rk) {
  double v;
  // Bit 1 marks a 30-bit integer and bit 0 a value to be divided by 100: 49383 is 12345 * 4 + 3,
  // so it stands for 123.45.
  if (rk & 0x02) {
    // The shift is done on the signed value, so negative integers keep their sign.
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    // Otherwise the upper 30 bits are the top of a double whose remaining bits are zero:
    // 0x3FF00000 gives 1.0.
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 0x01) ? v / 100 : v;
}

// ---------------------------------------------------------------- PowerPoint

constexpr uint16_t kSlideListWithText = 0x0FF0;
constexpr uint16_t kSlidePersistAtom = 0x03F3;
constexpr uint16_t kTextCharsAtom = 0x0FA0;
constexpr uint16_t kTextBytesAtom = 0x0FA8;
constexpr uint16_t kSlide = 0x03EE;
constexpr uint16_t kNotes = 0x03F0;
constexpr uint16_t kMainMaster = 0x03F8;
constexpr uint16_t kShapeContainer = 0xF004;
constexpr uint16_t kPlaceholderAtom = 0x0BC3;

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    // A carriage return separates paragraphs and 0x0B marks a line break inside one; both split
    // here, and blank lines are dropped.
    if (c == '\r' || c == '\n' || c == '\x0B') {
      if (!trim(line).empty()) out.emplace_back(trim(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!trim(line).empty()) out.emplace_back(trim(line));
  return out;
}

struct PptText {
  // One entry for each slide announced in the list, including slides without text, so an index
  // here gives the slide's number.
  std::vector<std::vector<std::string>> slides;  // from the slide list
  std::vector<std::string> notes;
  std::vector<std::string> drawn;   // text atoms inside slides' drawings
  std::vector<std::string> master;  // the masters' own shapes' text, never their placeholders' prompts
};

// Whether a record of `type` lies anywhere in [from, to).
bool holds_record(std::string_view s, size_t from, size_t to, uint16_t type, int depth) {
  // Each record has an eight-byte header: version and instance, type, then the length of its body.
  for (size_t at = from; at + 8 <= to;) {
    const uint16_t ver_instance = u16(s, at);
    const uint32_t len = u32(s, at + 4);
    const size_t body = at + 8;
    // A length beyond the enclosing range ends the search as not found, which also keeps the reads
    // below inside the range.
    if (len > to - body) return false;
    if (u16(s, at + 2) == type) return true;
    // Version 0xF marks a container. The depth limit bounds the recursion for records nested
    // without end.
    if ((ver_instance & 0x0F) == 0x0F && depth < 64 && holds_record(s, body, body + len, type, depth + 1)) return true;
    at = body + len;
  }
  return false;
}

// Sorts text atoms by where they lie. `list_instance` is that of the enclosing slide list, or -1
// outside one; `container` is the nearest enclosing slide, notes page or master, or 0. Both are
// handed down through the recursion, as an atom does not say itself what it belongs to.
void walk_ppt(std::string_view s, size_t from, size_t to, int depth, PptText& out, int list_instance,
              uint16_t container, bool placeholder = false) {
  size_t at = from;
  while (at + 8 <= to) {
    const uint16_t ver_instance = u16(s, at);
    const uint16_t type = u16(s, at + 2);
    const uint32_t len = u32(s, at + 4);
    const size_t body = at + 8;
    if (len > to - body) break;  // a record cut short ends the walk of its container
    const bool is_container = (ver_instance & 0x0F) == 0x0F;
    if (is_container && depth < 64) {
      // The upper twelve bits are the instance number; for a slide list it tells which list this
      // is, 0 for slides and 2 for notes.
      const int instance = type == kSlideListWithText ? (ver_instance >> 4) : list_instance;
      // A master's placeholder holds the prompt a slide replaces ("Click to
      // edit Master title style"), not text any slide shows.
      const bool in_placeholder = placeholder || (type == kShapeContainer && container == kMainMaster &&
                                                  holds_record(s, body, body + len, kPlaceholderAtom, depth + 1));
      walk_ppt(s, body, body + len, depth + 1, out, instance,
               type == kSlide || type == kNotes || type == kMainMaster ? type : container, in_placeholder);
    } else if (type == kSlidePersistAtom && list_instance == 0) {
      // Opens the next slide. Text atoms follow their slide's entry in the list, so they go to the
      // slide opened last.
      out.slides.emplace_back();
    } else if (type == kTextCharsAtom || type == kTextBytesAtom) {
      const std::string_view raw = s.substr(body, len);
      // The byte form stores just the low byte of each character, which makes it Latin-1.
      const std::string text = type == kTextCharsAtom ? utf16le_to_utf8(raw) : decode_latin1(raw);
      std::vector<std::string> lines = text_lines(text);
      // Order matters: text in the slide list is credited to its slide first, then notes, then
      // drawings, then masters. Text that fits none of these is left out.
      if (list_instance == 0 && !out.slides.empty()) {
        for (auto& l : lines) out.slides.back().push_back(std::move(l));
      } else if (list_instance == 2 || container == kNotes) {
        for (auto& l : lines) out.notes.push_back(std::move(l));
      } else if (container == kSlide) {
        for (auto& l : lines) out.drawn.push_back(std::move(l));
      } else if (container == kMainMaster && !placeholder) {
        for (auto& l : lines) out.master.push_back(std::move(l));
      }
    }
    // The step uses the record's stated length whether or not it was entered, so an unknown type
    // is passed over whole.
    at = body + len;
  }
}

}  // namespace

Content read_doc(const CompoundFile& file) {
  const std::string word = stream(file, {"WordDocument"});
  // 0xA5EC is the mark Word 97-2003 files begin with, and the size test makes sure the fixed part
  // of the header is there.
  if (word.size() < 0x200 || u16(word, 0) != 0xA5EC) throw OfficeExtractError("not a Word 97-2003 document");
  const uint16_t flags = u16(word, 0x0A);
  if (flags & 0x0100) throw OfficeExtractError("the document is password-protected");
  // A document may contain two table streams, and this flag says which one is current; the other
  // must not be read in its place.
  const std::string table = stream(file, {(flags & 0x0200) ? "1Table" : "0Table"});
  const size_t csw = u16(word, 32);
  // The header's arrays vary in length, so each position is worked out from the count before it.
  // With 14 words and 22 double words, lw_at is 62 and fc_at is 62 + 2 + 88 + 2 = 154.
  const size_t lw_at = 34 + csw * 2;
  const size_t cslw = u16(word, lw_at);
  const size_t fc_at = lw_at + 2 + cslw * 4 + 2;
  // The number of characters in the main text. If the header is too short to say, it is 0 and all
  // the text goes under the second heading.
  const uint32_t ccp_text = cslw > 3 ? u32(word, lw_at + 2 + 3 * 4) : 0;
  // From fc_at on come pairs of offset and length, eight bytes a pair; number 33 locates the piece
  // table in the table stream.
  const uint32_t fc_clx = u32(word, fc_at + 33 * 8);
  const uint32_t lcb_clx = u32(word, fc_at + 33 * 8 + 4);
  // The sum is made in size_t, so that two large 32-bit values do not wrap round and pass the
  // test.
  if (lcb_clx == 0 || static_cast<size_t>(fc_clx) + lcb_clx > table.size()) {
    throw OfficeExtractError("the document's piece table is missing or outside its stream");
  }
  const std::string_view clx = std::string_view(table).substr(fc_clx, lcb_clx);
  size_t at = 0;
  while (at < clx.size() && clx[at] == 0x01) at += 3 + u16(clx, at + 1);  // formatting runs before the table
  if (at >= clx.size() || clx[at] != 0x02) throw OfficeExtractError("the document's piece table cannot be read");
  const uint32_t lcb = u32(clx, at + 1);
  if (lcb < 4 || at + 5 + lcb > clx.size()) throw OfficeExtractError("the document's piece table is cut short");
  const std::string_view plc = clx.substr(at + 5, lcb);
  // For n pieces the table holds n + 1 positions of four bytes and n descriptors of eight, 4 + 12n
  // in all; a length of 28 means two pieces.
  const size_t pieces = (lcb - 4) / 12;

  WordLists lists(word, table, fc_at, u16(word, fc_at - 2));
  WordText body, rest;
  size_t cp_total = 0;
  for (size_t i = 0; i < pieces; ++i) {
    const uint32_t cp_start = u32(plc, i * 4);
    const uint32_t cp_end = u32(plc, (i + 1) * 4);
    // An empty or backward piece has no text, and skipping it keeps the subtraction below from
    // wrapping.
    if (cp_end <= cp_start) continue;
    const size_t count = cp_end - cp_start;
    // Counted before the piece is decoded, because pieces may point to the same bytes and so claim
    // far more text than the file holds.
    if ((cp_total += count) > kMaxCharacters) throw OfficeExtractError("the document holds implausibly much text");
    // Descriptors begin after the n + 1 positions, and the file offset stands two bytes into each.
    const uint32_t fc = u32(plc, (pieces + 1) * 4 + i * 8 + 2);
    const bool compressed = fc & 0x40000000;
    // Bit 30 marks one-byte text, whose offset is stored doubled: 0x40001000 means byte 0x800.
    const size_t offset = compressed ? (fc & ~0x40000000u) / 2 : fc;
    const size_t bytes = count * (compressed ? 1 : 2);
    // The offset is tested first, so the subtraction in the second test cannot wrap.
    if (offset > word.size() || bytes > word.size() - offset) {
      throw OfficeExtractError("a piece of the document's text lies outside its stream");
    }
    const std::string_view raw = std::string_view(word).substr(offset, bytes);
    const std::u32string chars = utf8_decode(compressed ? windows_1252(raw) : utf16le_to_utf8(raw));
    for (size_t k = 0; k < chars.size(); ++k) {
      // Decided for each character, since one piece may run across the end of the main text.
      WordText& to = cp_start + k < ccp_text ? body : rest;
      // The label is set before the mark is added, because adding the mark ends the paragraph and
      // uses it up. Paragraphs are looked up by the mark's byte offset in the stream, hence the
      // factor for character width.
      if (chars[k] == 0x0D) to.label(lists.next_label(static_cast<uint32_t>(offset + k * (compressed ? 1 : 2))));
      to.add(chars[k]);
    }
  }
  Content out = body.finish();
  Content more = rest.finish();
  if (!more.empty()) {
    out.push_back(heading(2, "Notes, headers and comments"));
    for (auto& b : more) out.push_back(std::move(b));
  }
  return out;
}

namespace {

// A cell's error value as the spreadsheet shows it.
std::string cell_error(unsigned char code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    default:
      // Codes not listed above are shown as #N/A.
      return "#N/A";
  }
}

}  // namespace

Content read_xls(const CompoundFile& file) {
  std::string book = stream(file, {"Workbook", "Book"});
  // Made read-only with the built-in default password, a workbook opens
  // without asking in every spreadsheet program; any other password is refused.
  const bool decrypted = decrypt_biff8(book, kDefaultWorkbookPassword);
  // The records are views into `book`, so it must be decrypted before this line and left unchanged
  // after it.
  const std::vector<Record> records = records_of(book);
  // Excel 97-2003 (BIFF8), or Excel 5.0/95 (BIFF5), whose strings are one
  // byte a character in the workbook's code page, with no option byte.
  if (records.empty() || records[0].type != 0x0809 ||
      (u16(records[0].data, 0) != 0x0600 && u16(records[0].data, 0) != 0x0500)) {
    throw OfficeExtractError("not an Excel 5.0-2003 workbook");
  }
  const bool biff5 = u16(records[0].data, 0) == 0x0500;
  std::optional<CodePage> code_page;  // BIFF5's CODEPAGE record; Windows-1252 without one
  // Both string layouts behind one call: BIFF8 has an option byte after the count, BIFF5 goes
  // straight on to the characters. `at` is the position of the count.
  const auto text = [&](std::string_view d, size_t at, bool short_count) -> std::string {
    if (!biff5) return record_string(d, at, short_count);
    if (at + (short_count ? 1 : 2) > d.size()) return "";
    const size_t count = short_count ? static_cast<unsigned char>(d[at]) : u16(d, at);
    at += short_count ? 1 : 2;
    const std::string_view bytes = d.substr(at, std::min(count, d.size() - at));
    return code_page ? code_page->decode_replacing(bytes) : windows_1252(bytes);
  };
  std::vector<std::string> strings;
  std::vector<std::pair<uint32_t, std::string>> sheets;                         // BOF offset, name
  // Ordered maps, so rows and columns come out sorted whatever order the records had.
  std::map<size_t, std::map<uint32_t, std::map<uint32_t, std::string>>> cells;  // sheet → row → col
  // sheet → its printed header and footer (once each), then its comments and text boxes' text
  std::map<size_t, std::vector<std::string>> margins;
  // -1 outside a known sheet, where put() discards what it is given.
  int sheet = -1;
  uint16_t object_type = 0;  // of the last OBJ record: 0x19 a comment, 0x06 a text box …
  // Set by a formula whose result is text, which arrives in a later STRING record for the
  // remembered cell.
  bool want_string = false;
  uint32_t string_row = 0, string_col = 0;
  size_t cell_count = 0;
  // Number formats: the workbook's own (FORMAT), each cell style's (XF, in
  // order) and the date system (1904).
  std::map<uint16_t, std::string> format_codes;
  std::vector<uint16_t> xf_formats;
  bool date1904 = false;
  auto shown = [&](double value, uint16_t ixfe) {
    // A cell names a style, the style names a format; an index outside the style table falls back
    // to format 0, the general one. The workbook's own code for a format comes before the built-in
    // one.
    const uint16_t ifmt = ixfe < xf_formats.size() ? xf_formats[ixfe] : 0;
    auto it = format_codes.find(ifmt);
    return format_number(value, it != format_codes.end() ? it->second : builtin_format_code(ifmt), date1904);
  };

  auto put = [&](uint32_t row, uint32_t col, std::string text) {
    // Empty text makes no entry, so a sheet with nothing but blank cells is output without a
    // table.
    if (sheet < 0 || text.empty()) return;
    // Counts writes, so a cell written twice counts twice; its later value replaces the earlier
    // one.
    if (++cell_count > 4'000'000) throw OfficeExtractError("the workbook holds implausibly many cells");
    cells[static_cast<size_t>(sheet)][row][col] = std::move(text);
  };

  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view d = r.data;
    switch (r.type) {
      case 0x002F:
        if (!decrypted) throw OfficeExtractError("the workbook is password-protected");
        break;
      case 0x0809: {  // BOF: a sheet's substream begins here
        sheet = -1;
        for (size_t k = 0; k < sheets.size(); ++k) {
          // Sheets are matched by stream offset. A substream that matches none, such as the
          // workbook's own at the start, leaves -1 and its cells are ignored.
          if (sheets[k].first == r.offset) sheet = static_cast<int>(k);
        }
        break;
      }
      case 0x041E:  // FORMAT
        if (d.size() >= 3) format_codes[u16(d, 0)] = text(d, 2, biff5);
        break;
      case 0x00E0:  // XF
        // Cells refer to styles by position, so the order of these entries must follow the
        // records.
        if (d.size() >= 4) xf_formats.push_back(u16(d, 2));
        break;
      case 0x0022:  // 1904
        if (d.size() >= 2) date1904 = u16(d, 0) == 1;
        break;
      case 0x0085:  // BOUNDSHEET
        if (d.size() >= 7) sheets.emplace_back(u32(d, 0), text(d, 6, true));
        break;
      case 0x0042:  // CODEPAGE (BIFF8 says 1200, UTF-16, and means it of every string)
        if (biff5 && d.size() >= 2) {
          const uint16_t cp = u16(d, 0);
          code_page = CodePage::windows(cp == 0x8000 ? 10000 : cp == 0x8001 ? 1252 : cp);  // Mac Roman, Windows
        }
        break;
      case 0x00FC: {  // SST, continued
        // The table may be longer than one record allows, so the CONTINUE records right after it
        // are gathered and read as one sequence.
        std::vector<std::string_view> segments{d};
        for (size_t k = i + 1; k < records.size() && records[k].type == 0x003C; ++k)
          segments.push_back(records[k].data);
        ContinuedReader reader(segments);
        // Skips the total number of uses; the count of distinct strings comes next.
        reader.skip(4);
        const uint32_t unique = reader.dword();
        for (uint32_t k = 0; k < unique && !reader.at_end(); ++k) strings.push_back(reader.string());
        break;
      }
      case 0x00FD:  // LABELSST
        if (d.size() >= 10) {
          const uint32_t isst = u32(d, 6);
          // An index beyond the table leaves the cell out.
          if (isst < strings.size()) put(u16(d, 0), u16(d, 2), strings[isst]);
        }
        break;
      case 0x0204:  // LABEL
      case 0x00D6:  // RSTRING
        if (d.size() >= 8) put(u16(d, 0), u16(d, 2), text(d, 6, false));
        break;
      case 0x0203:  // NUMBER
        if (d.size() >= 14) put(u16(d, 0), u16(d, 2), shown(f64(d, 6), u16(d, 4)));
        break;
      case 0x027E:  // RK
        if (d.size() >= 10) put(u16(d, 0), u16(d, 2), shown(rk_number(u32(d, 6)), u16(d, 4)));
        break;
      case 0x00BD: {  // MULRK
        if (d.size() < 6) break;
        const uint16_t row = u16(d, 0);
        const uint16_t first = u16(d, 2);
        // The six bytes outside the list are row, first column and last column; each cell takes
        // six more. A record of 24 bytes holds three cells.
        const size_t n = (d.size() - 6) / 6;
        for (size_t k = 0; k < n; ++k)
          put(row, first + static_cast<uint32_t>(k), shown(rk_number(u32(d, 4 + k * 6 + 2)), u16(d, 4 + k * 6)));
        break;
      }
      case 0x0006:  // FORMULA: its cached result
        if (d.size() >= 14) {
          const uint16_t row = u16(d, 0), col = u16(d, 2);
          // Two 0xFF bytes at the top of the result mean it is not a number; byte 6 then gives its
          // kind and byte 8 its value.
          if (static_cast<unsigned char>(d[12]) == 0xFF && static_cast<unsigned char>(d[13]) == 0xFF) {
            const auto kind = static_cast<unsigned char>(d[6]);
            if (kind == 0) {
              want_string = true;
              string_row = row;
              string_col = col;
            } else if (kind == 1) {
              put(row, col, d[8] ? "TRUE" : "FALSE");
            } else if (kind == 2) {
              put(row, col, cell_error(static_cast<unsigned char>(d[8])));
            }
          } else {
            put(row, col, shown(f64(d, 6), u16(d, 4)));
          }
        }
        break;
      case 0x0014:  // HEADER
      case 0x0015:  // FOOTER (empty records: none)
        if (sheet >= 0 && d.size() >= 3) {
          const std::string line = printed_margin_text(text(d, 0, biff5));
          if (line.empty()) break;
          const std::string entry = std::string(r.type == 0x0014 ? "Header: " : "Footer: ") + line;
          std::vector<std::string>& listed = margins[static_cast<size_t>(sheet)];
          // A header or footer already listed for this sheet is not added again.
          if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(entry);
        }
        break;
      case 0x0207:  // STRING: a formula's string result
        if (want_string && d.size() >= 2) put(string_row, string_col, text(d, 0, false));
        // Cleared whatever happened, so a stray STRING record cannot overwrite the last formula's
        // cell.
        want_string = false;
        break;
      case 0x0205:  // BOOLERR
        if (d.size() >= 8) {
          put(u16(d, 0), u16(d, 2),
              d[7] == 0 ? (d[6] ? "TRUE" : "FALSE") : cell_error(static_cast<unsigned char>(d[6])));
        }
        break;
      case 0x005D:  // OBJ: its first part says what the object is
        // Remembered for the text record that follows, which does not say itself whether it
        // belongs to a comment.
        object_type = d.size() >= 6 && u16(d, 0) == 0x0015 ? u16(d, 4) : 0;
        break;
      case 0x01B6:  // TXO: a comment's or a text box's text, in the CONTINUE records after it
        if (sheet >= 0 && d.size() >= 14 && !biff5) {
          const size_t chars = u16(d, 10);
          std::string text;
          size_t read = 0;
          // Stops once the stated number of characters has been read, because a further CONTINUE
          // record holds formatting and not text.
          for (size_t k = i + 1; k < records.size() && records[k].type == 0x003C && read < chars; ++k) {
            const std::string_view c = records[k].data;
            if (c.empty()) break;
            const bool wide = c[0] & 0x01;
            // Each of these records begins with its own option byte, so the width is chosen anew
            // and one byte is taken off the size.
            const size_t n = std::min(chars - read, (c.size() - 1) / (wide ? 2 : 1));
            const std::string_view bytes = c.substr(1, n * (wide ? 2 : 1));
            text += wide ? utf16le_to_utf8(bytes) : windows_1252(bytes);
            read += n;
          }
          std::string line(trim(text));
          for (char& ch : line) {
            if (ch == '\n' || ch == '\r') ch = ' ';
          }
          if (!line.empty())
            margins[static_cast<size_t>(sheet)].push_back(object_type == 0x19 ? "Comment: " + line : line);
        }
        break;
      default:
        break;
    }
  }

  Content out;
  for (size_t k = 0; k < sheets.size(); ++k) {
    // Sheets come out in the order the workbook lists them, and each gets its heading even when it
    // has no cells.
    out.push_back(heading(2, sheets[k].second));
    const auto print_margins = [&] {
      for (const std::string& line : margins[k]) out.push_back(paragraph(line));
    };
    auto it = cells.find(k);
    if (it == cells.end()) {
      print_margins();
      continue;
    }
    // Columns by their number; when the grid would be mostly empty and huge,
    // only the columns that hold something (column 1 always).
    uint32_t columns = 0;
    // Starts with column 0, so the first column keeps its place even when empty.
    std::set<uint32_t> used{0};
    for (const auto& [row, cols] : it->second) {
      // The map is sorted, so its last key is the row's rightmost column.
      columns = std::max(columns, cols.rbegin()->first + 1);
      for (const auto& [col, text] : cols) used.insert(col);
    }
    std::map<uint32_t, size_t> position;
    // 20,000 rows reaching column 256 would make 5,120,000 cells, over the limit, so unused
    // columns are dropped. The product is made in 64 bits to keep it from wrapping.
    if (static_cast<uint64_t>(it->second.size()) * columns > 4'000'000) {
      // The size is taken before the insertion, so used columns 0, 3 and 7 map to 0, 1 and 2.
      for (uint32_t col : used) position.emplace(col, position.size());
    } else {
      for (uint32_t col = 0; col < columns; ++col) position.emplace(col, col);
    }
    Block t{Block::Kind::kTable, 0, "", "", {}};
    for (const auto& [row, cols] : it->second) {
      // Every row gets the full width, so the table stays rectangular.
      std::vector<std::string> line(position.size());
      for (const auto& [col, text] : cols) line[position.at(col)] = text;
      t.rows.push_back(std::move(line));
    }
    out.push_back(std::move(t));
    print_margins();
  }
  return out;
}

Content read_ppt(const CompoundFile& file) {
  const std::string doc = stream(file, {"PowerPoint Document"});
  PptText text;
  // Starts outside any slide list (-1) and outside any slide, notes page or master (0).
  walk_ppt(doc, 0, doc.size(), 0, text, -1, 0);
  Content out;
  // Lines already output. Text from the slide list is recorded but never held back, so a line
  // repeated on two slides is shown on both.
  std::set<std::string> shown;
  for (size_t i = 0; i < text.slides.size(); ++i) {
    out.push_back(heading(2, "Slide " + std::to_string(i + 1)));
    if (text.slides[i].empty()) out.push_back(paragraph("(no text on this slide)"));
    for (const auto& line : text.slides[i]) {
      shown.insert(line);
      out.push_back(paragraph(line));
    }
  }
  Content drawn;
  for (const auto& line : text.drawn) {
    // A slide's text can be stored both in the list and in its drawing; just the lines not seen
    // before are kept.
    if (shown.insert(line).second) drawn.push_back(paragraph(line));
  }
  if (!drawn.empty()) {
    out.push_back(heading(2, "Other text on the slides"));
    for (auto& b : drawn) out.push_back(std::move(b));
  }
  if (!text.notes.empty()) {
    out.push_back(heading(2, "Speaker notes"));
    for (const auto& line : text.notes) out.push_back(paragraph(line));
  }
  Content master;
  for (const auto& line : text.master) {
    // Compared last, so master text already shown on a slide or in a drawing is not repeated.
    if (shown.insert(line).second) master.push_back(paragraph(line));
  }
  if (!master.empty()) {
    out.push_back(heading(2, "Text on the slide masters and layouts"));
    for (auto& b : master) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace velloran::ingestion::office
