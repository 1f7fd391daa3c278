// The box states and the four verbs: what redacts, where each verb leaves a
// box and what it does from every state.
#include "db/box_status.h"

#include <gtest/gtest.h>

namespace velloran::db {
namespace {

using S = BoxStatus;
using V = BoxVerb;
using E = VerbEffect;

TEST(BoxStatus, OnlyAcceptedAndResizedBoxesRedact) {
  // Names are matched exactly, case included, so "ACCEPTED" does not redact.
  for (const auto& [name, redacts] : {std::pair<const char*, bool>{"accepted", true},
                                      {"resized", true},
                                      {"rejected", false},
                                      {"pending", false},
                                      {"dismissed", false},
                                      {"ACCEPTED", false},
                                      {"", false}}) {
    EXPECT_EQ(is_redacting_status(name), redacts) << name;
  }
  // Adds up only the redacting states: 3 accepted and 2 resized make 5, and the 7 rejected and 1
  // dismissed are left out.
  EXPECT_EQ(redacting_count({{"accepted", 3}, {"resized", 2}, {"rejected", 7}, {"dismissed", 1}}), 5);
}

TEST(BoxStatus, EachVerbHasOneRuleAndEachStateOneEffect) {
  // The action name can differ from the verb's own: reset is recorded as undo, and dismiss as
  // remove_candidate. verb_named must therefore look up the first and not the second.
  const struct {
    V verb;
    const char* name;
    S leaves;
    const char* action;
    const char* event;
  } verbs[] = {
      {V::kAccept, "accept", S::kAccepted, "accept", "review.accept"},
      {V::kReject, "reject", S::kRejected, "reject", "review.reject"},
      {V::kReset, "reset", S::kPending, "undo", "review.reset"},
      {V::kDismiss, "dismiss", S::kDismissed, "remove_candidate", "review.dismiss"},
  };
  for (const auto& v : verbs) {
    EXPECT_EQ(rule_of(v.verb).name, v.name);
    EXPECT_EQ(rule_of(v.verb).leaves, v.leaves) << v.name;
    EXPECT_EQ(rule_of(v.verb).action, v.action);
    EXPECT_EQ(rule_of(v.verb).event, v.event);
    EXPECT_EQ(verb_named(v.name), v.verb);
  }
  EXPECT_EQ(verb_named("undo"), std::nullopt);  // the audit name is not the verb's

  // Ten of the twenty pairs of verb and state. A dismissed box refuses accept, reject and reset,
  // yet dismissing it again still applies. Resetting a pending box is neither applied nor refused,
  // as it is already where reset would leave it.
  const struct {
    V verb;
    S from;
    E effect;
  } effects[] = {
      {V::kAccept, S::kPending, E::kApplies},    {V::kAccept, S::kRejected, E::kApplies},
      {V::kAccept, S::kDismissed, E::kRefused},  {V::kReject, S::kResized, E::kApplies},
      {V::kReject, S::kDismissed, E::kRefused},  {V::kReset, S::kAccepted, E::kApplies},
      {V::kReset, S::kPending, E::kNothingToDo}, {V::kReset, S::kDismissed, E::kRefused},
      {V::kDismiss, S::kPending, E::kApplies},   {V::kDismiss, S::kDismissed, E::kApplies},
  };
  for (const auto& e : effects) {
    EXPECT_EQ(effect_of(e.verb, e.from), e.effect) << rule_of(e.verb).name << " from " << status_name(e.from);
  }
  // Each state must survive the trip to its name and back, since a row stores the name.
  for (S s : {S::kPending, S::kAccepted, S::kRejected, S::kResized, S::kDismissed})
    EXPECT_EQ(box_status_named(status_name(s)), s);
}

}  // namespace
}  // namespace velloran::db
