/*
 * Fills a table of callables through which the engine builds detectors and asks for page text, so
 * the engine needs none of the concrete detector types. Filling it reads no document and loads no
 * model; that happens when an entry is called. Every entry except the coverage one holds its own
 * share of the OCR engine, so copies of the table keep it alive.
 */
#include "detector/available_detectors.h"

#include "detector/coverage.h"
#include "detector/credential_detector.h"
#include "detector/ocr_prefetch.h"
#include "detector/pii_detector.h"
#include "detector/scan_layer.h"
#include "detector/signature_model.h"
#include "detector/similar_search.h"
#include "detector/text_layer.h"

namespace velloran::detector {

engine::DetectorFactories available_detectors(std::shared_ptr<OcrEngine> ocr) {
  engine::DetectorFactories f;
  f.credential = [ocr](const engine::CredentialSettings& s) -> std::unique_ptr<engine::CredentialDetector> {
    std::set<std::string> allow;
    // Without an allowlist the set stays empty and no value is exempted.
    if (s.allowlist) allow.insert(s.allowlist->begin(), s.allowlist->end());
    return std::make_unique<CredentialDetectorImpl>(s.dpi, std::move(allow), ocr);
  };
  f.pii = [ocr](const engine::PiiSettings& s) { return make_pii_detector(s, ocr); };
  f.coverage = compute_free_text_zones;
  f.similar = [ocr](const engine::SimilarQuery& q) { return find_similar_occurrences(ocr.get(), q); };
  f.selection = [ocr](const std::filesystem::path& pdf, const engine::BBox& box, int page, int dpi) {
    return resolve_selection_string(ocr.get(), pdf, box, page, dpi);
  };
  f.scan_layer_agrees = [ocr](const std::filesystem::path& pdf, int page, int dpi) {
    return scan_layer_agrees(ocr.get(), pdf, page, dpi);
  };
  f.page_words = [ocr](const std::filesystem::path& pdf, int page, int dpi) {
    PageText text = extract_text_blocks(pdf, page, dpi, ocr.get());
    engine::PageWords out;
    // A page without a native text layer that also yields no words, such as a blank one, reports
    // false.
    out.read_by_ocr = !text.has_native_text_layer && !text.blocks.empty();
    out.words.reserve(text.blocks.size());
    // Taking blocks by non-const reference lets the text be moved out; `text` is local and not
    // read afterwards.
    for (TextBlock& b : text.blocks) {
      engine::BoundingBox box;
      box.x = b.x;
      box.y = b.y;
      box.width = b.width;
      box.height = b.height;
      box.page_number = page;
      box.area = b.width * b.height;
      out.words.push_back({std::move(b.text), box});
    }
    return out;
  };
  f.read_ahead = [ocr](std::vector<std::filesystem::path> documents, int dpi) {
    // The read-ahead object gets a bare pointer, which does not keep the engine alive: a holder of
    // `ocr` must outlive it.
    return std::make_unique<DocumentsReadAhead>(ocr.get(), std::move(documents), dpi);
  };
  // A models folder without a model makes the engine unbuildable, which
  // fails signature detection of the document and nothing else.
  f.signature = [ocr](const engine::SignatureSettings& s) -> std::unique_ptr<engine::SignatureDetector> {
    // The model is loaded anew on each call, and a throw there leaves no detector behind. The
    // inner callback copies `ocr`, so the detector can outlast this table.
    return std::make_unique<SignatureEngine>(load_signature_model(s.models_dir), static_cast<int>(s.dpi), s.threshold,
                                             [ocr](const std::filesystem::path& pdf, int page, int dpi) {
                                               return extract_text_blocks(pdf, page, dpi, ocr.get()).blocks;
                                             });
  };
  return f;
}

}  // namespace velloran::detector
