// What the last probe of the OCR engine found, in code words only and never
// a path. The health route answers it as its "ocr" object. The OCR engine
// keeps the current value; the initial value is "not_checked" with every
// other field empty.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velloran {

struct OcrStatus {
  std::string state = "not_checked";   // "not_checked", "ok", "unavailable"
  std::optional<std::string> source;   // "bundled", "override", "path", "known_location", "none"
  std::optional<std::string> version;  // the engine's version number as text
  std::optional<std::string> reason;   // "not_found", "failed_to_start", "model_missing"

  // {"state", "source", "version", "reason"} in that order; absent fields are null.
  Json to_json() const;
};

}  // namespace velloran
