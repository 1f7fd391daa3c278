#include "ingestion/text_converter.h"

#include <cstdio>
#include <utility>

#include "common/codepage.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "ingestion/conversion_stamps.h"
#include "ingestion/pdf_layout.h"
#include "parsers/csv_dialect.h"
#include "parsers/html_text.h"
#include "parsers/rtf_text.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;
using layout::Face;
using layout::Paragraph;
using layout::Style;

namespace {

constexpr size_t kSniffSample = 4096;  // characters
constexpr size_t kWideCsv = 12;        // columns
constexpr int kTabStop = 4;

Style body_style() { return Style{Face::kSans, 10, 13}; }
Style mono_style() { return Style{Face::kMono, 8.5, 11}; }

layout::TableStyle csv_table_style() { return layout::grid_table_style(8, 10, layout::rgb(0x999999), 0.4, 3, 2); }

bool only_blanks(std::string_view s) { return trim(s).empty(); }

// Lines split at any line break: CR LF, CR, LF, form feed, vertical tab,
// NEL, and the Unicode line and paragraph separators.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Length in bytes of the break found at i, 0 for none. The loop's own ++i covers one of them,
    // hence the brk - 1 below.
    size_t brk = 0;
    if (c == '\n' || c == '\f' || c == '\v')
      brk = 1;
    else if (c == '\r')
      brk = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (text.compare(i, 2, "\xC2\x85") == 0)
      brk = 2;
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
      brk = 3;
    if (brk) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it must be cleared before the next line
      // is collected.
      line.clear();
      i += brk - 1;
    } else {
      line.push_back(c);
    }
  }
  // A last line without a break is kept, but a final break adds no empty line: "a\r\n\nb\n" gives
  // "a", "" and "b".
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// One line as a paragraph's markup: tabs expanded to every fourth column,
// leading spaces kept as non-breaking spaces, an empty line kept as a blank.
std::string line_markup(std::string_view line) {
  std::u32string out;
  int column = 0;
  // Decoded first so that columns count characters, not bytes.
  for (char32_t c : utf8_decode(line)) {
    if (c == '\t') {
      // A tab adds at least one space, then fills up to the next stop: after "ab" it adds two, at
      // column 4 it adds four.
      do {
        out.push_back(' ');
        ++column;
      } while (column % kTabStop != 0);
    } else {
      out.push_back(c);
      ++column;
    }
  }
  // Done after the tabs are expanded, so indentation made with tabs is kept too.
  size_t lead = 0;
  while (lead < out.size() && out[lead] == ' ') out[lead++] = 0xA0;
  if (out.empty()) out.push_back(0xA0);
  return layout::escape_markup(utf8_encode(out));
}

std::vector<layout::Flowable> text_lines(std::string_view text, const Style& style) {
  std::vector<layout::Flowable> out;
  if (only_blanks(text)) {
    out.emplace_back(Paragraph{"(empty file)", body_style()});
    return out;
  }
  for (const std::string& line : split_lines(text)) out.emplace_back(Paragraph{line_markup(line), style});
  return out;
}

// The first `n` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, size_t n) {
  // Counts lead bytes and takes their continuation bytes along, so the sample never ends inside a
  // character. Shorter text is returned whole.
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < n; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

layout::Document text_document(const std::string& name) {
  layout::Document d;
  d.title = name;
  d.page = converter_page();
  d.footer_left = rerendered_footer(name);
  return d;
}

int render_csv(const std::string& text, const std::string& name, const fs::path& dest,
               std::vector<ConversionWarning>& warnings) {
  layout::Document doc = text_document(name);
  if (only_blanks(text)) {
    doc.content.emplace_back(Paragraph{"(empty file)", body_style()});
    return layout::render_pdf(doc, dest);
  }
  // Guessed from the opening sample only, with the default dialect when no guess can be made; the
  // whole text is then parsed with it.
  const CsvDialect dialect = sniff_csv_dialect(first_characters(text, kSniffSample)).value_or(CsvDialect{});
  layout::Table table;
  table.rows = read_csv(text, dialect);
  size_t columns = 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  // Pads every row to the widest one, so the column count holds for the whole table.
  for (auto& row : table.rows) row.resize(columns);
  table.style = csv_table_style();
  table.rows_may_split = false;
  if (columns > kWideCsv) {
    warnings.push_back(
        {"Wide CSV (" + std::to_string(columns) + " columns) \u2014 columns are narrow; review carefully.",
         "action_required"});
  }
  doc.content.push_back(table);
  // The first try keeps each row on one page. A LayoutError leaves no output behind, so the same
  // document can be drawn again with splitting allowed; a failure of that second try goes to the
  // caller.
  try {
    return layout::render_pdf(doc, dest);
  } catch (const layout::LayoutError&) {
    // The document holds its own copy of the table, so the flag must be changed there and not in
    // `table`.
    std::get<layout::Table>(doc.content.back()).rows_may_split = true;
    warnings.push_back({"Some rows are longer than a page, so they continue on the next page.", "note"});
    return layout::render_pdf(doc, dest);
  }
}

}  // namespace

namespace {

struct Bom {
  std::string_view bytes;
  const char* charset;
};

// UTF-32 before UTF-16: FF FE 00 00 begins with UTF-16LE's mark.
constexpr Bom kBoms[] = {{"\xEF\xBB\xBF", "UTF-8"},
                         {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32LE"},
                         {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32BE"},
                         {"\xFF\xFE", "UTF-16LE"},
                         {"\xFE\xFF", "UTF-16BE"}};

// "UTF-16LE" or "UTF-16BE" when the zero bytes fall on one side of the
// pairs, as mostly-ASCII UTF-16 writes them.
const char* sniffed_utf16(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.size() % 2 != 0) return nullptr;
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < bytes.size(); ++i) (i % 2 ? odd : even) += bytes[i] == '\0';
  const size_t pairs = bytes.size() / 2;
  if (odd * 10 >= pairs * 4 && even * 20 < pairs) return "UTF-16LE";
  if (even * 10 >= pairs * 4 && odd * 20 < pairs) return "UTF-16BE";
  return nullptr;
}

bool is_cyrillic_lower(char32_t c) { return (c >= 0x0430 && c <= 0x044F) || c == 0x0451; }
bool is_cyrillic_upper(char32_t c) { return (c >= 0x0410 && c <= 0x042F) || c == 0x0401; }

struct CyrillicGuess {
  std::string text;
  const char* name = nullptr;
};

// Russian and its neighbours written in one of their 8-bit code pages: the
// right one reads nearly every byte above 0x7F as a letter, and most
// letters lower case (the others read the same bytes as capitals, box
// drawing or accented Latin).
std::optional<CyrillicGuess> cyrillic_guess(std::string_view bytes) {
  size_t high = 0, ascii_letters = 0;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    high += b >= 0x80;
    ascii_letters += (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  }
  // Western text has an accented letter here and there, never most of them.
  if (high < 8 || high * 2 < ascii_letters) return std::nullopt;
  std::optional<CyrillicGuess> best;
  size_t best_lower = 0;
  for (const auto& [charset, name] : {std::pair{"windows-1251", "Windows-1251"}, std::pair{"IBM866", "IBM866 (cp866)"},
                                      std::pair{"KOI8-R", "KOI8-R"}}) {
    std::optional<std::string> text = decode_charset(charset, bytes, true);
    if (!text) continue;
    size_t lower = 0, upper = 0;
    for (char32_t c : utf8_decode(*text)) {
      lower += is_cyrillic_lower(c);
      upper += is_cyrillic_upper(c);
    }
    if ((lower + upper) * 10 < high * 8 || lower <= upper * 2) continue;
    if (!best || lower > best_lower) {
      best = CyrillicGuess{std::move(*text), name};
      best_lower = lower;
    }
  }
  return best;
}

struct DetectedText {
  std::string text;
  std::string charset;
};

// Text in a code page of its own script — Japanese, Chinese, Korean,
// Greek, Hebrew, Arabic, Turkish, Central European — as ICU's detector
// tells it from the bytes, when it is fairly sure and the encoding reads
// every byte. Cyrillic is left to its own letters' test (the detector does
// not know cp866), and Western text to Windows-1252.
std::optional<DetectedText> detected_text(std::string_view bytes) {
  static const std::set<std::string> kLeftToOthers = {
      "UTF-8",      "UTF-16LE", "UTF-16BE",     "UTF-32LE",   "UTF-32BE",   "ISO-8859-1", "windows-1252",
      "ISO-8859-5", "KOI8-R",   "windows-1251", "IBM420_rtl", "IBM420_ltr", "IBM424_rtl", "IBM424_ltr"};
  const std::vector<CharsetGuess> guesses = detect_charsets(bytes);
  if (guesses.empty() || kLeftToOthers.count(guesses.front().charset)) return std::nullopt;
  const CharsetGuess& best = guesses.front();
  if (best.confidence < 30) return std::nullopt;
  // Hebrew in logical order is ISO-8859-8 to the converter.
  const std::string charset = best.charset == "ISO-8859-8-I" ? "ISO-8859-8" : best.charset;
  std::optional<std::string> text = decode_charset(charset, bytes, true);
  if (!text) return std::nullopt;
  return DetectedText{std::move(*text), charset};
}

}  // namespace

std::optional<std::string> declared_html_charset(std::string_view bytes) {
  static const Regex meta("<meta[^>]*charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9_.:\\-]+)", true);
  const std::string_view head = bytes.substr(0, 4096);
  const std::vector<RegexMatch> found = meta.find_all(head);
  if (found.empty() || found.front().groups.empty() || found.front().groups[0].first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto [start, end] = found.front().groups[0];
  return std::string(head.substr(start, end - start));
}

DecodedText decode_text_bytes(std::string_view bytes, const std::optional<std::string>& declared) {
  for (const Bom& bom : kBoms) {
    if (!starts_with(bytes, bom.bytes)) continue;
    const std::string_view rest = bytes.substr(bom.bytes.size());
    if (std::string(bom.charset) == "UTF-8") {
      if (is_valid_utf8(rest)) return {std::string(rest), {}};
      break;  // a mark followed by other bytes: read on as if it were not there
    }
    if (std::optional<std::string> text = decode_charset(bom.charset, rest, false)) return {*text, {}};
  }
  if (declared && !is_valid_utf8(bytes)) {
    // A declared encoding is believed only where it reads every byte.
    if (std::optional<std::string> text = decode_charset(*declared, bytes, true)) return {*text, {}};
  }
  if (is_valid_utf8(bytes) && !sniffed_utf16(bytes)) {
    if (starts_with(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return {std::string(bytes), {}};
  }
  if (const char* utf16 = sniffed_utf16(bytes)) {
    if (std::optional<std::string> text = decode_charset(utf16, bytes, false)) {
      return {*text,
              {{std::string("File has no byte-order mark; read as ") + utf16 + " (a guess from its bytes).", "note"}}};
    }
  }
  if (std::optional<DetectedText> detected = detected_text(bytes)) {
    return {std::move(detected->text),
            {{"File was not valid UTF-8; read as " + detected->charset + " (a guess from its bytes: check the text).",
              "note"}}};
  }
  if (std::optional<CyrillicGuess> cyrillic = cyrillic_guess(bytes)) {
    return {std::move(cyrillic->text),
            {{std::string("File was not valid UTF-8; read as Cyrillic in ") + cyrillic->name +
                  " (a guess from its letters: check the text).",
              "note"}}};
  }
  if (auto text = CodePage::windows(1252)->decode(bytes)) {
    return {*text, {{"File was not valid UTF-8; decoded as Windows-1252.", "note"}}};
  }
  return {decode_latin1(bytes),
          {{"File was not valid UTF-8; decoded as Latin-1 with replacements (some characters may be wrong).",
            "action_required"}}};
}

ConversionResult convert_text(const fs::path& source, const fs::path& dest, const std::string& file_format,
                              size_t limit) {
  const std::string name = source.filename().string();
  uint64_t size = 0;
  std::string bytes = read_file_prefix(source, limit, &size);
  const bool cut = size > bytes.size();
  if (cut) {
    // Never end inside a UTF-8 sequence: drop a partial character at the cut.
    size_t keep = bytes.size();
    for (size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(bytes[keep - 1]) & 0xC0) == 0x80; ++back)
      --keep;
    if (keep > 0 && (static_cast<unsigned char>(bytes[keep - 1]) & 0xC0) == 0xC0) --keep;
    bytes.resize(keep);
  }
  const bool html = file_format == "htm" || file_format == "html";
  DecodedText decoded = decode_text_bytes(bytes, html ? declared_html_charset(bytes) : std::nullopt);
  ConversionResult r;
  r.output_pdf_path = dest;
  r.method = file_format == "htm" ? "html" : file_format;
  r.extraction_warnings = std::move(decoded.warnings);
  if (cut) r.extraction_warnings.push_back(text_cut_warning(size, limit, true));

  if (file_format == "csv") {
    r.pages_written = render_csv(decoded.text, name, dest, r.extraction_warnings);
    return r;
  }
  layout::Document doc = text_document(name);
  if (file_format == "txt") {
    doc.content = text_lines(decoded.text, mono_style());
  } else {
    std::string text;
    if (file_format == "rtf") {
      RtfText rtf = rtf_to_text(decoded.text);
      text = std::move(rtf.text);
      for (auto& w : rtf.warnings) r.extraction_warnings.push_back(std::move(w));
    } else {
      text = html_to_text(decoded.text);
    }
    doc.content = provenance_flowables(name);
    for (auto& f : text_lines(text, body_style())) doc.content.push_back(std::move(f));
  }
  r.pages_written = layout::render_pdf(doc, dest);
  return r;
}

}  // namespace velloran::ingestion
