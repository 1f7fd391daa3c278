/*
 * Covers the two ways to record progress under a key: set() replaces the one current step, while
 * set_part() keeps a step for each document and get() picks the longest.
 */
#include "services/work_progress.h"

#include <gtest/gtest.h>

namespace velloran::services {
namespace {

WorkStep step(const std::string& phase, const std::string& document, int done, int pages) {
  return WorkStep{phase, document, document + ".pdf", "", 0, 0, done, pages};
}

TEST(WorkProgress, OneStepAtATimeOrTheLongestOfSeveralParts) {
  WorkProgress p;
  p.set("m", step("detecting", "a", 1, 10));
  p.set("m", step("detecting", "b", 2, 3));  // detection moved on: a is gone
  EXPECT_EQ(p.get("m")->document_id, "b");

  p.clear("m");
  p.set_part("m", step("redacting", "short", 1, 4));
  p.set_part("m", step("redacting", "long", 7, 2415));
  p.set_part("m", step("redacting", "short", 2, 4));
  // The part with 2,415 pages wins, although "short" is already half done and was updated last.
  EXPECT_EQ(p.get("m")->document_id, "long");
  EXPECT_EQ(p.get("m")->pages_done, 7);
  p.clear_part("m", "long");
  EXPECT_EQ(p.get("m")->document_id, "short");
  EXPECT_EQ(p.get("m")->pages_done, 2);
  p.clear_part("m", "short");
  EXPECT_FALSE(p.get("m").has_value());
  EXPECT_FALSE(p.get("other").has_value());
}

}  // namespace
}  // namespace velloran::services
