// What OCR did for each page during one document's detection.
//
// A recording scope is bound to the thread that opens it; while it is open,
// outcomes recorded on that thread land in its map, keyed by (PDF path as
// text, page number). A new outcome replaces the recorded one only when it
// ranks at least as high: failed > completed > not_needed, so a page any
// detector could not read stays recorded as not fully read. Outside a scope
// nothing is recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velloran::engine {

inline constexpr const char* kOcrNotNeeded = "not_needed";
inline constexpr const char* kOcrCompleted = "completed";
inline constexpr const char* kOcrFailed = "failed";

using OcrOutcomes = std::map<std::pair<std::string, int>, std::string>;

class OcrOutcomeScope {
 public:
  OcrOutcomeScope();   // opens a scope on this thread
  ~OcrOutcomeScope();  // closes it and restores the one it replaced
  OcrOutcomeScope(const OcrOutcomeScope&) = delete;
  OcrOutcomeScope& operator=(const OcrOutcomeScope&) = delete;

  const OcrOutcomes& outcomes() const { return outcomes_; }
  std::optional<std::string> outcome(const std::string& pdf, int page) const;

 private:
  OcrOutcomes outcomes_;
  OcrOutcomeScope* previous_;
  friend void record_ocr_outcome(const std::string& pdf, int page, const std::string& outcome);
};

// Records into the calling thread's open scope, if any.
void record_ocr_outcome(const std::string& pdf, int page, const std::string& outcome);

}  // namespace velloran::engine
