// Text in the world's scripts reaches the converted PDF's text layer word
// for word, whichever converter typesets it: every script a request folder
// may hold is drawn with a font that has its glyphs.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/office_fixtures.h"
#include "ingestion/conversion.h"
#include "pdf_words.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;

// Each entry stands between spaces or line ends in lines(), because missing_words compares whole
// words: "עברי" inside a longer run would count as missing.
const std::vector<std::string> kWords = {"中文测试文本", "山田太郎", "のテキスト", "Русский",
                                         "Ελληνικό",     "한국어",   "עברי",       "عربي"};

std::string lines() {
  return "Chinese 中文测试文本 张伟\nJapanese 山田太郎 のテキスト\nRussian Русский текст\nGreek Ελληνικό κείμενο\n"
         "Korean 한국어 텍스트\nHebrew טקסט עברי\nArabic نص عربي\n";
}

std::string html_lines() {
  std::string out;
  std::string text = lines();
  size_t start = 0;
  // Each pass takes the text up to the next newline and restarts one past it. Text after the last
  // newline would be dropped, so lines() has to end with one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out += "<p>" + text.substr(start, end - start) + "</p>";
  }
  return out;
}

TEST(Scripts, EveryScriptIsReadBackFromThePdfOfEachConverter) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  fs::create_directories(in);
  std::ofstream(in / "note.txt", std::ios::binary) << lines();
  std::ofstream(in / "page.html", std::ios::binary)
      << "<html><head><meta charset=\"utf-8\"></head><body>" + html_lines() + "</body></html>";
  std::string body;
  std::string text = lines();
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    body += fixtures::docx_paragraph(text.substr(start, end - start));
  }
  fixtures::write_docx(in / "letter.docx", body);
  // CRLF ends each header and an empty line starts the body. The 8bit encoding lets the UTF-8
  // bytes stand as they are.
  std::ofstream(in / "mail.eml", std::ios::binary)
      << "From: 张伟 <zhang@example.cn>\r\nTo: a@example.org\r\nSubject: Scripts\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
             lines();
  for (const char* name : {"note.txt", "page.html", "letter.docx", "mail.eml"}) {
    const fs::path source = in / name;
    // The extension goes in without its dot, ".docx" as "docx". The four stems differ, so the
    // results can share one output folder.
    const ConversionResult r =
        convert(source, dir.path() / "out", source.extension().string().substr(1), source.stem().string());
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // words that were lost.
    EXPECT_EQ(testing::missing_words(r.output_pdf_path, kWords), std::vector<std::string>{}) << name;
  }
}

}  // namespace
}  // namespace velloran::ingestion
