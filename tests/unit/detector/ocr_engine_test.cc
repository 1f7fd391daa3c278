#include "detector/ocr_engine.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;

class Engine : public ::testing::Test {
 protected:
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
  OcrEngine engine;
};

TEST_F(Engine, TheStatusBeforeAnyProbeIsNotChecked) {
  EXPECT_EQ(engine.status().to_json().dump(), R"({"state":"not_checked","source":null,"version":null,"reason":null})");
}

TEST_F(Engine, TheRealEngineIsFoundOnThePathAndAnswers) {
  EngineChoice choice = resolve_engine_choice();
  EXPECT_EQ(choice.source, "path");
  OcrStatus s = engine.ensure_available();
  EXPECT_EQ(s.state, "ok");
  EXPECT_EQ(s.source, "path");
  ASSERT_TRUE(s.version);
  EXPECT_EQ(s.version->substr(0, 2), "5.");
  EXPECT_FALSE(s.reason);
  EXPECT_EQ(engine.status().state, "ok");
}

TEST_F(Engine, AnOverrideWithoutEnglishIsModelMissingAndKeepsItsVersion) {
  fake("tesseract v5.3.1", "deu");
  engine.prepare();
  OcrStatus s = engine.ensure_available();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.reason, "model_missing");
  EXPECT_EQ(s.version, "5.3.1");
  EXPECT_EQ(s.source, "override");
  EXPECT_THROW(engine.require_available(), OcrModelMissing);
}

TEST_F(Engine, AFailedProbeIsKeptForAMinuteAndReportedOnce) {
  fake("not tesseract at all", "eng");
  std::vector<std::string> reports;
  engine.set_error_reporter([&](const std::string& kind) { reports.push_back(kind); });
  engine.prepare();
  EXPECT_EQ(engine.ensure_available().reason, "failed_to_start");
  size_t after_first = runs();
  EXPECT_EQ(engine.ensure_available().reason, "failed_to_start");
  EXPECT_EQ(runs(), after_first);  // within 60 s: the kept status, no new run
  engine.ensure_available(true);
  EXPECT_GT(runs(), after_first);  // forced
  EXPECT_EQ(reports, (std::vector<std::string>{"OcrEngineFailedToStart"}));
  engine.set_error_reporter(nullptr);
}

TEST_F(Engine, TheModelFolderReachesTheEnginesRunsButNotThisProcess) {
  // A stand-in that tells what model folder it was started with.
  fs::path script = dir.path() / "tesseract";
  testing::write_file(script, R"(#!/bin/sh
if [ "$1" = --version ]; then echo 'tesseract 5.3.0'; exit 0; fi
if [ "$1" = --list-langs ]; then [ -d "$TESSDATA_PREFIX" ] && echo header && echo eng; exit 0; fi
printf '%s' "$TESSDATA_PREFIX"
)");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir.path() / "data");
  tesseract.emplace("VELLORAN_TESSERACT", script.string());
  testing::ScopedEnv data("VELLORAN_TESSDATA", (dir.path() / "data").string());
  testing::ScopedEnv prefix("TESSDATA_PREFIX", std::nullopt);
  engine.prepare();
  EXPECT_EQ(engine.ensure_available().state, "ok");  // the probe found English in the folder
  ProcessResult r = engine.run({"stdin", "stdout", "tsv"}, "", std::chrono::seconds(10), {});
  EXPECT_EQ(r.out, (dir.path() / "data").string());
  EXPECT_EQ(engine.runs(), 1u);
  EXPECT_EQ(::getenv("TESSDATA_PREFIX"), nullptr);
}

TEST_F(Engine, AMissingEngineIsNotFound) {
  tesseract.emplace("VELLORAN_TESSERACT", (dir.path() / "nowhere" / "tesseract").string());
  engine.prepare();
  OcrStatus s = engine.ensure_available();
  EXPECT_EQ(s.reason, "not_found");
  EXPECT_FALSE(s.version);
  EXPECT_THROW(engine.require_available(), OcrEngineNotBundled);
  EXPECT_THROW(engine.run({"stdin"}, "", std::chrono::seconds(1), {}), OcrEngineNotBundled);
  EXPECT_EQ(engine.runs(), 0u);
  // The status never carries a path.
  EXPECT_EQ(s.to_json().dump().find(dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace velloran::detector
