/*
 * Wraps PCRE2 for matching UTF-8 text: the constructor compiles a pattern once, and the const
 * search methods run it with match data of their own. Offsets in the results are byte positions in
 * the subject.
 */
#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/errors.h"

namespace velloran {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // code is still null when a bad pattern makes the constructor throw, and impl_ is destroyed then
  // too.
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

struct MatchData {
  pcre2_match_data* data;
  // Sized from the pattern, so there is room for every group and a successful match never returns
  // 0.
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

Regex::Regex(const std::string& pattern, bool ignore_case) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP makes classes such as \w follow Unicode, and MATCH_INVALID_UTF lets a subject with
  // malformed bytes be searched instead of rejected.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (ignore_case ? PCRE2_CASELESS : 0);
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw Error("bad pattern at " + std::to_string(offset) + ": " + reinterpret_cast<char*>(message));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
}

Regex::~Regex() = default;

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  MatchData md(impl_->code);
  size_t at = 0;
  // The end position is included so that an empty match there is found.
  while (at <= subject.size()) {
    int rc =
        pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), at, 0, md.data, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(md.data);
    RegexMatch m;
    m.start = v[0];
    m.end = v[1];
    for (int g = 1; g < rc; ++g) m.groups.emplace_back(v[2 * g], v[2 * g + 1]);
    uint32_t count = pcre2_get_ovector_count(md.data);
    // rc stops after the last group that took part. For (a)|(b) on "a" it is 2, so group 2 is
    // added as unset and groups has the same length for every match.
    for (uint32_t g = static_cast<uint32_t>(std::max(rc, 1)); g < count; ++g) {
      m.groups.emplace_back(PCRE2_UNSET, PCRE2_UNSET);
    }
    out.push_back(m);
    if (m.end > m.start) {
      at = m.end;
    } else {
      // An empty match: step over one whole character.
      at = m.end + 1;
      while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
    }
  }
  return out;
}

bool Regex::search(std::string_view subject) const {
  MatchData md(impl_->code);
  return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.data,
                     nullptr) >= 0;
}

bool Regex::full_match(std::string_view subject) const {
  MatchData md(impl_->code);
  // Anchoring both ends during the match lets the engine backtrack to a fit: a|ab matches all of
  // "ab", though its first alternative stops at "a".
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.data, nullptr);
  return rc >= 0;
}

}  // namespace velloran
