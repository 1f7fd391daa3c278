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
      out.append(v.dump());
      return;
  }
}

}  // namespace

std::string json_dumps(const Json& value, bool ensure_ascii) {
  std::string out;
  Style style;
  style.ensure_ascii = ensure_ascii;
  dump(out, value, style);
  return out;
}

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
