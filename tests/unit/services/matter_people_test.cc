// A whole-Matter run's people: who each document is handed, and which
// documents are read again for people named after them.
#include "services/matter_people.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velloran::services {
namespace {

engine::MatterPeople scanned_with(std::vector<std::vector<std::string>> named, std::vector<std::string> words) {
  engine::MatterPeople p;
  for (auto& w : named) p.found.push_back({std::move(w), 1, ""});
  for (const std::string& w : words) p.word_keys.push_back(engine::name_word_key(w));
  std::sort(p.word_keys.begin(), p.word_keys.end());
  return p;
}

std::vector<std::string> names(const std::vector<engine::NamedPerson>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.words.back() + "@" + p.document);
  return out;
}

TEST(MatterPeople, EachDocumentIsHandedThoseNamedBeforeItAndReadAgainOnlyForThoseNamedAfterItThatItMayMention) {
  MatterPeopleRun run;
  EXPECT_TRUE(run.next().known.empty());
  // a.pdf holds the words "Okafor" and "Chen" but names nobody with a cue.
  run.scanned(0, "a.pdf", scanned_with({}, {"Okafor", "Chen", "Leeds"}));
  // b.pdf names Adaeze Okafor, and "Priya" alone (a given name says too little to follow).
  run.scanned(1, "b.pdf", scanned_with({{"Adaeze", "Okafor"}, {"Priya"}}, {"Adaeze", "Okafor", "Priya"}));
  EXPECT_EQ(names(run.next().known), (std::vector<std::string>{"Okafor@b.pdf", "Priya@b.pdf"}));
  // c.pdf names Okafor again (followed from b.pdf, not c.pdf) and Wei Chen.
  run.scanned(2, "c.pdf", scanned_with({{"Adaeze", "Okafor"}, {"Wei", "Chen"}}, {"Okafor", "Chen", "Wei"}));
  EXPECT_EQ(names(run.people()), (std::vector<std::string>{"Okafor@b.pdf", "Priya@b.pdf", "Chen@c.pdf"}));

  // Only a.pdf is read again: for both people named after it whose surnames
  // it holds, for their mentions alone. b.pdf holds no "Chen"; c.pdf was
  // handed everyone named before it, and its own people are its own.
  const auto again = run.second_readings();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, 0u);
  EXPECT_TRUE(again[0].second.mentions_only);
  EXPECT_EQ(names(again[0].second.known), (std::vector<std::string>{"Okafor@b.pdf", "Chen@c.pdf"}));
}

}  // namespace
}  // namespace velloran::services
