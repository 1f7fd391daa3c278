/*
 * Finds names, addresses and dates of birth in a page's rows of words by the header or label they
 * belong to. Rows are cut into cells, a header row is recognised, the end of its table is worked
 * out, and the cells under a wanted header go through a test that asks more of vaguer headers.
 * Lines that arrive as one delimited string take a second path, which splits them into fields with
 * estimated boxes. The three finders run these passes over the same rows and drop repeats by
 * position, so the earliest pass decides how a value is classified.
 */
#include "detector/table_heuristics.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/text.h"
#include "common/unicode.h"
#include "detector/word_lists.h"

namespace velloran::detector {

namespace {

// Shared by both name headers: with "name" after it, as in "student name", the header is strong;
// alone, as in "students", it is weak.
const char* const kHeaderPeople =
    "(?:member|student|pupil|candidate|learner|employee|staff|customer|patient|claimant|applicant|parent|guardian|"
    "child|children)";

const char* const kMonths =
    "(?:January|February|March|April|May|June|July|August|September|October|November|December|"
    "Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sep|Sept|Oct|Nov|Dec)";

std::string join_texts(const std::vector<TextBlock>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i].text;
  return out;
}

// A row's words joined by single spaces, with each word's start offset.
struct RowText {
  std::string text;
  std::vector<size_t> starts;
  explicit RowText(const std::vector<TextBlock>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) text += ' ';
      // Offsets are in bytes, the unit of the match positions they are compared with. The words
      // "DOB" and "12/03/1980" start at 0 and 4.
      starts.push_back(text.size());
      text += row[i].text;
    }
  }
  // The words whose characters overlap [s, e).
  std::vector<TextBlock> touching(const std::vector<TextBlock>& row, size_t s, size_t e) const {
    std::vector<TextBlock> out;
    for (size_t i = 0; i < row.size(); ++i) {
      // A match that covers part of a word brings the whole word, so the box never cuts into the
      // text. With the offsets 0 and 4 above, a match over [4, 14) returns the second word only.
      if (starts[i] < e && starts[i] + row[i].text.size() > s) out.push_back(row[i]);
    }
    return out;
  }
};

// The ends are exclusive: 10–20 and 20–30 do not overlap.
bool spans_overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 < b1 && a1 > b0; }

engine::PiiMatch finding(std::string text, const char* kind, const char* classification,
                         std::optional<engine::BoundingBox> box) {
  engine::PiiMatch m;
  m.text = std::move(text);
  m.pii_type = kind;
  m.classification = classification;
  m.should_redact = true;
  m.bbox = box;
  return m;
}

// Findings keyed by (kind, x, y, width): a value found by two passes is kept once.
class TabularFindings {
 public:
  TabularFindings(const char* kind, int64_t page) : kind_(kind), page_(page) {}
  void add(const std::vector<ColumnValue>& values, const char* classification = "tabular") {
    for (const ColumnValue& v : values) {
      engine::BoundingBox box = union_box(v.words, page_);
      // The first pass to report a box wins, so an address already kept as "tabular" is not added
      // again as "labelled".
      if (!seen_.insert({box.x, box.y, box.width}).second) continue;
      out_.push_back(finding(v.text, kind_, classification, box));
    }
  }
  // Moves the list out, so it is called once, after the last add.
  std::vector<engine::PiiMatch> take() { return std::move(out_); }

 private:
  const char* kind_;
  int64_t page_;
  std::set<std::tuple<int64_t, int64_t, int64_t>> seen_;
  std::vector<engine::PiiMatch> out_;
};

// A column's values when the column passes its test, else none. Tables are
// bounded, so a table of one row (a form's "Full Name | Date of Birth") can
// be read: strong headers keep a single value; weak headers still need the
// evidence of two.
std::vector<ColumnValue> keep_if(std::vector<ColumnValue> values, ColumnTest test) {
  if (values.empty()) return {};
  switch (test) {
    case ColumnTest::kAny:
      return values;
    case ColumnTest::kAnchor:
      // A bare "address" header needs enough rows and a postcode in at least one of them; that one
      // postcode then vouches for the whole column.
      if (values.size() < kMinColumnRows || std::none_of(values.begin(), values.end(), [](const ColumnValue& v) {
            return HeaderPatterns::uk_postcode().search(v.text);
          })) {
        return {};
      }
      return values;
    case ColumnTest::kVotedName: {
      std::vector<std::string> texts;
      for (const ColumnValue& v : values) texts.push_back(v.text);
      // The vote judges the column by the looser looks_like_a_name. A column that wins it still
      // has its values filtered one by one in the case below.
      if (values.size() < kMinColumnRows || !passes_name_vote(texts)) return {};
      [[fallthrough]];
    }
    case ColumnTest::kName: {
      // The count before filtering serves the majority test: of five values, three names keep the
      // column (6 against 5) and two lose it (4 against 5).
      const size_t all = values.size();
      std::erase_if(values, [](const ColumnValue& v) { return !reads_as_a_name(v.text); });
      // A column most of whose values are not names is not a name column
      // (a manual's "Name | Description" table of identifiers).
      if (2 * values.size() < all) return {};
      return values;
    }
  }
  return {};
}

// Column territory: between the inner edges of the neighbouring header cells.
std::pair<int64_t, int64_t> territory(const Cell& header, const std::vector<Cell>& header_cells) {
  // Both sides start unbounded, so the outermost columns reach to the page's edges. For headers at
  // 0–50, 100–160 and 220–280, the middle one's territory is 50–220.
  int64_t left = INT64_MIN, right = INT64_MAX;
  for (const Cell& c : header_cells) {
    if (c.right <= header.left) left = std::max(left, c.right);
    if (c.left >= header.right) right = std::min(right, c.left);
  }
  return {left, right};
}

bool any_header(const std::vector<Cell>& cells, const Regex& allow) {
  return std::any_of(cells.begin(), cells.end(), [&](const Cell& c) { return matches_header(c.text, allow); });
}

bool ends_with_colon(std::string_view text) {
  text = trim(text);
  return !text.empty() && text.back() == ':';
}

// A form's label line ("Home address: | 27 Orchard Way") is never a table's
// header; a header whose every cell ends with a colon ("Name: | Date:") is.
bool can_head_a_table(const std::vector<Cell>& cells) {
  return cells.size() >= 2 && (!is_label_row(cells) || std::all_of(cells.begin(), cells.end(), [](const Cell& c) {
           return ends_with_colon(c.text);
         }));
}

int64_t row_top(const std::vector<Cell>& cells) {
  // A row without words would give INT64_MAX, which is why table_end passes over empty rows before
  // asking for their top.
  int64_t top = INT64_MAX;
  for (const Cell& c : cells) {
    for (const TextBlock& w : c.words) top = std::min(top, w.y);
  }
  return top;
}

int64_t row_height(const std::vector<Cell>& cells) {
  int64_t h = 0;
  for (const Cell& c : cells) {
    for (const TextBlock& w : c.words) h = std::max(h, w.height);
  }
  return h;
}

bool same_texts(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  // Comparing through header_text lets a repeated header count as the same when only its outer
  // colons or spaces differ; a different number of cells never does.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Cell& x, const Cell& y) { return header_text(x.text) == header_text(y.text); });
}

bool is_dob_label(const std::string& text) {
  std::string h = header_text(text);
  // The whole label has to match, so "date of birth:" passes once its colon is stripped and "date
  // of birth and age" does not.
  return !h.empty() && HeaderPatterns::dob_label().full_match(h);
}

// The box of a whole field row's field, or of the words a date touches.
std::optional<engine::BoundingBox> box_or_none(const std::vector<TextBlock>& words, int64_t page) {
  if (words.empty()) return std::nullopt;
  return union_box(words, page);
}

// Collects dates from three passes that can meet the same value. A date with a box is known by its
// position, one without by its text, and the first report is kept, so a date found under a column
// stays "tabular" when the same-row pass meets it again.
class DobFindings {
 public:
  void add(engine::PiiMatch m) {
    if (m.bbox) {
      if (!boxes_.insert({m.bbox->x, m.bbox->y, m.bbox->width}).second) return;
    } else if (!texts_.insert(m.text).second) {
      return;
    }
    out_.push_back(std::move(m));
  }
  std::vector<engine::PiiMatch> take() { return std::move(out_); }

 private:
  std::set<std::tuple<int64_t, int64_t, int64_t>> boxes_;
  std::set<std::string> texts_;
  std::vector<engine::PiiMatch> out_;
};

// Brings postcodes to one spelling before they are compared: "ab1 2cd" and "AB12CD" both become
// "AB12CD". The casts are needed because isspace and toupper are undefined for negative char
// values.
std::string compact_upper(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// Byte offset `chars` code points before `pos` (or 0).
size_t back_chars(const std::string& s, size_t pos, size_t chars) {
  // Continuation bytes are stepped over, so the result never falls inside a UTF-8 character. Two
  // characters back from the end of "né:" is three bytes, at the start of the é.
  while (pos > 0 && chars > 0) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    --chars;
  }
  return pos;
}

}  // namespace

// Headers that name a person outright, whose column may hold a single value. They are applied as a
// full match, so "student's name" qualifies and "name and address" does not. The optional spaces
// also accept words read as one, such as "fullname".
const Regex& HeaderPatterns::strong_name() {
  static const Regex re(
      std::string(R"((?:first\s*names?|forenames?|sur\s*names?|last\s*names?|full\s*names?|names?|)") + kHeaderPeople +
          R"((?:'?s)?\s*names?))",
      true);
  return re;
}
// A bare word such as "employee" may stand over numbers or departments as well as names, so its
// column has to win the name vote.
const Regex& HeaderPatterns::weak_name() {
  static const Regex re(std::string(kHeaderPeople) + "s?", true);
  return re;
}
// Columns under these headers are kept whatever they hold, because a town or county alone has no
// pattern that could confirm it.
const Regex& HeaderPatterns::strong_address() {
  static const Regex re(
      R"((?:home\s*address|correspondence\s*address|residential\s*address|address\s*line\s*[123]|postcode|post\s*code|town|city|county))",
      true);
  return re;
}
const Regex& HeaderPatterns::weak_address() {
  static const Regex re(R"((?:address|postal\s*address))", true);
  return re;
}
// Consulted after the allow pattern in matches_header and stronger than it, so widening an allow
// pattern does not let in "file name" or "ip address".
const Regex& HeaderPatterns::denied() {
  static const Regex re(
      R"((?:name\s+of\s+.+|assessment\s*names?|file\s*names?|cohort\s*names?|user\s*names?|usernames?|screen\s*names?|)"
      R"(nick\s*names?|company\s*names?|business\s*names?|trading\s*names?|brand\s*names?|product\s*names?|)"
      R"(school\s*names?|organisation\s*names?|organization\s*names?|e-?mail\s*address(?:es)?|ip\s*address(?:es)?|)"
      R"(web\s*address(?:es)?|url|mac\s*address(?:es)?|network\s*address(?:es)?))",
      true);
  return re;
}
// Marks a cell as label-like, which decides where tables start and stop rather than what is
// reported. Text may surround the key word, as in "emergency contact number (home)", but a comma
// anywhere disqualifies the cell.
const Regex& HeaderPatterns::label_word() {
  static const Regex re(
      R"([\w'/&()\-. ]*\b(?:names?|addresses?|numbers?|dates?|group|signature|consent|relationship|timestamp|)"
      R"(reference|ref|notes|e-?mail|phone|telephone|mobile|postcode|post\s*code|dob|d\.o\.b\.?)\b[\w'/&()\-. ]*)",
      true);
  return re;
}
// Serves two uses: matched in full for a column header, and searched for in the text shortly
// before a date.
const Regex& HeaderPatterns::dob_label() {
  static const Regex re(R"((?:d\.?\s?o\.?\s?b\.?|date\s+of\s+birth|birth\s*date|\bborn\b))", true);
  return re;
}
// Accepts 12/03/1980, 1980-03-12, 12th March 1980 and March 12, 1980. Only the shape is tested,
// not the calendar, and a written month needs a four-digit year.
const Regex& HeaderPatterns::date() {
  static const Regex re(std::string(R"(\b(\d{1,2}[/.\-]\d{1,2}[/.\-]\d{2,4}|\d{4}[/.\-]\d{1,2}[/.\-]\d{1,2}|)") +
                            R"(\d{1,2}(?:st|nd|rd|th)?[\s\-.]+)" + kMonths + R"([\s\-.]+\d{4}|)" + kMonths +
                            R"([\s\-.]+\d{1,2}(?:st|nd|rd|th)?,?[\s\-.]+\d{4})\b)",
                        true);
  return re;
}
// The space is optional, so "ab1 2cd" and "ab12cd" both match; the word boundaries keep the
// pattern from matching inside a longer code.
const Regex& HeaderPatterns::uk_postcode() {
  static const Regex re(R"(\b(gir\s?0aa|(?:[a-pr-uwyz][0-9]{1,2}|[a-pr-uwyz][a-hj-y][0-9]{1,2}|[a-pr-uwyz][0-9][a-z]|)"
                        R"([a-pr-uwyz][a-hj-y][0-9][a-z])\s?[0-9][a-z]{2})\b)",
                        true);
  return re;
}

std::vector<Cell> segment_cells(const std::vector<TextBlock>& row) {
  std::vector<Cell> cells;
  for (size_t i = 0; i < row.size(); ++i) {
    const TextBlock& w = row[i];
    // The first word always opens a cell, which is what makes cells.back() valid below.
    bool split = i == 0;
    if (!split) {
      const TextBlock& prev = row[i - 1];
      // Only neighbours are compared, so the row must run from left to right. Scaling the gap by
      // the taller word makes the split independent of the render size.
      split = static_cast<double>(w.x - prev.right()) > kCellGap * static_cast<double>(std::max(w.height, prev.height));
    }
    if (split) cells.push_back({{}, "", w.x, w.right()});
    Cell& c = cells.back();
    c.text += (c.words.empty() ? "" : " ") + w.text;
    c.words.push_back(w);
    c.left = std::min(c.left, w.x);
    c.right = std::max(c.right, w.right());
  }
  // Labels are judged once the cells are complete, because a label can take several words.
  for (Cell& c : cells) {
    const std::string h = header_text(c.text);
    c.label = !h.empty() && HeaderPatterns::label_word().full_match(h);
  }
  return cells;
}

// Empty rows keep their place, so one index means the same row in both structures;
// find_dates_of_birth depends on this.
PageCells page_cells(const std::vector<std::vector<TextBlock>>& rows) {
  PageCells cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) cells.push_back(segment_cells(row));
  return cells;
}

// Trims again after the colons are gone, so " : Name : " becomes "Name". Colons inside the text
// stay, and text made of colons alone becomes empty, which callers test before matching.
std::string header_text(const std::string& text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.front() == ':') t.remove_prefix(1);
  while (!t.empty() && t.back() == ':') t.remove_suffix(1);
  return std::string(trim(t));
}

bool matches_header(const std::string& text, const Regex& allow) {
  std::string h = header_text(text);
  return !h.empty() && allow.full_match(h) && !HeaderPatterns::denied().full_match(h);
}

bool is_header_like(const std::vector<Cell>& cells) {
  // Two labels are asked for because a single one may be a value that happens to contain a word
  // such as "group".
  return std::count_if(cells.begin(), cells.end(), [](const Cell& c) { return c.label; }) >= 2;
}

// The loose test, used for the column vote: letters, spaces and name punctuation only, within the
// length limits. One token must keep two characters after its punctuation is stripped, so "J.
// Smith" passes and "J. P." fails. Capitals are not looked at here; reads_as_a_name does that.
bool looks_like_a_name(const std::string& text) {
  const std::string t(trim(text));
  const std::u32string chars = utf8_decode(t);
  // The limit counts code points rather than bytes, so accented letters do not use it up faster.
  if (chars.empty() || chars.size() > kMaxNameChars) return false;
  if (never_name_values().count(casefold(t))) return false;
  auto punctuation = [](char32_t c) { return c == '-' || c == '\'' || c == '.' || c == U'\u2019'; };
  for (char32_t c : chars) {
    if (is_digit(c)) return false;
    if (!is_letter(c) && c != ' ' && !punctuation(c)) return false;
  }
  std::vector<std::u32string> tokens;
  std::u32string cur;
  for (char32_t c : chars) {
    if (c == ' ') {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  if (tokens.empty() || tokens.size() > kMaxNameTokens) return false;
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::u32string& tok) {
    size_t a = 0, b = tok.size();
    while (a < b && punctuation(tok[a])) ++a;
    while (b > a && punctuation(tok[b - 1])) --b;
    return b - a >= 2;
  });
}

bool passes_name_vote(const std::vector<std::string>& values) {
  size_t populated = 0, names = 0;
  for (const std::string& v : values) {
    // Blank values stay out of both counts, so gaps in a column neither lower its share of names
    // nor help it reach the minimum.
    if (trim(v).empty()) continue;
    ++populated;
    names += looks_like_a_name(v);
  }
  return populated >= kMinColumnRows && static_cast<double>(names) >= kNameVote * static_cast<double>(populated);
}

// The strict test, applied to single values: it adds capitals and word lists to the check on
// characters. Commas separate tokens as spaces do, so "Smith, Jane" is two tokens, and brackets
// are allowed around a word.
bool reads_as_a_name(const std::string& text) {
  const std::string t(trim(text));
  const std::u32string chars = utf8_decode(t);
  if (chars.empty() || chars.size() > kMaxNameChars) return false;
  std::string folded = casefold(t);
  if (never_name_values().count(folded)) return false;
  while (!folded.empty() && folded.back() == '.') folded.pop_back();
  // The list is consulted again without the final full stops, so a listed value written with one
  // is still refused.
  if (never_name_values().count(folded)) return false;
  auto punctuation = [](char32_t c) {
    return c == '-' || c == '\'' || c == '.' || c == U'\u2019' || c == '(' || c == ')';
  };
  // Starting with one empty token keeps back() valid. A new token opens only after a filled one,
  // so the comma and space in "Smith, Jane" leave nothing empty between the names.
  std::vector<std::u32string> tokens(1);
  for (char32_t c : chars) {
    if (c == ' ' || c == ',') {
      if (!tokens.back().empty()) tokens.emplace_back();
    } else if (is_letter(c) || punctuation(c)) {
      tokens.back().push_back(c);
    } else {
      return false;  // digits, colons, symbols: a label, a reference or a sum
    }
  }
  if (tokens.back().empty()) tokens.pop_back();
  if (tokens.empty() || tokens.size() > kMaxNameTokens) return false;
  size_t words = 0, plain = 0;
  for (const std::u32string& tok : tokens) {
    size_t a = 0, b = tok.size();
    while (a < b && punctuation(tok[a])) ++a;
    while (b > a && punctuation(tok[b - 1])) --b;
    if (b - a < 2) continue;  // an initial
    ++words;
    // The word is folded for the lists, while the case test reads the original letter, past any
    // leading bracket or apostrophe.
    const std::string word = casefold(utf8_encode(tok.substr(a, b - a)));
    if (is_lowercase(tok[a]) && !name_particles().count(word)) return false;  // prose, a label, an identifier
    plain += non_name_words().count(word) > 0;
  }
  // One word outside the non-name list is enough: one listed word of two passes (1 < 2), two of
  // two fail. Initials alone leave words at 0 and fail as well.
  return words > 0 && plain < words;
}

bool is_label_row(const std::vector<Cell>& cells) {
  if (cells.empty() || cells.front().words.empty()) return false;
  // The colon is sought in two places because label and value may share a cell: "Name: Jane Smith"
  // shows it on the first word, "Home address:" at the end of the cell.
  return ends_with_colon(cells.front().words.front().text) || ends_with_colon(cells.front().text);
}

// Returns the first row that no longer belongs to the table, or the row count. The result is
// always past header_row, which callers rely on to move forward.
size_t table_end(const std::vector<std::vector<Cell>>& rows, size_t header_row) {
  const std::vector<Cell>& header = rows[header_row];
  int64_t pitch = 0;  // the largest step between the table's rows so far
  int64_t previous = row_top(header);
  for (size_t r = header_row + 1; r < rows.size(); ++r) {
    const std::vector<Cell>& row = rows[r];
    // An empty row leaves `previous` alone, so the distance is still measured from the last row
    // with words.
    if (row.empty()) continue;
    const int64_t step = row_top(row) - previous;
    // Before the first data row only the text height can say what is near; afterwards the table's
    // own spacing does. Row tops at 100, 130 and 160 give a pitch of 30, and the next top is
    // measured from 160 against a multiple of that.
    const double reach = pitch == 0
                             ? kFirstRowReach * static_cast<double>(std::max(row_height(header), row_height(row)))
                             : kRowPitchReach * static_cast<double>(pitch);
    if (static_cast<double>(step) > reach) return r;
    if (is_label_row(row)) return r;
    // A row of other labels begins a new table; a repeat of this header does not, and
    // collect_column passes over it.
    if (is_header_like(row) && !same_texts(row, header)) return r;
    // Prose and headings reach across column edges. A tight table can join
    // two neighbouring values into one cell that does too, so a row of the
    // table's own shape stays in it unless most of its cells misalign.
    const size_t misaligned = static_cast<size_t>(std::count_if(row.begin(), row.end(), [&](const Cell& cell) {
      return std::none_of(header.begin(), header.end(), [&](const Cell& h) {
        auto [left, right] = territory(h, header);
        return cell.left >= left && cell.right <= right;
      });
    }));
    // A lone cell ends the table as soon as it misaligns. In a row of four, two misaligned cells
    // are tolerated (4 > 4 is false) and three end it (6 > 4).
    if (misaligned > 0 && (row.size() == 1 || 2 * misaligned > row.size())) return r;
    // Keeping the largest step means closely set rows do not shorten the reach for a wider one
    // after them.
    pitch = std::max(pitch, step);
    previous = row_top(row);
  }
  return rows.size();
}

std::vector<ColumnValue> collect_column(const std::vector<std::vector<Cell>>& rows, size_t header_row, size_t end,
                                        const Cell& header, const std::vector<Cell>& header_cells) {
  auto [left, right] = territory(header, header_cells);
  std::vector<ColumnValue> values;
  for (size_t r = header_row + 1; r < end; ++r) {
    if (is_header_like(rows[r])) continue;  // a header repeated part-way down a report
    for (const Cell& cell : rows[r]) {
      // The cell must overlap the header itself and then fit its territory. For a header at
      // 100–160 with territory 50–220, a cell at 90–200 is taken; one at 90–230 runs into the next
      // column, so this row gives no value.
      if (!spans_overlap(cell.left, cell.right, header.left, header.right)) continue;
      if (cell.left >= left && cell.right <= right && !trim(cell.text).empty()) {
        values.push_back({cell.text, cell.words});
      }
      break;  // only the first overlapping cell of a row
    }
  }
  return values;
}

std::vector<ColumnValue> find_tabular_column(const std::vector<std::vector<TextBlock>>& rows, const Regex& allow,
                                             ColumnTest test) {
  return find_tabular_column(page_cells(rows), allow, test);
}

std::vector<ColumnValue> find_tabular_column(const PageCells& cells, const Regex& allow, ColumnTest test) {
  std::vector<ColumnValue> result;
  // Tables are handled one after another, with r moving to the end of the one just read, so a page
  // may hold several.
  size_t r = 0;
  while (r < cells.size()) {
    size_t header_row = r;
    while (header_row < cells.size() && !(can_head_a_table(cells[header_row]) && any_header(cells[header_row], allow)))
      ++header_row;
    if (header_row == cells.size()) break;
    // A second header line under the first ("Name | Ref" over "First name |
    // Last name"); one without a wanted header makes the table unreadable.
    if (header_row + 1 < cells.size() && is_header_like(cells[header_row + 1])) {
      if (!any_header(cells[header_row + 1], allow)) {
        // Measured from the second header line, so the search resumes below the whole table and
        // not among its rows.
        r = table_end(cells, header_row + 1);
        continue;
      }
      // The lower line now supplies the header cells, since its columns are the ones that stand
      // directly over the values.
      ++header_row;
    }
    const size_t end = table_end(cells, header_row);
    const std::vector<Cell>& header_cells = cells[header_row];
    for (const Cell& header : header_cells) {
      if (!matches_header(header.text, allow)) continue;
      // Each matching column is tested by itself, so "First name" can be kept while "Last name"
      // beside it is dropped.
      std::vector<ColumnValue> kept = keep_if(collect_column(cells, header_row, end, header, header_cells), test);
      result.insert(result.end(), kept.begin(), kept.end());
    }
    r = end;
  }
  return result;
}

// Looks at rows of a single block and ignores lines without the character. At least two lines must
// agree on its count: 3, 3 and 3 commas settle on the comma, while 3, 3 and 2 rule it out and the
// next candidate is tried.
std::optional<char> find_delimiter(const std::vector<std::vector<TextBlock>>& rows) {
  for (char d : {',', '\t', ';', '|'}) {
    std::vector<size_t> counts;
    for (const auto& row : rows) {
      if (row.size() != 1) continue;
      size_t n = static_cast<size_t>(std::count(row[0].text.begin(), row[0].text.end(), d));
      if (n) counts.push_back(n);
    }
    if (counts.size() >= 2 && std::all_of(counts.begin(), counts.end(), [&](size_t n) { return n == counts[0]; })) {
      return d;
    }
  }
  return std::nullopt;
}

std::vector<std::vector<TextBlock>> field_rows(const std::vector<std::vector<TextBlock>>& rows, char delimiter) {
  std::vector<std::vector<TextBlock>> out;
  for (const auto& row : rows) {
    if (row.size() != 1 || row[0].text.find(delimiter) == std::string::npos) continue;
    const TextBlock& line = row[0];
    const std::u32string chars = utf8_decode(line.text);
    const double length = static_cast<double>(chars.size());
    std::vector<TextBlock> fields;
    size_t begin = 0;
    // Runs one step past the end to close the last field, which has no delimiter after it.
    for (size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size() && chars[i] != static_cast<char32_t>(delimiter)) continue;
      // Leading blanks are left out of the estimated box so that it begins at the text.
      size_t start = begin;
      while (start < i && (chars[start] == ' ' || chars[start] == '\t')) ++start;
      TextBlock f;
      f.text = std::string(trim(utf8_encode(chars.substr(begin, i - begin))));
      f.page_number = line.page_number;
      f.y = line.y;
      f.height = line.height;
      const double w = static_cast<double>(line.width);
      // The position is a share of the line's width, as if all characters were equally wide. On a
      // line at x = 100, 200 wide and 20 characters long, a field over characters 5 to 10 gets x =
      // 150 and width 50. The length cannot be 0, as the line holds a delimiter.
      f.x = line.x + static_cast<int64_t>(w * static_cast<double>(start) / length);
      const int64_t right = line.x + static_cast<int64_t>(w * static_cast<double>(i) / length);
      f.width = std::max<int64_t>(1, right - f.x);
      // Empty fields are kept too, because columns are followed by index and a missing one would
      // shift the rest.
      fields.push_back(std::move(f));
      begin = i + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

std::vector<ColumnValue> find_delimited_columns(const std::vector<std::vector<TextBlock>>& fields, const Regex& allow,
                                                ColumnTest test) {
  for (size_t r = 0; r < fields.size(); ++r) {
    std::vector<size_t> columns;
    for (size_t f = 0; f < fields[r].size(); ++f) {
      if (matches_header(fields[r][f].text, allow)) columns.push_back(f);
    }
    if (columns.empty()) continue;
    std::vector<ColumnValue> result;
    for (size_t f : columns) {
      std::vector<ColumnValue> values;
      for (size_t later = r + 1; later < fields.size(); ++later) {
        // A line with fewer fields than the header, or with this one empty, adds no value.
        if (f < fields[later].size() && !fields[later][f].text.empty()) {
          values.push_back({fields[later][f].text, {fields[later][f]}});
        }
      }
      std::vector<ColumnValue> kept = keep_if(std::move(values), test);
      result.insert(result.end(), kept.begin(), kept.end());
    }
    return result;  // only the first header row
  }
  return {};
}

std::vector<engine::PiiMatch> find_names(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                         const PageCells* given) {
  PageCells made;
  // A caller may share one page_cells result between finders, but it has to come from these same
  // rows. Cells made here live in `made`, which keeps the reference valid.
  const PageCells& cells = given ? *given : (made = page_cells(rows));
  TabularFindings found("person_name", page_number);
  found.add(find_tabular_column(cells, HeaderPatterns::strong_name(), ColumnTest::kName));
  found.add(find_tabular_column(cells, HeaderPatterns::weak_name(), ColumnTest::kVotedName));
  if (std::optional<char> d = find_delimiter(rows)) {
    auto fields = field_rows(rows, *d);
    found.add(find_delimited_columns(fields, HeaderPatterns::strong_name(), ColumnTest::kName));
    found.add(find_delimited_columns(fields, HeaderPatterns::weak_name(), ColumnTest::kVotedName));
  }
  return found.take();
}

std::vector<ColumnValue> find_labelled_addresses(const std::vector<std::vector<TextBlock>>& rows) {
  std::vector<ColumnValue> out;
  for (const auto& row : rows) {
    // The label grows word by word until it ends in a colon, and at least one word is left for the
    // value. In "Address: 27 Orchard Way" it is complete at len = 1 and the value starts at the
    // second word.
    for (size_t len = 1; len <= kMaxAddressLabelWords && len < row.size(); ++len) {
      const std::string label = join_texts({row.begin(), row.begin() + static_cast<std::ptrdiff_t>(len)});
      if (!ends_with_colon(label)) continue;
      if (!matches_header(label, HeaderPatterns::strong_address()) &&
          !matches_header(label, HeaderPatterns::weak_address())) {
        break;  // the row's label is another field's
      }
      std::vector<TextBlock> words(row.begin() + static_cast<std::ptrdiff_t>(len), row.end());
      const std::string value = join_texts(words);
      // The postcode is required after strong labels as well, unlike in a column, where a strong
      // header is enough.
      if (HeaderPatterns::uk_postcode().search(value)) out.push_back({value, std::move(words)});
      break;
    }
  }
  return out;
}

std::vector<engine::PiiMatch> find_addresses(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                             const PageCells* given) {
  PageCells made;
  const PageCells& cells = given ? *given : (made = page_cells(rows));
  TabularFindings found("address", page_number);
  found.add(find_tabular_column(cells, HeaderPatterns::strong_address(), ColumnTest::kAny));
  found.add(find_tabular_column(cells, HeaderPatterns::weak_address(), ColumnTest::kAnchor));
  if (std::optional<char> d = find_delimiter(rows)) {
    auto fields = field_rows(rows, *d);
    found.add(find_delimited_columns(fields, HeaderPatterns::strong_address(), ColumnTest::kAny));
    found.add(find_delimited_columns(fields, HeaderPatterns::weak_address(), ColumnTest::kAnchor));
  }
  found.add(find_labelled_addresses(rows), "labelled");
  return found.take();
}

std::vector<engine::PiiMatch> find_dates_of_birth(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                                  const PageCells* given) {
  DobFindings found;
  const Regex& date = HeaderPatterns::date();

  // 1. A table column under a date-of-birth label of one to three words; the
  // column ends with its table, so an event date further down the page (a
  // payment, a card's issue) is not taken for a birth date.
  PageCells made;
  const PageCells& cells = given ? *given : (made = page_cells(rows));
  for (size_t r = 0; r < rows.size();) {
    std::optional<std::pair<int64_t, int64_t>> span;
    size_t header_row = r;
    for (; header_row < rows.size() && !span; ++header_row) {
      const auto& row = rows[header_row];
      // A row that already holds a date is a filled-in line and not a header; the third pass deals
      // with it.
      if (date.search(RowText(row).text)) continue;
      for (size_t i = 0; i < row.size() && !span; ++i) {
        for (size_t len = 1; len <= 3 && i + len <= row.size() && !span; ++len) {
          std::vector<TextBlock> run(row.begin() + static_cast<std::ptrdiff_t>(i),
                                     row.begin() + static_cast<std::ptrdiff_t>(i + len));
          if (is_dob_label(join_texts(run))) {
            engine::BoundingBox b = union_box(run, page_number);
            span = std::make_pair(b.x, b.x + b.width);
          }
        }
      }
    }
    if (!span) break;
    --header_row;  // the loop stepped past the row that holds the label
    const size_t end = table_end(cells, header_row);
    for (size_t row = header_row + 1; row < end; ++row) {
      // The row's joined text is searched instead of its cells, because a date such as "12 March
      // 1980" may be spread over several words.
      RowText rt(rows[row]);
      for (const RegexMatch& m : date.find_all(rt.text)) {
        std::vector<TextBlock> words = rt.touching(rows[row], m.start, m.end);
        if (words.empty()) continue;
        engine::BoundingBox b = union_box(words, page_number);
        // The date must overlap the label's own width here, not the wider territory used for name
        // and address columns.
        if (!spans_overlap(b.x, b.x + b.width, span->first, span->second)) continue;
        found.add(finding(std::string(m.text(rt.text)), "dob", "tabular", b));
      }
    }
    // The search goes on below this table, so a second date-of-birth column further down is found
    // too.
    r = std::max(end, header_row + 1);
  }

  // 2. Delimited lines under a date-of-birth field.
  if (std::optional<char> d = find_delimiter(rows)) {
    auto fields = field_rows(rows, *d);
    for (size_t r = 0; r < fields.size(); ++r) {
      std::vector<size_t> columns;
      for (size_t f = 0; f < fields[r].size(); ++f) {
        if (is_dob_label(fields[r][f].text)) columns.push_back(f);
      }
      if (columns.empty()) continue;
      for (size_t later = r + 1; later < fields.size(); ++later) {
        for (size_t f : columns) {
          if (f >= fields[later].size()) continue;
          const TextBlock& field = fields[later][f];
          auto dates = date.find_all(field.text);
          // Only the first date in a field is taken, and its box is that of the whole field.
          if (!dates.empty()) {
            found.add(finding(std::string(dates.front().text(field.text)), "dob", "tabular",
                              union_box({field}, page_number)));
          }
        }
      }
      break;
    }
  }

  // 3. A date shortly after a date-of-birth label on the same row.
  for (const auto& row : rows) {
    RowText rt(row);
    for (const RegexMatch& m : date.find_all(rt.text)) {
      // The window is cut at the date's start, so a label after the date does not count, and it
      // stops at the beginning of the row.
      const size_t from = back_chars(rt.text, m.start, kDobLabelWindow);
      if (!HeaderPatterns::dob_label().search(std::string_view(rt.text).substr(from, m.start - from))) continue;
      found.add(finding(std::string(m.text(rt.text)), "dob", "labelled",
                        box_or_none(rt.touching(row, m.start, m.end), page_number)));
    }
  }
  return found.take();
}

// Text and position both have to agree, so the same postcode printed elsewhere on the page is not
// taken for part of this address. A missing box on either side gives false. Page numbers are not
// compared, so both findings must come from one page.
bool postcode_inside_address(const engine::PiiMatch& postcode, const engine::PiiMatch& address) {
  if (!postcode.bbox || !address.bbox) return false;
  const std::string p = compact_upper(postcode.text);
  if (p.empty() || compact_upper(address.text).find(p) == std::string::npos) return false;
  const engine::BoundingBox& a = *postcode.bbox;
  const engine::BoundingBox& b = *address.bbox;
  return spans_overlap(a.x, a.x + a.width, b.x, b.x + b.width) &&
         spans_overlap(a.y, a.y + a.height, b.y, b.y + b.height);
}

}  // namespace velloran::detector
