// Writes a small starting corpus for each fuzz target into the folder given:
// <folder>/<target>/seed-N.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zip.h>

#include "db/schema.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"

namespace fs = std::filesystem;
using namespace velloran::fixtures;

namespace {

// Seeds are numbered from 0 in list order, so the same list gives the same file names on each run.
// An existing target folder is kept, and a seed of the same name is overwritten.
void seed(const fs::path& folder, const std::string& target, const std::vector<std::string>& inputs) {
  fs::create_directories(folder / target);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Binary mode and the string's own length keep NUL bytes and line ends as given. The temporary
    // stream closes at the end of the statement, so the file is complete before the next one
    // starts.
    std::ofstream(folder / target / ("seed-" + std::to_string(i)), std::ios::binary) << inputs[i];
  }
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zip of `members` stored, not deflated, so that the fuzzer's changes
// land in the JSON and the tables themselves.
std::string stored_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  // ZIP_TRUNCATE drops whatever an earlier archive at this path held. If the archive cannot be
  // opened the result is an empty string, which would become an empty seed.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return "";
  for (const auto& [name, bytes] : members) {
    // The last argument, 0, leaves the bytes with the caller: libzip neither copies nor frees
    // them. `members` must therefore stay alive and unchanged until zip_close has read them.
    zip_source_t* source = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // libzip writes the archive out only on close, so the file must not be read back before this.
  zip_close(z);
  return read(path);
}

}  // namespace

// Fixture writers that need a path put their files in `scratch`, which are read back as bytes and
// handed to `seed`. Any argument count other than one folder ends with exit code 2.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  const fs::path scratch = folder / "scratch";
  fs::create_directories(scratch);
  write_docx(scratch / "a.docx", docx_paragraph("Heading", "Heading1") + docx_table({{"Name", "Email"}, {"A", "a@x"}}));
  write_xlsx(scratch / "a.xlsx", {{"Sheet", {{"Name", "Phone"}, {"B", "0123"}}, 2}});
  write_pptx(scratch / "a.pptx", {{{"Title", "Line"}, {"Note"}}});
  seed(folder, "fuzz_ooxml", {read(scratch / "a.docx"), read(scratch / "a.xlsx"), read(scratch / "a.pptx")});
  // The same workbook is a seed for fuzz_ooxml and the content inside the two encrypted packages
  // below.
  const std::string workbook = read(scratch / "a.xlsx");
  // VelvetSweatshop is the password Excel applies by default, so files encrypted with it open
  // without a prompt. The literal after Name\x07 is split because the E of Email is a hex digit
  // and would otherwise join the escape. The last seed is plain XML, not a compound file; it
  // reaches the Office readers, which the target calls on the raw bytes as well.
  seed(folder, "fuzz_compound_file",
       {encrypt_package_agile(workbook, "VelvetSweatshop", 10), encrypt_package_standard(workbook, "VelvetSweatshop"),
        encrypt_xls_rc4(build_xls_stream({{"S", {{"Name"}, {"A"}}}}), "VelvetSweatshop", true),
        encrypt_xls_rc4(build_xls_stream({{"S", {{"Name"}, {"A"}}}}), "VelvetSweatshop", false),
        build_doc("Dear A,\rName\x07"
                  "Email\x07\x07"
                  "x\x07y\x07\x07",
                  "note\r"),
        build_xls({{"S", {{"Name", "Phone"}, {"A", "1"}}, "&LHead&RPage &P", "&CFoot", "A comment"}}),
        build_xls5({{"S", {{"Name", "Caf\xe9"}}, "&CHead"}}, 1250),
        build_ppt({"Slide one"}, "notes", {{true, "prompt"}, {false, "master"}}),
        build_doc_with_lists({{"A"}, {"B", 1, 0}, {"C", 1, 1}, {"D", 2, 0}}),
        build_compound_file({{{"a/b", "small"}, {"big", std::string(5000, 'x')}}, 12, 4096}),
        "<?xml version=\"1.0\"?><w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\">"
        "<w:body><w:p><w:r><w:t>Word 2003</w:t></w:r></w:p><w:sectPr><w:hdr><w:p><w:r><w:t>h</w:t></w:r></w:p>"
        "</w:hdr></w:sectPr></w:body></w:wordDocument>"});
  // Builds the layout fuzz_number_format takes apart: code, NUL, eight bytes in the machine's own
  // order. For the 11 characters of 000-00-0000 the NUL is at index 11 and the value at 12 to 19,
  // so the 20 bytes just meet the target's check of nul + 9. The code itself must hold no NUL,
  // since the target cuts at the first one.
  auto format_seed = [](const std::string& code, double value) {
    std::string out = code + std::string(1, '\0') + std::string(8, '\0');
    std::memcpy(&out[code.size() + 1], &value, 8);
    return out;
  };
  // The escaped question marks keep two of them and a slash from forming a trigraph, which older
  // C++ standards read as a backslash.
  seed(folder, "fuzz_number_format",
       {format_seed("#,##0.00;[Red](#,##0.00);\"-\"", -1234.5),
        format_seed("dddd, d mmmm yyyy h:mm:ss.00 AM/PM", 39219.85), format_seed("[<100]0.0%;# ?\?/?\?;[h]:mm", 0.3333),
        format_seed("0.00E+00\" units\"", 6.02e23), format_seed("000-00-0000", 123456789)});
  seed(
      folder, "fuzz_rtf",
      {R"({\rtf1\ansi\ansicpg1252 caf\'e9\par na\u239?ve {\*\shppict{\pict 00}}{\object x}\uc2\u8364\'80\'80\bin2 {}})",
       R"({\rtf1{\fonttbl{\f1\fcharset238 A;}{\f2\fcharset128 B;}}{\f1 \'f8}{\f2 \'93\'8c}\u-10179?\u-8704?})",
       R"({\rtf1{\listtext 1.\tab}{\pntext 1.}A\par B{\super\chftn{\*\footnote\ftnalt\chftn N}}{\shp{\*\shpinst)"
       R"({\sp{\sn a}{\sv 1}}{\shptxt T\par}}}})"});
  // One seed for each of semicolon, comma and bar. In the first, the quoted cell holds a line
  // break, so its second record spans two lines.
  seed(folder, "fuzz_csv", {"a;b;c\n\"x\ny\";2;3\n", "a, b\n1, 2\n", "'a'|'b'\n"});
  seed(folder, "fuzz_html",
       {"<html><head><script>x</script><style>p{}</head><body><p>a&amp;b</p><li>c<img alt=d>",
        "<ol start=3 type=i><li>a<li value=9>b<ol type=A><li>c</ol></ol><ul><li>d</ul>"});
  // A sentence in Shift_JIS, one in Windows-1251, UTF-16 without a mark, and a declared charset.
  seed(folder, "fuzz_text_decoding",
       {"\x8e\x52\x93\x63\x91\xbe\x98\x59\x82\xcd\x93\x8c\x8b\x9e\x82\xc9\x8f\x5a\x82\xf1\x82\xc5\x82\xa2\x82\xdc\x82"
        "\xb7",
        "\xc8\xe2\xe0\xed \xcf\xe5\xf2\xf0\xee\xe2", std::string("a\0b\0c\0d\0", 8),
        "<meta charset=koi8-r><p>\xe9\xd7\xc1\xce</p>"});
  seed(folder, "fuzz_email",
       {build_msg("Subject", "Name", "a@example.org", "Body text", {{"a.txt", "attached"}}),
        "From: A <a@example.org>\r\nSubject: =?UTF-8?B?w6k=?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
        "Subject: inner\r\n\r\ninner body\r\n--b\r\nContent-Disposition: attachment; filename=x.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n"});
  const std::string manifest =
      R"({"handoff_version":"1.0","case_id":"CASE-1","subject":{"name":"Jo Smith","email_addresses":["jo@example.org"]},)"
      R"("requester":{"name":"A. Advocate","relationship":"advocate"},"scope_file":"scope.txt","records":[)"
      R"({"record_id":"r1","original_filename":"note.txt","file_format":"txt","source_type":"email_attachment",)"
      R"("path_in_bundle":"originals/note.txt"}]})";
  // The second bundle keeps everything under case/, while its manifest still says
  // originals/note.txt, so that path fits only relative to the manifest's own folder.
  seed(folder, "fuzz_handoff_bundle",
       {stored_zip(scratch / "b1.zip", {{"handoff.json", manifest}, {"originals/note.txt", "A note."}}),
        stored_zip(scratch / "b2.zip", {{"case/handoff.json", manifest}, {"case/originals/note.txt", "A note."}})});
  const fs::path db_path = scratch / "matter.db";
  // The returned handle is released at once, so the file is read back after the database has been
  // let go.
  velloran::db::init_backup_db(db_path.string()).reset();
  const std::string database = read(db_path);
  seed(folder, "fuzz_backup_database", {database});
  const std::string backup_manifest =
      R"({"orvbackup_format_version":"2","product":"velloran","schema_version":13,"matter_name":"Smith SAR",)"
      R"("sha256_checksum_per_file":{"matter.db":"00"}})";
  // The target only reads the manifest, so at most the first 4096 bytes of the database go in,
  // which keeps the seed small.
  seed(folder, "fuzz_backup_archive",
       {stored_zip(scratch / "k1.zip", {{"manifest.json", backup_manifest}, {"matter.db", database.substr(0, 4096)}})});
  // Scratch lies beside the target folders, so it is removed to leave only seeds in the corpus.
  fs::remove_all(scratch);
  return 0;
}
