#include "detector/credential_detector.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "detector/ocr_prefetch.h"
#include "detector/text_layer.h"
#include "engine/pdf_render.h"

namespace velloran::detector {

namespace {

constexpr size_t kPemReach = 4096;
constexpr double kEntropyThreshold = 4.0;
constexpr size_t kKeywordReach = 64;
constexpr size_t kContextReach = 32;
constexpr size_t kMinLabelledValue = 6;
// A run of letters this long and this varied is not a word.
constexpr size_t kLongLetterRun = 16;
constexpr double kLetterRunEntropy = 3.5;
// A high-entropy run with fewer runs of digits than this and fewer case
// changes between neighbouring letters than this share reads as glued words.
constexpr size_t kKeyDigitRuns = 2;
constexpr double kKeyCaseChanges = 0.3;

const Regex& pem_begin() {
  static const Regex re(
      R"(-----BEGIN\s+(?:(RSA|EC|DSA|OPENSSH|PGP|ENCRYPTED|PRIVATE)\s+)?PRIVATE\s+KEY(?:\s+BLOCK)?-----)", true);
  return re;
}

struct Family {
  Family(const char* i, const char* pattern) : id(i), regex(pattern) {}
  const char* id;
  Regex regex;
};

const std::vector<std::unique_ptr<Family>>& token_families() {
  static const std::vector<std::unique_ptr<Family>> families = [] {
    std::vector<std::unique_ptr<Family>> f;
    f.push_back(std::make_unique<Family>("api_key_aws", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"));
    f.push_back(std::make_unique<Family>("api_key_github", R"(\bgh[posrhu]_[A-Za-z0-9]{36,255}\b)"));
    f.push_back(std::make_unique<Family>("api_key_slack", R"(\bxox[bporase]-[A-Za-z0-9-]{10,}\b)"));
    f.push_back(
        std::make_unique<Family>("jwt_token", R"(\beyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)"));
    return f;
  }();
  return families;
}

// Labels and keywords are whole words, where an underscore also separates
// words: "aws_secret_access_key" and "db_password" carry their labels (and
// a scan may read that key's last underscore as a blank). The
// label is followed by a blank or a ":" / "=" (a quoted key may close its
// quote first: "password": "…"), never by more of an identifier.
const Regex& label_value() {
  static const Regex re(
      R"((?<![A-Za-z0-9])(?:(?:aws[\s_-]?)?secret[\s_-]?access[\s_-]?key|password|passwd|pwd|pass|secret|)"
      R"(api[ _-]?key|apikey|access[ _-]?token|auth[ _-]?token|bearer|token|client[ _-]?secret|private[ _-]?key|)"
      R"(session[ _-]?key)(?![A-Za-z0-9])["']?(?:\s*([:=])\s*|\s+)["']?([^\s"',;]{6,256}))",
      true);
  return re;
}

const Regex& security_keyword() {
  static const Regex re(
      R"((?<![A-Za-z0-9])(?:password|passwd|secret|token|api[ _-]?key|apikey|bearer|private[ _-]?key|)"
      R"(client[ _-]?secret|session[ _-]?key|auth)(?![A-Za-z0-9]))",
      true);
  return re;
}

const Regex& high_entropy_run() {
  static const Regex re(R"((?<![A-Za-z0-9+/_-])[A-Za-z0-9+/_-]{24,256}={0,2}(?![A-Za-z0-9+/_=-]))");
  return re;
}

bool non_secret(std::string v) {
  v = to_lower_ascii(v);
  return v == "no" || v == "yes" || v == "none" || v == "null" || v == "true" || v == "false";
}

// Character (code point) offset of a byte offset.
size_t char_offset(const std::string& text, size_t byte) {
  size_t n = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}

size_t distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

// Words whose spaces the text layer lost ("Attheendoftheparagraph",
// "InternalFunctionOfThreeArguments", "documentedonpage104") are as varied
// as a key but keep long runs of one case and hold at most one number. A
// random key of this alphabet nearly always scatters digits through itself
// or changes case at every other letter.
bool reads_as_glued_words(std::string_view run) {
  size_t digit_runs = 0, changes = 0, pairs = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(run[i]);
    const bool digit = std::isdigit(c) != 0;
    digit_runs += digit && (i == 0 || !std::isdigit(static_cast<unsigned char>(run[i - 1])));
    if (i == 0 || !std::isalpha(c) || !std::isalpha(static_cast<unsigned char>(run[i - 1]))) continue;
    ++pairs;
    changes += (std::isupper(c) != 0) != (std::isupper(static_cast<unsigned char>(run[i - 1])) != 0);
  }
  if (digit_runs >= kKeyDigitRuns) return false;
  return pairs == 0 || static_cast<double>(changes) < kKeyCaseChanges * static_cast<double>(pairs);
}

}  // namespace

bool looks_like_a_secret(std::string_view value, bool governed) {
  // Sentence punctuation after a word is not part of it ("rotated.").
  while (!value.empty() && std::strchr(".,;:!?)", value.back())) value.remove_suffix(1);
  if (value.size() < kMinLabelledValue) return false;
  size_t lower = 0, upper = 0, digits = 0, other = 0, inner_upper = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (std::islower(c)) {
      ++lower;
    } else if (std::isupper(c)) {
      ++upper;
      inner_upper += i > 0 && std::isalpha(static_cast<unsigned char>(value[i - 1])) != 0;
    } else if (std::isdigit(c)) {
      ++digits;
    } else if (c != '-' && c != '\'') {
      ++other;  // hyphens and apostrophes also join the parts of a word
    }
  }
  const size_t letters = lower + upper;
  if (digits == value.size()) return governed;
  // Without ":" or "=", the label may be a verb of the sentence ("pass
  // drop.unused.levels", "token \gdef…"): only letters and digits together
  // read as a secret there.
  if (!governed) return letters > 0 && digits > 0;
  // Symbols alone are a mask ("********"), not the secret.
  if (digits > 0 || other > 0) return letters > 0 || digits > 0;
  // Letters only: a word is lower case, capitalised or shouted.
  const bool word = upper == 0 || lower == 0 || (upper == 1 && inner_upper == 0);
  if (!word) return true;
  return value.size() >= kLongLetterRun && shannon_entropy(value) >= kLetterRunEntropy;
}

double shannon_entropy(std::string_view s) {
  if (s.empty()) return 0;
  std::map<char, size_t> counts;
  for (char c : s) ++counts[c];
  double h = 0;
  for (const auto& [c, n] : counts) {
    double p = static_cast<double>(n) / static_cast<double>(s.size());
    h -= p * std::log2(p);
  }
  return h;
}

CredentialDetectorImpl::CredentialDetectorImpl(int64_t dpi, std::set<std::string> allowlist,
                                               std::shared_ptr<OcrEngine> ocr)
    : dpi_(dpi), allowlist_(std::move(allowlist)), ocr_(std::move(ocr)) {
  log::info("credential_detector.initialised", {{"allowlist_size", allowlist_.size()}});
}

std::vector<CredentialFinding> CredentialDetectorImpl::detect_in_text(const std::string& text) const {
  std::vector<CredentialFinding> found;
  auto allowed = [this](const std::string& v) { return allowlist_.count(v) > 0; };

  // 1. Fixed patterns, family by family. A PEM key runs to the nearest
  // matching end marker within reach.
  for (const RegexMatch& m : pem_begin().find_all(text)) {
    size_t end = m.end;
    std::string type = m.groups.empty() || m.groups[0].first == std::string::npos
                           ? std::string()
                           : text.substr(m.groups[0].first, m.groups[0].second - m.groups[0].first);
    Regex end_marker(
        "-----END\\s+" + (type.empty() ? std::string() : type + "\\s+") + "PRIVATE\\s+KEY(?:\\s+BLOCK)?-----", true);
    std::string_view reach = std::string_view(text).substr(m.end, kPemReach);
    auto ends = end_marker.find_all(reach);
    if (!ends.empty()) end = m.end + ends.front().end;
    std::string value = text.substr(m.start, end - m.start);
    if (!allowed(value)) found.push_back({"private_key_pem", value, m.start, end});
  }
  for (const auto& family : token_families()) {
    for (const RegexMatch& m : family->regex.find_all(text)) {
      std::string value(m.text(text));
      if (!allowed(value)) found.push_back({family->id, value, m.start, m.end});
    }
  }
  // 2. Values after a credential label that read as secrets; the span is the
  // value's own.
  for (const RegexMatch& m : label_value().find_all(text)) {
    const bool governed = m.groups[0].first != std::string::npos;
    auto [vs, ve] = m.groups[1];
    std::string value = text.substr(vs, ve - vs);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) {
      value.pop_back();
      --ve;
    }
    if (value.empty() || allowed(value) || non_secret(value) || !looks_like_a_secret(value, governed)) continue;
    found.push_back({"password_labelled", value, vs, ve});
  }
  // 3. Long high-entropy strings, only near a security keyword. An access
  // key id is one too: its secret access key travels with it.
  std::vector<RegexMatch> keywords = security_keyword().find_all(text);
  for (const CredentialFinding& f : found) {
    if (f.pattern_id == "api_key_aws") keywords.push_back({f.start, f.end, {}});
  }
  if (keywords.empty()) return found;
  const size_t earlier = found.size();
  for (const RegexMatch& m : high_entropy_run().find_all(text)) {
    bool inside = false;
    for (size_t i = 0; i < earlier; ++i) {
      const auto& f = found[i];
      inside = inside || (m.start >= f.start && m.start < f.end) || (m.end > f.start && m.end <= f.end);
    }
    std::string value(m.text(text));
    if (inside || allowed(value) || shannon_entropy(value) < kEntropyThreshold || reads_as_glued_words(value)) continue;
    const size_t run_start = char_offset(text, m.start), run_end = char_offset(text, m.end);
    bool near = false;
    for (const RegexMatch& k : keywords) {
      near = near || distance(char_offset(text, k.start), run_start) <= kKeywordReach ||
             distance(char_offset(text, k.end), run_end) <= kKeywordReach;
    }
    if (near) found.push_back({"high_entropy_near_keyword", value, m.start, m.end});
  }
  return found;
}

engine::CredentialPage CredentialDetectorImpl::detect_in_page(const std::filesystem::path& pdf, int page) const {
  engine::CredentialPage result;
  result.page_number = page;
  PageText words = extract_text_blocks(pdf, page, static_cast<int>(dpi_), ocr_.get());
  if (words.blocks.empty()) return result;
  std::string text;
  for (size_t i = 0; i < words.blocks.size(); ++i) text += (i ? "\n" : "") + words.blocks[i].text;
  const std::u32string chars = utf8_decode(text);
  for (const CredentialFinding& f : detect_in_text(text)) {
    std::optional<engine::BoundingBox> box;
    for (size_t i = 0; i < words.blocks.size() && !box; ++i) {
      if (words.blocks[i].text.find(f.value) != std::string::npos) box = union_box({words.blocks[i]}, page);
    }
    std::vector<std::string> tokens = split_blanks(f.value);
    if (!box && tokens.size() >= 2) {
      for (size_t i = 0; i + tokens.size() <= words.blocks.size() && !box; ++i) {
        bool equal = true;
        for (size_t k = 0; k < tokens.size() && equal; ++k) equal = words.blocks[i + k].text == tokens[k];
        if (equal) {
          box = union_box({words.blocks.begin() + static_cast<std::ptrdiff_t>(i),
                           words.blocks.begin() + static_cast<std::ptrdiff_t>(i + tokens.size())},
                          page);
        }
      }
    }
    if (!box) continue;  // a value that cannot be located is not proposed
    const size_t cs = char_offset(text, f.start), ce = char_offset(text, f.end);
    const size_t from = cs > kContextReach ? cs - kContextReach : 0;
    const size_t to = std::min(chars.size(), ce + kContextReach);
    std::string context = utf8_encode(chars.substr(from, to - from));
    for (char& c : context) c = c == '\n' ? ' ' : c;
    result.matches.push_back({f.value, f.pattern_id, box, context});
  }
  return result;
}

std::vector<engine::CredentialPage> CredentialDetectorImpl::detect_in_document(const std::filesystem::path& pdf,
                                                                               const engine::PageProgress& on_page) {
  std::vector<engine::CredentialPage> pages;
  int count = 0;
  try {
    count = engine::count_pdf_pages(pdf);
  } catch (const std::exception& e) {
    log::warning("credential.read_failed", {{"file", pdf.filename().string()}, {"error", e.what()}});
    return pages;
  }
  OcrPrefetch ahead(ocr_.get(), pdf, count, static_cast<int>(dpi_));
  for (int page = 1; page <= count; ++page) {
    ahead.before_page(page);
    try {
      pages.push_back(detect_in_page(pdf, page));
    } catch (const std::exception& e) {
      log::warning("credential.page_failed", {{"page", page}, {"error", e.what()}});
      pages.push_back({page, {}});
    }
    ahead.after_page(page);
    if (on_page) on_page(page, count);
  }
  return pages;
}

}  // namespace velloran::detector
