#include "parsers/rtf_text.h"

#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/codepage.h"
#include "common/text.h"

namespace velloran::ingestion {

namespace {

const std::set<std::string> kSkippedDestinations = {"ffn",
                                                    "svb",
                                                    "falt",
                                                    "info",
                                                    "fname",
                                                    "panose",
                                                    "pgptbl",
                                                    "revtbl",
                                                    "filetbl",
                                                    "fonttbl",
                                                    "mmathpr",
                                                    "rsidtbl",
                                                    "xmlopen",
                                                    "colortbl",
                                                    "sp",
                                                    "xmlnstbl",
                                                    "datastore",
                                                    "generator",
                                                    "listtable",
                                                    "themedata",
                                                    "userprops",
                                                    "stylesheet",
                                                    "protusertbl",
                                                    "latentstyles",
                                                    "wgrffmtfilter",
                                                    "listoverridetable"};

const std::map<std::string, std::string> kWordText = {
    {"par", "\n"},        {"line", "\n"},          {"sect", "\n"},          {"page", "\n"},
    {"row", "\n"},        {"nestrow", "\n"},       {"cell", "\t"},          {"nestcell", "\t"},
    {"tab", "\t"},        {"emdash", "\u2014"},    {"endash", "\u2013"},    {"lquote", "\u2018"},
    {"rquote", "\u2019"}, {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"}, {"bullet", "\u2022"}};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The code page named by the first \ansicpg in the head of the file.
CodePage document_code_page(std::string_view rtf) {
  const std::string_view head = rtf.substr(0, 4096);
  const size_t at = head.find("\\ansicpg");
  if (at != std::string_view::npos) {
    size_t i = at + 8;
    int n = 0;
    while (i < head.size() && digit(head[i]) && n < 100000) n = n * 10 + (head[i++] - '0');
    if (auto cp = CodePage::windows(n)) return *cp;
  }
  return *CodePage::windows(1252);
}

// Removes blanks before line breaks, keeps at most one empty line in a row,
// and trims line breaks at both ends.
std::string tidy(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    }
    out.push_back(c);
  }
  std::string squeezed;
  squeezed.reserve(out.size());
  int breaks = 0;
  for (char c : out) {
    breaks = c == '\n' ? breaks + 1 : 0;
    if (breaks <= 2) squeezed.push_back(c);
  }
  const size_t first = squeezed.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  const size_t last = squeezed.find_last_not_of('\n');
  return squeezed.substr(first, last - first + 1);
}

// The Windows code page a font's \fcharset stands for; 0 for the
// document's own (ANSI, default) and for symbol fonts.
int charset_code_page(long long charset) {
  switch (charset) {
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 130:
      return 1361;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    case 254:
      return 437;
    case 255:
      return 850;
    default:
      return 0;
  }
}

// Each font of the font table with a character set of its own: font number
// → its code page. Read from the table's text (\fN … \fcharsetM … ;).
std::map<long long, CodePage> font_code_pages(std::string_view rtf) {
  std::map<long long, CodePage> out;
  const size_t table = rtf.find("\\fonttbl");
  if (table == std::string_view::npos) return out;
  // The table's group ends where its braces balance.
  size_t i = table, depth = 1;
  const size_t limit = std::min(rtf.size(), table + (1u << 20));
  long long font = -1;
  auto number_at = [&](size_t at, size_t* end) {
    long long n = 0;
    while (at < limit && digit(rtf[at]) && n < 1000000) n = n * 10 + (rtf[at++] - '0');
    *end = at;
    return n;
  };
  while (i < limit && depth > 0) {
    const char c = rtf[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      --depth;
      ++i;
    } else if (c == '\\' && rtf.compare(i, 9, "\\fcharset") == 0 && i + 9 < limit && digit(rtf[i + 9])) {
      size_t end = 0;
      const long long charset = number_at(i + 9, &end);
      if (font >= 0) {
        if (const int cp = charset_code_page(charset); cp != 0) {
          if (auto page = CodePage::windows(cp)) out.insert_or_assign(font, *page);
        }
      }
      i = end;
    } else if (c == '\\' && i + 2 < limit && rtf[i + 1] == 'f' && digit(rtf[i + 2])) {
      size_t end = 0;
      font = number_at(i + 2, &end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

class RtfReader {
 public:
  RtfReader(std::string_view rtf) : s_(rtf), code_page_(document_code_page(rtf)), fonts_(font_code_pages(rtf)) {}

  RtfText read() {
    for (size_t i = 0; i < s_.size();) {
      const char c = s_[i];
      if (c != '\\' || i + 1 >= s_.size() || s_[i + 1] != '\'') flush_bytes();
      if (c == '{') {
        ++depth_;
        ++i;
      } else if (c == '}') {
        if (skip_from_ && *skip_from_ >= depth_) skip_from_.reset();
        if (note_from_ && *note_from_ >= depth_) note_from_.reset();
        // The group's own \uc and font, if it set them, end with it.
        while (fallback_.size() > 1 && fallback_.back().first >= depth_) fallback_.pop_back();
        while (font_.size() > 1 && font_.back().first >= depth_) font_.pop_back();
        --depth_;
        ++i;
      } else if (c == '\r' || c == '\n') {
        ++i;
      } else if (c == '\\') {
        i = control(i + 1);
      } else {
        // One character (all of its UTF-8 bytes).
        size_t len = 1;
        while (i + len < s_.size() && (static_cast<unsigned char>(s_[i + len]) & 0xC0) == 0x80) ++len;
        produce(s_.substr(i, len));
        i += len;
      }
    }
    flush_bytes();
    finish_surrogate();
    for (const auto& [kind, title] : {std::pair{Note::kFootnote, "Footnotes"}, std::pair{Note::kEndnote, "Endnotes"},
                                      std::pair{Note::kComment, "Comments"}}) {
      bool heading = false;
      for (const auto& [of, text] : notes_) {
        if (of != kind) continue;
        if (!heading) out_ += std::string("\n\n") + title + "\n";
        heading = true;
        out_ += text + "\n";
      }
    }
    RtfText r;
    r.text = tidy(out_);
    if (saw_picture_) {
      r.warnings.push_back(
          {"This file contained one or more images, which are marked [image] in the converted PDF "
           "but are NOT reproduced and were NOT auto-detected. Check the original for personal "
           "data in them.",
           "action_required"});
    }
    if (saw_object_) {
      r.warnings.push_back(
          {"This file contained an embedded object (for example a spreadsheet or document placed "
           "inside it). Its contents are NOT in the converted PDF. Open the original, save the "
           "object as its own file, and add that file to this Matter.",
           "action_required"});
    }
    if (dropped_byte_) r.warnings.push_back({"Some characters could not be decoded and were skipped.", "note"});
    return r;
  }

 private:
  // Text produced by the document: consumed by a pending skip first, and
  // written only outside skipped groups.
  void produce(std::string_view text) {
    if (to_skip_ > 0) {
      --to_skip_;
      return;
    }
    finish_surrogate();
    if (!skip_from_) sink() += text;
  }

  // Where text goes: the note being read, else the body.
  std::string& sink() { return note_from_ ? notes_.back().second : out_; }

  // The code page of the font in force: its \fcharset, else the document's.
  const CodePage& current_code_page() const {
    if (auto it = fonts_.find(font_.back().second); it != fonts_.end()) return it->second;
    return code_page_;
  }

  // A run of \'hh bytes is decoded together, so a character of two bytes
  // (Shift-JIS, GBK, Big5) is read whole.
  void flush_bytes() {
    if (bytes_.empty()) return;
    std::string run;
    run.swap(bytes_);
    const CodePage& page = current_code_page();
    std::optional<std::string> text = page.decode(run);
    if (!text) {
      // Bytes the page leaves undefined are skipped (and said so); the rest is read.
      std::string readable = page.decode_replacing(run);
      for (size_t at; (at = readable.find("\uFFFD")) != std::string::npos;) readable.erase(at, 3);
      text = std::move(readable);
      dropped_byte_ = true;
    }
    finish_surrogate();
    if (!skip_from_) sink() += *text;
  }

  // A high surrogate waits for its low half; alone it becomes U+FFFD.
  void finish_surrogate() {
    if (high_surrogate_ == 0) return;
    high_surrogate_ = 0;
    if (!skip_from_) sink() += "\uFFFD";
  }

  void skip_group() {
    if (!skip_from_) skip_from_ = depth_;
  }

  // Reads the sequence after a backslash at `i`; answers where reading goes on.
  size_t control(size_t i) {
    if (i >= s_.size()) return i;
    const char c = s_[i];
    if (c == '\'') {
      const int hi = i + 1 < s_.size() ? hex_digit_value(s_[i + 1]) : -1;
      const int lo = i + 2 < s_.size() ? hex_digit_value(s_[i + 2]) : -1;
      if (hi < 0 || lo < 0) return i + 1;
      const char byte = static_cast<char>(hi * 16 + lo);
      if (to_skip_ > 0) {
        --to_skip_;  // a fallback byte of a \u character, consumed unread
      } else if (!skip_from_) {
        bytes_.push_back(byte);
      }
      return i + 3;
    }
    if (c == '\\' || c == '{' || c == '}') {
      produce(std::string_view(&s_[i], 1));
      return i + 1;
    }
    if (c == '\r' || c == '\n') {
      produce("\n");
      return i + 1;
    }
    if (c == '*') {
      // An ignorable destination is left out unless it is text the page
      // shows: a shape's own text (its properties are left out below), a
      // note or a comment.
      size_t w = i + 1;
      while (w < s_.size() && (s_[w] == ' ' || s_[w] == '\r' || s_[w] == '\n')) ++w;
      size_t e = w + 1;
      while (e < s_.size() && letter(s_[e])) ++e;
      const std::string next = w + 1 < s_.size() && s_[w] == '\\' ? std::string(s_.substr(w + 1, e - w - 1)) : "";
      if (next != "shpinst" && next != "footnote" && next != "annotation") skip_group();
      return i + 1;
    }
    if (!letter(c)) {
      if (c == '~')
        produce("\u00A0");
      else if (c == '_')
        produce("-");
      else if (c != '-')
        return i;  // the backslash is dropped; the symbol is read as text
      return i + 1;
    }
    size_t j = i;
    while (j < s_.size() && letter(s_[j]) && j - i < 32) ++j;
    const std::string word = to_lower_ascii(s_.substr(i, j - i));
    std::optional<long long> number;
    if (j < s_.size() && (digit(s_[j]) || (s_[j] == '-' && j + 1 < s_.size() && digit(s_[j + 1])))) {
      const bool negative = s_[j] == '-';
      if (negative) ++j;
      long long n = 0;
      while (j < s_.size() && digit(s_[j])) {
        if (n < 100000000000LL) n = n * 10 + (s_[j] - '0');
        ++j;
      }
      number = negative ? -n : n;
    }
    if (j < s_.size() && s_[j] == ' ') ++j;
    return apply(word, number, j);
  }

  size_t apply(const std::string& word, std::optional<long long> number, size_t next) {
    if (word == "u" && number) {
      long long n = *number < 0 ? *number + 65536 : *number;
      if (n >= 0xD800 && n <= 0xDBFF) {
        // The first half of a character beyond the basic plane: the next \u is its second.
        finish_surrogate();
        high_surrogate_ = static_cast<char32_t>(n);
      } else if (n >= 0xDC00 && n <= 0xDFFF && high_surrogate_ != 0) {
        const char32_t cp = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (static_cast<char32_t>(n) - 0xDC00);
        high_surrogate_ = 0;
        if (!skip_from_) sink() += utf8_encode(std::u32string_view(&cp, 1));
      } else if (n > 0 && n <= 0x10FFFF) {
        const char32_t cp = (n >= 0xD800 && n <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(n);
        produce(utf8_encode(std::u32string_view(&cp, 1)));
      }
      to_skip_ = fallback_.back().second;
      return next;
    }
    if (word == "f" && number) {
      if (font_.back().first == depth_)
        font_.back().second = *number;
      else
        font_.push_back({depth_, *number});
      return next;
    }
    if (word == "uc") {
      const int count = number ? static_cast<int>(std::max(0LL, std::min(*number, 1000LL))) : 1;
      if (fallback_.back().first == depth_)
        fallback_.back().second = count;
      else
        fallback_.push_back({depth_, count});
      return next;
    }
    if (word == "bin") {
      // Binary data: the next N characters are bytes, not RTF.
      const long long n = number ? std::max(0LL, *number) : 0;
      return static_cast<size_t>(
          std::min<long long>(static_cast<long long>(s_.size()), static_cast<long long>(next) + n));
    }
    if (word == "pict" || word == "object") {
      const bool picture = word == "pict";
      (picture ? saw_picture_ : saw_object_) = true;
      if (!skip_from_) {
        sink() += picture ? "\n[image]\n" : "\n[embedded object]\n";
        skip_group();
      }
      return next;
    }
    if (word == "footnote" || word == "annotation") {
      // A note is read apart and listed after the body, under its mark; a
      // comment likewise, under the comments.
      if (!skip_from_ && !note_from_) {
        note_from_ = depth_;
        if (word == "footnote") {
          notes_.push_back({Note::kFootnote, std::to_string(++note_count_) + " "});
        } else {
          notes_.push_back({Note::kComment, ""});
        }
      }
      return next;
    }
    if (word == "ftnalt") {
      if (note_from_ && notes_.back().first == Note::kFootnote) notes_.back().first = Note::kEndnote;
      return next;
    }
    if (word == "chftn") {
      // The note's mark: in the body where the note is cited; in the note
      // itself it is already written as the note's number.
      if (!note_from_) produce(std::to_string(note_count_ + 1));
      return next;
    }
    if (word == "listtext" || word == "pntext") {
      // The number or bullet a list paragraph shows, written out for
      // readers that do not number lists themselves; a file may give it
      // twice (both forms), and one is read.
      if (list_mark_in_paragraph_) skip_group();
      list_mark_in_paragraph_ = true;
      return next;
    }
    if (word == "par") list_mark_in_paragraph_ = false;
    if (kSkippedDestinations.count(word)) {
      skip_group();
      return next;
    }
    if (auto it = kWordText.find(word); it != kWordText.end()) produce(it->second);
    return next;
  }

  std::string_view s_;
  CodePage code_page_;
  std::map<long long, CodePage> fonts_;  // fonts with a character set of their own
  // The font in force: (depth of the group that set it, font number), as \uc is kept.
  std::vector<std::pair<int, long long>> font_{{std::numeric_limits<int>::min(), -1}};
  std::string bytes_;            // \'hh bytes not yet decoded
  char32_t high_surrogate_ = 0;  // the first half of a pair, waiting
  std::string out_;
  int depth_ = 0;
  std::optional<int> skip_from_;  // the depth at which skipping began
  std::optional<int> note_from_;  // the depth at which the note being read began
  enum class Note { kFootnote, kEndnote, kComment };
  std::vector<std::pair<Note, std::string>> notes_;  // in the order cited
  int note_count_ = 0;
  bool list_mark_in_paragraph_ = false;
  // The \uc count in force: (depth of the group that set it, count), only
  // for groups that set one, so deep nesting costs nothing. The first entry
  // is the document's default and is never removed.
  std::vector<std::pair<int, int>> fallback_{{std::numeric_limits<int>::min(), 1}};
  int to_skip_ = 0;
  bool saw_picture_ = false, saw_object_ = false, dropped_byte_ = false;
};

}  // namespace

RtfText rtf_to_text(std::string_view rtf) {
  if (rtf.substr(0, 1024).find("\\rtf") == std::string_view::npos) {
    return {std::string(rtf), {{"File does not begin with an RTF header; read as plain text.", "note"}}};
  }
  return RtfReader(rtf).read();
}

}  // namespace velloran::ingestion
