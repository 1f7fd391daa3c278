// The addresses pass of the running-text reader: UK street lines in
// sentences (read across a line break), and address blocks ending at a
// postcode line; an organisation's own address is proposed and kept.
#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/text.h"
#include "detector/prose_text.h"
#include "detector/table_heuristics.h"

namespace velloran::detector {

namespace {

using namespace prose;

// Words that do not name a street on their own: "The Close", "14 May Lane"
// is a date and a lane. ("Church View", "School Lane" are named.)
const WordSet& street_name_blockers() {
  static const WordSet w = words_of(
      "the a an and or of in on at to for with by from "
      "january february march april may june july august september october november december jan feb mar apr "
      "jun jul aug sep sept oct nov dec monday tuesday wednesday thursday friday saturday sunday");
  return w;
}

// Words that mark an address as an organisation's own.
const WordSet& organisation_address_words() {
  static const WordSet w = words_of(
      "council borough ltd limited plc llp trust nhs surgery school academy college university hospital "
      "civic offices office headquarters hq department directorate police library centre reception practice clinic "
      "pharmacy solicitors services team");
  return w;
}

bool house_number(const std::string& core) {
  if (core.empty() || core.size() > 7 || !std::isdigit(static_cast<unsigned char>(core[0]))) return false;
  size_t digits = 0;
  for (char c : core) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
  }
  return digits >= 1 && digits <= 4 + (core.find('-') != std::string::npos ? 4 : 0);
}

bool flat_word(const std::string& core) {
  static const WordSet w = words_of("Flat Apartment Apt Unit Room Suite Maisonette Studio Block Floor");
  return w.count(core) > 0;
}

bool org_address(const std::string& lower_text) {
  for (const std::string& w : organisation_address_words()) {
    size_t at = lower_text.find(w);
    while (at != std::string::npos) {
      const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(lower_text[at - 1]));
      const size_t end = at + w.size();
      const bool stop = end >= lower_text.size() || !std::isalnum(static_cast<unsigned char>(lower_text[end]));
      if (start && stop) return true;
      at = lower_text.find(w, at + 1);
    }
  }
  for (const char* phrase :
       {"town hall", "our office", "p.o. box", "po box", "write to us", "contact us", "visit us", "find us"}) {
    if (lower_text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Text no address is written in: markup, code and formulas ("\DeclareErrorFont{OT1}",
// "latin1|cp850", "a = b").
bool reads_as_code(std::string_view text) {
  static constexpr std::string_view kMarks = "\\{}|<>=_#$%^*~[]";
  return text.find_first_of(kMarks) != std::string_view::npos || text.find("\u27E8") != std::string_view::npos;
}

// The street part of a line starting at token `k`: [Flat n,] number words…
// street-word, then up to two comma-separated groups of capitalised words
// (locality, town) and a postcode. The token range, or nothing.
std::optional<std::pair<size_t, size_t>> street_at(const Line& line, size_t k) {
  const std::vector<Token>& ts = line.tokens;
  size_t j = k;
  if (j < ts.size() && flat_word(ts[j].core)) {
    if (j + 1 >= ts.size()) return std::nullopt;
    j += 2;  // "Flat 3," / "Flat B"
  }
  // A house number stands alone: not "11." (a list's), "2000)," or "(6".
  if (j >= ts.size() || !house_number(ts[j].core) || ts[j].stop_after || ts[j].opens || ts[j].s != ts[j].cs ||
      ts[j].e != ts[j].ce) {
    return std::nullopt;
  }
  ++j;
  size_t words = 0, named = 0;
  while (j < ts.size() && words < 4 && ts[j].capitalised && !ts[j].opens) {
    // A street is named by a word before its street word ("High", "Mill",
    // "Park" of "Park Lane"), not by "The" alone.
    const bool street = street_words().count(ts[j].core) > 0;
    const bool names_it = !street_name_blockers().count(ts[j].lower);
    ++words;
    const bool stops = ts[j].stop_after;
    ++j;
    if (!(street && words >= 2 && named >= 1)) named += names_it;
    if (street && words >= 2 && named >= 1) {
      size_t end = j;
      // Locality and town after a comma, then the postcode.
      size_t groups = 0;
      bool comma = stops && line.text.text[ts[j - 1].ce] == ',';
      while (comma && end < ts.size() && groups < 2 && ts[end].capitalised && !ts[end].never) {
        size_t g = end;
        while (g < ts.size() && g - end < 3 && (ts[g].capitalised || ts[g].all_caps)) {
          const bool ends = ts[g].stop_after;
          ++g;
          if (ends) break;
        }
        end = g;
        comma = ts[g - 1].stop_after && line.text.text[ts[g - 1].ce] == ',';
        ++groups;
      }
      // A postcode straight after.
      if (end < ts.size()) {
        const std::string rest = line.text.text.substr(ts[end].cs);
        const std::vector<RegexMatch> found = HeaderPatterns::uk_postcode().find_all(rest);
        if (!found.empty() && found.front().start == 0) {
          size_t stop = end;
          while (stop < ts.size() && ts[stop].ce <= ts[end].cs + found.front().end) ++stop;
          end = std::max(end + 1, stop);
        }
      }
      return std::make_pair(k, end);
    }
    if (stops) break;
  }
  return std::nullopt;
}

}  // namespace

namespace prose {

// The addresses on a page's rows, read through `lines`.
std::vector<engine::PiiMatch> addresses_on(const Rows& rows, LazyLines& lines, int64_t page) {
  std::vector<engine::PiiMatch> out;
  // Lines are read only where an address may be: a postcode line or a street
  // line holds a digit, and a block's lines lie just above a postcode line.
  std::vector<bool> digits(rows.size(), false);
  for (size_t l = 0; l < rows.size(); ++l) {
    digits[l] = std::any_of(rows[l].begin(), rows[l].end(), [](const TextBlock& b) {
      return std::any_of(b.text.begin(), b.text.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
  }
  std::vector<bool> in_block(lines.size(), false);
  std::vector<size_t> first_after_above(lines.size(), 0);
  std::deque<std::vector<TextBlock>> joined_rows;  // two lines read as one; Lines point into them

  auto emit_lines = [&](const std::vector<std::tuple<const Line*, size_t, size_t>>& parts, bool personal,
                        const std::string& cue) {
    std::string text;
    std::vector<engine::BoundingBox> boxes;
    for (const auto& [at, a, b] : parts) {
      const Line& line = *at;
      const size_t s = line.tokens[a].cs, e = line.tokens[b - 1].ce;
      const std::vector<size_t> which = line.text.overlapping(*line.row, s, e);
      if (which.empty()) continue;
      text += (text.empty() ? "" : ", ") + line.text.text.substr(s, e - s);
      for (const auto& box : line_grouped_bboxes(line.text.narrowed(*line.row, which, s, e), page)) {
        boxes.push_back(box);
      }
    }
    for (const auto& box : boxes) out.push_back({text, "address", "prose", personal, box, "", "", cue});
  };

  // Address blocks: lines above a postcode line, each short, starting where it starts.
  for (size_t l = 0; l < lines.size(); ++l) {
    if (!digits[l]) continue;
    const Line& line = lines[l];
    if (line.tokens.empty() || line.tokens.size() > 7) continue;
    if (!HeaderPatterns::uk_postcode().search(line.text.text)) continue;
    const int64_t left = line.row->front().x;
    const int64_t height = std::max<int64_t>(1, line.row->front().height);
    size_t top = l;
    while (top > 0 && l - top < 4) {
      const Line& above = lines[top - 1];
      if (above.tokens.empty() || above.tokens.size() > 6) break;
      const TextBlock& first = above.row->front();
      if (std::abs(first.x - left) > 2 * height) break;
      if (lines[top].row->front().y - first.bottom() > 2 * height) break;
      const Token& lead = above.tokens.front();
      if (!(lead.capitalised || lead.all_caps || house_number(lead.core) || lead.initial)) break;
      // A person's name line opens the block; it is the names' to find.
      if (is_honorific(lead)) break;
      // Nor is a sign-off ("Regards") part of the address under it.
      if (is_sign_off_line(above.text.text)) break;
      const std::string last = above.text.text;
      if (!last.empty() && in(".!?", last.back()) && above.tokens.size() > 3) break;
      --top;
    }
    if (top == l) continue;
    // At least one line must read as a street, a flat or a house.
    bool street = false;
    for (size_t k = top; k < l && !street; ++k) {
      const std::vector<Token>& ts = lines[k].tokens;
      street = house_number(ts.front().core) || flat_word(ts.front().core) ||
               std::any_of(ts.begin(), ts.end(), [](const Token& t) { return street_words().count(t.core) > 0; });
    }
    if (!street) continue;
    bool code = false;
    for (size_t k = top; k <= l && !code; ++k) code = reads_as_code(lines[k].text.text);
    if (code) continue;
    std::string lower;
    // The line above the block counts when it could be a name line (a
    // letterhead's "Northwick Health Centre"), not a sentence of the letter.
    const bool name_above = top > 0 && !lines[top - 1].tokens.empty() && lines[top - 1].tokens.size() <= 6;
    for (size_t k = name_above ? top - 1 : top; k <= l; ++k) lower += to_lower_ascii(lines[k].text.text) + "\n";
    const bool organisation = org_address(lower);
    std::vector<std::tuple<const Line*, size_t, size_t>> parts;
    for (size_t k = top; k <= l; ++k) {
      parts.emplace_back(&lines[k], 0, lines[k].tokens.size());
      in_block[k] = true;
    }
    emit_lines(parts, !organisation, organisation ? "an organisation's address" : "address block");
  }

  // Street lines in running text: "of 14 Alder Close", "at Flat 3, 27 Mill
  // Road, Leeds". A sentence may carry one onto its next line ("of 14
  // Alder" / "Close, Leeds"): the two lines are read as one, and boxed line
  // by line.
  std::vector<bool> taken_from_above(lines.size(), false);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (in_block[l] || !digits[l]) continue;
    const Line& line = lines[l];
    std::optional<Line> joined;
    if (carries_on(rows, l) && !in_block[l + 1]) {
      std::vector<TextBlock>& both = joined_rows.emplace_back(rows[l]);
      both.insert(both.end(), rows[l + 1].begin(), rows[l + 1].end());
      joined.emplace(both);
    }
    const size_t own = line.tokens.size();
    for (size_t k = taken_from_above[l] ? first_after_above[l] : 0; k < own; ++k) {
      std::optional<std::pair<size_t, size_t>> span = street_at(line, k);
      const Line* at = &line;
      // The joined reading, only where this line's own falls short of it:
      // none there, or one that ends the line on a comma ("14 Alder Close," /
      // "Leeds LS6 2AB"); "9 Elm Grove, Leeds" ending its line is whole.
      const bool open_end =
          span && span->second == own && line.tokens.back().stop_after && line.text.text[line.tokens.back().ce] == ',';
      if (joined && joined->tokens.size() > own && (!span || open_end)) {
        const auto longer = street_at(*joined, k);
        if (longer && longer->second > own && (!span || longer->second > span->second)) {
          span = longer;
          at = &*joined;
        }
      }
      if (!span) continue;
      const size_t from = at->tokens[span->first].s, to = at->tokens[span->second - 1].e;
      if (reads_as_code(std::string_view(at->text.text).substr(from, to - from))) {
        k = span->second - 1;
        if (span->second > own) break;
        continue;
      }
      // "our office at 1 Civic Way", "the Council, 3 High Street": the
      // organisation's own.
      std::string before;
      // A line that opens with the street takes the line above with it: a
      // letterhead's name ("Northwick Health Centre" / "12 Park Lane, …").
      if (k == 0 && l > 0 && !lines[l - 1].tokens.empty() && lines[l - 1].tokens.size() <= 6)
        before = to_lower_ascii(lines[l - 1].text.text) + " ";
      for (size_t b = (k >= 4 ? k - 4 : 0); b < k; ++b) before += line.tokens[b].lower + " ";
      std::string inside;
      for (size_t b = span->first; b < span->second; ++b) inside += at->tokens[b].lower + " ";
      const bool organisation = org_address(before + inside);
      emit_lines({{at, span->first, span->second}}, !organisation,
                 organisation ? "an organisation's address" : "street address");
      if (span->second > own) {
        // The next line's words up to the street's end are this street's.
        taken_from_above[l + 1] = true;
        first_after_above[l + 1] = span->second - own;
        break;
      }
      k = span->second - 1;
    }
  }
  return out;
}

}  // namespace prose

}  // namespace velloran::detector
