/*
 * Checks that Internet messages (.eml) and Outlook files (.msg) become one PDF with their headers,
 * body and attachments, and that content left out is reported in a warning. Most tests write a
 * message to the fixture's temporary folder, convert it, then compare warnings, page counts, saved
 * attachments or the PDF's text. The .eml sources are written out as text; the .msg ones are put
 * together as Msg values, whose streams are merged and packed by build_compound_file. A Msg with
 * fixed properties must be finished after the last of them and before its streams are merged or
 * packed.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/text.h"
#include "engine/document_text.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "ingestion/conversion.h"
#include "ingestion/email/email_render.h"
#include "parsers/email/msg_reader.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;
using fixtures::le16;
using fixtures::le32;

std::vector<std::string> messages(const std::vector<ConversionWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.severity + ": " + w.message);
  return out;
}

std::string base64(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b;
  g_free(b);
  std::string wrapped;
  // MIME allows at most 76 characters to a line. The last piece gets its line end too, so a
  // boundary put straight after it begins a line, as it must.
  for (size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\r\n";
  return wrapped;
}

// Holds the folder a test works in: write puts a source file there, convert_file then converts it
// by the same name into out/, and text_of reads the words back from the PDF.
class Email : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.path() / name;
  }
  ConversionResult convert_file(const std::string& name) {
    return convert(dir_.path() / name, dir_.path() / "out", fs::path(name).extension().string(),
                   fs::path(name).stem().string());
  }
  std::string text_of(const ConversionResult& r) { return engine::normalised_text(r.output_pdf_path); }
  // Looks for the parts one after another, starting where the last one found ended, so a part
  // listed twice needs two occurrences. A missing part is reported and leaves the position alone,
  // so those after it are still checked.
  void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& p : parts) {
      const size_t found = text.find(p, at);
      EXPECT_NE(found, std::string::npos) << "\"" << p << "\" (in order) in:\n" << text;
      if (found != std::string::npos) at = found + p.size();
    }
  }
  velloran::testing::TempDir dir_;
};

TEST(EmailNames, AttachmentNamesAreMadeSafe) {
  // A run of unwanted characters becomes one underscore, as the space and bracket before "final"
  // do. Leading dots and trailing underscores go, and a name with nothing left, like the snowman,
  // becomes "file".
  struct Case {
    std::string in, out;
  } cases[] = {{"Minutes 2025.01.24 (final).docx", "Minutes_2025.01.24_final_.docx"},
               {"..hidden_", "hidden"},
               {"caf\u00E9 r\u00E9sum\u00E9.pdf", "caf_r_sum_.pdf"},
               {"\u2603", "file"}};
  for (const auto& c : cases) EXPECT_EQ(email::safe_attachment_name(c.in), c.out) << c.in;
}

TEST_F(Email, AnInternetMessageRendersHeadersBodyAndAttachmentsInOrder) {
  fixtures::write_docx(dir_.path() / "src.docx", fixtures::docx_paragraph("Attached report names Pat Quinn"));
  const std::string inner =
      "From: Sam Reed <sam@example.org>\r\nSubject: Earlier note\r\nContent-Type: text/plain\r\n\r\n"
      "Earlier body mentions 07912 345111.\r\n";
  // The headers use both encodings for non-ASCII words: Q, where =E9 is é and _ a space, and B,
  // which is base64. In the quoted-printable body =0D=0A is an encoded line end, so its first line
  // must come out as two with a blank one between.
  const std::string eml =
      "From: =?ISO-8859-1?Q?Jos=E9_Garc=EDa?= <jose@example.org>\r\n"
      "To: Ann Lee <ann@example.org>, bob@example.org\r\n"
      "Date: Tue, 14 Jan 2025 09:30:00 +0000\r\n"
      "Subject: =?UTF-8?B?UmU6IGNhZsOpIG1lZXRpbmc=?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Hello Ann,=0D=0A=0D=0Aplease call 07912 345678 about the caf=C3=A9.\r\nSecond line.\r\n"
      "--alt\r\nContent-Type: text/html\r\n\r\n<p>HTML only words</p>\r\n--alt--\r\n"
      "--outer\r\nContent-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document; "
      "name=\"Minutes 2025.01.24 (final).docx\"\r\nContent-Disposition: attachment; filename=\"Minutes 2025.01.24 "
      "(final).docx\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64(read_file_bytes(dir_.path() / "src.docx")) +
      "--outer\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"earlier.eml\"\r\n\r\n" +
      inner +
      "--outer\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"bundle.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nUEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n--outer--\r\n";
  write("mail.eml", eml);
  ConversionResult r = convert_file("mail.eml");
  EXPECT_EQ(r.method, "eml");
  EXPECT_EQ(
      messages(r.extraction_warnings),
      std::vector<std::string>{"action_required: Attachment bundle.zip: unsupported format (zip); not included."});
  const std::string text = text_of(r);
  expect_in_order(
      text, {"Converted from mail.eml for redaction.", "Email", "From: Jos\u00E9 Garc\u00EDa <jose@example.org>",
             "To: Ann Lee <ann@example.org>, bob@example.org", "Date: Tue, 14 Jan 2025 09:30:00 +0000",
             "Subject: Re: caf\u00E9 meeting", "Body", "Hello Ann,", "please call 07912 345678 about the caf\u00E9.",
             "Second line.", "Body (HTML version)", "HTML only words", "Re-rendered from mail.eml page 1",
             "Attached report names Pat Quinn", "Re-typeset from 01__Minutes_2025.01.24_final_.docx (docx)",
             "From: Sam Reed <sam@example.org>", "Earlier body mentions 07912 345111."});
  // One page each for the message, the Word file and the attached message.
  EXPECT_EQ(r.pages_written, 3);
  const fs::path attachments = dir_.path() / "out" / "mail__attachments";
  // Raw copies are numbered by the attachment's place, so the zip, third after the attached
  // message, is kept as 03 although it was not converted.
  EXPECT_TRUE(fs::exists(attachments / "raw" / "01__Minutes_2025.01.24_final_.docx"));
  EXPECT_TRUE(fs::exists(attachments / "raw" / "03__bundle.zip"));
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "mail__body.pdf"));
}

TEST_F(Email, PicturesAreConvertedByTheirTypeAndAFailedOneSaysWhy) {
  // A 1 x 1 GIF, written byte by byte.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19) +
                          std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) +
                          std::string("\x02\x02\x44\x01\x00", 5) + ";";
  // The headers passed in must end with a line end, as the encoding header is put straight after
  // them; the blank line then opens the data.
  auto part = [&](const std::string& headers, const std::string& bytes) {
    return "--b\r\n" + headers + "Content-Transfer-Encoding: base64\r\n\r\n" + base64(bytes);
  };
  // One GIF has a name without an extension and the other no name at all, so Content-Type is what
  // tells how to convert them. The last part is called a PNG but holds plain words, to make its
  // conversion fail.
  write("pictures.eml",
        "Subject: pictures\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/plain\r\n\r\nsee the photos\r\n" +
            part("Content-Type: image/gif\r\nContent-Disposition: attachment; filename=\"photo\"\r\n", gif) +
            part("Content-Type: image/gif\r\nContent-ID: <logo@example>\r\nContent-Disposition: inline\r\n", gif) +
            part("Content-Type: image/png\r\nContent-Disposition: attachment; filename=\"broken.png\"\r\n",
                 "not a picture") +
            "--b--\r\n");
  ConversionResult r = convert_file("pictures.eml");
  EXPECT_EQ(r.pages_written, 3) << "the message, the named photo and the inline picture";
  ASSERT_EQ(r.extraction_warnings.size(), 1u) << messages(r.extraction_warnings).front();
  EXPECT_TRUE(starts_with(r.extraction_warnings[0].message, "Attachment broken.png: conversion failed ("))
      << r.extraction_warnings[0].message;
}

TEST_F(Email, APdfAttachmentThatCannotBeOpenedIsReportedNotDroppedInSilence) {
  fixtures::write_simple_pdf(dir_.path() / "plain.pdf", 1, "Attached statement");
  fixtures::write_encrypted_copy(dir_.path() / "plain.pdf", dir_.path() / "locked.pdf");
  auto part = [&](const std::string& name, const std::string& file) {
    return "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(read_file_bytes(dir_.path() / file));
  };
  write("pdfs.eml",
        "Subject: statements\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/plain\r\n\r\nsee attached\r\n" +
            part("statement.pdf", "plain.pdf") + part("locked.pdf", "locked.pdf") + "--b--\r\n");
  ConversionResult r = convert_file("pdfs.eml");
  // One page for the message and one for statement.pdf; locked.pdf adds none.
  EXPECT_EQ(r.pages_written, 2);
  EXPECT_EQ(messages(r.extraction_warnings),
            std::vector<std::string>{"action_required: Attachment locked.pdf: conversion failed (no page of it can be "
                                     "read; it may be password-protected or damaged); not included."});
  EXPECT_NE(text_of(r).find("Attached statement"), std::string::npos);
}

TEST_F(Email, AMessageThatIsNotOneFailsWithItsName) {
  write("junk.eml", "");
  try {
    convert_file("junk.eml");
    ADD_FAILURE();
  } catch (const Error& e) {
    // Only the prefix with the file's name is compared; the parser's own reason after it is left
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("Could not parse junk.eml as email: ", 0), 0u) << e.what();
  }
}

// ------------------------------------------------------------------ .msg

// The pieces of an Outlook message as compound-file streams.
struct Msg {
  // Pairs of full path and content, for instance
  // __recip_version1.0_#00000000/__substg1.0_3001001F; a slash opens a storage.
  std::vector<std::pair<std::string, std::string>> streams;
  std::string prefix;  // storage path of this message ("" for the top)
  std::string fixed;   // fixed property entries

  static std::string utf16(const std::string& ascii_or_utf8) {
    std::string out;
    // Writes one 16-bit unit for a code point and no surrogate pairs, so the text must stay at or
    // below U+FFFF.
    for (char32_t c : utf8_decode(ascii_or_utf8)) {
      out += le16(static_cast<uint32_t>(c));
    }
    return out;
  }
  // 001F is the property type for UTF-16 text, 001E for text in an 8-bit code page and 0102 for
  // bytes.
  void string16(uint16_t id, const std::string& value) { stream(id, 0x001F, utf16(value)); }
  void string8(uint16_t id, const std::string& bytes) { stream(id, 0x001E, bytes); }
  void binary(uint16_t id, const std::string& bytes) { stream(id, 0x0102, bytes); }
  void stream(uint16_t id, uint16_t type, const std::string& bytes) {
    char name[32];
    // The name is the property's id and type in hex: 0037 with 001F, a subject in UTF-16, gives
    // __substg1.0_0037001F.
    std::snprintf(name, sizeof name, "__substg1.0_%04X%04X", id, type);
    streams.push_back({prefix + name, bytes});
  }
  void int32(uint16_t id, uint32_t v) {
    // An entry is a tag, four bytes of flags and eight of value, so a 32-bit value is filled up
    // with zeros. The tag has the id in its upper half and the type in its lower: int32(0x3705, 5)
    // begins with 0x37050003.
    fixed += le32((static_cast<uint32_t>(id) << 16) | 0x0003) + le32(0) + le32(v) + le32(0);
  }
  void time(uint16_t id, uint64_t ticks) {
    // Ticks are 100 nanoseconds counted from 1601; they fill the eight bytes of value, low half
    // first.
    fixed += le32((static_cast<uint32_t>(id) << 16) | 0x0040) + le32(0) + le32(static_cast<uint32_t>(ticks)) +
             le32(static_cast<uint32_t>(ticks >> 32));
  }
  // Closes this storage's fixed properties with a header of `header` bytes.
  void finish(size_t header) {
    // Entries added after this call would not be written. The header's length depends on the
    // storage: 32 bytes for the top message, 24 for one inside another, 8 for a recipient or
    // attachment. With a wrong one the entries would be read from the wrong place.
    streams.push_back({prefix + "__properties_version1.0", std::string(header, '\0') + fixed});
  }
};

// Builds a recipient in a storage of its own, numbered in eight hex digits: i = 2 gives
// __recip_version1.0_#00000002/. Type 1 is To, 2 Cc and 3 Bcc. An empty smtp leaves the address
// property out, rather than storing an empty one.
Msg recipient(const std::string& top, int i, uint32_t type, const std::string& name, const std::string& smtp) {
  Msg r;
  char folder[40];
  std::snprintf(folder, sizeof folder, "__recip_version1.0_#%08X/", i);
  r.prefix = top + folder;
  r.string16(0x3001, name);
  if (!smtp.empty()) r.string16(0x39FE, smtp);
  r.int32(0x0C15, type);
  r.finish(8);
  return r;
}

// Copies the streams and not the fixed entries, so the source must be finished first. Its paths
// are already complete, so the prefix of the target plays no part.
void add(Msg& to, const Msg& from) { to.streams.insert(to.streams.end(), from.streams.begin(), from.streams.end()); }

// A message nested `levels` deep below `prefix`, each level attached to the one above.
void nested(Msg& m, const std::string& prefix, int level, int levels) {
  Msg inner;
  // An embedded message lives in the storage for the attachment's data (3701) with type 000D, an
  // object. Number 0 serves at every level because the path above it differs.
  inner.prefix = prefix + "__attach_version1.0_#00000000/__substg1.0_3701000D/";
  inner.string16(0x0037, "Level " + std::to_string(level));
  inner.string16(0x1000, "Body of level " + std::to_string(level));
  // The deeper levels go into inner before inner is added to m, so they come along with it. With
  // levels = 5 the calls run from level 1 to level 5.
  if (level < levels) nested(inner, inner.prefix, level + 1, levels);
  inner.finish(24);
  Msg attach;
  attach.prefix = prefix + "__attach_version1.0_#00000000/";
  attach.string16(0x3707, "level" + std::to_string(level) + ".msg");
  // Method 5 marks an embedded message; a file held by value, like report.docx in the next test,
  // has 1.
  attach.int32(0x3705, 5);
  attach.finish(8);
  add(m, attach);
  add(m, inner);
}

TEST_F(Email, AnOutlookMessageReadsItsPropertiesRecipientsAndAttachments) {
  fixtures::write_docx(dir_.path() / "a.docx", fixtures::docx_paragraph("Docx attachment text"));
  Msg m;
  m.string8(0x0037, "\xCF\xF0\xE8\xE2\xE5\xF2");  // "Привет" in Windows-1251
  // Names the code page of the message's 8-bit strings; the subject's bytes alone do not tell that
  // they are Cyrillic.
  m.int32(0x3FFD, 1251);
  m.time(0x0039, 133813206000000000ULL);  // 2025-01-14 09:30:00 UTC
  m.string16(0x0C1A, "Olga Ivanova");
  m.string16(0x0C1F, "/O=EXCHANGE/OU=FIRST/CN=RECIPIENTS/CN=OLGA");
  // There is no plain-text body (1000), so the text has to come from this one, with the style
  // rules dropped and &nbsp; read as a space.
  m.binary(0x1013, "<html><style>p{}</style><p>Call&nbsp;me on 07912 345222</p><div>Thanks</div></html>");
  add(m, recipient("", 0, 1, "Tom To", "tom@example.org"));
  add(m, recipient("", 1, 2, "Cath Cc", "cath@example.org"));
  add(m, recipient("", 2, 3, "Ben Bcc", ""));
  // Type 4 is none of To, Cc and Bcc, so this name must not appear in the PDF.
  add(m, recipient("", 3, 4, "Ghost Four", "ghost@example.org"));
  Msg a1;
  a1.prefix = "__attach_version1.0_#00000000/";
  a1.string16(0x3707, "report.docx");
  a1.binary(0x3701, read_file_bytes(dir_.path() / "a.docx"));
  a1.int32(0x3705, 1);
  a1.finish(8);
  add(m, a1);
  Msg a2;
  a2.prefix = "__attach_version1.0_#00000001/";
  // A short name (3704) without any data must give a note, not a failure.
  a2.string16(0x3704, "EMPTY.TXT");
  a2.finish(8);
  add(m, a2);
  m.finish(32);
  write("ansi.msg", fixtures::build_compound_file({m.streams}));

  ConversionResult r = convert_file("ansi.msg");
  EXPECT_EQ(r.method, "msg");
  EXPECT_EQ(messages(r.extraction_warnings),
            (std::vector<std::string>{
                "note: This message had no plain-text body, so its text was taken from the HTML version; layout and "
                "images are not shown.",
                "note: Attachment EMPTY.TXT has no content in this message and is not included."}));
  const std::string text = text_of(r);
  expect_in_order(
      text, {"From: Olga Ivanova", "To: Tom To <tom@example.org>", "Cc: Cath Cc <cath@example.org>", "Bcc: Ben Bcc",
             "Date: Tue, 14 Jan 2025 09:30:00 +0000", "Subject: \u041F\u0440\u0438\u0432\u0435\u0442",
             "Call me on 07912 345222", "Thanks", "Docx attachment text"});
  EXPECT_EQ(text.find("EXCHANGE"), std::string::npos);
  EXPECT_EQ(text.find("Ghost"), std::string::npos);
  EXPECT_EQ(text.find("p{}"), std::string::npos);
}

TEST_F(Email, OutlookBodiesInRichTextOnlyOrMissingAreNoted) {
  Msg rtf;
  rtf.string16(0x0037, "Rich");
  // 1009 is the compressed rich-text body. Four bytes are enough here, as the expected note says
  // that the format is not read.
  rtf.binary(0x1009, "LZFu");
  rtf.finish(32);
  write("rtf.msg", fixtures::build_compound_file({rtf.streams}));
  EXPECT_EQ(messages(convert_file("rtf.msg").extraction_warnings),
            std::vector<std::string>{"note: This message's body is stored only in Outlook's compressed rich-text "
                                     "format, which this build cannot read. Its headers and attachments are included; "
                                     "its body text is not \u2014 open the original in Outlook to read it."});
  // A message with no body property at all is a different case from one whose body cannot be read:
  // it has its own note, and the PDF says the body is empty.
  Msg none;
  none.string16(0x0037, "Nothing");
  none.finish(32);
  write("none.msg", fixtures::build_compound_file({none.streams}));
  ConversionResult r = convert_file("none.msg");
  EXPECT_EQ(messages(r.extraction_warnings), std::vector<std::string>{"note: This message has no body text."});
  EXPECT_NE(text_of(r).find("(empty body)"), std::string::npos);
}

TEST_F(Email, AttachedMessagesAreReadFourLevelsDeep) {
  // Four levels are read whole and must give no warning; with five, levels 1 to 4 still appear and
  // the fifth is left out with one note.
  for (int levels : {4, 5}) {
    Msg m;
    m.string16(0x0037, "Top");
    m.string16(0x1000, "Top body");
    nested(m, "", 1, levels);
    m.finish(32);
    const std::string name = "nest" + std::to_string(levels) + ".msg";
    write(name, fixtures::build_compound_file({m.streams}));
    ConversionResult r = convert_file(name);
    const std::string text = text_of(r);
    for (int level = 1; level <= 4; ++level) {
      EXPECT_NE(text.find("Body of level " + std::to_string(level)), std::string::npos) << levels << " " << level;
    }
    EXPECT_EQ(text.find("Body of level 5"), std::string::npos);
    EXPECT_EQ(messages(r.extraction_warnings),
              levels == 5 ? std::vector<std::string>{"note: Attached messages nested more deeply than this build reads "
                                                     "were left out."}
                          : std::vector<std::string>{});
  }
}

TEST_F(Email, BrokenOutlookFilesFailWithTheReadersReason) {
  std::string bytes = fixtures::build_compound_file({{{"__substg1.0_0037001F", Msg::utf16("x")}}});
  write("zip.msg", "PK\x03\x04" + std::string(600, '\0'));
  // After the 512-byte header 488 bytes are left, fewer than the 512 of sector 0, so that sector
  // counts as outside the file.
  write("cut.msg", bytes.substr(0, 1000));
  struct Case {
    std::string name, error;
  } cases[] = {
      {"zip.msg",
       "Could not read zip.msg as an Outlook message: not a readable Outlook message: not a compound file "
       "(bad signature)"},
      {"cut.msg",
       "Could not read cut.msg as an Outlook message: not a readable Outlook message: sector 0 is outside "
       "the file"},
  };
  for (const auto& c : cases) {
    try {
      convert_file(c.name);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      // The whole text is compared: the file's name, then the Outlook reader's reason with the
      // compound file's reason inside it.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(Email, HostileMessagesDegradeWithinBounds) {
  // Ten thousand attachments: the first ones are converted, the rest reported.
  std::string many =
      "Subject: many\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\nbody\r\n";
  // Files of type xyz are not supported, so an attachment that is tried gives one warning.
  for (int i = 0; i < 10000; ++i) {
    many += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
            std::to_string(i) + ".xyz\"\r\n\r\nx\r\n";
  }
  write("many.eml", many + "--b--\r\n");
  ConversionResult r = convert_file("many.eml");
  // One warning for each attachment tried and one for the rest: 200 + 1 = 201. The text below
  // spells the limit out, so it has to change along with kMaxAttachments.
  EXPECT_EQ(r.extraction_warnings.size(), static_cast<size_t>(email::kMaxAttachments) + 1);
  EXPECT_EQ(r.extraction_warnings.back().message,
            "This message has 10,000 attachments; only the first 200 were converted. Open the original to review the "
            "rest.");
  // A MIME tree a thousand levels deep.
  std::string deep = "Subject: deep\r\n";
  // Each level opens a boundary inside the one before and none is closed, so a small file reaches
  // the full depth and the message ends with all thousand still open.
  for (int i = 0; i < 1000; ++i)
    deep +=
        "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  deep += "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=deep.txt\r\n\r\nbottom\r\n";
  write("deep.eml", deep);
  ConversionResult d = convert_file("deep.eml");
  EXPECT_EQ(messages(d.extraction_warnings),
            std::vector<std::string>{"action_required: Parts of this message nested more deeply than this build reads "
                                     "were left out."});
  // A 50 MB attachment passes through without being held more than once.
  const std::string big(50u << 20, 'A');
  write("big.eml",
        "Subject: big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "see attached\r\n--b\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n" +
            big + "\r\n--b--\r\n");
  ConversionResult b = convert_file("big.eml");
  EXPECT_EQ(messages(b.extraction_warnings),
            std::vector<std::string>{"action_required: Attachment big.bin: unsupported format (bin); not included."});
  // 50 << 20 is 52,428,800 bytes; the line end before the closing boundary belongs to the boundary
  // and must not be counted. The raw copy is kept although the format is not supported.
  EXPECT_EQ(fs::file_size(dir_.path() / "out" / "big__attachments" / "raw" / "01__big.bin"), big.size() + 0u);
}

}  // namespace
}  // namespace velloran::ingestion
