// Names inside and of the disclosure pack: each redacted document's member
// path (at most 120 characters, unique within the pack, readable: the
// document's own name with its middle elided when too long, behind an id
// prefix), and the delivered zip's file name from the Matter's name.
#pragma once

#include <set>
#include <string>

namespace velloran::exporting {

inline constexpr size_t kMaxMemberPath = 120;

// The name cut to `budget` characters keeping both ends: the first
// budget − 13 characters, "-", the last 12.
std::string elide_middle(const std::string& name, long budget);

// Only ASCII letters, digits, ".", "_" and "-" (other runs become one "_"),
// without leading machine ids ("<uuid>__"), never empty ("file").
std::string clean_member_name(const std::string& filename);

// Hands out member paths "redacted/<id prefix>__<name>_REDACTED.pdf", each
// once per pack.
class MemberNamer {
 public:
  std::string member(const std::string& document_id, const std::string& filename);

 private:
  std::set<std::string> used_;
};

// "<display name, every run of characters other than letters, digits, '_',
// '.', '-' and space as one '_'>_disclosure.zip"; the Matter id when nothing
// of the name is left.
std::string delivery_file_name(const std::string& display_name, const std::string& matter_id);

}  // namespace velloran::exporting
