#include "detector/ocr_engine.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { OcrEngine::instance().reset_for_testing(); }
  void TearDown() override { OcrEngine::instance().reset_for_testing(); }
  // A stand-in engine that answers the probe as told and counts its runs.
  fs::path fake(const std::string& version_line, const std::string& langs) {
    fs::path script = dir.path() / "tesseract";
    testing::write_file(script, "#!/bin/sh\necho run >> '" + (dir.path() / "runs").string() +
                                    "'\nif [ \"$1\" = --version ]; then printf '%s\\n' '" + version_line +
                                    "'; exit 0; fi\nprintf 'List of available languages in \"/x/\" (1):\\n" + langs +
                                    "\\n'\n");
    fs::permissions(script, fs::perms::owner_all);
    tesseract.emplace("VELLORAN_TESSERACT", script.string());
    return script;
  }
  size_t runs() {
    std::string text = testing::read_file(dir.path() / "runs");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  testing::TempDir dir;
  std::optional<testing::ScopedEnv> tesseract;
  testing::ScopedEnv tessdata{"VELLORAN_TESSDATA", std::nullopt};
};

TEST_F(Engine, TheStatusBeforeAnyProbeIsNotChecked) {
  EXPECT_EQ(OcrEngine::instance().status().to_json().dump(),
            R"({"state":"not_checked","source":null,"version":null,"reason":null})");
}

TEST_F(Engine, TheRealEngineIsFoundOnThePathAndAnswers) {
  EngineChoice choice = resolve_engine_choice();
  EXPECT_EQ(choice.source, "path");
  OcrStatus s = OcrEngine::instance().ensure_available();
  EXPECT_EQ(s.state, "ok");
  EXPECT_EQ(s.source, "path");
  ASSERT_TRUE(s.version);
  EXPECT_EQ(s.version->substr(0, 2), "5.");
  EXPECT_FALSE(s.reason);
  EXPECT_EQ(OcrEngine::instance().status().state, "ok");
}

TEST_F(Engine, AnOverrideWithoutEnglishIsModelMissingAndKeepsItsVersion) {
  fake("tesseract v5.3.1", "deu");
  OcrEngine::instance().prepare();
  OcrStatus s = OcrEngine::instance().ensure_available();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.reason, "model_missing");
  EXPECT_EQ(s.version, "5.3.1");
  EXPECT_EQ(s.source, "override");
  EXPECT_THROW(OcrEngine::instance().require_available(), OcrModelMissing);
}

TEST_F(Engine, AFailedProbeIsKeptForAMinuteAndReportedOnce) {
  fake("not tesseract at all", "eng");
  std::vector<std::string> reports;
  OcrEngine::instance().set_error_reporter([&](const std::string& kind) { reports.push_back(kind); });
  OcrEngine::instance().prepare();
  EXPECT_EQ(OcrEngine::instance().ensure_available().reason, "failed_to_start");
  size_t after_first = runs();
  EXPECT_EQ(OcrEngine::instance().ensure_available().reason, "failed_to_start");
  EXPECT_EQ(runs(), after_first);  // within 60 s: the kept status, no new run
  OcrEngine::instance().ensure_available(true);
  EXPECT_GT(runs(), after_first);  // forced
  EXPECT_EQ(reports, (std::vector<std::string>{"OcrEngineFailedToStart"}));
  OcrEngine::instance().set_error_reporter(nullptr);
}

TEST_F(Engine, AMissingEngineIsNotFound) {
  tesseract.emplace("VELLORAN_TESSERACT", (dir.path() / "nowhere" / "tesseract").string());
  testing::ScopedEnv data("VELLORAN_TESSDATA", (dir.path() / "data").string());
  OcrEngine::instance().prepare();
  EXPECT_EQ(std::string(::getenv("TESSDATA_PREFIX")), (dir.path() / "data").string());
  OcrStatus s = OcrEngine::instance().ensure_available();
  EXPECT_EQ(s.reason, "not_found");
  EXPECT_FALSE(s.version);
  EXPECT_THROW(OcrEngine::instance().require_available(), OcrEngineNotBundled);
  // The status never carries a path.
  EXPECT_EQ(s.to_json().dump().find(dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace velloran::detector
