// Writes a small starting corpus for each fuzz target into the folder given:
// <folder>/<target>/seed-N.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"

namespace fs = std::filesystem;
using namespace velloran::fixtures;

namespace {

void seed(const fs::path& folder, const std::string& target, const std::vector<std::string>& inputs) {
  fs::create_directories(folder / target);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::ofstream(folder / target / ("seed-" + std::to_string(i)), std::ios::binary) << inputs[i];
  }
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  const fs::path scratch = folder / "scratch";
  fs::create_directories(scratch);
  write_docx(scratch / "a.docx", docx_paragraph("Heading", "Heading1") + docx_table({{"Name", "Email"}, {"A", "a@x"}}));
  write_xlsx(scratch / "a.xlsx", {{"Sheet", {{"Name", "Phone"}, {"B", "0123"}}, 2}});
  write_pptx(scratch / "a.pptx", {{{"Title", "Line"}, {"Note"}}});
  seed(folder, "fuzz_ooxml", {read(scratch / "a.docx"), read(scratch / "a.xlsx"), read(scratch / "a.pptx")});
  seed(folder, "fuzz_compound_file",
       {build_doc("Dear A,\rName\x07"
                  "Email\x07\x07"
                  "x\x07y\x07\x07",
                  "note\r"),
        build_xls({{"S", {{"Name", "Phone"}, {"A", "1"}}}}), build_ppt({"Slide one"}, "notes"),
        build_compound_file({{{"a/b", "small"}, {"big", std::string(5000, 'x')}}, 12, 4096})});
  seed(
      folder, "fuzz_rtf",
      {R"({\rtf1\ansi\ansicpg1252 caf\'e9\par na\u239?ve {\*\shppict{\pict 00}}{\object x}\uc2\u8364\'80\'80\bin2 {}})"});
  seed(folder, "fuzz_csv", {"a;b;c\n\"x\ny\";2;3\n", "a, b\n1, 2\n", "'a'|'b'\n"});
  seed(folder, "fuzz_html", {"<html><head><script>x</script><style>p{}</head><body><p>a&amp;b</p><li>c<img alt=d>"});
  seed(folder, "fuzz_email",
       {build_msg("Subject", "Name", "a@example.org", "Body text", {{"a.txt", "attached"}}),
        "From: A <a@example.org>\r\nSubject: =?UTF-8?B?w6k=?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
        "Subject: inner\r\n\r\ninner body\r\n--b\r\nContent-Disposition: attachment; filename=x.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n"});
  fs::remove_all(scratch);
  return 0;
}
