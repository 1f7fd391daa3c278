// How documents are grouped from what the finder keeps of them: pure, over
// records made here.
#include <gtest/gtest.h>

#include "services/duplicate_finder.h"

namespace velloran::services {
namespace {

const std::string kLetter =
    "Thank you for your letter of 3 March about the repairs to your flat. Our surveyor visited on 12 March and found "
    "damp in the bedroom wall. The work to treat the damp will begin on 2 April and take five days. Please make sure "
    "someone is at home to let the contractor in each morning. If the dates do not suit you, call the repairs team "
    "and we will rearrange. We are sorry for the trouble this has caused you and your family.";

GroupingInput doc(const std::string& id, const std::string& text, std::optional<std::string> file_digest = {},
                  bool ocr = false) {
  GroupingInput in{id, id + ".pdf", {}};
  in.sketch.document_id = id;
  in.sketch.sketch = engine::sketch_of(engine::sketch_words(text));
  if (!text.empty()) in.sketch.text_sha256 = "text:" + text;  // any digest of the words will do
  in.sketch.source_sha256 = std::move(file_digest);
  in.sketch.read_by_ocr = ocr;
  return in;
}

GroupingInput mail(const std::string& id, const std::string& message_id, std::vector<std::string> refers_to,
                   const std::string& subject, int64_t sent_at, const std::string& body) {
  GroupingInput in = doc(id, body);
  db::MessageRecord m;
  m.message_id = message_id;
  m.refers_to = std::move(refers_to);
  m.thread_subject = subject;
  m.participants = {"repairs@council.example", "sam@example.com"};
  m.sent_at = sent_at;
  m.body_words = body;
  in.sketch.message = m;
  return in;
}

std::vector<std::string> ids(const db::DuplicateGroupRecord& g) {
  std::vector<std::string> out;
  for (const auto& m : g.members) out.push_back(m.document_id);
  return out;
}

TEST(DuplicateGrouping, CopiesAreExactByFileOrWordsAndAScanOnlyResembles) {
  std::string changed = kLetter;
  changed.replace(changed.find("five"), 4, "six");
  const std::vector<db::DuplicateGroupRecord> groups = group_documents({
      doc("a", kLetter, "file1"),
      doc("b", kLetter, "file1"),   // the same file
      doc("c", kLetter),            // the same words, another file
      doc("d", kLetter, {}, true),  // the same words read by OCR
      doc("e", changed),            // one word of forty changed
      doc("f", "Minutes of the board meeting held in the library on Tuesday evening at six o'clock sharp."),
      doc("g", ""),  // no words at all
      doc("h", ""),
  });
  ASSERT_GE(groups.size(), 2u);
  EXPECT_EQ(groups[0].kind, "exact");
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(groups[0].members[1].measure, "identical_file");
  EXPECT_EQ(groups[0].members[2].measure, "same_text");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].kind, "near");
  const std::vector<std::string> near = ids(groups[1]);
  EXPECT_EQ(near.front(), "a");  // a text layer before OCR
  EXPECT_NE(std::find(near.begin(), near.end(), "d"), near.end());
  EXPECT_NE(std::find(near.begin(), near.end(), "e"), near.end());
  for (const auto& m : groups[1].members) {
    EXPECT_GE(m.resemblance, engine::kNearResemblance) << m.document_id;
    if (m.document_id == "d" || m.document_id == "e") {
      EXPECT_EQ(m.measure, "minhash");
    }
  }
}

TEST(DuplicateGrouping, AThreadFollowsItsIdsElseItsSubjectAndMarksWhatALaterMessageQuotes) {
  const std::string b1 = "the boiler stopped working";
  const std::string b2 = "we can come on thursday " + b1;
  const std::string b3 = "thursday is fine " + b2;
  const std::vector<db::DuplicateGroupRecord> groups = group_documents({
      mail("m3", "", {}, "boiler broken", 300, b3),  // no ids: by subject and people
      mail("m1", "1@x", {}, "boiler broken", 100, b1),
      mail("m2", "2@x", {"1@x"}, "boiler broken", 200, b2),
      mail("other", "9@x", {}, "rent statement", 150, "your rent statement is attached"),
  });
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, "thread");
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(groups[0].members[1].measure, "message_id");
  EXPECT_EQ(groups[0].members[2].measure, "subject_participants");
  EXPECT_TRUE(groups[0].members[0].contained);
  EXPECT_TRUE(groups[0].members[1].contained);
  EXPECT_FALSE(groups[0].members[2].contained);
}

}  // namespace
}  // namespace velloran::services
