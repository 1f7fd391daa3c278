// Member paths inside the pack and the delivered file's name.
#include "export/pack_names.h"

#include <gtest/gtest.h>

namespace velloran::exporting {
namespace {

// A run of unsuitable characters becomes one underscore, so " (" gives "_" and not two. The
// Cyrillic name has nothing to keep but its extension, without the dot, and a name with nothing
// left becomes "file".
TEST(PackNames, CleaningAndEliding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Letter.pdf", "Letter.pdf"},
      {"My letter (final).pdf", "My_letter_final_.pdf"},
      {"\xd0\x94\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.pdf", "pdf"},
      {"...", "file"},
      {"3fa2b8c1-1111-2222-3333-444455556666__0123456789abcdef0123456789abcdef__scan.pdf", "scan.pdf"},
      {"3fa2b8c1-1111-2222-3333-444455556666", "3fa2b8c1-1111-2222-3333-444455556666"},  // no "__": a name
  };
  for (const auto& c : cases) EXPECT_EQ(clean_member_name(c.in), c.out) << c.in;
  EXPECT_EQ(elide_middle("abcdefghij", 0), "");
  EXPECT_EQ(elide_middle("abcdefghij", 20), "abcdefghij");
  EXPECT_EQ(elide_middle("abcdefghijklmnopqrstuvwxyz", 10), "abcdefghij");
  // Of the 20 characters allowed, 12 go to the tail, one to the dash and 7 to the head. The limit
  // of 10 above has no room for such a tail, so the name is simply cut.
  EXPECT_EQ(elide_middle("abcdefghijklmnopqrstuvwxyz", 20), "abcdefg-opqrstuvwxyz");
}

TEST(PackNames, MembersAreUniqueBoundedAndReadable) {
  // The namer remembers the paths it has given out, so the order of the calls decides which prefix
  // each one gets.
  MemberNamer namer;
  EXPECT_EQ(namer.member("3fa2b8c1aaaa", "Letter.pdf"), "redacted/3fa2b8c1__Letter.pdf_REDACTED.pdf");
  // The same name under an id sharing its first 8 characters takes 16.
  EXPECT_EQ(namer.member("3fa2b8c1bbbbbbbbbbbbbbbb", "Letter.pdf"),
            "redacted/3fa2b8c1bbbbbbbb__Letter.pdf_REDACTED.pdf");
  const std::string longname = std::string(280, 'a') + "_end-of-name.pdf";
  const std::string m = namer.member("0123456789abcdef0123456789abcdef", longname);
  // Filled exactly to the limit, not merely kept under it.
  EXPECT_EQ(m.size(), kMaxMemberPath);
  EXPECT_EQ(m.substr(m.size() - 25), "-of-name.pdf_REDACTED.pdf");  // the last 12 characters survive
  // Every prefix used up (8, 16 and all 32 characters): numbered names.
  MemberNamer again;
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Three calls use up the three prefix lengths. The fourth goes back to 8 characters and puts
  // "-2" after the name.
  for (int i = 0; i < 3; ++i) again.member(id, "x.pdf");
  EXPECT_EQ(again.member(id, "x.pdf"), "redacted/01234567__x.pdf-2_REDACTED.pdf");
  EXPECT_EQ(again.member(id, "x.pdf"), "redacted/01234567__x.pdf-3_REDACTED.pdf");
}

TEST(PackNames, DeliveryFileName) {
  // Unlike member names, the delivered name keeps spaces and letters such as "ü"; a blank name
  // falls back to the id.
  EXPECT_EQ(delivery_file_name("Smith / Jones: SAR", "m1"), "Smith _ Jones_ SAR_disclosure.zip");
  EXPECT_EQ(delivery_file_name("Müller Anfrage", "m1"), "Müller Anfrage_disclosure.zip");
  EXPECT_EQ(delivery_file_name("  ", "m1"), "m1_disclosure.zip");
}

}  // namespace
}  // namespace velloran::exporting
