// The review states of a box (`candidates.status`) and the operator's four
// verbs on it, in one place: which stored states redact, where each verb
// leaves a box, what the audit log and telemetry call it, and what a verb
// does from each state. Every service that decides boxes reads these rules
// from here, so the review screens, the manifest and the pack cannot
// disagree on what redacts.
//
// Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::db {

enum class BoxStatus { kPending, kAccepted, kRejected, kResized, kDismissed };

std::string_view status_name(BoxStatus s);
std::optional<BoxStatus> box_status_named(std::string_view name);

// The one rule: an accepted or resized box redacts; nothing else does.
bool is_redacting(BoxStatus s);
// The same for a stored name; a name outside the set never redacts.
bool is_redacting_status(std::string_view name);
// How many boxes of a page's or Matter's tally (status name -> count) redact.
int64_t redacting_count(const std::map<std::string, int64_t>& by_status);

enum class BoxVerb { kAccept, kReject, kReset, kDismiss };

struct VerbRule {
  BoxStatus leaves;         // the state the verb leaves a box in
  std::string_view name;    // the verb as buttons and routes name it ("accept")
  std::string_view action;  // its audit row's action_type ("undo" for reset)
  std::string_view event;   // its telemetry event ("review.reset")
};
const VerbRule& rule_of(BoxVerb verb);
// The verb a button or route names; none for another name.
std::optional<BoxVerb> verb_named(std::string_view name);

// What a verb does to a box in state `from`: a dismissed box takes only a
// dismissal; undoing a box with nothing decided writes nothing.
enum class VerbEffect { kApplies, kNothingToDo, kRefused };
VerbEffect effect_of(BoxVerb verb, BoxStatus from);

}  // namespace velloran::db
