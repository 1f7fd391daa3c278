/*
 * Checks the way from a text file's bytes to the words of its PDF. The first tests feed literals
 * to the decoder and to the RTF, HTML and CSV parsers and compare the exact text, and for decoding
 * the exact warnings too. The TextConversion tests write real files, convert them and read the
 * words back from the PDF's text layer. Warnings are mostly compared as "severity: message"
 * strings, so a change of wording or severity fails here.
 */
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <chrono>
#include <fstream>

#include "common/files.h"
#include "common/text.h"
#include "engine/document_text.h"
#include "fixtures/pdf_fixtures.h"
#include "ingestion/conversion.h"
#include "ingestion/text_converter.h"
#include "parsers/csv_dialect.h"
#include "parsers/html_text.h"
#include "parsers/rtf_text.h"
#include "pdf_words.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;
using velloran::testing::all_words;
using velloran::testing::missing_words;

// ICU takes the target charset first, then the source. The buffer allows four bytes for each UTF-8
// byte plus eight, and the returned length trims it. By default ICU substitutes a character the
// charset lacks and reports no error, so a sample has to fit its charset or the expected text will
// not match.
std::string in_charset(const std::string& utf8, const char* charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 8, '\0');
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &err);
  EXPECT_TRUE(U_SUCCESS(err)) << charset;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Binary mode keeps line ends and bytes such as 0xA3 as given. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before a converter opens it.
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Joins severity and text, as in "note: File was not valid UTF-8; ...", so that one comparison
// covers the count, order, severity and wording of the warnings.
std::vector<std::string> messages(const std::vector<ConversionWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.severity + ": " + w.message);
  return out;
}

// Each case falls one step further. The first is valid UTF-8 and loses its byte-order mark. In the
// second a lone 0xA3 is not UTF-8, but Windows-1252 has a character for each byte, with 0x93 and
// 0x94 as curly quotes. In the third 0x81 has no character in Windows-1252, so Latin-1 keeps it as
// U+0081 and the warning rises to action_required. Literals are split before "5" because a hex
// escape would take the digit in.
TEST(TextDecoding, TriesUtf8ThenWindows1252ThenLatin1) {
  struct Case {
    std::string bytes, text, warning;
  } cases[] = {
      {"\xEF\xBB\xBFplain \xC2\xA3"
       "5",
       "plain \u00A3"
       "5",
       ""},
      {"price \xA3"
       "5 \x93quoted\x94",
       "price \u00A3"
       "5 \u201Cquoted\u201D",
       "note: File was not valid UTF-8; decoded as Windows-1252."},
      {"odd \x81 byte \xA3", "odd \u0081 byte \u00A3",
       "action_required: File was not valid UTF-8; decoded as Latin-1 with replacements (some characters may be "
       "wrong)."},
  };
  for (const auto& c : cases) {
    DecodedText d = decode_text_bytes(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(messages(d.warnings), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
  }
}

// The same Russian sentence as each 8-bit code page writes it, and in UTF-16.
std::string in_charset(const std::string& utf8, const char* charset);

// A byte-order mark or a declaration that fits the bytes is followed silently, while a guess
// leaves a note naming the charset. The wording differs too: Cyrillic code pages are told by
// letters, the other scripts by bytes.
TEST(TextDecoding, MarksDeclarationsAndGuessesFromTheBytes) {
  const std::string russian = "Иван Петров живёт в Москве, улица Тверская";
  const std::string japanese = "山田太郎様へのお知らせ";
  const std::string japanese_letter =
      "拝啓　先日ご依頼いただきました個人情報の開示請求につきまして、下記のとおりご回答いたします。";
  const std::string chinese_letter =
      "親愛的陳先生，感謝您的來信。關於您所要求的個人資料，我們已經整理完畢，請查收附件。";
  const std::string korean_letter = "안녕하십니까. 요청하신 개인정보 열람 청구에 대하여 다음과 같이 회신드립니다.";
  const std::string greek = "Αγαπητέ κύριε Νικόλαος Γεωργίου, σας ευχαριστούμε για την επιστολή σας από την Αθήνα.";
  const std::string hebrew = "שלום דוד כהן, תודה על המכתב שלך מירושלים. נשלח אליך את המסמכים בהקדם.";
  const std::string western = "Café au lait, naïve résumé: Zoë and Chloé went to Málaga; the façade was grand.";
  // Writes the low byte, then the high one: "И", U+0418, becomes 18 04. A character above U+FFFF
  // would need a surrogate pair, which this does not make, so samples must stay within the basic
  // plane.
  auto utf16le = [](const std::string& utf8) {
    std::string out;
    for (char32_t c : utf8_decode(utf8)) out += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return out;
  };
  // Swaps each pair of the little-endian bytes, so 18 04 becomes 04 18.
  auto utf16be = [&](const std::string& utf8) {
    std::string le = utf16le(utf8);
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return le;
  };
  const std::string page = "<p>Dear Ivan, " + russian + "</p>";
  struct Case {
    std::string what, bytes;
    std::optional<std::string> declared;
    std::string text, warning;
  };
  // The what field names the case in a failure. In the last case 0xE9 would open a two-byte
  // character in Shift_JIS, but the text ends there, so the declaration is set aside and the bytes
  // are read as Windows-1252.
  const std::vector<Case> cases = {
      {"UTF-16LE with its mark", "\xFF\xFE" + utf16le(page), std::nullopt, page, ""},
      {"UTF-16BE with its mark", "\xFE\xFF" + utf16be(page), std::nullopt, page, ""},
      {"UTF-16LE without a mark", utf16le(page), std::nullopt, page,
       "note: File has no byte-order mark; read as UTF-16LE (a guess from its bytes)."},
      {"Windows-1251", in_charset(russian, "windows-1251"), std::nullopt, russian,
       "note: File was not valid UTF-8; read as Cyrillic in Windows-1251 (a guess from its letters: check the text)."},
      {"cp866", in_charset(russian, "IBM866"), std::nullopt, russian,
       "note: File was not valid UTF-8; read as Cyrillic in IBM866 (cp866) (a guess from its letters: check the "
       "text)."},
      {"KOI8-R", in_charset(russian, "KOI8-R"), std::nullopt, russian,
       "note: File was not valid UTF-8; read as Cyrillic in KOI8-R (a guess from its letters: check the text)."},
      {"a declared Shift_JIS", in_charset(japanese, "Shift_JIS"), "Shift_JIS", japanese, ""},
      // Scripts with code pages of their own, told from a sentence's bytes.
      {"Shift_JIS", in_charset(japanese_letter, "Shift_JIS"), std::nullopt, japanese_letter,
       "note: File was not valid UTF-8; read as Shift_JIS (a guess from its bytes: check the text)."},
      {"Big5", in_charset(chinese_letter, "Big5"), std::nullopt, chinese_letter,
       "note: File was not valid UTF-8; read as Big5 (a guess from its bytes: check the text)."},
      {"EUC-KR", in_charset(korean_letter, "EUC-KR"), std::nullopt, korean_letter,
       "note: File was not valid UTF-8; read as EUC-KR (a guess from its bytes: check the text)."},
      {"Greek", in_charset(greek, "ISO-8859-7"), std::nullopt, greek,
       "note: File was not valid UTF-8; read as ISO-8859-7 (a guess from its bytes: check the text)."},
      {"Hebrew", in_charset(hebrew, "ISO-8859-8"), std::nullopt, hebrew,
       "note: File was not valid UTF-8; read as ISO-8859-8 (a guess from its bytes: check the text)."},
      // Western text stays Windows-1252, as before.
      {"Western", in_charset(western, "windows-1252"), std::nullopt, western,
       "note: File was not valid UTF-8; decoded as Windows-1252."},
      {"a declaration the bytes belie", "caf\xE9", "Shift_JIS", "caf\u00E9",
       "note: File was not valid UTF-8; decoded as Windows-1252."},
  };
  for (const Case& c : cases) {
    const DecodedText d = decode_text_bytes(c.bytes, c.declared);
    EXPECT_EQ(d.text, c.text) << c.what;
    EXPECT_EQ(messages(d.warnings), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning}) << c.what;
  }
  // The name comes back as the page spells it, with its case kept, from either form of meta tag.
  // The same words in a paragraph are not a declaration.
  EXPECT_EQ(declared_html_charset("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                                  "charset=koi8-r\"></head>"),
            "koi8-r");
  EXPECT_EQ(declared_html_charset("<meta charset='Shift_JIS'>"), "Shift_JIS");
  EXPECT_EQ(declared_html_charset("<p>charset=none here</p>"), std::nullopt);
}

TEST(RtfText, ReadsTextAsAWordProcessorShowsIt) {
  struct Case {
    std::string rtf, text;
  } cases[] = {
      {R"({\rtf1\ansi\ansicpg1252 caf\'e9\par na\u239?ve})", "caf\u00E9\nna\u00EFve"},
      {R"({\rtf1 a\~b c\-d e\_f \{x\} \\ \emdash\ldblquote q\rdblquote})",
       "a\u00A0b cd e-f {x} \\ \u2014\u201Cq\u201D"},
      {R"({\rtf1{\fonttbl{\f0 Arial;}}{\*\generator W;}{\info{\author Zed}}Body\cell Two\row})", "Body\tTwo"},
      {R"({\rtf1\uc2 \u8364\'80\'80 euro {\uc0 \u8364 x}\u8364?})", "\u20AC euro \u20ACx\u20AC"},
      {R"({\rtf1 a\bin3 {}\b})", "ab"},
      {R"({\rtf1\ansi\ansicpg1251 \'c4\'e0})", "\u0414\u0430"},
      {"{\\rtf1 line\\\nbreak   \\par\\par\\par\\par end}", "line\nbreak\n\nend"},
  };
  for (const auto& c : cases) {
    RtfText r = rtf_to_text(c.rtf);
    EXPECT_EQ(r.text, c.text) << c.rtf;
    // Ordinary RTF must convert in silence, or real warnings would be lost among the rest.
    EXPECT_TRUE(r.warnings.empty()) << c.rtf;
  }
}

// In the first case the second item carries its number as both \listtext and \pntext, and it must
// appear once. In the second, \chftn counts through footnotes and endnotes together, giving 1 and
// 2, while \ftnalt moves the second note under its own heading. Comment authors and dates are left
// out, and so are a shape's property names and values.
TEST(RtfText, ListNumbersNotesAndTextBoxesReadAsTheyAreShown) {
  struct Case {
    std::string rtf, text;
  } cases[] = {
      // A list paragraph's number, given once or in both forms.
      {R"({\rtf1{\listtext\pard\plain 1.\tab}First\par{\listtext 2.\tab}{\pntext 2.\tab}Second\par})",
       "1.\tFirst\n2.\tSecond"},
      // Notes, ignorable or not, are listed after the body under their marks.
      {R"({\rtf1 Cited{\super\chftn{\*\footnote\chftn\pard A note.}} and{\super\chftn{\footnote\ftnalt\chftn )"
       R"(An endnote.}} here.})",
       "Cited1 and2 here.\n\nFootnotes\n1 A note.\n\nEndnotes\n2 An endnote."},
      // A comment, after the notes.
      {R"({\rtf1 Seen{\*\atnid R}{\*\atnauthor Reviewer}\chatn{\*\annotation{\*\atndate 0}Ask Lin Pye} here.})",
       "Seen here.\n\nComments\nAsk Lin Pye"},
      // A text box's own text, without its drawing properties.
      {R"({\rtf1 Before {\shp{\*\shpinst\shpleft1{\sp{\sn shapeType}{\sv 202}}{\shptxt Boxed words\par}}} after})",
       "Before Boxed words\n after"},
  };
  for (const auto& c : cases) {
    const RtfText r = rtf_to_text(c.rtf);
    EXPECT_EQ(r.text, c.text) << c.rtf;
  }
}

TEST(RtfText, EachFontReadsInItsOwnCharacterSet) {
  // Czech in a Central European font, Russian in a Cyrillic one, Japanese in
  // a Shift-JIS one (two bytes a character), the document itself Western;
  // and a character beyond the basic plane as a pair of halves.
  const std::string rtf =
      R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0\fswiss\fcharset0 Arial;}{\f1\fnil\fcharset238 Arial CE;})"
      R"({\f2\fnil\fcharset204 Arial Cyr;}{\f3\fnil\fcharset128 MS Gothic;}}\f0 caf\'e9 {\f1 P\'f8\'edli\'9a })"
      R"({\f2 \'cf\'f0\'e8\'e2\'e5\'f2}{\f3 \'93\'8c\'8b\'9e} \u-10179?\u-8704?})";
  const RtfText r = rtf_to_text(rtf);
  EXPECT_EQ(r.text, "caf\u00E9 P\u0159\u00EDli\u0161 \u041F\u0440\u0438\u0432\u0435\u0442\u6771\u4EAC \U0001F600");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(RtfText, PicturesObjectsAndUndefinedBytesAreReported) {
  // \shppict and \nonshppict hold two forms of one picture, so a single [image] is expected. Byte
  // 0x81 has no character in Windows-1252, so it is dropped and noted, and "bad" and "byte" close
  // up.
  RtfText r = rtf_to_text(R"({\rtf1 See {\*\shppict{\pict\pngblip 89504e}}{\nonshppict{\pict\wmetafile8 0100}} and )"
                          R"({\object\objemb{\*\objdata 0105}} bad\'81byte})");
  EXPECT_EQ(r.text, "See\n[image]\n and\n[embedded object]\n badbyte");
  // Stops the test on a wrong count, since the lines below index the list.
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0].severity, "action_required");
  EXPECT_NE(r.warnings[0].message.find("marked [image]"), std::string::npos);
  EXPECT_EQ(r.warnings[1].severity, "action_required");
  EXPECT_NE(r.warnings[1].message.find("embedded object"), std::string::npos);
  EXPECT_EQ(messages({r.warnings[2]}),
            std::vector<std::string>{"note: Some characters could not be decoded and were skipped."});

  // Text without an RTF header is passed through whole, with a note, rather than refused.
  RtfText plain = rtf_to_text("just text, no header");
  EXPECT_EQ(plain.text, "just text, no header");
  EXPECT_EQ(messages(plain.warnings),
            std::vector<std::string>{"note: File does not begin with an RTF header; read as plain text."});
}

TEST(RtfText, TenMegabytesOfOpenGroupsReadQuicklyToNothing) {
  // 10 << 20 is 10,485,760 groups opened and never closed. A reader that called itself for each
  // group would run out of stack. The text in the innermost group still has to come out.
  const std::string rtf = "{\\rtf1 " + std::string(10 << 20, '{') + "tail";
  EXPECT_EQ(rtf_to_text(rtf).text, "tail");
}

// In the first case a tag inside a script string yields no text, and the style element is never
// closed, yet the body after the head is still read. A "<" before a space is text, while a tag cut
// off by the end of input is dropped. A nested list counts on its own, and the outer one resumes
// at 3. An item's own value resets the count, so 9 gives IX and the next item is X.
TEST(HtmlText, KeepsTheBodyTextAndItsStructure) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<html><head><title>T</title><script>var a = '<b>x</b>';</script><style>p{}</head>"
       "<body><p>Hello&nbsp;there</p><p>Second &amp; last &pound;5 &#8364;&#x20AC;</p></body>",
       "Hello\u00A0there\n\nSecond & last \u00A35 \u20AC\u20AC"},
      {"<ul><li>One<li>Two</ul><img src=a.png alt=\" Chart &amp; key \"><img src='b.png'/>tail",
       "\u2022 One\n\u2022 Two\n\n[image: Chart & key]\n\n[image]\ntail"},
      {"<div>a</div>\n\n\n<div>b</div><br/>c<p>d <span>e</span>", "a\n\nb\n\nc\nd e"},
      {"kept <b>bold</b> and 3 < 4 then <a href=\"x", "kept bold and 3 < 4 then"},
      // Numbered lists keep their numbers: start, type, an item's own value, nesting.
      {"<ol><li>One<li>Two<ol type=a><li>sub<li>sub</ol><li>Three</ol>",
       "1. One\n2. Two\n\na. sub\nb. sub\n\n3. Three"},
      {"<ol start=4 type=I><li>Four<li value=9>Nine<li>Ten</ol><ul><li>dot</ul>",
       "IV. Four\nIX. Nine\nX. Ten\n\n\u2022 dot"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// In the first sample a comma and a line break sit inside quotes, so neither may sway the choice
// of the semicolon. The third sets skip_initial_space because a space follows each comma; without
// it the fields would begin with that space.
TEST(CsvDialectSniffer, TellsDelimiterQuoteAndSpacing) {
  struct Case {
    std::string sample;
    char delimiter, quote;
    bool skip_space;
  } cases[] = {
      {"name;email;note\n\"Smith, A\";a@x.org;\"two\nlines\"\nB;b@x.org;x\n", ';', '"', false},
      {"a\tb\tc\n1\t2\t3\n4\t5\t6\n", '\t', '"', false},
      {"a, b, c\n1, 2, 3\n", ',', '"', true},
      {"'a'|'b'\n'1'|'2'\n", '|', '\'', false},
  };
  for (const auto& c : cases) {
    auto d = sniff_csv_dialect(c.sample);
    // Has to stop the test here, because the checks below dereference d.
    ASSERT_TRUE(d.has_value()) << c.sample;
    EXPECT_EQ(d->delimiter, c.delimiter) << c.sample;
    EXPECT_EQ(d->quote, c.quote) << c.sample;
    EXPECT_EQ(d->skip_initial_space, c.skip_space) << c.sample;
  }
  // A single column has no delimiter to find, so the answer is empty rather than a default.
  EXPECT_FALSE(sniff_csv_dialect("just one column\nof words\n").has_value());
}

TEST(CsvReader, QuotedFieldsSpanLinesAndDoubleTheirQuotes) {
  // Covers both row endings, CRLF and LF, and a line break inside quotes that ends no row. Doubled
  // quotes become one, rows may differ in length, and a quote still open at the end of input gives
  // up what it holds, "open".
  auto rows = read_csv("a,\"b \"\"q\"\"\nnext\",c\r\n1,2\n\"open", CsvDialect{});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b \"q\"\nnext", "c"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"open"}));
}

// GoogleTest builds a new fixture for each test, so each has a dir_ of its own.
class TextConversion : public ::testing::Test {
 protected:
  // Hands over the extension with its dot, ".csv", so the tests also rely on convert accepting
  // that form. The file's stem is passed as the output name.
  ConversionResult convert_file(const std::string& name, const std::string& bytes) {
    write_bytes(dir_.path() / name, bytes);
    return convert(dir_.path() / name, dir_.path() / "out", fs::path(name).extension().string(),
                   fs::path(name).stem().string());
  }
  velloran::testing::TempDir dir_;
};

TEST_F(TextConversion, AFileBeyondTheLimitIsConvertedUpToItAndSaysWhatWasLeftOut) {
  // "Caf" takes bytes 1 to 3 and "é" bytes 4 and 5. The limit of 4 used below falls between those
  // two, so the cut has to move back to 3.
  std::string text = "Cafés open at dawn.\n";  // a character of two bytes sits at the cut below
  while (text.size() < 3000) text += "A log line about the housing repair visit.\n";
  text += "The last line past the limit.\n";
  write_bytes(dir_.path() / "export.txt", text);
  // The last argument is the limit in bytes. The file is about 3,000 bytes long, so both sizes in
  // the message round to 0.0 MB.
  const ConversionResult r = convert_text(dir_.path() / "export.txt", dir_.path() / "export.pdf", "txt", 4);
  ASSERT_EQ(r.extraction_warnings.size(), 1u);
  EXPECT_EQ(messages(r.extraction_warnings)[0],
            "action_required: This file is 0.0 MB; only its first 0.0 MB were converted, so the rest of it is not "
            "in this Matter and was not reviewed. Split the file into parts of at most 0.0 MB and add them to review "
            "all of it.");
  // Cut before the "é" whose two bytes straddle the limit, never inside it.
  EXPECT_EQ(missing_words(dir_.path() / "export.pdf", {"Caf"}), std::vector<std::string>{});
  const std::vector<std::string> words = all_words(dir_.path() / "export.pdf");
  // "last" occurs only in the closing line of the source, so its absence shows that the rest was
  // not converted.
  EXPECT_EQ(std::find(words.begin(), words.end(), "last"), words.end());
  // Within the limit, nothing is said.
  EXPECT_TRUE(convert_text(dir_.path() / "export.txt", dir_.path() / "whole.pdf", "txt").extraction_warnings.empty());
}

TEST(BoundedRead, AFileOfGigabytesIsReadOnlyUpToTheLimit) {
  velloran::testing::TempDir dir;
  const fs::path big = dir.path() / "sparse.log";
  write_bytes(big, "first line\n");
  // The count is 64 bits wide because 3 << 30 is 3,221,225,472, more than a 32-bit int can hold.
  fs::resize_file(big, uint64_t{3} << 30);  // sparse: three gigabytes that take no disk
  uint64_t size = 0;
  // Returns at most 1,048,576 bytes but reports the file's full size through the pointer, which
  // lets a caller tell that something was left out.
  const std::string head = read_file_prefix(big, 1 << 20, &size);
  EXPECT_EQ(size, uint64_t{3} << 30);
  EXPECT_EQ(head.size(), size_t{1} << 20);
  EXPECT_EQ(head.substr(0, 11), "first line\n");
}

TEST_F(TextConversion, ASemicolonCsvBecomesOneTableWithEveryValue) {
  std::string csv = "Name;Email;Phone;Notes\n";
  // The last row, i = 119, has the phone number 07700 900219, which is where the word "900219"
  // below comes from. The line break in each Notes value is inside quotes and must not start a new
  // row.
  for (int i = 0; i < 120; ++i) {
    csv += "Person" + std::to_string(i) + ";p" + std::to_string(i) + "@example.org;07700 900" +
           std::to_string(100 + i) + ";\"first\nsecond\"\n";
  }
  ConversionResult r = convert_file("people.csv", csv);
  EXPECT_EQ(r.method, "csv");
  // At least two pages are needed, or the header check below would show nothing about repetition.
  EXPECT_GE(r.pages_written, 2);
  EXPECT_TRUE(r.extraction_warnings.empty());
  // "Re-rendered" and "people.csv" are not values of the table: they come from the stamp put on
  // the page.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Name", "Email", "Person0", "p119@example.org", "900219", "first",
                                              "second", "Re-rendered", "people.csv"}),
            std::vector<std::string>{});
  // The header sits on every page.
  for (int p = 1; p <= r.pages_written; ++p) {
    auto words = velloran::testing::page_words(r.output_pdf_path, p);
    EXPECT_NE(std::find(words.begin(), words.end(), "Email"), words.end()) << "page " << p;
  }
}

TEST_F(TextConversion, WideAndTallCsvsSayWhatTheReaderMustKnow) {
  std::string wide;
  // The comma goes before each column but the first, so there are exactly 14 columns, the number
  // the warning must give.
  for (int c = 0; c < 14; ++c) wide += (c ? "," : "") + std::string("col") + std::to_string(c);
  wide += "\n";
  for (int c = 0; c < 14; ++c) wide += (c ? "," : "") + std::to_string(c);
  ConversionResult w = convert_file("wide.csv", wide + "\n");
  EXPECT_EQ(
      messages(w.extraction_warnings),
      std::vector<std::string>{"action_required: Wide CSV (14 columns) \u2014 columns are narrow; review carefully."});

  std::string long_cell;
  for (int i = 0; i < 900; ++i) long_cell += "word" + std::to_string(i) + " ";
  ConversionResult t = convert_file("tall.csv", "id,text\n1,\"" + long_cell + "\"\n2,end\n");
  // A note is enough, since the row goes on over the page. The words checked below are the first
  // and last of the long cell and the row after it, so a cell cut at the page's foot would fail.
  EXPECT_EQ(messages(t.extraction_warnings),
            std::vector<std::string>{"note: Some rows are longer than a page, so they continue on the next page."});
  EXPECT_EQ(missing_words(t.output_pdf_path, {"word0", "word899", "end"}), std::vector<std::string>{});
}

TEST_F(TextConversion, PlainTextKeepsEveryWordAndItsIndentation) {
  // The lone 0xA3 makes the whole file invalid as UTF-8, which causes the note expected below. The
  // 300 letters in a row offer no space at which to break the line.
  ConversionResult r = convert_file("notes.txt",
                                    "Line one\n\tindented\tafter tab\n\nprice \xA3"
                                    "5\n" +
                                        std::string(300, 'z') + "\n");
  EXPECT_EQ(r.method, "txt");
  EXPECT_EQ(messages(r.extraction_warnings),
            std::vector<std::string>{"note: File was not valid UTF-8; decoded as Windows-1252."});
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Line", "one", "indented", "after", "tab", "price",
                                              "\u00A3"
                                              "5"}),
            std::vector<std::string>{});
  // No provenance note on plain text.
  const std::string text = engine::normalised_text(r.output_pdf_path);
  EXPECT_EQ(text.find("Converted from"), std::string::npos);
  // Plain text still gets the page stamp, which names the source file and the page.
  EXPECT_NE(text.find("Re-rendered from notes.txt page 1"), std::string::npos) << text;

  // A file of nothing but white space still converts to a PDF, and once the stamps are stripped no
  // text is left.
  ConversionResult empty = convert_file("empty.txt", "  \n\t\n");
  EXPECT_EQ(strip_conversion_stamps(engine::normalised_text(empty.output_pdf_path)), "");
}

// The same three lines go through the HTML converter and straight into a PDF. Their text must
// agree once the stamps are stripped, so the added notes do not make a copy look different from
// its original.
TEST_F(TextConversion, AConvertedLetterStripsToTheSameTextAsTheLettersOwnPdf) {
  const std::vector<std::string> lines = {"Dear Ms Example,", "Your reference AB123456C was received.",
                                          "Yours sincerely, Jane Doe"};
  std::string html = "<html><head><style>p{}</style></head><body>";
  for (const auto& l : lines) html += "<p>" + l + "</p>";
  ConversionResult r = convert_file("letter.html", html + "</body></html>");
  EXPECT_EQ(r.method, "html");
  fixtures::PageSpec page;
  double y = 80;
  // y grows before it is stored, so the lines sit at 100, 120 and 140.
  for (const auto& l : lines) page.text.push_back({72, y += 20, 11, l});
  fixtures::write_pdf(dir_.path() / "own.pdf", {{page}});
  const std::string converted = engine::normalised_text(r.output_pdf_path);
  // The note must be there before stripping; otherwise the equality below would not show that it
  // was removed.
  EXPECT_NE(converted.find("Converted from letter.html for redaction."), std::string::npos) << converted;
  EXPECT_EQ(strip_conversion_stamps(converted),
            strip_conversion_stamps(engine::normalised_text(dir_.path() / "own.pdf")));
}

TEST_F(TextConversion, RtfWarningsFollowTheDecodingNote) {
  // The escaped \'e9 is plain ASCII in the file; the raw 0xA3 is what breaks UTF-8. The bytes are
  // decoded before the RTF is parsed, so the decoding note comes first and the picture's warning
  // second.
  ConversionResult r = convert_file("memo.rtf", "{\\rtf1\\ansi caf\\'e9 {\\pict 00} \xA3}");
  EXPECT_EQ(r.method, "rtf");
  ASSERT_EQ(r.extraction_warnings.size(), 2u);
  EXPECT_EQ(r.extraction_warnings[0].message, "File was not valid UTF-8; decoded as Windows-1252.");
  EXPECT_EQ(r.extraction_warnings[1].severity, "action_required");
  // "é" comes through the RTF escape and "£" through the decoding of the file, so both routes are
  // checked in one PDF.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"caf\u00E9", "[image]", "\u00A3"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace velloran::ingestion
