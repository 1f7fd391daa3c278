/*
 * Checks the word-sketch pipeline: text is split into normalised words, the words become a sketch,
 * and sketches are compared, written as hex and read back, or paired by a banded index. The pairs
 * from the index are then joined into disjoint sets, so a group forms through chains of pairs and
 * does not need each pair to be listed.
 */
#include "engine_types/resemblance.h"

#include <gtest/gtest.h>

namespace velloran::engine {
namespace {

std::vector<std::string> words(const std::string& text) { return sketch_words(text); }

TEST(Resemblance, WordsAreComparedWithoutCaseQuoteMarksOrEdgePunctuation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello,", "hello"},        {">", ""}, {">Quoted", "quoted"}, {"“Dear”", "dear"},
      {"O'Brien's", "o'brien's"}, {"—", ""}, {"ÉCOLE.", "école"},   {"co\u00adoperate", "cooperate"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sketch_word(in), out) << in;
  EXPECT_EQ(words("> Thanks,\n>  see you\tthen."), (std::vector<std::string>{"thanks", "see", "you", "then"}));
}

TEST(Resemblance, SketchesEstimateHowMuchTwoTextsShare) {
  const std::string letter =
      "Thank you for your letter of 3 March about the repairs to your flat. Our surveyor visited on 12 March and "
      "found damp in the bedroom wall. The work to treat the damp will begin on 2 April and take five days.";
  const Sketch a = sketch_of(words(letter));
  EXPECT_DOUBLE_EQ(resemblance(a, sketch_of(words("  " + letter + "\n"))), 1.0);  // breaks do not count
  // "THANK YOU " has ten characters, as "Thank you " has, so substr(10) carries on at "for" and
  // the two texts differ in case alone.
  EXPECT_DOUBLE_EQ(resemblance(a, sketch_of(words("THANK YOU " + letter.substr(10)))), 1.0);
  // One word misread in forty: near still (two shingles of forty lost).
  std::string one = letter;
  one.replace(one.find("bedroom"), 7, "bedr0om");
  EXPECT_GE(resemblance(a, sketch_of(words(one))), 0.8);
  EXPECT_LT(resemblance(a, sketch_of(words(one))), 1.0);
  // Another text: nothing alike; and nothing resembles no words.
  EXPECT_LT(resemblance(a, sketch_of(words("The minutes of the board meeting held in the library on Tuesday."))), 0.1);
  EXPECT_EQ(resemblance(a, sketch_of({})), 0.0);
  EXPECT_EQ(resemblance(sketch_of({}), sketch_of({})), 0.0);
}

TEST(Resemblance, SketchesReadBackFromTheirTextExactlyAndRefuseAnyOtherShape) {
  const Sketch s = sketch_of(words("one two three four five six"));
  // The word count is handed in beside the hex text, so the caller has to keep both to get the
  // same sketch back.
  const std::optional<Sketch> back = sketch_from_hex(sketch_hex(s), s.words);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mins, s.mins);
  EXPECT_EQ(back->words, 6);
  EXPECT_FALSE(sketch_from_hex("abc", 1));
  std::string bad = sketch_hex(s);
  // The length stays right and 'g' is the first letter past the hex digits, so this refusal rests
  // on the character and not on the size.
  bad[5] = 'g';
  EXPECT_FALSE(sketch_from_hex(bad, 1));
}

TEST(Resemblance, TheBandedIndexProposesAlikePairsAndBoundsLargeBuckets) {
  std::vector<Sketch> sketches;
  const std::string base = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  sketches.push_back(sketch_of(words(base)));
  sketches.push_back(sketch_of(words(base)));
  sketches.push_back(sketch_of(words("a completely different sentence about something else entirely here")));
  sketches.push_back(sketch_of({}));
  const auto pairs = candidate_pairs(sketches);
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair<size_t, size_t>(0, 1)), pairs.end());
  for (const auto& [a, b] : pairs) {
    EXPECT_LT(a, b);
    // 3 is the highest index and a < b holds, so the empty sketch could only ever turn up as b.
    EXPECT_NE(b, 3u);  // no words: never proposed
  }
  // A thousand identical sketches with a cap of 4 offer 4 heads per bucket.
  std::vector<Sketch> same(1000, sketches[0]);
  // Listing all pairs of 1000 would give 1000 x 999 / 2 = 499,500; the cap holds the total to 4 x
  // 1000 = 4000.
  const auto capped = candidate_pairs(same, 4);
  EXPECT_LE(capped.size(), 4u * 1000u);
  DisjointSets sets(same.size());
  for (const auto& [a, b] : capped) sets.join(a, b);
  // Joining is transitive, so pairs with a few heads are enough to link the whole bucket.
  ASSERT_EQ(sets.groups().size(), 1u);  // still one group of them all
  EXPECT_EQ(sets.groups()[0].size(), 1000u);
}

}  // namespace
}  // namespace velloran::engine
