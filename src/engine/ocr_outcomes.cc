/*
 * Keeps a thread-local pointer to the innermost open scope; scopes chain through previous_, so
 * they must close in reverse order of opening, on the thread that opened them.
 */
#include "engine/ocr_outcomes.h"

namespace velloran::engine {

namespace {

thread_local OcrOutcomeScope* t_scope = nullptr;

int rank(const std::string& outcome) {
  if (outcome == kOcrFailed) return 2;
  if (outcome == kOcrCompleted) return 1;
  return 0;
}

}  // namespace

OcrOutcomeScope::OcrOutcomeScope() : previous_(t_scope) { t_scope = this; }

OcrOutcomeScope::~OcrOutcomeScope() { t_scope = previous_; }

std::optional<std::string> OcrOutcomeScope::outcome(const std::string& pdf, int page) const {
  auto it = outcomes_.find({pdf, page});
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void record_ocr_outcome(const std::string& pdf, int page, const std::string& outcome) {
  if (!t_scope) return;
  auto key = std::make_pair(pdf, page);
  auto it = t_scope->outcomes_.find(key);
  // Equal ranks overwrite, and an unknown text ranks 0 like not_needed: failed (2) replaces
  // completed (1), and a later completed is then dropped.
  if (it == t_scope->outcomes_.end() || rank(outcome) >= rank(it->second)) t_scope->outcomes_[key] = outcome;
}

}  // namespace velloran::engine
