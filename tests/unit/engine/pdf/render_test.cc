#include "engine/pdf_render.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/document_text.h"
#include "engine/image_pdf.h"
#include "engine/limits.h"
#include "engine_types/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::engine {
namespace {

namespace fs = std::filesystem;

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    // The render log goes beside the workspace root of this test's home.
    engine::set_render_log_folder(dir.path() / "velloran");
    fixtures::write_simple_pdf(pdf, 2);
  }
  testing::TempDir dir;
  fs::path pdf = dir.path() / "two.pdf";
};

TEST_F(Render, A4At300DpiIsExactly2480By3508) {
  RgbImage image = render_pdf_page(pdf, 1, 300);
  EXPECT_EQ(image.width, 2480);
  EXPECT_EQ(image.height, 3508);
  ASSERT_EQ(image.pixels.size(), 2480u * 3508u * 3u);
  // White paper with dark text somewhere on it.
  EXPECT_EQ(image.pixels[0], 255);
  bool dark = false;
  for (size_t i = 0; i < image.pixels.size() && !dark; i += 3) dark = image.pixels[i] < 100;
  EXPECT_TRUE(dark);
  RgbImage small = render_pdf_page(pdf, 2, 72);
  EXPECT_EQ(small.width, 595);
  EXPECT_EQ(small.height, 842);
}

TEST_F(Render, PagesOutsideTheDocumentFail) {
  for (int page : {0, 3, -1}) EXPECT_THROW(render_pdf_page(pdf, page, 72), EngineError) << page;
  EXPECT_THROW(render_pdf_page(dir.path() / "missing.pdf", 1, 72), EngineError);
  EXPECT_EQ(count_pdf_pages(pdf), 2);
}

TEST_F(Render, BrokenAndProtectedFilesFailCleanly) {
  testing::write_file(dir.path() / "text.pdf", "this is not a PDF at all");
  std::string bytes = testing::read_file(pdf);
  testing::write_file(dir.path() / "cut.pdf", bytes.substr(0, bytes.size() / 3));
  fixtures::write_encrypted_copy(pdf, dir.path() / "locked.pdf");
  for (const char* name : {"text.pdf", "locked.pdf"}) {
    EXPECT_THROW(count_pdf_pages(dir.path() / name), EngineError) << name;
    EXPECT_THROW(render_pdf_page(dir.path() / name, 1, 72), EngineError) << name;
  }
  // A truncated file is repaired as far as it goes: whatever it yields, the
  // answer is a count and a render, or an EngineError, never a crash.
  try {
    int pages = count_pdf_pages(dir.path() / "cut.pdf");
    EXPECT_GE(pages, 0);
    if (pages > 0) render_pdf_page(dir.path() / "cut.pdf", 1, 72);
  } catch (const EngineError&) {
  }
  EXPECT_EQ(count_pdf_pages(pdf), 2);  // nothing else is affected
}

TEST_F(Render, EveryRenderLeavesItsStepsInTheLog) {
  // Measuring draws nothing, so it leaves no lines.
  EXPECT_EQ(measure_pdf_page(pdf, 1, 150).width, 1240);
  render_pdf_page(pdf, 2, 150);
  EXPECT_THROW(render_pdf_page(pdf, 9, 150), EngineError);
  EXPECT_EQ(render_log_path(), dir.path() / "velloran" / "render.log");
  std::istringstream log(testing::read_file(render_log_path()));
  std::vector<std::string> actions;
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string time, tid, action, page;
    fields >> time >> tid >> action >> page;
    actions.push_back(action + " " + page);
    if (action == "RENDER") {
      EXPECT_NE(line.find(" scale=2.083"), std::string::npos) << line;
    }
    EXPECT_NE(line.find(pdf.string()), std::string::npos);
  }
  EXPECT_EQ(actions,
            (std::vector<std::string>{"ENTER page=2", "OPEN page=2", "LOAD_PAGE page=2", "RENDER page=2",
                                      "TO_IMAGE page=2", "DONE page=2", "ENTER page=9", "OPEN page=9", "DONE page=9"}));
}

TEST_F(Render, PngOfARenderDecodesToItsSize) {
  RgbImage image = render_pdf_page(pdf, 1, 72);
  std::string png = encode_png(image);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 595u);  // IHDR width
  EXPECT_EQ(be32(20), 842u);  // IHDR height
}

// An image whose pixel i has the colour colour_of(i).
RgbImage image_of(int width, int height, const std::function<std::array<uint8_t, 3>(int)>& colour_of) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
  for (int i = 0; i < width * height; ++i) {
    const auto c = colour_of(i);
    std::copy(c.begin(), c.end(), image.pixels.begin() + 3 * i);
  }
  return image;
}

TEST(Png, EachImageTakesTheSmallestFormThatKeepsEveryPixel) {
  struct Case {
    const char* name;
    RgbImage image;
    int colour_type;  // the IHDR byte: 0 grey, 2 RGB, 3 palette
  };
  const std::vector<Case> cases = {
      {"grey text page",
       image_of(300, 200,
                [](int i) {
                  uint8_t v = i % 7 ? 255 : i % 251;
                  return std::array<uint8_t, 3>{v, v, v};
                }),
       0},
      {"three colours",
       image_of(300, 200,
                [](int i) {
                  return std::array<std::array<uint8_t, 3>, 3>{{{255, 255, 255}, {200, 0, 0}, {0, 0, 90}}}[i % 3];
                }),
       3},
      {"256 colours",
       image_of(256, 20,
                [](int i) {
                  return std::array<uint8_t, 3>{uint8_t(i % 256), 10, uint8_t(255 - i % 256)};
                }),
       3},
      {"257 colours",
       image_of(257, 20,
                [](int i) {
                  return std::array<uint8_t, 3>{uint8_t(i % 257), uint8_t(i % 257 == 256), 7};
                }),
       2},
  };
  for (const Case& c : cases) {
    const std::string png = encode_png(c.image);
    EXPECT_EQ(static_cast<int>(png.at(25)), c.colour_type) << c.name;
    const DecodedImage back = decode_image(png);
    ASSERT_EQ(back.width, c.image.width) << c.name;
    std::vector<uint8_t> rgb = back.samples;
    if (back.components == 1) {
      rgb.clear();
      for (uint8_t v : back.samples) rgb.insert(rgb.end(), {v, v, v});
    }
    EXPECT_EQ(rgb, c.image.pixels) << c.name;  // lossless, whatever the form
  }
  EXPECT_EQ(static_cast<int>(encode_png(cases[0].image, PngForm::kRgb).at(25)), 2);
}

// A PNG whose header declares width × height; its data is never reached.
std::string png_header_only(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
  };
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(0) + be32(0) + "IEND" + be32(0);
}

// A PDF of a few hundred bytes stating a page of `points` square.
std::string square_page_pdf(int points) {
  const std::string side = std::to_string(points);
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
         "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
         side + " " + side + "] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

TEST(DrawnDpi, APageOverTheBudgetIsDrawnAtTheHighestResolutionThatFits) {
  struct {
    int64_t width, height;
    int dpi, drawn;
  } cases[] = {
      {2480, 3508, 300, 300},                                  // A4
      {9933, 14043, 300, 300},                                 // A0: 139 million pixels, within
      {12500, 12500, 300, 293},                                // 156 million: just over
      {60000, 60000, 300, 61},                                 // the largest page a PDF states without a user unit
      {12300, 12500, 72, 71},                                  // the same rule at another resolution
      {400000, 400000, 300, 0},                                // would need under 36 dpi: refused
      {1'000'000'000'000'000, 1'000'000'000'000'000, 300, 0},  // sides whose product overflows: refused
  };
  for (const auto& c : cases) {
    const int drawn = drawn_dpi(c.width, c.height, c.dpi);
    EXPECT_EQ(drawn, c.drawn) << c.width << " x " << c.height << " at " << c.dpi;
    if (drawn > 0 && drawn < c.dpi) {
      // Within the budget with the render's rounding to spare, and one more dpi would not be.
      const auto side = [&](int64_t v, int d) { return (v * d + c.dpi - 1) / c.dpi + 1; };
      EXPECT_LE(side(c.width, drawn) * side(c.height, drawn), kMaxRasterPixels);
      EXPECT_GT(side(c.width, drawn + 1) * side(c.height, drawn + 1), kMaxRasterPixels);
    }
  }
}

TEST_F(Render, APageBeyondThePixelBudgetKeepsItsPixelSpaceAndIsDrawnLower) {
  const fs::path huge = dir.path() / "huge.pdf";
  testing::write_file(huge, square_page_pdf(14400));
  const PageRaster size = measure_pdf_page(huge, 1, 300);
  EXPECT_EQ(size.width, 60000);  // boxes and words keep the 300-dpi pixel space
  EXPECT_EQ(size.height, 60000);
  EXPECT_EQ(size.drawn_dpi, 61);
  const PageRaster small = measure_pdf_page(huge, 1, 36);
  EXPECT_EQ(small.width, 7200);
  EXPECT_EQ(small.drawn_dpi, 36);  // within the budget: drawn as asked

  // A page too large even at 36 dpi is refused, with its size there.
  const fs::path vast = dir.path() / "vast.pdf";
  testing::write_file(vast, square_page_pdf(400000));
  for (auto attempt : std::vector<std::function<void()>>{[&] { render_pdf_page(vast, 1, 300); },
                                                         [&] { measure_pdf_page(vast, 1, 300); }}) {
    try {
      attempt();
      ADD_FAILURE() << "drawn";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Page 1 at 36 dpi is too large: 200000 \u00d7 200000 pixels, and at most 150 million pixels can be "
                "drawn.");
    }
  }

  try {
    decode_image(png_header_only(26000, 26000));
    ADD_FAILURE() << "decoded";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("The image is too large: 26000 \u00d7 26000 pixels"), std::string::npos)
        << e.what();
  }
}

TEST(PageCount, APageTreeThatClaimsMorePagesThanTheFileHoldsIsCountedByItsPages) {
  testing::TempDir dir;
  const std::string page = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>>";
  const std::string content = "<</Length 0>>stream\n\nendstream";
  // Two billion pages claimed, one there: counted as one, and it draws.
  fixtures::write_raw_pdf(dir.path() / "lying.pdf", {"<</Type/Catalog/Pages 2 0 R>>",
                                                     "<</Type/Pages/Kids[3 0 R]/Count 2147483647>>", page, content});
  EXPECT_EQ(count_pdf_pages(dir.path() / "lying.pdf"), 1);
  EXPECT_EQ(render_pdf_page(dir.path() / "lying.pdf", 1, 36).width, 298);  // 595 pt at half a pixel each
  // The same claim over a tree whose node lists itself among its kids: refused in words.
  fixtures::write_raw_pdf(
      dir.path() / "loop.pdf",
      {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R 2 0 R]/Count 2147483647>>", page, content});
  try {
    count_pdf_pages(dir.path() / "loop.pdf");
    ADD_FAILURE() << "a looping page tree was counted";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("its page tree loops back on itself"), std::string::npos) << e.what();
  }
  // An honest count is taken as it stands.
  fixtures::write_raw_pdf(dir.path() / "honest.pdf",
                          {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>", page, content});
  EXPECT_EQ(count_pdf_pages(dir.path() / "honest.pdf"), 1);
}

TEST(RenderLock, DisabledOnlyByExactlyOne) {
  // Disabled, a second guard on the same thread does not wait for the first.
  {
    testing::ScopedEnv disabled("VELLORAN_RENDER_LOCK_DISABLED", "1");
    RenderLockGuard outer;
    RenderLockGuard inner;
  }
  // Any other value keeps the lock: another thread waits for the holder.
  testing::ScopedEnv not_disabled("VELLORAN_RENDER_LOCK_DISABLED", "true");
  std::atomic<bool> entered{false};
  std::thread other;
  {
    RenderLockGuard held;
    other = std::thread([&] {
      RenderLockGuard waits;
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);
}

// A thread reads its last file from the copy it keeps open; a file changed
// or replaced on disk since is read anew, never from the kept copy.
TEST_F(Render, AFileChangedOnDiskIsReadAnewNotFromTheOpenCopy) {
  auto text_of = [](const fs::path& pdf) {
    const std::optional<std::vector<PageChar>> chars = page_characters(pdf, 1);
    std::u32string out;
    for (const PageChar& c : *chars) out += c.c;
    return std::string(out.begin(), out.end());  // the fixtures' text is ASCII
  };
  const fs::path pdf = dir.path() / "letter.pdf";
  fixtures::write_simple_pdf(pdf, 1, "first draft");
  EXPECT_NE(text_of(pdf).find("first draft"), std::string::npos);
  EXPECT_NE(text_of(pdf).find("first draft"), std::string::npos);  // the kept copy
  fixtures::write_simple_pdf(pdf, 1, "final version sent");        // rewritten in place
  EXPECT_NE(text_of(pdf).find("final version sent"), std::string::npos);
  const fs::path other = dir.path() / "other.pdf";
  fixtures::write_simple_pdf(other, 1, "final version SENT");  // the same size, replaced by a rename
  fs::rename(other, pdf);
  EXPECT_NE(text_of(pdf).find("final version SENT"), std::string::npos);
  EXPECT_EQ(render_pdf_page(pdf, 1, 36).width, 298);  // drawing takes the same copy
  fs::remove(pdf);
  EXPECT_THROW(page_characters(pdf, 1), EngineError);  // gone: never read from the kept copy
}

}  // namespace
}  // namespace velloran::engine
