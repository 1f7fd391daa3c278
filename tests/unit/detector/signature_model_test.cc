// The signature model's runner and where it is found. The probe model
// (tests/fixtures/models, made by its script there) has the real model's
// contract: one prediction fixed at the input's centre, scored with the
// mean of its input.
#include "detector/signature_model.h"

#include <gtest/gtest.h>

#include <numeric>

#include "common/resources.h"
#include "engine_types/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;
using velloran::testing::TempDir;

const fs::path kProbe = project_root() / "tests" / "fixtures" / "models" / "probe.onnx";

std::string refusal(const fs::path& folder) {
  try {
    load_signature_model(folder);
  } catch (const engine::EngineError& e) {
    return e.what();
  }
  return "";
}

TEST(SignatureModel, AFolderWithoutAModelIsRefusedInWords) {
  TempDir dir;
  EXPECT_EQ(
      refusal(dir.path() / "missing").rfind("No signature model could be loaded: the models folder cannot be read", 0),
      0u);
  velloran::testing::write_file(dir.path() / "README.txt", "models go here");
  velloran::testing::write_file(dir.path() / "model.onnx.bak", "old");
  EXPECT_EQ(refusal(dir.path()), "No signature model could be loaded: no .onnx model in the models folder");
  velloran::testing::write_file(dir.path() / "broken.onnx", "not a network");
  EXPECT_EQ(refusal(dir.path()).rfind("No signature model could be loaded: broken.onnx could not be loaded", 0), 0u);
}

TEST(SignatureModel, TheModelRunsOnTheInputAndAnswersInItsOwnLayout) {
  TempDir dir;
  fs::copy_file(kProbe, dir.path() / "signatures.onnx");
  velloran::testing::write_file(dir.path() / "notes.txt", "not read");
  EXPECT_EQ(find_signature_model(dir.path()), dir.path() / "signatures.onnx");
  std::shared_ptr<SignatureModel> model = load_signature_model(dir.path());
  EXPECT_EQ(model->name(), "signatures.onnx");
  for (float level : {0.25f, 0.5f}) {
    const ModelOutput out = model->run(std::vector<float>(3u * kModelSide * kModelSide, level));
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 5, 1}));
    ASSERT_EQ(out.values.size(), 5u);
    EXPECT_EQ(std::vector<float>(out.values.begin(), out.values.begin() + 4), (std::vector<float>{320, 320, 100, 50}));
    EXPECT_NEAR(out.values[4], level, 1e-5);
  }
}

TEST(SignatureModel, TheEngineFindsTheModelsRegionOnARenderedPage) {
  TempDir dir;
  fs::copy_file(kProbe, dir.path() / "probe.onnx");
  const fs::path pdf = dir.path() / "letter.pdf";
  fixtures::write_pdf(pdf, {{fixtures::PageSpec{}}, "", "", ""});
  SignatureEngine engine(load_signature_model(dir.path()), 100, 0.55, {});
  const engine::SignaturePage page = engine.detect_in_page(pdf, 1);
  ASSERT_EQ(page.regions.size(), 1u);
  // The score is the mean of what the model was given: the page (white) on
  // its grey canvas (summed by the model in 32-bit floats, hence the margin).
  const engine::RgbImage drawn = engine::render_pdf_page(pdf, 1, 100);
  const Letterbox box = letterbox_for(drawn.width, drawn.height);
  const std::vector<float> input = letterboxed_input(drawn, box);
  const double mean = std::accumulate(input.begin(), input.end(), 0.0) / static_cast<double>(input.size());
  EXPECT_NEAR(page.regions[0].score, mean, 5e-3);
  EXPECT_GT(std::abs(mean - 114 / 255.0), 0.1) << "the page itself reached the model";
  EXPECT_TRUE(page.regions[0].is_signature);  // a white page scores well above the threshold
  // The input's centre is the page's centre.
  EXPECT_NEAR(static_cast<double>(page.regions[0].box.x + page.regions[0].box.width / 2), drawn.width / 2.0, 2);
  EXPECT_NEAR(static_cast<double>(page.regions[0].box.width), 100 / box.scale, 2);
}

// The model the project ships (models/, made by tools/signature_model):
// its contract, a blank page without a region, a signed one with one.
TEST(SignatureModel, TheShippedModelKeepsItsContract) {
  const fs::path folder = project_root() / "models";
  ASSERT_EQ(find_signature_model(folder), folder / "signature.onnx");
  std::shared_ptr<SignatureModel> model = load_signature_model(folder);

  engine::RgbImage blank{2480, 3508, std::vector<uint8_t>(2480u * 3508u * 3u, 255)};
  const Letterbox box = letterbox_for(blank.width, blank.height);
  const ModelOutput out = model->run(letterboxed_input(blank, box));
  ASSERT_EQ(out.shape.size(), 3u);
  EXPECT_EQ(out.shape[0], 1);
  EXPECT_TRUE(out.shape[1] == 5 || out.shape[2] == 5);
  EXPECT_EQ(out.values.size(), static_cast<size_t>(out.shape[1] * out.shape[2]));
  EXPECT_TRUE(decode_model_output(out, box).empty()) << "blank paper holds no signature";

  TempDir dir;
  const fs::path pdf = dir.path() / "signed.pdf";
  fixtures::PageSpec page;
  page.text = {{72, 300, 11, "Yours sincerely,"}, {72, 390, 11, "Richard Cooper"}};
  const fixtures::InkMark mark{"signature-2", 72, 320, 150};
  page.ink = {mark};
  fixtures::write_pdf(pdf, {{page}, "", "", ""});
  SignatureEngine engine(model, 300, 0.55, {});
  const engine::SignaturePage found = engine.detect_in_page(pdf, 1);
  ASSERT_FALSE(found.regions.empty());
  const engine::SignatureRegion& best = found.regions[0];
  EXPECT_TRUE(best.is_signature) << best.score;
  EXPECT_TRUE(fixtures::box_on_mark(static_cast<double>(best.box.x), static_cast<double>(best.box.y),
                                    static_cast<double>(best.box.width), static_cast<double>(best.box.height), mark,
                                    300));
}

}  // namespace
}  // namespace velloran::detector
