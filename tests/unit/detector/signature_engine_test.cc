#include "detector/signature_engine.h"

#include <gtest/gtest.h>

#include <mutex>

#include "detector/text_layer.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

using engine::SignaturePage;
using engine::SignatureRegion;

SignatureRegion region(int64_t x, int64_t y, int64_t w, int64_t h, double score, bool signature = false) {
  SignatureRegion r;
  r.box.x = x;
  r.box.y = y;
  r.box.width = w;
  r.box.height = h;
  r.box.area = w * h;
  r.score = score;
  r.is_signature = signature;
  return r;
}

TextBlock word(const std::string& text, int64_t x, int64_t y, int64_t w = 80, int64_t h = 30) {
  TextBlock b;
  b.text = text;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  return b;
}

// The model's predictions as rows (cx, cy, w, h, score…), laid out as
// [1, N, C] or, transposed, [1, C, N].
ModelOutput output(const std::vector<std::vector<float>>& rows, bool channels_first) {
  ModelOutput o;
  const int64_t n = static_cast<int64_t>(rows.size()), c = static_cast<int64_t>(rows.at(0).size());
  o.shape = channels_first ? std::vector<int64_t>{1, c, n} : std::vector<int64_t>{1, n, c};
  o.values.resize(static_cast<size_t>(n * c));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < c; ++k) o.values[channels_first ? k * n + i : i * c + k] = rows[i][k];
  }
  return o;
}

std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> boxes(const std::vector<SignatureRegion>& regions) {
  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> out;
  for (const auto& r : regions) out.emplace_back(r.box.x, r.box.y, r.box.width, r.box.height);
  return out;
}

TEST(SignatureDecoding, EitherLayoutDecodesToTheSameRegions) {
  const Letterbox square = letterbox_for(640, 640);
  const std::vector<std::vector<float>> rows = {
      {100, 100, 40, 20, 0.9f}, {300, 400, 60, 30, 0.5f}, {500, 500, 10, 10, 0.11f}, {200, 200, 20, 20, 0.12f}};
  // Six predictions: both sizes are channel counts, and the layout is told
  // by which is the smaller.
  std::vector<std::vector<float>> six = rows;
  six.push_back({50, 600, 20, 10, 0.3f});
  six.push_back({600, 50, 20, 10, 0.2f});
  for (const auto& r : {rows, six}) {
    const auto a = decode_model_output(output(r, true), square);
    const auto b = decode_model_output(output(r, false), square);
    EXPECT_EQ(boxes(a), boxes(b));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().box.x, 80);  // highest score first, corners from the centre
    EXPECT_EQ(a.front().box.width, 40);
  }
  // 0.11 is under the floor, 0.12 is not.
  EXPECT_EQ(decode_model_output(output(rows, true), square).size(), 3u);
  // With objectness: confidence = channel 4 × channel 5.
  const auto objectness =
      decode_model_output(output({{100, 100, 40, 20, 0.5f, 0.5f}, {300, 300, 40, 20, 0.3f, 0.3f}}, true), square);
  ASSERT_EQ(objectness.size(), 1u);
  EXPECT_DOUBLE_EQ(objectness[0].score, 0.25);
  EXPECT_TRUE(decode_model_output(ModelOutput{{1, 5, 0}, {}}, square).empty());
  EXPECT_TRUE(decode_model_output(ModelOutput{{5, 2}, std::vector<float>(10, 0.9f)}, square).empty());
}

TEST(SignatureDecoding, OverlapsAboveTheLimitAreSuppressed) {
  const Letterbox square = letterbox_for(640, 640);
  struct Case {
    std::vector<float> second;  // beside (x 0–a, y 0–10) scored 0.9
    float first_width;
    size_t kept;
  };
  const Case cases[] = {
      {{2.5f, 5, 3, 10, 0.8f}, 3, 1},     // overlap 0.5: the lower score goes
      {{6.5f, 5, 7, 10, 0.8f}, 7, 2},     // 0.4: both stay
      {{25.5f, 5, 29, 10, 0.8f}, 29, 2},  // exactly 0.45 stays
  };
  for (const Case& c : cases) {
    const auto regions =
        decode_model_output(output({{c.first_width / 2, 5, c.first_width, 10, 0.9f}, c.second}, false), square);
    ASSERT_EQ(regions.size(), c.kept) << c.first_width;
    EXPECT_DOUBLE_EQ(regions[0].score, 0.9f);
  }
}

TEST(SignatureDecoding, TheLetterboxIsUndoneAndCornersRoundHalfToEven) {
  const Letterbox wide = letterbox_for(640, 320);
  EXPECT_EQ(wide.top, 160);
  EXPECT_EQ(wide.left, 0);
  // y1 = 162.5 - 160 = 2.5 → 2, y2 = 177.5 - 160 = 17.5 → 18.
  auto r = decode_model_output(output({{100, 170, 20, 15, 0.9f}}, false), wide);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(boxes(r), (std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>>{{90, 2, 20, 16}}));
  // A tall page: scaled down, centred across, clipped to the page.
  const Letterbox tall = letterbox_for(1280, 2560);
  EXPECT_DOUBLE_EQ(tall.scale, 0.25);
  EXPECT_EQ(std::make_pair(tall.new_width, tall.new_height), std::make_pair(320, 640));
  EXPECT_EQ(std::make_pair(tall.left, tall.top), std::make_pair(160, 0));
  r = decode_model_output(output({{160, 320, 40, 40, 0.9f}}, false), tall);
  EXPECT_EQ(boxes(r), (std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>>{{0, 1200, 80, 160}}));
}

TEST(SignatureDecoding, TheInputIsTheImageOnAGreyCanvasChannelFirst) {
  engine::RgbImage red;
  red.width = 1280;
  red.height = 640;
  red.pixels.resize(static_cast<size_t>(red.width) * red.height * 3);
  for (size_t i = 0; i < red.pixels.size(); i += 3) red.pixels[i] = 255;
  const Letterbox box = letterbox_for(red.width, red.height);
  const std::vector<float> input = letterboxed_input(red, box);
  ASSERT_EQ(input.size(), 3u * 640 * 640);
  const size_t plane = 640 * 640;
  auto at = [&](int c, int x, int y) { return input[c * plane + static_cast<size_t>(y) * 640 + x]; };
  EXPECT_FLOAT_EQ(at(0, 10, 10), 114 / 255.0f);  // above the image: the canvas
  EXPECT_FLOAT_EQ(at(0, 320, 320), 1.0f);        // inside: red
  EXPECT_FLOAT_EQ(at(1, 320, 320), 0.0f);
  EXPECT_FLOAT_EQ(at(2, 320, 479), 0.0f);
  EXPECT_FLOAT_EQ(at(1, 320, 480), 114 / 255.0f);  // below it again
}

TEST(SignatureVerdicts, ThresholdBoostAndVeto) {
  struct Case {
    const char* what;
    double score;
    std::vector<TextBlock> words;
    bool signature;
  };
  // The region spans y 1000–1100; a word's midpoint decides its band.
  const Case cases[] = {
      {"above the threshold", 0.60, {}, true},
      {"below it", 0.40, {}, false},
      {"below it, witnessed 150 px above", 0.40, {word("Witnessed", 100, 835)}, true},
      {"below it, on behalf of below",
       0.40,
       {word("on", 100, 1250), word("behalf", 190, 1250), word("of", 280, 1250)},
       true},
      {"context out of reach", 0.40, {word("witnessed", 100, 700)}, false},
      {"only part of a phrase", 0.40, {word("behalf", 100, 1250)}, false},
      {"never boosted under 0.35", 0.30, {word("Signed", 100, 1050)}, false},
      {"a greeting", 0.90, {word("Dear", 100, 1050)}, false},
      {"a title", 0.90, {word("Mr.", 100, 1105)}, false},
      {"a greeting out of reach", 0.90, {word("Dear", 100, 1140)}, true},
      {"a word that only starts like one", 0.90, {word("Dearest", 100, 1050)}, true},
      {"a title joined to a name", 0.90, {word("Mrs-Smith", 300, 1050)}, false},
      {"one that does not", 0.90, {word("Drive", 100, 1050)}, true},
  };
  for (const Case& c : cases) {
    auto judged = judge_regions({region(400, 1000, 300, 100, c.score)}, 0.55, c.words);
    ASSERT_EQ(judged.size(), 1u) << c.what;
    EXPECT_EQ(judged[0].is_signature, c.signature) << c.what;
  }
  EXPECT_TRUE(holds_salutation("Sehr geehrte Frau"));
  EXPECT_TRUE(holds_salutation("CHÈRE Madame"));
  EXPECT_TRUE(holds_signing_context("signé en présence du TÉMOIN"));
  EXPECT_FALSE(holds_signing_context("the signatory list"));
}

TEST(SignatureVerdicts, ASignatureGrowsDownUntilTheNextLine) {
  struct Case {
    const char* what;
    std::vector<TextBlock> words;
    int64_t height;
  };
  // The box: x 400–700, y 1000–1200 (200 tall: may grow 30).
  const Case cases[] = {
      {"nothing below", {}, 230},
      {"a line 10 px below", {word("Name:", 450, 1210)}, 205},
      {"a line at its bottom", {word("Name:", 450, 1200)}, 200},
      {"a line beside, not below", {word("Name:", 800, 1210)}, 230},
      {"a tall mark does not stop it", {word("X", 450, 1210, 80, 60)}, 230},
      {"the first such word in word order", {word("Date", 450, 1220), word("Name", 500, 1205)}, 215},
  };
  for (const Case& c : cases) {
    auto judged = judge_regions({region(400, 1000, 300, 200, 0.9)}, 0.55, c.words);
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].box.height, c.height) << c.what;
    EXPECT_EQ(judged[0].box.area, 300 * c.height) << c.what;
  }
  // Six pixels tall: nothing to grow; a kept region never grows.
  EXPECT_EQ(judge_regions({region(0, 0, 10, 6, 0.9)}, 0.55, {})[0].box.height, 6);
  EXPECT_EQ(judge_regions({region(0, 0, 300, 200, 0.3)}, 0.55, {})[0].box.height, 200);
}

TEST(SignatureVerdicts, ASignatureInsideAnotherIsDroppedAndKeptRegionsNeverAre) {
  auto judged = judge_regions({region(100, 100, 10, 10, 0.7), region(0, 0, 400, 160, 0.9),
                               region(100, 100, 10, 10, 0.6), region(10, 10, 20, 20, 0.2)},
                              0.55, {});
  // The 0.7 and 0.6 boxes lie within the 0.9 one; the 0.2 region is kept, not dropped.
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_DOUBLE_EQ(judged[0].score, 0.9);
  EXPECT_DOUBLE_EQ(judged[1].score, 0.2);
  // Two identical boxes: the later one goes.
  judged = judge_regions({region(0, 0, 100, 60, 0.8), region(0, 0, 100, 60, 0.9)}, 0.55, {});
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_DOUBLE_EQ(judged[0].score, 0.9);
}

TEST(SignatureVerdicts, AnElementRepeatedOnThreePagesIsNoSignature) {
  auto doc = [](std::vector<std::pair<int, SignatureRegion>> found) {
    std::vector<SignaturePage> pages(10);
    for (int i = 0; i < 10; ++i) pages[i].page_number = i + 1;
    for (auto& [page, r] : found) pages[page - 1].regions.push_back(r);
    suppress_repeating_elements(pages);
    std::vector<bool> verdicts;
    for (const auto& p : pages)
      for (const auto& r : p.regions) verdicts.push_back(r.is_signature);
    return verdicts;
  };
  const SignatureRegion logo = region(100, 100, 200, 80, 0.9, true);
  // The same spot on pages 1, 4 and 9 (within 50 px): all three rejected.
  EXPECT_EQ(doc({{1, logo}, {4, region(130, 120, 200, 80, 0.9, true)}, {9, logo}}),
            (std::vector<bool>{false, false, false}));
  // On two pages only: it stays, the third signature elsewhere too.
  EXPECT_EQ(doc({{1, logo}, {4, logo}, {9, region(900, 2000, 300, 100, 0.9, true)}}),
            (std::vector<bool>{true, true, true}));
  // Twice on one page and once on another: two pages, not three.
  EXPECT_EQ(doc({{1, logo}, {1, logo}, {2, logo}}), (std::vector<bool>{true, true, true}));
  // One shape at one x, at different heights on three pages: the second pass.
  EXPECT_EQ(doc({{2, region(500, 300, 200, 80, 0.9, true)},
                 {3, region(510, 1500, 200, 80, 0.9, true)},
                 {5, region(490, 2800, 210, 70, 0.9, true)}}),
            (std::vector<bool>{false, false, false}));
  // Regions that are not signatures take no part.
  EXPECT_EQ(doc({{1, region(100, 100, 200, 80, 0.3)}, {2, logo}, {3, logo}}), (std::vector<bool>{false, true, true}));
}

// A model that answers with fixed predictions, in input pixels.
class FixedModel : public SignatureModel {
 public:
  explicit FixedModel(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {}
  ModelOutput run(const std::vector<float>& input) override {
    std::lock_guard<std::mutex> lock(mu_);
    inputs_.push_back(input.size());
    return output(rows_, true);
  }
  std::string name() const override { return "fixed.onnx"; }
  std::vector<size_t> inputs_;

 private:
  std::mutex mu_;
  std::vector<std::vector<float>> rows_;
};

TEST(SignatureEngine, ADocumentIsScannedPageByPageWithItsOwnWords) {
  velloran::testing::TempDir dir;
  const auto pdf = dir.path() / "deed.pdf";
  fixtures::PageSpec page;
  page.text = {{72, 400, 12, "Signed as a deed in the presence of the witness below"}};
  fixtures::write_pdf(pdf, {{page, page}, "", "", ""});
  const engine::RgbImage drawn = engine::render_pdf_page(pdf, 1, 100);
  const Letterbox box = letterbox_for(drawn.width, drawn.height);
  const float cx = static_cast<float>(box.left + 300 * box.scale), cy = static_cast<float>(box.top + 600 * box.scale);
  auto model = std::make_shared<FixedModel>(std::vector<std::vector<float>>{{cx, cy, 80, 30, 0.45f}});
  int words_read = 0;
  SignatureEngine engine(model, 100, 0.55, [&](const std::filesystem::path& p, int n, int dpi) {
    ++words_read;
    return text_layer_blocks(p, n, dpi);
  });
  std::vector<std::pair<int, int>> progress;
  auto pages = engine.detect_in_document(pdf, [&](int done, int total) { progress.emplace_back(done, total); });
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(model->inputs_, (std::vector<size_t>{3u * 640 * 640, 3u * 640 * 640}));
  EXPECT_EQ(words_read, 2);
  for (const auto& p : pages) {
    ASSERT_EQ(p.regions.size(), 1u);
    // 0.45 is under the threshold, but "Signed … witness" stands within 200 px above.
    EXPECT_TRUE(p.regions[0].is_signature) << p.page_number;
    EXPECT_EQ(p.regions[0].box.page_number, p.page_number);
    EXPECT_NEAR(static_cast<double>(p.regions[0].box.y), 600 - 15 / box.scale, 2);
  }
  // A page that cannot be drawn fails alone; in a document scan it is an empty page.
  EXPECT_THROW(engine.detect_in_page(pdf, 3), std::exception);
}

}  // namespace
}  // namespace velloran::detector
