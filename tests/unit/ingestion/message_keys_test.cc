/*
 * Checks how an email is tied to its thread: by a normalised subject, by the ids it carries and by
 * what is read from the whole file on disk. The two string helpers are tried alone first; then
 * read_message_keys runs on an .eml and a .msg and must give values of the same shape for both. A
 * file that is not a message gives an empty optional instead of an error.
 */
#include "ingestion/email/message_keys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/compound_fixtures.h"
#include "support/test_support.h"

namespace velloran::ingestion::email {
namespace {

TEST(MessageKeys, AThreadsSubjectLosesEveryReplyAndForwardPrefix) {
  // Prefixes come off repeatedly, not once: "Re: RE: Fwd:  Boiler   broken " loses three, then its
  // runs of spaces shrink to one, its ends are trimmed and it is lower-cased.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Boiler broken", "boiler broken"},
      {"RE: Boiler broken", "boiler broken"},
      {"Re: RE: Fwd:  Boiler   broken ", "boiler broken"},
      {"RE[2]: Boiler broken", "boiler broken"},
      {"AW: WG: Boiler broken", "boiler broken"},
      {"[tenants] Re: Boiler broken", "boiler broken"},
      {"Fw : Boiler broken", "boiler broken"},
      {"Remarks on the boiler", "remarks on the boiler"},  // a word that starts like a prefix stays
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(thread_subject(in), out) << in;
}

TEST(MessageKeys, IdsAreReadFromTheirBracketsOrAsOneBareId) {
  EXPECT_EQ(message_ids("<a@x> <b@y>\r\n <c@z>"), (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  EXPECT_EQ(message_ids("a@x"), (std::vector<std::string>{"a@x"}));
  // Without brackets the text counts as an id only when it is a single word, so prose in the field
  // never becomes one.
  EXPECT_EQ(message_ids("two words"), std::vector<std::string>{});
  EXPECT_EQ(message_ids(""), std::vector<std::string>{});
}

TEST(MessageKeys, BothMessageFormatsGiveTheirThreadsKeys) {
  testing::TempDir dir;
  const auto eml = dir.path() / "a.eml";
  std::ofstream(eml) << "From: Sam <Sam@Example.com>\r\nTo: repairs@council.example, sam@example.com\r\n"
                        "Subject: Re: Boiler\r\nDate: Mon, 3 Mar 2025 09:00:00 +0000\r\nMessage-ID: <m2@x>\r\n"
                        "In-Reply-To: <m1@x>\r\nReferences: <m0@x> <m1@x>\r\n\r\nThanks.\r\n";
  const std::optional<MessageKeys> k = read_message_keys(eml);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->message_id, "m2@x");
  // The direct parent comes first, then the References not already listed, so m1@x appears once.
  EXPECT_EQ(k->refers_to, (std::vector<std::string>{"m1@x", "m0@x"}));
  EXPECT_EQ(k->thread_subject, "boiler");
  // The sender and a recipient differ only in letter case and so count as one participant.
  EXPECT_EQ(k->participants, (std::vector<std::string>{"repairs@council.example", "sam@example.com"}));
  EXPECT_EQ(k->sent_at, 1740992400);
  EXPECT_NE(k->body.find("Thanks."), std::string::npos);

  const auto msg = dir.path() / "b.msg";
  std::ofstream(msg, std::ios::binary) << fixtures::build_msg("RE: Boiler", "Repairs", "repairs@council.example",
                                                              "Done.", {}, {{0x1035, "<m3@x>"}, {0x1042, "<m2@x>"}});
  const std::optional<MessageKeys> o = read_message_keys(msg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->message_id, "m3@x");
  EXPECT_EQ(o->refers_to, (std::vector<std::string>{"m2@x"}));
  EXPECT_EQ(o->thread_subject, "boiler");

  // Another kind of file, or bytes that are no message: in no thread.
  const auto pdf = dir.path() / "c.pdf";
  std::ofstream(pdf) << "%PDF-1.4";
  EXPECT_FALSE(read_message_keys(pdf));
  const auto junk = dir.path() / "d.msg";
  std::ofstream(junk) << "not a compound file";
  EXPECT_FALSE(read_message_keys(junk));
}

}  // namespace
}  // namespace velloran::ingestion::email
