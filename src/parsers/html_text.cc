#include "parsers/html_text.h"

#include <libxml/HTMLparser.h>

#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "common/text.h"
#include "parsers/list_numbers.h"

namespace velloran::ingestion {

namespace {

const std::set<std::string> kBlockElements = {"p",   "br",    "h1",     "h2",     "h3",      "h4",      "h5",
                                              "h6",  "hr",    "li",     "ol",     "ul",      "tr",      "div",
                                              "pre", "table", "footer", "header", "article", "section", "blockquote"};
const std::set<std::string> kSkipped = {"head", "style", "script"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value of `c` as a digit in `base` (10 or 16), or -1.
int digit_value(char c, int base) {
  const int v = hex_digit_value(c);
  return v < base ? v : -1;
}

// Where `needle` (lower case) occurs in `s` from `from` on, in any case.
size_t find_ignoring_case(std::string_view s, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(s[i + k])) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string code_point(unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  const char32_t c = static_cast<char32_t>(cp);
  return utf8_encode(std::u32string_view(&c, 1));
}

// Text with its character references decoded. An unknown name stays as it is.
std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      unsigned long cp = 0;
      size_t digits = 0;
      for (int v; j < s.size() && digits < 8 && (v = digit_value(s[j], hex ? 16 : 10)) >= 0; ++j, ++digits) {
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      }
      if (digits == 0) {
        out.push_back('&');
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      out += code_point(cp);
      i = j - 1;
      continue;
    }
    size_t end = j;
    while (end < s.size() && end - j < 32 && std::isalnum(static_cast<unsigned char>(s[end]))) ++end;
    const std::string name(s.substr(j, end - j));
    const htmlEntityDesc* e = name.empty() ? nullptr : htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
    if (e) {
      out += code_point(e->value);
      i = (end < s.size() && s[end] == ';') ? end : end - 1;
    } else if (name == "apos") {
      out.push_back('\'');
      i = (end < s.size() && s[end] == ';') ? end : end - 1;
    } else {
      out.push_back('&');
    }
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  bool end = false;
  bool self_closed = false;
  std::string alt;  // the img's alt text, decoded
  // A list's or item's numbering: ol's start and type, li's value.
  std::optional<long long> start, value;
  std::string type;
};

// An ol's or li's type attribute as a list_number style.
char style_of(const std::string& type) { return type.size() == 1 ? type[0] : '1'; }

std::optional<long long> integer_attribute(const std::string& value) {
  const std::string_view v = trim(value);
  if (v.empty() || v.size() > 9) return std::nullopt;
  long long n = 0;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  return v[0] == '-' ? -n : n;
}

// Reads the tag starting at s[i] == '<'; answers the index after it, or npos
// when the text ends inside it.
size_t read_tag(std::string_view s, size_t i, Tag* tag) {
  size_t j = i + 1;
  if (s[j] == '/') {
    tag->end = true;
    ++j;
  }
  const size_t name_start = j;
  while (j < s.size() && name_char(s[j])) ++j;
  tag->name = to_lower_ascii(s.substr(name_start, j - name_start));
  while (j < s.size()) {
    while (j < s.size() && space(s[j])) ++j;
    if (j >= s.size()) return std::string_view::npos;
    if (s[j] == '>') return j + 1;
    if (s[j] == '/') {
      if (j + 1 < s.size() && s[j + 1] == '>') {
        tag->self_closed = true;
        return j + 2;
      }
      ++j;
      continue;
    }
    const size_t attr_start = j;
    while (j < s.size() && !space(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
    const std::string attr = to_lower_ascii(s.substr(attr_start, j - attr_start));
    if (attr.empty()) ++j;  // a stray character: step over it
    while (j < s.size() && space(s[j])) ++j;
    std::string value;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && space(s[j])) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        const char q = s[j];
        const size_t close = s.find(q, j + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        value = std::string(s.substr(j + 1, close - j - 1));
        j = close + 1;
      } else {
        const size_t v = j;
        while (j < s.size() && !space(s[j]) && s[j] != '>') ++j;
        value = std::string(s.substr(v, j - v));
      }
    }
    if (attr == "alt") tag->alt = decode_references(value);
    if (attr == "start") tag->start = integer_attribute(value);
    if (attr == "value") tag->value = integer_attribute(value);
    if (attr == "type") tag->type = value;
  }
  return std::string_view::npos;
}

// Lines trimmed, runs of blank lines shrunk to one, the whole trimmed.
std::string tidy(const std::string& text) {
  std::string out;
  bool blank_pending = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim(std::string_view(text).substr(start, end - start));
    if (line.empty()) {
      blank_pending = !out.empty();
    } else {
      if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
      out += line;
      blank_pending = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string decode_html_references(std::string_view text) { return decode_references(text); }

std::string html_to_text(std::string_view s) {
  std::string out;
  int skip = 0;  // nesting of open head/style/script elements
  // The lists open around the text: for a numbered one, its next number and
  // type; a bulleted one has none. Bounded, as hostile nesting is.
  struct List {
    std::optional<long long> next;
    std::string type;
  };
  std::vector<List> lists;
  size_t i = 0;
  auto collect = [&](std::string_view text) {
    if (skip == 0) out += decode_references(text);
  };
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) {
      collect(s.substr(i));
      break;
    }
    collect(s.substr(i, lt - i));
    const char next = s[lt + 1];
    if (s.compare(lt, 4, "<!--") == 0) {
      const size_t close = s.find("-->", lt + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (next == '!' || next == '?') {  // doctype, CDATA, processing instruction
      const size_t close = s.find('>', lt);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    const bool tag_like = std::isalpha(static_cast<unsigned char>(next)) ||
                          (next == '/' && lt + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[lt + 2])));
    if (!tag_like) {
      collect("<");
      i = lt + 1;
      continue;
    }
    Tag tag;
    const size_t after = read_tag(s, lt, &tag);
    if (after == std::string_view::npos) break;  // cut off: keep what came before
    i = after;
    if (!tag.end && (tag.name == "script" || tag.name == "style") && !tag.self_closed) {
      // Their content is raw text up to the matching end tag. Left open, the
      // rest of the file is read as markup again so a body after it is kept.
      const size_t close = find_ignoring_case(s, "</" + tag.name, i);
      if (close != std::string_view::npos) {
        const size_t gt = s.find('>', close);
        i = gt == std::string_view::npos ? s.size() : gt + 1;
        continue;
      }
    }
    if (kSkipped.count(tag.name) && !tag.self_closed) {
      if (tag.end)
        skip = std::max(0, skip - 1);
      else
        ++skip;
      continue;
    }
    if (tag.name == "body" && !tag.end) {
      skip = 0;
      continue;
    }
    if (skip > 0) continue;
    if (tag.name == "img" && !tag.end) {
      const std::string alt(trim(tag.alt));
      out += alt.empty() ? "\n[image]\n" : "\n[image: " + alt + "]\n";
      continue;
    }
    if (tag.name == "ol" || tag.name == "ul") {
      if (!tag.end && lists.size() < 256) {
        lists.push_back(tag.name == "ol" ? List{tag.start.value_or(1), tag.type} : List{});
      } else if (tag.end && !lists.empty()) {
        lists.pop_back();
      }
      out += "\n";
      continue;
    }
    if (tag.name == "li" && !tag.end) {
      if (!lists.empty() && lists.back().next) {
        List& list = lists.back();
        if (tag.value) list.next = tag.value;
        out += "\n" + list_number(*list.next, style_of(tag.type.empty() ? list.type : tag.type)) + ". ";
        list.next = *list.next + 1;
      } else {
        out += "\n\u2022 ";
      }
      continue;
    }
    if (kBlockElements.count(tag.name)) out += "\n";
  }
  return tidy(out);
}

}  // namespace velloran::ingestion
