#include "common/json.h"

#include <cstdio>

#include "common/text.h"

namespace velloran {

namespace {

void append_escaped(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  auto hex4 = [&out](unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out.append(buf);
  };
  for (char32_t cp : utf8_decode(s)) {
    switch (cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      default: break;
    }
    if (cp < 0x20) {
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

void dump(std::string& out, const Json& v, bool ensure_ascii) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        append_escaped(out, k, ensure_ascii);
        out.append(": ");
        dump(out, item, ensure_ascii);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.append(", ");
        first = false;
        dump(out, item, ensure_ascii);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: append_escaped(out, v.get_ref<const std::string&>(), ensure_ascii); return;
    default: out.append(v.dump()); return;
  }
}

}  // namespace

std::string json_dumps(const Json& value, bool ensure_ascii) {
  std::string out;
  dump(out, value, ensure_ascii);
  return out;
}

}  // namespace velloran
