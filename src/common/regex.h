// Regular expressions with look-behind and Unicode-aware classes (PCRE2,
// UTF and UCP on), compiled once and used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

struct RegexMatch {
  size_t start = 0;  // byte offsets into the subject
  size_t end = 0;
  std::vector<std::pair<size_t, size_t>> groups;  // capture groups; (npos, npos) when unset
  std::string_view text(std::string_view subject) const { return subject.substr(start, end - start); }
};

class Regex {
 public:
  // Throws velloran::Error with the compiler's message for a bad pattern.
  explicit Regex(const std::string& pattern, bool ignore_case = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  bool search(std::string_view subject) const;
  bool full_match(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran
