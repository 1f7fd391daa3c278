#include "detector/scan_layer.h"

#include <gtest/gtest.h>

namespace velloran::detector {
namespace {

// A line of words 50 px tall, each 40 px per character and 30 px apart, from x = 100.
std::vector<TextBlock> line(const std::vector<std::string>& words, int64_t y = 200, int64_t shift = 0) {
  std::vector<TextBlock> out;
  int64_t x = 100 + shift;
  for (const std::string& w : words) {
    const int64_t width = 40 * static_cast<int64_t>(w.size());
    out.push_back({w, x, y, width, 50, 1, {}, {}});
    x += width + 30;
  }
  return out;
}

TEST(ScanLayer, ALayerAgreesOnlyWhenEveryWordItHoldsIsWhereTheScanShowsIt) {
  const std::vector<TextBlock> ocr = line({"Tenant", "reported", "damp", "in", "the", "kitchen."});
  struct Case {
    const char* what;
    std::vector<TextBlock> layer;
    bool agrees;
  };
  std::vector<TextBlock> extra = line({"Tenant", "reported", "damp", "in", "the", "kitchen."});
  extra.push_back({"Whitcombe", 100, 600, 360, 50, 1, {}, {}});  // where the scan shows nothing
  const std::vector<Case> cases = {
      {"the same words", line({"Tenant", "reported", "damp", "in", "the", "kitchen."}), true},
      {"OCR's small misreadings", line({"Tenant", "reported", "damp", "in", "the", "kitchen"}, 200, 12), true},
      {"case and punctuation", line({"TENANT", "reported,", "Damp", "in", "the", "kitchen"}), true},
      {"a word swapped for a name", line({"Tenant", "Whitcombe", "damp", "in", "the", "kitchen."}), false},
      {"a word where the scan is blank", extra, false},
      {"short words are not judged", line({"Tenant", "reported", "damp", "at", "the", "kitchen."}), true},
      {"no word to judge", line({"in", "a"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(layer_agrees_with_ocr(c.layer, ocr), c.agrees);
  }
  // OCR reading one word of the layer as two (or two as one) still agrees.
  std::vector<TextBlock> split = {{"kit", 100, 200, 120, 50, 1, {}, {}}, {"chen", 225, 200, 160, 50, 1, {}, {}}};
  EXPECT_TRUE(layer_agrees_with_ocr({{"kitchen", 100, 200, 280, 50, 1, {}, {}}}, split));
  EXPECT_TRUE(layer_agrees_with_ocr(split, {{"kitchen", 100, 200, 280, 50, 1, {}, {}}}));
  // A layer line over nothing OCR read.
  EXPECT_FALSE(layer_agrees_with_ocr(line({"Tenant", "reported"}), {}));
}

}  // namespace
}  // namespace velloran::detector
