// How alike two documents' words are, for finding copies among a Matter's
// documents: a fixed-size MinHash sketch of each document's word shingles,
// the resemblance two sketches estimate, and the candidate pairs a banded
// index over many sketches proposes.
//
// Invariants:
//  - A sketch depends on the words alone, never on their page breaks or
//    positions, so a scan read by OCR and the typed file it was printed
//    from sketch alike when their words agree.
//  - Words are compared as `sketch_word` makes them: case folded, edge
//    punctuation and quote markers gone; a word of nothing is dropped.
//  - The resemblance of two sketches estimates the Jaccard resemblance of
//    their sets of two-word shingles; equal word sequences give 1 and
//    sketches of no words resemble nothing (0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::engine {

inline constexpr size_t kSketchSize = 128;
// Pairs of words: one word misread in forty still leaves nine shingles in
// ten shared, where longer shingles would part a scan from its original
// over one OCR slip.
inline constexpr size_t kShingleWords = 2;
// The banded index: kSketchBands bands of kSketchSize / kSketchBands values.
// Two sketches share a band's bucket with probability r^8 at resemblance r:
// a pair at 0.9 is proposed with near certainty (1 - 1.3e-4), one at 0.5
// about one time in sixteen, to be measured and set aside.
inline constexpr size_t kSketchBands = 16;
// Near-duplicates resemble at least this much.
inline constexpr double kNearResemblance = 0.9;

struct Sketch {
  std::array<uint64_t, kSketchSize> mins{};
  int64_t words = 0;  // the words sketched
  bool empty() const { return words == 0; }
};

// One word as sketches compare it; empty when nothing of it is left.
std::string sketch_word(std::string_view word);
// The comparable words of a text, in order.
std::vector<std::string> sketch_words(std::string_view text);

Sketch sketch_of(const std::vector<std::string>& words);

// The share of equal minimum values: an estimate of the shingles' Jaccard
// resemblance, 0 when either sketch holds no words.
double resemblance(const Sketch& a, const Sketch& b);

// The sketch as 16 hexadecimal digits per value and back (none for text of
// another shape); the word count is kept beside it.
std::string sketch_hex(const Sketch& sketch);
std::optional<Sketch> sketch_from_hex(std::string_view hex, int64_t words);

// Index pairs (i < j) among `sketches` sharing a band, each once, sorted.
// A bucket holding more than `bucket_cap` sketches offers each of its
// members only the first `bucket_cap` of it, so a Matter of a thousand
// copies of one form costs a thousand comparisons per band, not a million.
std::vector<std::pair<size_t, size_t>> candidate_pairs(const std::vector<Sketch>& sketches, size_t bucket_cap = 64);

// Disjoint sets over 0..n-1, with path halving and union by size.
class DisjointSets {
 public:
  explicit DisjointSets(size_t n);
  size_t find(size_t i);
  void join(size_t a, size_t b);
  // The sets of more than one member, each in ascending order, ordered by
  // their first member.
  std::vector<std::vector<size_t>> groups();

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> size_;
};

}  // namespace velloran::engine
