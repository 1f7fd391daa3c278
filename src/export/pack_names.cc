/*
 * Turns free-form document and Matter names into names fit for a zip. A member path is built by
 * cleaning the file name, shortening it to what the fixed parts leave of the length limit, and
 * trying longer pieces of the document id until the path is new. One MemberNamer must serve a
 * whole pack, since its set of used paths is what keeps them distinct.
 */
#include "export/pack_names.h"

#include "common/regex.h"
#include "common/text.h"
#include "common/unicode.h"

namespace velloran::exporting {

namespace {

constexpr const char* kFolder = "redacted/";
constexpr const char* kSuffix = "_REDACTED.pdf";
constexpr size_t kEndKept = 12;

bool member_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string strip_ends(std::string s, const std::string& chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string strip_trailing(std::string s, const std::string& chars) {
  while (!s.empty() && chars.find(s.back()) != std::string::npos) s.pop_back();
  return s;
}

const Regex& machine_id_prefix() {
  static const Regex re(
      R"((?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-fA-F]{32})__)");
  return re;
}

std::string candidate(const std::string& ident, const std::string& clean, long budget, const std::string& tail) {
  std::string body = strip_trailing(elide_middle(clean, budget), "._-");
  if (body.empty()) body = "file";
  return kFolder + ident + "__" + body + tail + kSuffix;
}

}  // namespace

std::string elide_middle(const std::string& name, long budget) {
  if (budget <= 0) return "";
  const size_t b = static_cast<size_t>(budget);
  if (name.size() <= b) return name;
  // Up to 13 there is no room for a start, the dash and twelve end characters, so the name is just
  // cut; a budget of 88 keeps 75 + 1 + 12.
  if (b <= kEndKept + 1) return name.substr(0, b);
  return name.substr(0, b - kEndKept - 1) + "-" + name.substr(name.size() - kEndKept);
}

std::string clean_member_name(const std::string& filename) {
  // Every run of other characters (the bytes of non-ASCII letters included) becomes one "_".
  std::string cleaned = strip_ends(replace_runs(std::string_view(filename), member_char, '_'), "._");
  if (cleaned.empty()) return "file";
  while (true) {
    // find_all also matches further in, so only a match at position 0 is cut; the loop removes
    // several stacked ids.
    auto m = machine_id_prefix().find_all(cleaned);
    if (m.empty() || m.front().start != 0) break;
    cleaned = cleaned.substr(m.front().end);
  }
  return cleaned.empty() ? "file" : cleaned;
}

std::string MemberNamer::member(const std::string& document_id, const std::string& filename) {
  const std::string clean = clean_member_name(filename);
  // The 2 is the "__" after the id: 9 + 2 + 13 = 24, which leaves 120 - 24 - 8 = 88 characters for
  // the name behind an 8-character id.
  const long fixed = static_cast<long>(std::string(kFolder).size() + 2 + std::string(kSuffix).size());
  for (size_t len : {size_t{8}, size_t{16}, size_t{32}, document_id.size()}) {
    const std::string ident = document_id.substr(0, len);
    const std::string name =
        candidate(ident, clean, static_cast<long>(kMaxMemberPath) - fixed - static_cast<long>(ident.size()), "");
    if (used_.insert(name).second) return name;
  }
  const std::string ident = document_id.substr(0, 8);
  // The 4 reserves room for the tail, enough for "-2" to "-999".
  const long budget = static_cast<long>(kMaxMemberPath) - fixed - static_cast<long>(ident.size()) - 4;
  for (int n = 2;; ++n) {
    const std::string name = candidate(ident, clean, budget, "-" + std::to_string(n));
    if (used_.insert(name).second) return name;
  }
}

std::string delivery_file_name(const std::string& display_name, const std::string& matter_id) {
  const std::u32string decoded = utf8_decode(display_name);
  // Working on code points keeps an accented letter whole; "North / South" gives "North _
  // South_disclosure.zip".
  const std::u32string out = replace_runs(
      std::u32string_view(decoded),
      [](char32_t c) { return is_letter(c) || is_digit(c) || c == U'_' || c == U'.' || c == U'-' || c == U' '; }, U'_');
  const std::string name(trim(utf8_encode(out)));
  return (name.empty() ? matter_id : name) + "_disclosure.zip";
}

}  // namespace velloran::exporting
