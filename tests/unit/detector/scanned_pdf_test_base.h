// A test over PDFs written into a temporary folder, with an OCR engine
// prepared for their scanned pages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector/ocr_engine.h"
#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {

class ScannedPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_render_log_folder(dir.path() / "v");
    ocr.prepare();
  }
  std::filesystem::path write(const std::string& name, std::vector<fixtures::PageSpec> pages) {
    std::filesystem::path p = dir.path() / name;
    fixtures::write_pdf(p, {pages, "", "", ""});
    return p;
  }
  testing::TempDir dir;
  OcrEngine ocr;
};

}  // namespace velloran::detector
