// A sentence for the operator about a converted file: what the reader left
// out or could not take, and whether they must act on it.
#pragma once

#include <string>

#include "common/json.h"

namespace velloran::ingestion {

struct ConversionWarning {
  std::string message;
  std::string severity = "note";  // "action_required" or "note"
  Json to_json() const { return Json{{"message", message}, {"severity", severity}}; }
};

}  // namespace velloran::ingestion
