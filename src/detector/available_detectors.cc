#include "detector/available_detectors.h"

#include "detector/coverage.h"
#include "detector/credential_detector.h"
#include "detector/ocr_prefetch.h"
#include "detector/pii_detector.h"
#include "detector/similar_search.h"

namespace velloran::detector {

engine::DetectorFactories available_detectors(std::shared_ptr<OcrEngine> ocr) {
  engine::DetectorFactories f;
  f.credential = [ocr](const engine::CredentialSettings& s) -> std::unique_ptr<engine::CredentialDetector> {
    std::set<std::string> allow;
    if (s.allowlist) allow.insert(s.allowlist->begin(), s.allowlist->end());
    return std::make_unique<CredentialDetectorImpl>(s.dpi, std::move(allow), ocr);
  };
  f.pii = [ocr](const engine::PiiSettings& s) { return make_pii_detector(s, ocr); };
  f.coverage = compute_free_text_zones;
  f.similar = [ocr](const engine::SimilarQuery& q) { return find_similar_occurrences(ocr.get(), q); };
  f.selection = [ocr](const std::filesystem::path& pdf, const engine::BBox& box, int page, int dpi) {
    return resolve_selection_string(ocr.get(), pdf, box, page, dpi);
  };
  f.read_ahead = [ocr](std::vector<std::filesystem::path> documents, int dpi) {
    return std::make_unique<DocumentsReadAhead>(ocr.get(), std::move(documents), dpi);
  };
  // The signature model arrives with its own work.
  return f;
}

}  // namespace velloran::detector
