#include "detector/pii_detector.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <tuple>

#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "detector/identifiers.h"
#include "detector/ocr_prefetch.h"
#include "detector/table_heuristics.h"
#include "detector/text_layer.h"
#include "engine/pdf_render.h"

namespace velloran::detector {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr double kStitchGap = 3.0;   // x the larger height: cells of a table, not one number
constexpr int64_t kBandHeight = 20;  // pixels
constexpr int kBandReach = 2;        // occupied bands either side that count as nearby

const Regex& email_pattern() {
  static const Regex re(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})");
  return re;
}
const Regex& phone_pattern() {
  static const Regex re(
      R"((?:\+\d[\d\s\-().]{6,20}(?<!\s)\d|\(\d{2,5}\)\s*[\d\s\-]{5,15}(?<!\s)\d|0\d[\d\s\-().]{6,15}(?<!\s)\d|)"
      R"(\d{1,3}\s*\(\s*0\s*\)\s*[\d\s\-]{5,15}(?<!\s)\d))");
  return re;
}
const Regex& extension_pattern() {
  static const Regex re(R"(\b(?:ext\.?|extn\.?|extension)\s*\d{2,6}\b)", true);
  return re;
}
const Regex& direct_dial_pattern() {
  static const Regex re(R"(\b(?:DDI|direct(?:\s*(?:dial|line))?)\b\s*:?\s*)", true);
  return re;
}
const Regex& honorific_name() {
  static const Regex re(
      R"(\b(?:Mr|Mrs|Ms|Miss|Mx|Dr|Prof|Sir|Dame|Lord|Lady|Cllr|Councillor|Rev|Revd)\.?\s+(?:[A-Z]\.?\s*)*[A-Z][a-z]+)");
  return re;
}
const Regex& title_case_pair() {
  static const Regex re(R"(\b([A-Z][a-z]{2,20})\s+([A-Z][a-z]{2,20})\b)");
  return re;
}
const Regex& initials_and_surname() {
  static const Regex re(R"(\b[A-Z]\.?\s+(?:[A-Z]\.?\s+)*[A-Z][a-z]{2,}\b)");
  return re;
}

std::string lower(std::string_view s) { return to_lower_ascii(s); }

std::string strip_chars(const std::string& s, const char* drop) {
  std::string out;
  for (char c : s) {
    if (!std::strchr(drop, c)) out.push_back(c);
  }
  return out;
}

std::string no_blanks(const std::string& s) { return strip_chars(s, " \t\r\n\f\v"); }

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters that join a match to a longer run of code or markup: an e-mail
// address or a postcode touching one ("\@tempa@foo.bar", "\u20ac") is part
// of an identifier, not a token of its own.
bool joins(char c) { return c != '\0' && (is_ascii_alnum(c) || std::strchr("\\@_/&%#$^~=*|`", c) != nullptr); }

bool stands_alone(std::string_view text, size_t start, size_t end) {
  return (start == 0 || !joins(text[start - 1])) && (end >= text.size() || (!joins(text[end]) && text[end] != '-'));
}

// A telephone number is not a piece of a longer number, a path or a version:
// nothing joins it on the left, and on the right no letter, digit, or
// separator followed by a digit.
bool number_stands_alone(std::string_view text, size_t start, size_t end) {
  if (start > 0 && (is_ascii_alnum(text[start - 1]) || std::strchr("._/\\@", text[start - 1]))) return false;
  if (end >= text.size()) return true;
  const char after = text[end];
  if (is_ascii_alnum(after) || after == '_') return false;
  return !(std::strchr("./-", after) && end + 1 < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[end + 1])));
}

// Digits strung with dots in ones ("0774863 .7.6.3.0") are a version or a
// section number, and a dot after a blank is no number's separator.
bool reads_as_a_version(std::string_view s) {
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(s[i])) != 0; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    if (i > 0 && std::isspace(static_cast<unsigned char>(s[i - 1]))) return true;
    size_t a = i, b = i + 1;
    while (a > 0 && digit(a - 1)) --a;
    while (b < s.size() && digit(b)) ++b;
    const bool country_code = a > 0 && s[a - 1] == '+';
    if ((i - a == 1 && !country_code) || b - (i + 1) == 1) return true;
  }
  return false;
}

// A postcode opens with one of the UK's postal areas ("U2 0AC" does not).
bool in_a_postal_area(std::string_view postcode) {
  std::string area;
  for (char c : postcode) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    area.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return area == "gir" || uk_postcode_areas().count(area) > 0;
}

bool overlap_vertically(const TextBlock& a, const TextBlock& b) {
  return std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y) > 0;
}

int64_t band_of(int64_t y) {
  return static_cast<int64_t>(std::floor(static_cast<double>(y) / kBandHeight)) * kBandHeight;
}

// Blocks in 20-pixel bands by their top edge; the occupied bands sorted.
struct Bands {
  std::vector<int64_t> of_block;
  std::vector<int64_t> occupied;
  explicit Bands(const std::vector<TextBlock>& blocks) {
    for (const TextBlock& b : blocks) of_block.push_back(band_of(b.y));
    occupied = of_block;
    std::sort(occupied.begin(), occupied.end());
    occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  }

  // The texts of the blocks within `reach` occupied bands of the anchor's,
  // and of those on the anchor's own text line (more than half the smaller
  // height shared): OCR places the words of one line a pixel or two apart,
  // which can straddle a band edge.
  //
  // A line that holds another telephone number (`elsewhere`) speaks for that
  // number: in a contact list the extension, direct-dial label or personal
  // address beside one person's number says nothing of the switchboard's on
  // the next line.
  std::string text_near(const std::vector<TextBlock>& blocks, const engine::BoundingBox& anchor, int reach,
                        const std::vector<engine::BoundingBox>& elsewhere = {}) const {
    const auto at = std::lower_bound(occupied.begin(), occupied.end(), band_of(anchor.y)) - occupied.begin();
    const auto last = static_cast<std::ptrdiff_t>(occupied.size()) - 1;
    const int64_t lo = occupied[static_cast<size_t>(std::max<std::ptrdiff_t>(0, at - reach))];
    const int64_t hi = occupied[static_cast<size_t>(std::min<std::ptrdiff_t>(last, at + reach))];
    std::string out;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const TextBlock& b = blocks[i];
      const bool own_line = on_line(b, anchor);
      if ((of_block[i] < lo || of_block[i] > hi) && !own_line) continue;
      if (!own_line && std::any_of(elsewhere.begin(), elsewhere.end(),
                                   [&](const engine::BoundingBox& other) { return on_line(b, other); })) {
        continue;
      }
      out += (out.empty() ? "" : " ") + b.text;
    }
    return out;
  }

  // More than half the smaller height shared.
  static bool on_line(const TextBlock& b, const engine::BoundingBox& line) {
    const int64_t shared = std::min(b.bottom(), line.y + line.height) - std::max(b.y, line.y);
    return 2 * shared > std::min(b.height, line.height);
  }
};

// Where an extension sits: the first block holding it, else a run of blocks
// that spells it.
std::optional<engine::BoundingBox> locate_extension(const std::vector<TextBlock>& blocks, const std::string& text,
                                                    int64_t page) {
  const std::string t = lower(trim(text));
  for (const TextBlock& b : blocks) {
    if (lower(b.text).find(t) != std::string::npos) return union_box({b}, page);
  }
  const std::vector<std::string> words = split_blanks(t);
  if (words.size() == 1) {
    const std::string target = no_blanks(t);
    size_t start = std::string::npos;
    std::string joined;
    for (size_t k = 0; k < blocks.size(); ++k) {
      const std::string piece = no_blanks(lower(blocks[k].text));
      const std::string candidate = joined + piece;
      if (!piece.empty() && starts_with(target, candidate)) {
        if (start == std::string::npos) start = k;
        joined = candidate;
        if (joined == target) return union_box({blocks[start], blocks[k]}, page);
      } else {
        start = std::string::npos;
        joined.clear();
      }
    }
    return std::nullopt;
  }
  for (size_t i = 0; i + words.size() <= blocks.size(); ++i) {
    bool equal = true;
    for (size_t k = 0; k < words.size() && equal; ++k) equal = lower(trim(blocks[i + k].text)) == words[k];
    if (equal) {
      return union_box(std::vector<TextBlock>(blocks.begin() + static_cast<std::ptrdiff_t>(i),
                                              blocks.begin() + static_cast<std::ptrdiff_t>(i + words.size())),
                       page);
    }
  }
  return std::nullopt;
}

void emit(PagePIIResult& r, const std::string& text, const char* kind, const std::string& cls, bool redact,
          const std::vector<engine::BoundingBox>& boxes, const std::string& region = "") {
  for (const engine::BoundingBox& b : boxes) r.matches.push_back({text, kind, cls, redact, b, "", region});
}

std::set<std::string> lowered(const std::set<std::string>& in, bool trim_entries) {
  std::set<std::string> out;
  for (const std::string& s : in) {
    std::string v = lower(trim_entries ? trim(s) : std::string_view(s));
    if (!v.empty()) out.insert(v);
  }
  return out;
}

}  // namespace

bool contains_personal_name(const std::string& text) {
  if (honorific_name().search(text)) return true;
  for (const RegexMatch& m : title_case_pair().find_all(text)) {
    const auto& g = m.groups;
    const std::string first = lower(std::string_view(text).substr(g[0].first, g[0].second - g[0].first));
    const std::string second = lower(std::string_view(text).substr(g[1].first, g[1].second - g[1].first));
    if (!non_name_words().count(first) && !non_name_words().count(second)) return true;
  }
  return initials_and_surname().search(text);
}

struct PIIDetector::Phone {
  std::string text;
  PhoneNumber number;
  PhoneNumberUtil::PhoneNumberType type = PhoneNumberUtil::UNKNOWN;
};

PIIDetector::PIIDetector(PiiOptions options, std::shared_ptr<OcrEngine> ocr)
    : o_(std::move(options)), ocr_(std::move(ocr)) {
  if (o_.phone_region) {
    std::string region = *o_.phone_region;
    for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o_.phone_region = region;
  }
  o_.role_prefixes = lowered(o_.role_prefixes, false);
  o_.email_allowlist_domains = lowered(o_.email_allowlist_domains, false);
  o_.email_address_allowlist = lowered(o_.email_address_allowlist, true);
}

bool PIIDetector::is_role(const std::string& local_part) const {
  const std::set<std::string>& roles = o_.role_prefixes.empty() ? default_role_names() : o_.role_prefixes;
  const std::string local = lower(local_part);
  if (roles.count(local)) return true;
  // A mailing list's addresses belong to the list, whatever the role names:
  // "r-help", "tex-announce", "owner-texhax".
  const size_t dash = local.rfind('-');
  return (dash != std::string::npos && dash > 0 && mailing_list_suffixes().count(local.substr(dash + 1))) ||
         starts_with(local, "owner-");
}

std::pair<std::string, bool> PIIDetector::classify_email(const std::string& address) const {
  if (o_.email_address_allowlist.count(lower(trim(address)))) return {"organisational", false};
  const size_t at = address.find('@');
  const std::string local = address.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : lower(address.substr(at + 1));
  if (at != std::string::npos && o_.email_allowlist_domains.count(domain)) return {"organisational", false};
  if (is_role(local)) return {"organisational", false};
  return {"personal", true};
}

std::pair<std::string, bool> PIIDetector::classify_phone(const Phone& phone,
                                                         const std::function<std::string()>& nearby_text,
                                                         const std::function<std::string()>& same_line_text) const {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::string e164;
  util.Format(phone.number, PhoneNumberUtil::E164, &e164);
  const std::string bare = strip_chars(phone.text, " \t\r\n\f\v-()");
  if (o_.phone_allowlist.count(bare) || o_.phone_allowlist.count(e164)) return {"organisational", false};
  if (phone.type == PhoneNumberUtil::MOBILE || phone.type == PhoneNumberUtil::FIXED_LINE_OR_MOBILE) {
    return {"mobile", true};
  }
  const std::string nearby = nearby_text();
  if (extension_pattern().search(nearby)) return {"extension", true};
  if (direct_dial_pattern().search(nearby)) return {"direct_dial", true};
  for (const RegexMatch& m : email_pattern().find_all(nearby)) {
    const std::string address(m.text(nearby));
    if (!is_role(address.substr(0, address.find('@')))) return {"direct_dial", true};
  }
  const std::string same_line = same_line_text();
  const std::string& line = same_line.empty() ? nearby : same_line;
  if (contains_personal_name(line)) {
    // The number and the name are personal data: record only that the rule fired.
    log::info("pii.phone_direct_dial_by_name", {{"line_chars", utf8_decode(line).size()}});
    return {"direct_dial", true};
  }
  return {"fixed_line", false};
}

PagePIIResult PIIDetector::scan_blocks(const std::vector<TextBlock>& blocks, int page, std::vector<NamedPerson>* people,
                                       Rows* rows_out, std::vector<uint64_t>* word_keys) const {
  PagePIIResult r;
  r.page_number = page;
  if (blocks.empty()) return r;
  const PageString page_text(blocks);

  // 1. E-mail addresses, block by block.
  std::set<std::tuple<std::string, int64_t, int64_t, int64_t>> seen;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const TextBlock& b = blocks[i];
    for (const RegexMatch& m : email_pattern().find_all(b.text)) {
      if (!stands_alone(b.text, m.start, m.end)) continue;
      const std::string address(m.text(b.text));
      if (!seen.insert({lower(address), b.x, b.y, b.width}).second) continue;
      auto [cls, redact] = classify_email(address);
      std::vector<TextBlock> words = m.start == 0 ? extend_local_part_left(blocks, i) : std::vector<TextBlock>{};
      if (b.sources) {
        words.insert(words.end(), b.sources->begin(), b.sources->end());
      } else {
        words.push_back(b);
      }
      emit(r, address, "email", cls, redact, line_grouped_bboxes(words, page));
    }
  }

  // 2. Addresses whose dots the text layer lost; the text is what the page showed.
  for (const SeparatorLoss& loss : recover_separator_loss(blocks)) {
    const TextBlock& first = loss.sources.front();
    if (!seen.insert({lower(loss.observed_text), first.x, first.y, first.width}).second) continue;
    auto [cls, redact] = classify_email(loss.observed_text);
    const size_t index = static_cast<size_t>(std::find(blocks.begin(), blocks.end(), first) - blocks.begin());
    std::vector<TextBlock> words = extend_local_part_left(blocks, index);
    words.insert(words.end(), loss.sources.begin(), loss.sources.end());
    emit(r, loss.observed_text, "email", cls, redact, line_grouped_bboxes(words, page));
  }

  // 3. Telephone numbers, line by line: a reading order that runs down a
  // column (as OCR's can) would string a column of numbers into one. Every
  // number of the page is found first, so that each one's neighbourhood can
  // leave out the lines that hold the others.
  Rows rows = cluster_rows(blocks);
  std::vector<PageString> lines;  // each row's text, for the passes that read line by line
  lines.reserve(rows.size());
  for (const auto& row : rows) lines.emplace_back(row);
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  const std::string region = o_.phone_region.value_or("ZZ");
  struct Number {
    Phone phone;
    engine::BoundingBox anchor;
    std::vector<engine::BoundingBox> boxes;
  };
  std::vector<Number> numbers;
  for (size_t at = 0; at < rows.size(); ++at) {
    const std::vector<TextBlock>& row = rows[at];
    const PageString& line = lines[at];
    for (const RegexMatch& m : phone_pattern().find_all(line.text)) {
      Phone phone{std::string(m.text(line.text)), {}, PhoneNumberUtil::UNKNOWN};
      if (!number_stands_alone(line.text, m.start, m.end) || reads_as_a_version(phone.text)) continue;
      if (util.Parse(phone.text, region, &phone.number) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
      // A number is valid exactly when the library can type it; typing once
      // serves both questions (the library's matching is the costly part).
      phone.type = util.GetNumberType(phone.number);
      if (phone.type == PhoneNumberUtil::UNKNOWN) continue;
      const std::vector<size_t> which = line.overlapping(row, m.start, m.end);
      if (which.empty()) continue;
      bool stitched = false;
      for (size_t k = 1; k < which.size(); ++k) {
        const TextBlock& a = row[which[k - 1]];
        const TextBlock& c = row[which[k]];
        const int64_t gap = std::max<int64_t>({0, c.x - a.right(), a.x - c.right()});
        stitched = stitched || !overlap_vertically(a, c) ||
                   static_cast<double>(gap) > kStitchGap * static_cast<double>(std::max(a.height, c.height));
      }
      if (stitched) continue;  // digits from neighbouring table cells
      std::vector<TextBlock> anchor_words;
      for (size_t i : which) anchor_words.push_back(row[i]);
      numbers.push_back({std::move(phone), union_box(anchor_words, page),
                         line_grouped_bboxes(line.narrowed(row, which, m.start, m.end), page)});
    }
  }
  std::vector<std::string> phone_texts;
  const Bands bands(blocks);
  for (size_t n = 0; n < numbers.size(); ++n) {
    const Number& number = numbers[n];
    std::vector<engine::BoundingBox> others;
    for (size_t k = 0; k < numbers.size(); ++k) {
      if (k != n) others.push_back(numbers[k].anchor);
    }
    auto [cls, redact] = classify_phone(
        number.phone, [&] { return bands.text_near(blocks, number.anchor, kBandReach, others); },
        [&] { return bands.text_near(blocks, number.anchor, 0); });
    std::string own_region;
    util.GetRegionCodeForNumber(number.phone.number, &own_region);
    emit(r, number.phone.text, "phone", cls, redact, number.boxes, own_region);
    phone_texts.push_back(number.phone.text);
  }

  // 4. Extensions not already part of a number, line by line like the numbers.
  for (const PageString& page_line : lines) {
    const std::string& line = page_line.text;
    for (const RegexMatch& m : extension_pattern().find_all(line)) {
      const std::string text(m.text(line));
      const bool part_of_number = std::any_of(phone_texts.begin(), phone_texts.end(), [&](const std::string& p) {
        return p.find(text) != std::string::npos || text.find(p) != std::string::npos;
      });
      if (part_of_number) continue;
      r.matches.push_back({text, "phone", "extension", true, locate_extension(blocks, text, page), ""});
    }
  }

  // The rows' cells, made once for the table passes that run.
  std::optional<PageCells> page_table;
  auto cells = [&]() -> const PageCells& {
    if (!page_table) page_table = page_cells(rows);
    return *page_table;
  };

  // 5. Dates of birth.
  if (o_.detect_dob) {
    for (auto& m : find_dates_of_birth(rows, page, &cells())) r.matches.push_back(std::move(m));
  }

  // 6. Postcodes.
  if (o_.detect_postcode) {
    for (const RegexMatch& m : HeaderPatterns::uk_postcode().find_all(page_text.text)) {
      const std::string text(m.text(page_text.text));
      if (!stands_alone(page_text.text, m.start, m.end) || !in_a_postal_area(text)) continue;
      const std::vector<size_t> which = page_text.overlapping(blocks, m.start, m.end);
      std::vector<engine::BoundingBox> boxes =
          which.empty() ? std::vector<engine::BoundingBox>{}
                        : line_grouped_bboxes(page_text.narrowed(blocks, which, m.start, m.end), page);
      if (boxes.empty()) {
        r.matches.push_back({text, "postcode", "uk_postcode", true, std::nullopt, ""});
      } else {
        emit(r, text, "postcode", "uk_postcode", true, boxes);
      }
    }
  }

  // 7. Names and addresses in tables.
  std::vector<engine::PiiMatch> addresses;
  if (o_.detect_person_name) {
    for (auto& m : find_names(rows, page, &cells())) r.matches.push_back(std::move(m));
  }
  if (o_.detect_address) {
    addresses = find_addresses(rows, page, &cells());
    r.matches.insert(r.matches.end(), addresses.begin(), addresses.end());
  }

  // 7b. Names and addresses in running text, where a table's did not already
  // box the words.
  // Words wrapped at a hyphen are read whole there (the other passes keep
  // the rows as drawn); the copy is made only when a line ends in one.
  Rows joined;
  const Rows* prose_rows = &rows;
  if (std::any_of(rows.begin(), rows.end(),
                  [](const std::vector<TextBlock>& row) { return !row.empty() && row.back().text.ends_with('-'); })) {
    joined = rows;
    if (join_hyphenated_words(joined)) prose_rows = &joined;
  }
  if (o_.detect_person_name || o_.detect_address) {
    std::vector<NamedPerson> none;
    ProseFindings found = find_prose_people(*prose_rows, page, o_.detect_person_name, o_.detect_address,
                                            people ? *people : none, word_keys);
    std::vector<engine::PiiMatch> prose = std::move(found.names);
    // Kept addresses too: an organisation's postcode is not proposed on its own either.
    addresses.insert(addresses.end(), found.addresses.begin(), found.addresses.end());
    prose.insert(prose.end(), found.addresses.begin(), found.addresses.end());
    for (engine::PiiMatch& m : prose) {
      const bool boxed = std::any_of(r.matches.begin(), r.matches.end(), [&](const engine::PiiMatch& other) {
        return other.bbox && m.bbox && other.pii_type == m.pii_type && other.classification != "prose" &&
               boxes_overlap(*other.bbox, *m.bbox);
      });
      if (!boxed) r.matches.push_back(std::move(m));
    }
  }

  // 8. An address's own postcode is not proposed twice.
  if (!addresses.empty()) {
    std::erase_if(r.matches, [&](const engine::PiiMatch& m) {
      return m.pii_type == "postcode" && std::any_of(addresses.begin(), addresses.end(),
                                                     [&](const auto& a) { return postcode_inside_address(m, a); });
    });
  }

  // 9. Identifiers, line by line: a checksum-valid identifier is to be
  // redacted; an IP address in a log line is left for the operator.
  if (o_.detect_identifiers) {
    for (size_t at = 0; at < rows.size(); ++at) {
      const std::vector<TextBlock>& row = rows[at];
      const PageString& line = lines[at];
      for (const IdentifierHit& hit : find_identifiers(line.text)) {
        const std::vector<size_t> which = line.overlapping(row, hit.start, hit.end);
        if (which.empty()) continue;
        emit(r, line.text.substr(hit.start, hit.end - hit.start), hit.kind.c_str(), hit.pattern, !hit.in_log_line,
             line_grouped_bboxes(line.narrowed(row, which, hit.start, hit.end), page));
      }
    }
  }

  for (const engine::PiiMatch& m : r.matches) {
    if (m.should_redact && m.bbox) r.redaction_boxes.push_back(*m.bbox);
  }
  if (rows_out) *rows_out = prose_rows == &joined ? std::move(joined) : std::move(rows);
  return r;
}

PagePIIResult PIIDetector::detect_in_page(const std::filesystem::path& pdf, int page_number,
                                          std::vector<NamedPerson>* people, Rows* rows,
                                          std::vector<uint64_t>* word_keys) const {
  PageText words = extract_text_blocks(pdf, page_number, static_cast<int>(o_.dpi), ocr_.get());
  PagePIIResult r = scan_blocks(words.blocks, page_number, people, rows, word_keys);
  r.has_text_layer = words.has_native_text_layer;
  return r;
}

// The other mentions of the people the document names with strong evidence,
// and of the people the Matter's other documents name (`known`) where this
// document names them in full; its weaker findings of the same names made
// strong.
void PIIDetector::add_mentions(DocumentPIIResult& doc, const std::vector<NamedPerson>& own,
                               const std::vector<Rows>& rows, const engine::MatterPeople* matter) const {
  std::vector<NamedPerson> people = own;
  if (matter) {
    std::vector<NamedPerson> candidates;
    for (const NamedPerson& p : matter->known) {
      // A given name or a surname alone says too little to follow into
      // another document; someone this document names itself is its own.
      if (p.words.size() < 2 || !matter->may_mention(p)) continue;
      if (std::any_of(own.begin(), own.end(), [&](const NamedPerson& o) { return o.words == p.words; })) continue;
      candidates.push_back(p);
    }
    // Those this document names in full, on any page.
    std::set<std::string> present;
    for (size_t i = 0; i < rows.size() && present.size() < candidates.size(); ++i) {
      for (const std::string& name : named_in_full(rows[i], candidates)) present.insert(name);
    }
    for (const NamedPerson& p : candidates) {
      if (present.count(joined_words(p.words))) people.push_back(p);
    }
  }
  if (people.empty()) return;
  std::set<std::string> strong_names;
  for (const NamedPerson& p : own) strong_names.insert(joined_words(p.words));
  for (size_t i = 0; i < doc.pages.size() && i < rows.size(); ++i) {
    PagePIIResult& r = doc.pages[i];
    std::vector<engine::PiiMatch> mentions = find_mentions(rows[i], r.page_number, people, r.matches);
    auto weak = [](const engine::PiiMatch& m) {
      return m.pii_type == "person_name" && m.classification == "prose" && !m.should_redact && m.bbox;
    };
    // A weaker finding that holds a mention ("Emma Clarke" around "Emma")
    // is made strong whole, so no part of the name is left unboxed; one
    // that a mention holds ("Adaeze" inside "Adaeze Okafor") gives way to it.
    std::vector<bool> taken(mentions.size(), false);
    for (engine::PiiMatch& m : r.matches) {
      if (!weak(m)) continue;
      for (size_t k = 0; k < mentions.size(); ++k) {
        const engine::PiiMatch& n = mentions[k];
        if (taken[k] || !n.bbox || !boxes_overlap(*n.bbox, *m.bbox) || n.bbox->width > m.bbox->width) continue;
        taken[k] = true;
        if (m.should_redact) continue;
        m.should_redact = true;
        m.cue = n.cue;
        m.named_in = n.named_in;
        m.person = n.person;
        r.redaction_boxes.push_back(*m.bbox);
      }
    }
    std::vector<engine::PiiMatch> rest;
    for (size_t k = 0; k < mentions.size(); ++k) {
      if (!taken[k]) rest.push_back(std::move(mentions[k]));
    }
    mentions = std::move(rest);
    std::erase_if(r.matches, [&](const engine::PiiMatch& m) {
      return weak(m) && std::any_of(mentions.begin(), mentions.end(), [&](const engine::PiiMatch& n) {
               return n.bbox && boxes_overlap(*n.bbox, *m.bbox);
             });
    });
    for (engine::PiiMatch& m : r.matches) {
      if (m.pii_type == "person_name" && m.classification == "prose" && !m.should_redact &&
          strong_names.count(m.text)) {
        m.should_redact = true;
        m.cue = "also named with a cue in this document";
        m.person = m.text;
        if (m.bbox) r.redaction_boxes.push_back(*m.bbox);
      }
    }
    for (engine::PiiMatch& m : mentions) {
      if (m.bbox) r.redaction_boxes.push_back(*m.bbox);
      r.matches.push_back(std::move(m));
    }
  }
}

DocumentPIIResult PIIDetector::scan_document(const std::filesystem::path& pdf, const engine::PageProgress& on_page,
                                             engine::MatterPeople* matter) const {
  DocumentPIIResult doc;
  doc.file_name = pdf.filename().string();
  doc.page_count = engine::count_pdf_pages(pdf);
  log::info("pii.detection_started", {{"file", doc.file_name}, {"pages", doc.page_count}, {"dpi", o_.dpi}});
  OcrPrefetch ahead(ocr_.get(), pdf, doc.page_count, static_cast<int>(o_.dpi));
  // People named with strong evidence anywhere in the document, and each
  // page's rows, for the mention pass once every page is read.
  std::vector<NamedPerson> people;
  std::vector<Rows> rows(static_cast<size_t>(doc.page_count));
  std::vector<uint64_t>* word_keys = matter && o_.detect_person_name ? &matter->word_keys : nullptr;
  if (word_keys) word_keys->clear();
  for (int page = 1; page <= doc.page_count; ++page) {
    ahead.before_page(page);
    PagePIIResult r;
    try {
      r = detect_in_page(pdf, page, o_.detect_person_name ? &people : nullptr,
                         o_.detect_person_name ? &rows[static_cast<size_t>(page - 1)] : nullptr, word_keys);
    } catch (const std::exception& e) {
      log::warning("pii.page_scan_failed", {{"file", doc.file_name}, {"page", page}, {"error", e.what()}});
      r = PagePIIResult{};
      r.page_number = page;
    }
    doc.pages.push_back(std::move(r));
    ahead.after_page(page);
    if (on_page) on_page(page, doc.page_count);
  }
  if (word_keys) {
    std::sort(word_keys->begin(), word_keys->end());
    word_keys->erase(std::unique(word_keys->begin(), word_keys->end()), word_keys->end());
  }
  if (o_.detect_person_name) add_mentions(doc, people, rows, matter);
  if (matter) {
    matter->found = people;
    if (matter->mentions_only) {
      // A second reading: only what the first could not know.
      for (PagePIIResult& r : doc.pages) {
        std::erase_if(r.matches, [](const engine::PiiMatch& m) { return m.named_in.empty(); });
        r.redaction_boxes.clear();
        for (const engine::PiiMatch& m : r.matches) {
          if (m.should_redact && m.bbox) r.redaction_boxes.push_back(*m.bbox);
        }
      }
    }
  }
  for (const PagePIIResult& r : doc.pages) {
    doc.pages_with_redactions += r.redaction_count() > 0;
    doc.total_redactions += r.redaction_count();
  }
  log::info("pii.detection_complete", {{"file", doc.file_name},
                                       {"pages_with_redactions", doc.pages_with_redactions},
                                       {"redactions", doc.total_redactions}});
  return doc;
}

std::vector<engine::PiiPage> PIIDetector::detect_in_document(const std::filesystem::path& pdf,
                                                             const engine::PageProgress& on_page,
                                                             engine::MatterPeople* people) {
  std::vector<engine::PiiPage> pages;
  for (PagePIIResult& r : scan_document(pdf, on_page, people).pages)
    pages.push_back({r.page_number, std::move(r.matches)});
  return pages;
}

std::unique_ptr<engine::PiiDetector> make_pii_detector(const engine::PiiSettings& s, std::shared_ptr<OcrEngine> ocr) {
  PiiOptions o;
  o.dpi = s.dpi;
  if (s.phone_region && !trim(*s.phone_region).empty()) o.phone_region = std::string(trim(*s.phone_region));
  auto as_set = [](const std::optional<std::vector<std::string>>& v) {
    return v ? std::set<std::string>(v->begin(), v->end()) : std::set<std::string>{};
  };
  o.role_prefixes = as_set(s.role_prefixes);
  o.phone_allowlist = as_set(s.phone_allowlist);
  o.email_allowlist_domains = as_set(s.email_domain_allowlist);
  o.email_address_allowlist = as_set(s.email_address_allowlist);
  o.detect_dob = s.detect_dob;
  o.detect_postcode = s.detect_postcode;
  o.detect_person_name = s.detect_person_name;
  o.detect_address = s.detect_address;
  o.detect_identifiers = s.detect_identifiers;
  return std::make_unique<PIIDetector>(std::move(o), std::move(ocr));
}

}  // namespace velloran::detector
