/*
 * Maps review states and verbs to their stored names and decides what each verb may do. Both
 * tables are constant, and the lookups scan them in either direction. Callers holding text from
 * the database go through box_status_named first, so an unknown name falls out before the
 * redaction rule is applied.
 */
#include "db/box_status.h"

#include <array>
#include <utility>

namespace velloran::db {
namespace {

constexpr std::array<std::pair<BoxStatus, std::string_view>, 5> kNames = {{
    {BoxStatus::kPending, "pending"},
    {BoxStatus::kAccepted, "accepted"},
    {BoxStatus::kRejected, "rejected"},
    {BoxStatus::kResized, "resized"},
    {BoxStatus::kDismissed, "dismissed"},
}};

// In BoxVerb order.
constexpr std::array<VerbRule, 4> kVerbs = {{
    {BoxStatus::kAccepted, "accept", "accept", "review.accept"},
    {BoxStatus::kRejected, "reject", "reject", "review.reject"},
    {BoxStatus::kPending, "reset", "undo", "review.reset"},
    {BoxStatus::kDismissed, "dismiss", "remove_candidate", "review.dismiss"},
}};

}  // namespace

std::string_view status_name(BoxStatus s) {
  for (const auto& [status, name] : kNames) {
    if (status == s) return name;
  }
  return "pending";
}

std::optional<BoxStatus> box_status_named(std::string_view name) {
  for (const auto& [status, n] : kNames) {
    if (n == name) return status;
  }
  return std::nullopt;
}

bool is_redacting(BoxStatus s) { return s == BoxStatus::kAccepted || s == BoxStatus::kResized; }

bool is_redacting_status(std::string_view name) {
  const std::optional<BoxStatus> s = box_status_named(name);
  return s && is_redacting(*s);
}

int64_t redacting_count(const std::map<std::string, int64_t>& by_status) {
  int64_t n = 0;
  // Names that match no known state add nothing: {accepted: 3, resized: 1, pending: 5} gives 4.
  for (const auto& [status, count] : by_status) n += is_redacting_status(status) ? count : 0;
  return n;
}

// The enum value is the index into kVerbs, so a new verb must take the same position in both.
// verb_named relies on this too when it casts an index back.
const VerbRule& rule_of(BoxVerb verb) { return kVerbs[static_cast<size_t>(verb)]; }

std::optional<BoxVerb> verb_named(std::string_view name) {
  for (size_t i = 0; i < kVerbs.size(); ++i) {
    if (kVerbs[i].name == name) return static_cast<BoxVerb>(i);
  }
  return std::nullopt;
}

VerbEffect effect_of(BoxVerb verb, BoxStatus from) {
  // This comes first so that a reset of a dismissed box is refused. Accepting an already accepted
  // box still counts as applying.
  if (from == BoxStatus::kDismissed && verb != BoxVerb::kDismiss) return VerbEffect::kRefused;
  if (verb == BoxVerb::kReset && from == BoxStatus::kPending) return VerbEffect::kNothingToDo;
  return VerbEffect::kApplies;
}

}  // namespace velloran::db
