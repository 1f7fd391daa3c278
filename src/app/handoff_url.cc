/*
 * Recognises a handoff URL among the program's arguments and turns it into a bundle path. The URL
 * is first lifted out of the argument list untouched; parsing then narrows it step by step:
 * scheme, fragment, query, authority, and last the query's pairs. Any step that does not match
 * gives nothing instead of an error.
 */
#include "app/handoff_url.h"

#include "common/text.h"

namespace velloran::app {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist and be hex; otherwise the '%' is kept as plain text, so "100%" and
    // "%zz" come through unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> parse_handoff_url(std::string_view url) {
  url = trim(url);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (to_lower_ascii(url.substr(0, colon)) != kUrlScheme) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);

  // The fragment is never part of the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority;
  // Without "//" the authority stays empty, which is accepted: `velloran:?bundle=x` yields "x". A
  // path after the authority is ignored.
  if (starts_with(rest, "//")) {
    rest = rest.substr(2);
    authority = rest.substr(0, rest.find('/'));
  }
  // A bracket that does not close is not a URL.
  if ((authority.find('[') == std::string_view::npos) != (authority.find(']') == std::string_view::npos)) {
    return std::nullopt;
  }
  if (!authority.empty() && to_lower_ascii(authority) != "open-matter") return std::nullopt;

  size_t i = 0;
  // The bound includes the end so that an empty query or a trailing '&' gives one empty pair,
  // which has no '=' and is skipped.
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(i, amp - i);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name = percent_decode(pair.substr(0, eq), true);
      // The second decoding below leaves '+' alone, so "%252Fa%2Bb" becomes "%2Fa+b" here and then
      // "/a+b".
      std::string value = percent_decode(pair.substr(eq + 1), true);
      // Blank values count as absent, so a later non-blank `bundle` is taken.
      if (name == "bundle" && !value.empty()) return percent_decode(value, false);
    }
    i = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> take_url_argument(std::vector<std::string>& args) {
  std::string prefix = std::string(kUrlScheme) + "://";
  for (size_t i = 1; i < args.size(); ++i) {
    if (starts_with(args[i], prefix)) {
      // Copied before the erase, which shifts the later arguments down over this slot.
      std::string url = args[i];
      args.erase(args.begin() + static_cast<long>(i));
      return url;
    }
  }
  return std::nullopt;
}

}  // namespace velloran::app
