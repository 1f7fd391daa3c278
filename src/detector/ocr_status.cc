/*
 * Serialises an OCR status as JSON with the same four keys, whichever values are absent.
 */
#include "detector/ocr_status.h"

namespace velloran {

namespace {

// A present but empty string stays a string; only nullopt becomes null.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json OcrStatus::to_json() const {
  Json j = Json::object();
  j["state"] = state;
  j["source"] = text_or_null(source);
  j["version"] = text_or_null(version);
  j["reason"] = text_or_null(reason);
  return j;
}

}  // namespace velloran
