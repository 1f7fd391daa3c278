// Signature detection with the project's own model, through the API: pages
// drawn for the test carry handwritten marks (tests/fixtures/marks) where
// a signed letter, a witnessed deed, a scanned signed page, a letterhead's
// printed signature and a handwritten greeting put them. The signatures
// must be proposed and burnt out; the letterhead mark and the greeting must
// be shown to the operator but kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/resources.h"
#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using fixtures::InkMark;
using fixtures::PageSpec;
using fixtures::TextItem;
using testing::Served;

// Ten-point body text that starts at `top`, puts a line every 16 points and begins the five
// sentences again at the sixth line. Callers place other items around it: prose(260, 10) puts its
// last line at 260 + 16 * 9 = 404, clear of the closing at 500 in signed_letter().
std::vector<TextItem> prose(double top, int lines) {
  static const std::vector<std::string> kLines = {
      "Thank you for your letter about the repairs to the property at the end of last month.",
      "We have now reviewed the records held about the tenancy and the works carried out.",
      "The enclosed schedule lists each visit, the officer who attended and what was agreed.",
      "Please contact the housing office if any of the details are not as you remember them.",
      "We will write again once the surveyor has confirmed the remaining items of work."};
  std::vector<TextItem> out;
  for (int i = 0; i < lines; ++i) out.push_back({72, top + 16 * i, 10, kLines[i % kLines.size()]});
  return out;
}

// Joins blocks of text into one page. The left operand has to be spelled out as
// std::vector<TextItem>{...}, because a bare braced list cannot be an operand of +.
std::vector<TextItem> operator+(std::vector<TextItem> a, const std::vector<TextItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The page builders and the checks share these constants, so moving a mark here moves where its
// box is expected. The 520 falls between "Yours sincerely," at 500 and the typed name at 592.
// kLastPageSignature uses the same picture in another file and must be accepted too, so a picture
// that recurs across documents must not be taken for a repeated mark.
const InkMark kLetterSignature{"signature-2", 72, 520, 150};
const InkMark kSignerSignature{"signature-3", 300, 392, 170};
const InkMark kWitnessSignature{"signature-1", 300, 560, 160};
const InkMark kScannedSignature{"signature-1", 320, 470, 170};
const InkMark kPrintedMark{"signature-4", 410, 742, 120};  // the letterhead's facsimile, on every page
const InkMark kLastPageSignature{"signature-2", 72, 600, 150};
const InkMark kGreetingName{"handwritten-name", 104, 214, 80};  // "Dear" then a name in ink

PageSpec signed_letter() {
  PageSpec p;
  p.text = std::vector<TextItem>{{72, 90, 10, "Housing Services, 4 Market Street, Leeds LS1 6AB"},
                                 {72, 200, 10, "Reference HS/2291"}} +
           prose(260, 10) +
           std::vector<TextItem>{
               {72, 500, 10, "Yours sincerely,"}, {72, 592, 10, "Richard Cooper"}, {72, 606, 10, "Housing Officer"}};
  p.ink = {kLetterSignature};
  return p;
}

// Two signatures on one page, so finding just the first is not enough. The prose ends at 130 + 16
// * 11 = 306, which leaves room for the signer's mark at 392; the witness's mark at 560 sits above
// its caption at 610.
PageSpec witnessed_deed() {
  PageSpec p;
  p.text = std::vector<TextItem>{{72, 90, 14, "DEED OF VARIATION"}} + prose(130, 12) +
           std::vector<TextItem>{{72, 440, 10, "Signed as a deed by Ann Lee"},
                                 {72, 470, 10, "in the presence of:"},
                                 {72, 610, 10, "Witness signature"},
                                 {72, 630, 10, "Witness name: Peter Hall"},
                                 {72, 644, 10, "Address: 12 Mill Lane, York YO1 7HP"}};
  p.ink = {kSignerSignature, kWitnessSignature};
  return p;
}

// The printed mark goes on each page at the same place, and that repetition is what sets it apart
// from a signature. With `signed_off` the page also gets a real signature at 600, between the
// closing at 580 and the name at 672, so one page holds a mark to keep and a mark to burn out. The
// "of 3" is fixed, so matter() has to build three pages.
PageSpec letterhead_page(int number, bool signed_off) {
  PageSpec p;
  p.text = std::vector<TextItem>{{72, 70, 16, "Northgate Housing Trust"}} + prose(140, 20) +
           std::vector<TextItem>{{410, 800, 8, "Northgate Housing Trust, registered charity 1100234"},
                                 {72, 800, 8, "Page " + std::to_string(number) + " of 3"}};
  p.ink = {kPrintedMark};
  if (signed_off) {
    p.text.push_back({72, 580, 10, "Yours faithfully,"});
    p.text.push_back({72, 672, 10, "Helen Wright, Lettings Manager"});
    p.ink.push_back(kLastPageSignature);
  }
  return p;
}

PageSpec greeting_letter() {
  PageSpec p;
  p.text =
      std::vector<TextItem>{{72, 90, 10, "Housing Services, 4 Market Street, Leeds LS1 6AB"}, {72, 236, 11, "Dear"}} +
      prose(280, 14) + std::vector<TextItem>{{72, 540, 10, "With best wishes from the team."}};
  p.ink = {kGreetingName};
  return p;
}

// The words go into `image` instead of `text`, so they are part of the scan and the mark has no
// text layer beside it.
PageSpec scanned_signed_page() {
  PageSpec p;
  p.image = prose(120, 12) +
            std::vector<TextItem>{{72, 440, 12, "Signed by the applicant"}, {72, 540, 12, "Date: 3 March 2025"}};
  p.ink = {kScannedSignature};
  return p;
}

// Whether a proposed box is on the mark (detection renders at 300 dpi).
bool on(const Json& candidate, const InkMark& mark) {
  const Json& b = candidate["bbox_px"];
  return fixtures::box_on_mark(b["x"].get<double>(), b["y"].get<double>(), b["width"].get<double>(),
                               b["height"].get<double>(), mark, 300);
}

// Blue ink pixels inside the mark's picture on a page rendered at 100 dpi.
int blue_ink(const fs::path& pdf, int page, const InkMark& mark) {
  const engine::RgbImage image = engine::render_pdf_page(pdf, page, 100);
  const auto b = fixtures::ink_bounds(mark);
  // Marks are placed in points, 72 to the inch, and the page is rendered at 100 pixels to the
  // inch, so an edge at 72 points lands on pixel 100.
  const double s = 100.0 / 72.0;
  int count = 0;
  // The far edges are cut to the image size so that a mark reaching past the page does not read
  // beyond the pixel buffer. The near edges are not cut, so a mark must not start at a negative
  // position.
  for (int y = static_cast<int>(b[1] * s); y < std::min<int>(image.height, static_cast<int>((b[1] + b[3]) * s)); ++y) {
    for (int x = static_cast<int>(b[0] * s); x < std::min<int>(image.width, static_cast<int>((b[0] + b[2]) * s)); ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
      // Blue has to be above 60 and lead red by more than 40. Black text (0, 0, 0) fails the first
      // test and white paper (255, 255, 255) the second, while (30, 50, 140) counts. A black or
      // white fill over the ink therefore gives zero.
      count += p[2] > 60 && p[2] > p[0] + 40 ? 1 : 0;
    }
  }
  return count;
}

class Signatures : public ::testing::Test {
 protected:
  // The model is copied into the served home before any job exists, so detection can find it
  // there. copy_file throws if the source is absent, which fails the test here and not later as a
  // missing box.
  Signatures() {
    fs::create_directories(served.home.path() / "models");
    fs::copy_file(project_root() / "models" / "signature.onnx", served.home.path() / "models" / "signature.onnx");
  }

  // Writes the five PDFs first, because the job is created on the folder that holds them, then
  // waits until indexing is over so that the documents can be listed. Detection is left to the
  // caller.
  std::string matter() {
    fixtures::write_pdf(folder / "signed-letter.pdf", {{signed_letter()}, "", "", ""});
    fixtures::write_pdf(folder / "witnessed-deed.pdf", {{witnessed_deed()}, "", "", ""});
    fixtures::write_pdf(folder / "letterhead.pdf",
                        {{letterhead_page(1, false), letterhead_page(2, false), letterhead_page(3, true)}, "", "", ""});
    fixtures::write_pdf(folder / "greeting.pdf", {{greeting_letter()}, "", "", ""});
    fixtures::write_pdf(folder / "scanned.pdf", {{scanned_signed_page()}, "", "", ""});
    const Json created = served.ok("POST", "/jobs",
                                   Json{{"job_type", "redaction"},
                                        {"source_mode", "local_folder"},
                                        {"source_path", folder.string()},
                                        {"matter_name", "Signed papers"}});
    const std::string job_id = created["job_id"].get<std::string>();
    served.wait_while(job_id, "indexing");
    return job_id;
  }

  // The signature boxes of a page, as the review screen receives them.
  std::vector<Json> boxes(const std::string& job_id, const std::string& file, int page) {
    const Json view =
        served.ok("GET", "/documents/" + ids.at(file) + "/pages/" + std::to_string(page) + "?job_id=" + job_id);
    std::vector<Json> out;
    for (const Json& c : view["candidates"]) {
      if (c["category"] == "signature") out.push_back(c);
    }
    return out;
  }

  // `served` must stay declared before `folder`, whose initializer reads served.home.
  Served served;
  fs::path folder = served.home.path() / "papers";
  // The test fills this once matter() has returned. boxes() and the output lookup use at(), which
  // throws for a file that was not indexed.
  std::map<std::string, std::string> ids;  // file name → document id
};

TEST_F(Signatures, SignaturesAreProposedRepeatedMarksAndGreetingsKeptAndRedactionBurnsThemOut) {
  const std::string job_id = matter();
  services::MatterRepos& m = served.app->container()->matter(job_id);
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) ids[d.filename] = d.document_id;
  // With the other detectors off, the boxes come from signature detection alone.
  served.ok("POST", "/jobs/" + job_id + "/start-detection",
            Json{{"detect_signatures", true}, {"detect_pii", false}, {"detect_credentials", false}});
  const Json row = served.wait_while(job_id, "detecting");
  ASSERT_EQ(row["status"], "review") << row.dump();

  // Each signature is one accepted box on its mark, and nothing else on the page is proposed.
  struct Signed {
    std::string file;
    int page;
    std::vector<InkMark> marks;
  };
  const std::vector<Signed> signed_pages = {{"signed-letter.pdf", 1, {kLetterSignature}},
                                            {"witnessed-deed.pdf", 1, {kSignerSignature, kWitnessSignature}},
                                            {"scanned.pdf", 1, {kScannedSignature}},
                                            {"letterhead.pdf", 3, {kLastPageSignature}}};
  for (const Signed& s : signed_pages) {
    const std::vector<Json> found = boxes(job_id, s.file, s.page);
    for (const InkMark& mark : s.marks) {
      // Exactly one is asked for, so two overlapping boxes on the same signature fail as surely as
      // none.
      EXPECT_EQ(std::count_if(found.begin(), found.end(),
                              [&](const Json& c) { return c["status"] == "accepted" && on(c, mark); }),
                1)
          << s.file << " " << mark.name << ": " << Json(found).dump();
    }
    for (const Json& c : found) {
      // A stray box is tolerated if it is rejected. This is what lets the printed mark appear on
      // page 3 of the letterhead beside the real signature.
      const bool on_a_signature =
          std::any_of(s.marks.begin(), s.marks.end(), [&](const InkMark& mark) { return on(c, mark); });
      EXPECT_TRUE(on_a_signature || c["status"] == "rejected") << s.file << ": " << c.dump();
    }
  }
  // The letterhead's printed signature is found on all three pages and kept on each.
  for (int page = 1; page <= 3; ++page) {
    const std::vector<Json> found = boxes(job_id, "letterhead.pdf", page);
    const auto printed = std::find_if(found.begin(), found.end(), [](const Json& c) { return on(c, kPrintedMark); });
    // Fatal, because the next check dereferences `printed`.
    ASSERT_NE(printed, found.end()) << "page " << page << ": " << Json(found).dump();
    EXPECT_EQ((*printed)["status"], "rejected") << page;
    // Pages 1 and 2 carry no handwritten signature, so no box there may be accepted. Page 3 has
    // one and was checked in the loop above.
    if (page < 3) {
      for (const Json& c : found) EXPECT_EQ(c["status"], "rejected") << c.dump();
    }
  }
  // The name written after "Dear" is shown, and kept.
  const std::vector<Json> greeting = boxes(job_id, "greeting.pdf", 1);
  ASSERT_TRUE(std::any_of(greeting.begin(), greeting.end(), [](const Json& c) { return on(c, kGreetingName); }))
      << Json(greeting).dump();
  for (const Json& c : greeting) EXPECT_EQ(c["status"], "rejected") << c.dump();

  // The operator goes through every page keeping the proposals, then redacts.
  for (const auto& [file, document_id] : ids) {
    for (const db::PageRecord& p : m.pages.list_by_document(document_id)) {
      const std::string page_id = p.page_id;
      served.ok("GET", "/documents/" + document_id + "/pages/" + std::to_string(p.page_number) + "?job_id=" + job_id);
      // Rejected boxes count as candidates too, so a page holding just the printed mark or the
      // greeting is completed; confirm-clear is for a page with no box at all.
      if (m.candidates.list_by_page(page_id).empty()) {
        served.ok("POST", "/pages/" + page_id + "/confirm-clear?job_id=" + job_id);
      } else {
        served.ok("POST", "/pages/" + page_id + "/complete?job_id=" + job_id);
      }
    }
  }
  served.ok("POST", "/jobs/" + job_id + "/apply-redaction");
  const Json done = served.wait_while(job_id, "redacting");
  // Fatal, because output() takes back() of the list of outputs, which must not be empty.
  ASSERT_EQ(done["status"], "completed") << done.dump();

  const auto source = [&](const std::string& file) { return folder / file; };
  const auto output = [&](const std::string& file) {
    return fs::path(m.outputs.list_by_document(ids.at(file)).back().file_path);
  };
  // Not a stroke of a signature's blue ink is left; the kept greeting keeps its ink.
  for (const Signed& s : signed_pages) {
    for (const InkMark& mark : s.marks) {
      // The source is measured first: without ink there, zero in the output would prove nothing.
      ASSERT_GT(blue_ink(source(s.file), s.page, mark), 100) << s.file << " " << mark.name;
      EXPECT_EQ(blue_ink(output(s.file), s.page, mark), 0) << s.file << " " << mark.name;
    }
  }
  const int greeting_ink = blue_ink(source("greeting.pdf"), 1, kGreetingName);
  ASSERT_GT(greeting_ink, 50);
  // Half the source's count leaves room for small differences in rendering but not for a box burnt
  // over the name. With 200 blue pixels in the source, more than 100 must remain.
  EXPECT_GT(blue_ink(output("greeting.pdf"), 1, kGreetingName), greeting_ink / 2);
}

}  // namespace
}  // namespace velloran::api
