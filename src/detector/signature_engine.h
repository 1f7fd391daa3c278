// Handwritten signatures on rendered pages: an object-detection model's
// regions, then the page-text checks and the cross-page pass that decide
// which of them to recommend for redaction.
//
// Every region the model reports above its floor is returned, judged a
// signature or not, so the operator sees both. The model itself sits behind
// `SignatureModel` (one square 640-pixel RGB input, one output of
// predictions in input pixels); everything around it — the letterbox, the
// decoding of either output layout, suppression of duplicates, the verdict
// rules and the repeating-element pass — lives here and is exact and
// deterministic for a given model output.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detector/text_block.h"
#include "engine/detectors.h"
#include "engine/pdf_render.h"

namespace velloran::detector {

inline constexpr int kModelSide = 640;
inline constexpr double kModelFloor = 0.12;
inline constexpr double kOverlapLimit = 0.45;

// How a page image of width × height sits on the model's square input:
// scaled to fit, centred on a grey (114) canvas.
struct Letterbox {
  int width = 0;  // of the page image
  int height = 0;
  double scale = 1;
  int new_width = 0;
  int new_height = 0;
  int left = 0;
  int top = 0;
};
Letterbox letterbox_for(int width, int height);

// The model's input for `image`: 1 × 3 × 640 × 640 floats, RGB in 0–1,
// channel-first; the image resized bilinearly into the letterbox.
std::vector<float> letterboxed_input(const engine::RgbImage& image, const Letterbox& box);

// The model's first output: its shape and its values in row-major order.
struct ModelOutput {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// The model's regions in page-image pixels, in descending confidence: the
// output's layout found ([1, C, N] or [1, N, C]; C = 5, or C ≥ 6 with
// objectness), the floor applied, duplicates suppressed (overlap above
// 0.45), the letterbox undone and corners rounded half to even.
std::vector<engine::SignatureRegion> decode_model_output(const ModelOutput& output, const Letterbox& box);

// The verdicts of one page's regions (in descending confidence) against
// the page's words in the same pixels: the threshold, the signing-context
// boost, the salutation veto, the downward growth of a signature's box,
// then signatures contained in another signature dropped.
std::vector<engine::SignatureRegion> judge_regions(std::vector<engine::SignatureRegion> regions, double threshold,
                                                   const std::vector<TextBlock>& words);

// Logos, letterheads and stamps the model mistakes for signatures recur:
// signatures at one place, or of one shape at one place across, on three
// or more pages are judged not signatures. Pages in page order.
void suppress_repeating_elements(std::vector<engine::SignaturePage>& pages);

// Whether the text holds one of the words (or phrases) of the list, as
// whole words, case ignored.
bool holds_signing_context(const std::string& text);
bool holds_salutation(const std::string& text);

// The model that finds the regions.
class SignatureModel {
 public:
  virtual ~SignatureModel() = default;
  // Runs on one letterboxed input; may be called from several threads.
  virtual ModelOutput run(const std::vector<float>& input) = 0;
  // The model file's name, for the record.
  virtual std::string name() const = 0;
};

// A page's words for the text checks, read only when the model found
// something there: (pdf, page, dpi) → words in render pixels.
using PageWords = std::function<std::vector<TextBlock>(const std::filesystem::path&, int, int)>;

class SignatureEngine final : public engine::SignatureDetector {
 public:
  SignatureEngine(std::shared_ptr<SignatureModel> model, int dpi, double threshold, PageWords words);

  std::vector<engine::SignaturePage> detect_in_document(const std::filesystem::path& pdf,
                                                        const engine::PageProgress& on_page) override;
  engine::SignaturePage detect_in_page(const std::filesystem::path& pdf, int page_number);

 private:
  std::shared_ptr<SignatureModel> model_;
  int dpi_;
  double threshold_;
  PageWords words_;
};

}  // namespace velloran::detector
