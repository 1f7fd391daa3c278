// Where the scan did not look (prose zones, unrecognised name columns) and a
// document's normalised text, on generated pages.
#include "detector/coverage.h"

#include <gtest/gtest.h>

#include "engine/adapter.h"
#include "engine/document_text.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;
using fixtures::TextItem;

class Coverage : public ::testing::Test {
 protected:
  engine::CoverageResult of(const PageSpec& page) {
    const fs::path pdf = dir.path() / ("p" + std::to_string(++n_) + ".pdf");
    fixtures::write_pdf(pdf, {{page}, "", "", ""});
    return compute_free_text_zones(pdf, 1, 300);
  }
  testing::TempDir dir;
  int n_ = 0;
};

// Paragraphs of `lines` lines each, set apart by a blank line and a half.
PageSpec paragraphs(int count, int lines) {
  PageSpec p;
  double y = 60;
  for (int i = 0; i < count; ++i, y += 21) {
    for (int l = 0; l < lines; ++l, y += 14)
      p.text.push_back({72, y, 11, "Paragraph text line with several words " + std::to_string(l)});
  }
  return p;
}

TEST_F(Coverage, ProseRegionsAndModes) {
  PageSpec scanned;
  scanned.image = {{72, 100, 12, "A scanned letter with words"}};
  engine::CoverageResult r = of(scanned);
  EXPECT_EQ(r.mode, "coarse");
  EXPECT_EQ(r.free_text_region_count, 1);
  EXPECT_FALSE(r.has_text_layer);
  EXPECT_TRUE(r.text_zones.empty());

  r = of(paragraphs(3, 3));
  EXPECT_EQ(r.mode, "fine");
  EXPECT_EQ(r.free_text_region_count, 3);
  ASSERT_EQ(r.text_zones.size(), 3u);
  EXPECT_LT(r.text_zones[0].y + r.text_zones[0].h, r.text_zones[1].y);
  EXPECT_GT(r.text_zones[0].h, 2 * 14 * 300 / 72);  // three lines tall

  r = of(paragraphs(20, 1));
  EXPECT_EQ(r.mode, "coarse");
  EXPECT_EQ(r.free_text_region_count, 20);
}

TEST_F(Coverage, AMostlyTabularPageIsCoarse) {
  PageSpec p;
  p.text.push_back({72, 60, 11, "Attendance for the spring term follows below"});
  for (int row = 0; row < 5; ++row) {
    p.text.push_back({72, 100.0 + 16 * row, 11, "Item " + std::to_string(row)});
    p.text.push_back({300, 100.0 + 16 * row, 11, std::to_string(100 + row)});
  }
  engine::CoverageResult r = of(p);
  EXPECT_EQ(r.mode, "coarse");
  EXPECT_EQ(r.free_text_region_count, 1);
}

TEST_F(Coverage, NameLikeColumnsUnderUnrecognisedHeaders) {
  auto table = [](const std::string& header, std::vector<std::string> values) {
    PageSpec p;
    p.text.push_back({72, 60, 11, "Minutes of the meeting held on Tuesday evening"});
    p.text.push_back({72, 100, 11, header});
    p.text.push_back({300, 100, 11, "Notes"});
    for (size_t i = 0; i < values.size(); ++i) {
      p.text.push_back({72, 116.0 + 16 * static_cast<double>(i), 11, values[i]});
      p.text.push_back({300, 116.0 + 16 * static_cast<double>(i), 11, std::to_string(i + 1)});
    }
    return p;
  };
  engine::CoverageResult r = of(table("Attendee", {"Alice Smith", "Bob Jones", "Carol White"}));
  ASSERT_EQ(r.unscanned_column_count, 1);
  EXPECT_EQ(r.text_zones.back().label, std::optional<std::string>("Attendee"));
  EXPECT_EQ(of(table("Amount", {"120.00", "75.50", "12.00"})).unscanned_column_count, 0);
  EXPECT_EQ(of(table("Student", {"Alice Smith", "Bob Jones", "Carol White"})).unscanned_column_count, 0);
}

TEST_F(Coverage, TheAdapterNeverRaises) {
  engine::EngineAdapter bare;  // no coverage analysis wired
  engine::CoverageResult r = bare.analyse_coverage(dir.path() / "none.pdf", 1, 300);
  EXPECT_EQ(r.mode, "per_page");
  EXPECT_TRUE(r.has_text_layer);
  EXPECT_FALSE(r.unscanned_column_count.has_value());
  EXPECT_EQ(bare.document_text(dir.path() / "none.pdf"), std::nullopt);
}

TEST_F(Coverage, NormalisedTextIgnoresSoftHyphensAndLineBreaks) {
  PageSpec one, two, scan;
  one.text = {{72, 100, 12, "The quick brown fox jumps over the lazy ex\u00ADample dog"}};
  two.text = {{72, 100, 12, "The quick brown fox"}, {72, 130, 12, "jumps over the lazy"}, {72, 160, 12, "example dog"}};
  scan.image = {{72, 100, 12, "The quick brown fox"}};
  fixtures::write_pdf(dir.path() / "one.pdf", {{one}, "", "", ""});
  fixtures::write_pdf(dir.path() / "two.pdf", {{two, PageSpec{}}, "", "", ""});
  fixtures::write_pdf(dir.path() / "scan.pdf", {{scan}, "", "", ""});
  EXPECT_EQ(engine::normalised_text(dir.path() / "one.pdf"), "The quick brown fox jumps over the lazy example dog");
  EXPECT_EQ(engine::normalised_text(dir.path() / "two.pdf"), engine::normalised_text(dir.path() / "one.pdf"));
  EXPECT_EQ(engine::normalised_text(dir.path() / "scan.pdf"), "");
  EXPECT_EQ(engine::normalise_text("  \uFB01ne\u200B  text\n\twith\u00A0gaps "), "fine text with gaps");
}

}  // namespace
}  // namespace velloran::detector
