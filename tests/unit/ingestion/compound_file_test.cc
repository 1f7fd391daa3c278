/*
 * Checks the reader for OLE compound files, and the old Word, Excel and PowerPoint formats kept in
 * them, on files the fixtures build in memory. The first tests open the bytes directly, some with
 * single header, table or directory fields overwritten to see which error comes back. The
 * LegacyOffice tests write a document to a temporary folder, convert it to PDF and look for its
 * words there; where structure matters they ask the extractor for its blocks instead. The fixed
 * offsets hold only for the builder's layout with 512-byte sectors: header, allocation table,
 * directory.
 */
#include "parsers/compound_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/document_text.h"
#include "fixtures/compound_fixtures.h"
#include "ingestion/conversion.h"
#include "parsers/office/office_extractor.h"
#include "pdf_words.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;
using fixtures::build_compound_file;
using velloran::testing::missing_words;

// Gives the reason the reader refuses these bytes, or an empty string if it refuses nothing.
// Opening alone is not enough: a broken sector chain may show only when its stream is read, so the
// streams directly under the root are read too.
std::string error_of(const std::string& bytes) {
  try {
    CompoundFile f(bytes);
    for (const auto& e : f.children(f.root())) {
      if (e.type == CfbEntry::Type::kStream) f.read(e);
    }
  } catch (const CfbError& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> names(const CompoundFile& f, const CfbEntry& storage) {
  std::vector<std::string> out;
  for (const auto& e : f.children(storage)) out.push_back(e.name);
  return out;
}

// Copies the bytes as they lie, so the value is right on a little-endian machine, the order
// compound files use. The caller keeps at + 4 within the string.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(CompoundFile, ReadsStreamsFromStoragesAndTheMiniStream) {
  const std::string big(10000, 'b');
  // Shifts 9 and 12 give sectors of 512 and 4,096 bytes. The 10,000 bytes of big fill 20 of the
  // first or 3 of the second, so a chain has to be followed; a short stream such as zeta belongs
  // in the mini stream.
  for (int shift : {9, 12}) {
    const std::string bytes = build_compound_file(
        {{{"zeta", "small"}, {"alpha/inner", "inside"}, {"alpha/big", big}, {"empty", ""}}, shift, 4096});
    CompoundFile f(bytes);
    // The names come back alphabetically although zeta was given first, and the two alpha/ paths
    // make one storage.
    EXPECT_EQ(names(f, f.root()), (std::vector<std::string>{"alpha", "empty", "zeta"})) << shift;
    const CfbEntry* alpha = f.find(f.root(), "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->type, CfbEntry::Type::kStorage);
    EXPECT_EQ(f.read(*f.find(*alpha, "inner")), "inside");
    EXPECT_EQ(f.read(*f.find(*alpha, "big")), big);
    EXPECT_EQ(f.read(*f.find(f.root(), "zeta")), "small");
    EXPECT_EQ(f.read(*f.find(f.root(), "empty")), "");
    try {
      f.read(*alpha);
      ADD_FAILURE();
    } catch (const CfbError& e) {
      EXPECT_STREQ(e.what(), "'alpha' is not a stream");
    }
  }
}

// The format compares entry names without case, and writers differ.
std::string utf16(const std::string& ascii) {
  std::string out;
  // The braces build a two-character string, zero byte included: "Wo" becomes 57 00 6F 00.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(CompoundFile, NamesAreFoundWhateverTheirCase) {
  const std::string bytes = build_compound_file({{{"WORKBOOK", "book"}, {"__substg1.0_0037001f", "subject"}}});
  CompoundFile f(bytes);
  ASSERT_NE(f.find(f.root(), "Workbook"), nullptr);
  EXPECT_EQ(f.read(*f.find(f.root(), "Workbook")), "book");
  EXPECT_EQ(f.read(*f.find(f.root(), "__substg1.0_0037001F")), "subject");
  EXPECT_EQ(f.find(f.root(), "Workbook2"), nullptr);

  // A workbook whose stream a writer named in capitals converts like any other.
  std::string xls = fixtures::build_xls({{"Sheet1", {{"Name", "Amount"}, {"Ada Lovelace", "12"}}}});
  const size_t at = xls.find(utf16("Workbook"));
  ASSERT_NE(at, std::string::npos);
  // Eight letters take 16 bytes in UTF-16, and the new name is as long as the old, so nothing else
  // in the file moves.
  xls.replace(at, 16, utf16("WORKBOOK"));
  testing::TempDir dir;
  std::ofstream(dir.path() / "upper.xls", std::ios::binary) << xls;
  const ConversionResult r = convert(dir.path() / "upper.xls", dir.path() / "out", "xls", "upper");
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Ada", "Lovelace", "Amount"}), std::vector<std::string>{});
}

TEST(CompoundFile, RefusesWhatItCannotReadWithAClearReason) {
  // 5,000 bytes is above the format's usual 4,096-byte limit for the mini stream, so this stream
  // has a chain in the main allocation table for the damage below to hit.
  const std::string good = build_compound_file({{{"s", std::string(5000, 'x')}}});
  std::string shift = good;
  shift[30] = 10;
  std::string mini = good;
  mini[32] = 7;
  // The stream's first sector points back to itself.
  std::string loop = good;
  // Directory entries take 128 bytes and entry 0 is the root, so this reads at byte 1268.
  const uint32_t start = u32_at(good, 1024 + 128 + 116);  // the directory (sector 1), entry 1's start
  // Sector 0 follows the 512-byte header and holds the allocation table: the four bytes at fat + n
  // * 4 name the sector that comes after sector n.
  const size_t fat = 512;
  std::memcpy(&loop[fat + start * 4], &start, 4);
  std::string outside = good;
  const uint32_t far_away = 90000;
  std::memcpy(&outside[fat + start * 4], &far_away, 4);
  // Every slot of the table's list names its first sector (a file that would
  // make the table a hundred times its size).
  std::string repeated = good;
  // The header lists up to 109 table sectors from byte 76, and 76 + 4 * 109 = 512, so the loop
  // fills it exactly to its end. Their count, at byte 44, is raised to match so that the repeated
  // slots are in use.
  const uint32_t slots = 109, first = u32_at(good, 76);
  std::memcpy(&repeated[44], &slots, 4);
  for (uint32_t i = 0; i < slots; ++i) std::memcpy(&repeated[76 + 4 * i], &first, 4);

  // The first case is one byte short of a header though its signature is intact; the second is
  // long enough and fails on the signature itself. With 4,096-byte sectors the header takes up the
  // first 4,096 bytes, so a file cut at 3,000 ends before sector 0 begins.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {good.substr(0, 511), "not a compound file (bad signature)"},
      {"PK\x03\x04" + std::string(600, '\0'), "not a compound file (bad signature)"},
      {shift, "unsupported sector size 2^10"},
      {build_compound_file({{{"s", "x"}}, 12, 4096}).substr(0, 3000), "sector 0 is outside the file"},
      {mini, "unsupported mini-sector size 2^7"},
      {loop, "sector chain loops"},
      {outside, "sector chain leaves the file at 90000"},
      {repeated, "the allocation table names sector 0 twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error);
}

TEST(CompoundFile, ASiblingCycleStillListsEachEntryOnce) {
  std::string bytes = build_compound_file({{{"a", "1"}, {"b", "2"}, {"c", "3"}}});
  // Entry 3 ("c", last of the right-sibling chain) points back to entry 1.
  const uint32_t first = 1;
  // Byte 72 of an entry is its right sibling. The links now run a, b, c, a, so a walk that did not
  // remember the entries it had met would not end.
  std::memcpy(&bytes[1024 + 3 * 128 + 72], &first, 4);
  CompoundFile f(bytes);
  EXPECT_EQ(names(f, f.root()), (std::vector<std::string>{"a", "b", "c"}));
}

// Gives a test its own temporary folder and converts built bytes there. The source must be closed
// before convert opens it; the output stream is a temporary, so it closes at the end of its
// statement. The file's name supplies both the format and the name of the output.
class LegacyOffice : public ::testing::Test {
 protected:
  ConversionResult convert_bytes(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return convert(dir_.path() / name, dir_.path() / "out", fs::path(name).extension().string(),
                   fs::path(name).stem().string());
  }
  velloran::testing::TempDir dir_;
};

TEST_F(LegacyOffice, AWord97DocumentKeepsParagraphsTablesAndFieldResults) {
  // In Word's text \x07 ends a cell and a second one the row; \x13, \x14 and \x15 open a field,
  // divide its code from its result and close it. The literal is split before Email because E is a
  // hex digit and would join the escape.
  const std::string text =
      "Dear Grace Hopper,\r"
      "Name\x07"
      "Email\x07\x07"
      "Henry Ford\x07"
      "henry@example.org\x07\x07"
      "See \x13 HYPERLINK \"x\" \x14our site\x15 today.\r";
  ConversionResult r = convert_bytes("old.doc", fixtures::build_doc(text, "Footnote about Ida Lovelace\r"));
  EXPECT_EQ(r.method, "office_doc");
  EXPECT_EQ(missing_words(r.output_pdf_path,
                          {"Dear", "Grace", "Hopper,", "Name", "Email", "Henry", "Ford", "henry@example.org", "See",
                           "our", "site", "today.", "Footnote", "Ida", "Lovelace"}),
            std::vector<std::string>{});
  const std::string all = engine::normalised_text(r.output_pdf_path);
  EXPECT_EQ(all.find("HYPERLINK"), std::string::npos) << all;
  const office::Content content = office::extract_office_content(fixtures::build_doc(text), "doc", "old.doc");
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1].kind, office::Block::Kind::kTable);
  EXPECT_EQ(content[1].rows,
            (std::vector<std::vector<std::string>>{{"Name", "Email"}, {"Henry Ford", "henry@example.org"}}));
}

TEST_F(LegacyOffice, AWord97ListShowsItsNumbersAndBullets) {
  const std::string doc = fixtures::build_doc_with_lists({{"Dear Mr Okafor,"},
                                                          {"First point", 1, 0},
                                                          {"Under it", 1, 1},
                                                          {"And again", 1, 1},
                                                          {"Deeper still", 1, 2},
                                                          {"Second point", 1, 0},
                                                          {"A bullet", 2, 0},
                                                          {"Under the second", 1, 1},
                                                          {"Third point", 1, 0}});
  const office::Content content = office::extract_office_content(doc, "doc", "lists.doc");
  std::vector<std::string> shown;
  for (const office::Block& b : content) {
    shown.push_back((b.kind == office::Block::Kind::kListItem ? "[" + b.marker + "] " : "") + b.text);
  }
  // A level starts again once a higher one has moved on, so under the second point the count is
  // back at a). The bullet from list 2 has an empty marker and does not disturb list 1, whose
  // third point is still 3.
  EXPECT_EQ(shown, (std::vector<std::string>{"Dear Mr Okafor,", "[1.] First point", "[1.a)] Under it",
                                             "[1.b)] And again", "[1.b.i] Deeper still", "[2.] Second point",
                                             "[] A bullet", "[2.a)] Under the second", "[3.] Third point"}));
  // A list table the file cannot hold (it claims 127 lists) leaves the
  // paragraphs unnumbered, never the document unread.
  std::string broken = doc;
  // The length is given because the pattern holds zero bytes, at which a bare literal would end.
  // Its first two bytes are the count, so 7F over the low one turns 2 into 127.
  const size_t at = broken.find(std::string("\x02\x00\x07\x00\x00\x00", 6));
  ASSERT_NE(at, std::string::npos);
  broken[at] = '\x7F';
  const office::Content plain = office::extract_office_content(broken, "doc", "lists.doc");
  ASSERT_EQ(plain.size(), 9u);
  for (const office::Block& b : plain) EXPECT_EQ(b.kind, office::Block::Kind::kParagraph) << b.text;
}

TEST_F(LegacyOffice, AnExcel97WorkbookGivesOneTablePerSheet) {
  // &L, &C and &R place text left, centre or right, the quoted part names a font, and &P is the
  // page number, shown as [page]. The numbers, date and formula looked for below are not in these
  // rows: the fixture adds them.
  ConversionResult r = convert_bytes(
      "old.xls", fixtures::build_xls({{"Staff",
                                       {{"Name", "Phone"}, {"Ivy Chen", "07700 900789"}, {"Jack Long", ""}},
                                       "&LPayroll for &\"Arial,Bold\"Quentin Marsh&RPage &P",
                                       "&CPrinted by Records",
                                       "Ask Beatrix Lomax\nfirst"},
                                      {"Second", {{"Only", "here"}}}}));
  EXPECT_EQ(r.method, "office_xls");
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Staff", "Name", "Phone", "Ivy", "Chen", "07700", "900789", "Jack",
                                              "Long", "1234.5", "42", "formula", "Second", "Only", "here"}),
            std::vector<std::string>{});
  // A formula's cached error, and the sheet's comment.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"#DIV/0!", "Comment:", "Beatrix", "Lomax", "first"}),
            std::vector<std::string>{});
  // The sheet's printed header and footer, without their codes.
  EXPECT_EQ(missing_words(r.output_pdf_path,
                          {"Header:", "Payroll", "Quentin", "Marsh", "[page]", "Footer:", "Printed", "Records"}),
            std::vector<std::string>{});
  // Numbers as their cell styles show them: the workbook's own date format, and currency.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"17-May-07", "\u00A31,599.99"}), std::vector<std::string>{});
}

TEST_F(LegacyOffice, AnExcel95WorkbookIsReadInItsCodePage) {
  // Western and Central European workbooks, each in its own code page.
  for (const auto& [code_page, name, expected] :
       {std::tuple<uint16_t, std::string, std::string>{1252,
                                                       "Ren\xe9"
                                                       "e Fran\xe7ois",
                                                       "Ren\u00e9e Fran\u00e7ois"},
        {1250, "Ji\xf8\xed Dvo\xf8\xe1k", "Ji\u0159\u00ed Dvo\u0159\u00e1k"}}) {
    // Byte F8 tells the two pages apart: it is ř in 1250 but ø in 1252.
    const office::Content content = office::extract_office_content(
        fixtures::build_xls5(
            {{"Staff", {{"Name", "Phone"}, {name, "07700 900456"}}, "&CPayroll \xa3"}, {"Second", {{"Only", "here"}}}},
            code_page),
        "xls", "old95.xls");
    ASSERT_EQ(content.size(), 5u) << code_page;
    EXPECT_EQ(content[0].text, "Staff");
    EXPECT_EQ(content[1].rows, (std::vector<std::vector<std::string>>{
                                   {"Name", "Phone"}, {expected, "07700 900456"}, {"17-May-07", "formula"}}))
        << code_page;
    // Only the start is compared, since byte A3 is a pound sign in 1252 and Ł in 1250.
    EXPECT_EQ(content[2].text.rfind("Header: Payroll ", 0), 0u) << content[2].text;
    EXPECT_EQ(content[3].text, "Second");
    EXPECT_EQ(content[4].rows, (std::vector<std::vector<std::string>>{{"Only", "here"}}));
  }
}

TEST_F(LegacyOffice, AnExcel97WorkbookLockedWithTheBuiltInKeyOpensAndAnyOtherPasswordIsRefused) {
  const std::string stream =
      fixtures::build_xls_stream({{"Staff", {{"Name", "Phone"}, {"Mona Ruiz", "07912 345602"}}}});
  // VelvetSweatshop is the password Excel tries by itself, so a workbook locked with it opens
  // unasked. The two rounds cover both RC4 schemes, the older one and that of CryptoAPI.
  for (const bool cryptoapi : {false, true}) {
    const ConversionResult r = convert_bytes(cryptoapi ? "cryptoapi.xls" : "rc4.xls",
                                             fixtures::encrypt_xls_rc4(stream, "VelvetSweatshop", cryptoapi));
    EXPECT_EQ(missing_words(r.output_pdf_path, {"Staff", "Mona", "Ruiz", "345602", "17-May-07"}),
              std::vector<std::string>{})
        << cryptoapi;
  }
  try {
    convert_bytes("secret.xls", fixtures::encrypt_xls_rc4(stream, "hunter2", true));
    ADD_FAILURE() << "a workbook with a password of its own opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("password-protected"), std::string::npos) << e.what();
  }
}

TEST_F(LegacyOffice, APowerPoint97DeckGivesItsSlidesAndNotes) {
  // \r divides the lines within a slide. In the last list, true marks a placeholder and false a
  // text that is part of the master itself.
  ConversionResult r = convert_bytes(
      "old.ppt", fixtures::build_ppt({"Welcome Kate\rAgenda", "Thanks"}, "Ring Liam",
                                     {{true, "Click to edit Master title style"}, {false, "Issued by Nadia Brook"}}));
  const std::string text = engine::normalised_text(r.output_pdf_path);
  // Each string runs from a heading into the text below it, so finding it whole checks the order
  // and that nothing comes between.
  for (const std::string s : {"Slide 1 Welcome Kate Agenda Slide 2 Thanks", "Speaker notes Ring Liam",
                              "Text on the slide masters and layouts Issued by Nadia Brook"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
  // A master's placeholder holds a prompt no slide shows.
  EXPECT_EQ(text.find("Click to edit"), std::string::npos) << text;
}

TEST_F(LegacyOffice, DamagedCompoundFilesFailNamingTheExtractor) {
  std::string looping = fixtures::build_doc("text\r");
  looping.resize(700);  // the directory and streams cut away
  try {
    convert_bytes("cut.doc", looping);
    ADD_FAILURE();
  } catch (const office::OfficeExtractError& e) {
    // Position 0 makes rfind match only at the start, so the reader's own reason after the prefix
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("The Office text extractor could not read cut.doc as doc: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace velloran::ingestion
