#include "common/json.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace velloran {

namespace {

struct Style {
  bool ensure_ascii = true;
  bool compact = false;    // "," and ":" instead of ", " and ": "
  bool sort_keys = false;  // by code point (UTF-8 byte order is code point order)
  bool escape_del = false;
};

void append_escaped(std::string& out, const std::string& s, const Style& style) {
  const bool ensure_ascii = style.ensure_ascii;
  out.push_back('"');
  auto hex4 = [&out](unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out.append(buf);
  };
  for (char32_t cp : utf8_decode(s)) {
    switch (cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      default:
        break;
    }
    // Control characters are escaped in both modes since JSON forbids them raw in strings; DEL is
    // allowed raw, so escaping it is a choice of style.
    if (cp < 0x20 || (cp == 0x7F && style.escape_del)) {
      hex4(cp);
    } else if (cp < 0x80 || !ensure_ascii) {
      out.append(utf8_encode(std::u32string(1, cp)));
    } else if (cp < 0x10000) {
      hex4(cp);
    } else {
      char32_t v = cp - 0x10000;
      hex4(0xD800 + (v >> 10));
      hex4(0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

void dump(std::string& out, const Json& v, const Style& style) {
  const char* item_sep = style.compact ? "," : ", ";
  const char* key_sep = style.compact ? ":" : ": ";
  switch (v.type()) {
    case Json::value_t::object: {
      // Sorting works on pointers, so neither the value nor its members are copied or reordered.
      // Without sort_keys the members keep the order in which Json iterates them.
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (const auto& [k, item] : v.items()) items.emplace_back(&k, &item);
      if (style.sort_keys) {
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : items) {
        if (!first) out.append(item_sep);
        first = false;
        append_escaped(out, *k, style);
        out.append(key_sep);
        dump(out, *item, style);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.append(item_sep);
        first = false;
        dump(out, item, style);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>(), style);
      return;
    default:
      // Numbers, booleans and null have no separators or text to style, so the library's own form
      // serves.
      out.append(v.dump());
      return;
  }
}

}  // namespace

namespace {

// The value of the four hex digits at text[at], or -1.
int hex4_at(const std::string& text, size_t at) {
  // Too few characters left, or one that is not a hex digit, gives -1, which matches none of the
  // ranges the caller tests.
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int h = hex_digit_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Inside strings, a lone \udcXX (XX 80..ff) becomes \u0000\u00XX and a
// real \u0000 becomes \u0000\u0000, so after parsing a NUL is always the
// start of a pair: NUL NUL is a NUL, NUL + U+0080..U+00FF is that byte.
std::string mark_stray_bytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[i + 1] != 'u') {
      // Copies both characters of a short escape at once, so the quote in \" is not taken for the
      // end of the string.
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const int v = hex4_at(text, i + 2);
    const bool high = v >= 0xD800 && v <= 0xDBFF;
    if (high && text.compare(i + 6, 2, "\\u") == 0) {
      out.append(text, i, 12);  // a pair, kept whole
      i += 11;
    } else if (v >= 0xDC80 && v <= 0xDCFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u0000\\u00%02x", v - 0xDC00);
      out.append(buf);
      i += 5;
    } else if (v == 0) {
      out.append("\\u0000\\u0000");
      i += 5;
    } else {
      // Other escapes, malformed ones included, go through unchanged for the parser to judge.
      out.append(text, i, 2);
      ++i;
    }
  }
  return out;
}

std::string unmark(const std::string& s) {
  if (s.find('\0') == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0' || i + 1 >= s.size()) {
      out.push_back(s[i]);
    } else if (s[i + 1] == '\0') {
      out.push_back('\0');
      ++i;
    } else if (i + 2 < s.size() && (s[i + 1] == '\xc2' || s[i + 1] == '\xc3')) {
      // U+0080..U+00FF in UTF-8: the byte it stands for.
      out.push_back(
          static_cast<char>((s[i + 1] == '\xc3' ? 0xC0 : 0x80) | (static_cast<unsigned char>(s[i + 2]) & 0x3F)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void unmark_all(Json& v) {
  if (v.is_string()) {
    v = unmark(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (Json& item : v) unmark_all(item);
  } else if (v.is_object()) {
    // Keys cannot be changed in place, so the object is built anew, its items moved over after
    // their own contents are restored.
    Json rebuilt = Json::object();
    for (auto& [key, item] : v.items()) {
      unmark_all(item);
      rebuilt[unmark(key)] = std::move(item);
    }
    v = std::move(rebuilt);
  }
}

}  // namespace

// Counts brackets outside strings without checking that they match: [{"a":"]"}] gives 2, a bare
// number 0. It uses no recursion, so it can run on text of any depth before parsing.
size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // An extra closing bracket at depth 0 is ignored; subtracting there would wrap the unsigned
      // count.
      --depth;
    }
  }
  return deepest;
}

// Malformed text throws the library's parse error, and so does a lone surrogate, as no marking is
// done here.
Json parse_outside_json(const std::string& text) {
  if (json_nesting_depth(text) > kMaxJsonDepth) throw JsonTooDeepError();
  return Json::parse(text);
}

Json json_loads(const std::string& text) {
  // Too deep is reported just like malformed text, as a discarded value, so callers must test
  // is_discarded(). The limit also bounds the recursion of unmark_all().
  if (json_nesting_depth(text) > kMaxJsonDepth) return Json(Json::value_t::discarded);
  if (text.find("\\u") == std::string::npos) return Json::parse(text, nullptr, false);
  Json v = Json::parse(mark_stray_bytes(text), nullptr, false);
  if (!v.is_discarded()) unmark_all(v);
  return v;
}

std::string json_dumps(const Json& value, bool ensure_ascii) {
  std::string out;
  Style style;
  style.ensure_ascii = ensure_ascii;
  dump(out, value, style);
  return out;
}

// ensure_ascii keeps its default of true and DEL is escaped too, so strings come out in printable
// ASCII. With sort_keys, equal members in a different order give the same text.
std::string json_compact_ascii(const Json& value, bool sort_keys) {
  std::string out;
  Style style;
  style.compact = true;
  style.sort_keys = sort_keys;
  style.escape_del = true;
  dump(out, value, style);
  return out;
}

}  // namespace velloran
