/*
 * Estimates how alike texts are without comparing them in full, by the method known as MinHash.
 * sketch_words cleans a text into words, sketch_of hashes each run of neighbouring words and keeps
 * the smallest value under each of a fixed set of permutations, and resemblance counts the places
 * where two sketches agree. candidate_pairs finds the pairs worth that comparison by bucketing
 * parts of the sketches, and DisjointSets gathers joined items into groups. Sketches compare only
 * if made with the same constants, so changing a seed, a multiplier or the word cleaning makes
 * sketches kept as hex useless against new ones.
 */
#include "engine_types/resemblance.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "common/text.h"
#include "common/unicode.h"

namespace velloran::engine {

namespace {

// Punctuation that may open or close a word without being part of it:
// quote markers of a reply, brackets, dashes and quotation marks of every
// common kind. Letters and digits inside a word are never touched.
bool is_edge_mark(char32_t c) {
  if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  switch (c) {
    case 0x00A0:  // no-break space
    case 0x00AB:  // «
    case 0x00BB:  // »
    case 0x00B7:  // ·
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x2022:  // •
    case 0x2026:  // …
    case 0x2039:
    case 0x203A:
      return true;
    default:
      return false;
  }
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the running hash as its start, so several words can be chained into one value.
uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// splitmix64: the fixed multipliers and offsets of the sketch's permutations.
uint64_t splitmix(uint64_t& state) {
  // The state moves on with each call, so the sequence depends on nothing but the starting seed.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Permutations {
  std::array<uint64_t, kSketchSize> mul{};
  std::array<uint64_t, kSketchSize> add{};
  Permutations() {
    uint64_t state = 0x5eed0f5e11a7ULL;
    for (size_t i = 0; i < kSketchSize; ++i) {
      mul[i] = splitmix(state) | 1;  // odd: a bijection of the 64-bit values
      add[i] = splitmix(state);
    }
  }
};

const Permutations& permutations() {
  static const Permutations p;
  return p;
}

}  // namespace

std::string sketch_word(std::string_view word) {
  bool ascii = true;
  for (unsigned char c : word) ascii = ascii && c < 0x80;
  // ASCII text is unchanged by compatibility normalisation, so it skips the Unicode work and is
  // lower-cased directly.
  if (ascii) {
    size_t b = 0, e = word.size();
    while (b < e && is_edge_mark(static_cast<unsigned char>(word[b]))) ++b;
    while (e > b && is_edge_mark(static_cast<unsigned char>(word[e - 1]))) --e;
    std::string out(word.substr(b, e - b));
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }
  // Normalising comes first, so that full-width letters and ligatures are already in plain form
  // when the edges are trimmed.
  std::u32string cps = utf8_decode(nfkc(word));
  size_t b = 0, e = cps.size();
  while (b < e && (is_edge_mark(cps[b]) || is_control_or_format(cps[b]))) ++b;
  while (e > b && (is_edge_mark(cps[e - 1]) || is_control_or_format(cps[e - 1]))) --e;
  std::u32string kept;
  for (size_t i = b; i < e; ++i) {
    if (!is_control_or_format(cps[i])) kept.push_back(cps[i]);  // a soft hyphen inside a word
  }
  return casefold(utf8_encode(kept));
}

std::vector<std::string> sketch_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank_byte(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_blank_byte(text[j])) ++j;
    if (j > i) {
      std::string w = sketch_word(text.substr(i, j - i));
      // A lone dash or a reply's ">" trims to nothing and is dropped, so it does not alter the
      // runs of words around it.
      if (!w.empty()) out.push_back(std::move(w));
    }
    i = j;
  }
  return out;
}

Sketch sketch_of(const std::vector<std::string>& words) {
  Sketch s;
  // Starting at the largest value lets the first shingle set every slot. A text without words
  // keeps this fill.
  s.mins.fill(std::numeric_limits<uint64_t>::max());
  s.words = static_cast<int64_t>(words.size());
  if (words.empty()) return s;
  const Permutations& p = permutations();
  // A text shorter than a shingle is one shingle of all its words.
  const size_t n = words.size() < kShingleWords ? 1 : words.size() - kShingleWords + 1;
  const size_t width = std::min(words.size(), kShingleWords);
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t k = 0; k < width; ++k) {
      h = fnv1a(h, words[i + k]);
      // The separator keeps word boundaries in the hash: "ab" "c" and "a" "bc" would otherwise
      // give the same value.
      h = fnv1a(h, "\x1f");
    }
    for (size_t k = 0; k < kSketchSize; ++k) {
      // Unsigned arithmetic wraps by definition, and each step can be undone, so different shingle
      // hashes stay different in every slot.
      uint64_t v = h * p.mul[k] + p.add[k];
      v ^= v >> 29;
      // A repeated shingle gives the same values again and changes no minimum, so the sketch
      // reflects which shingles occur, not how often.
      s.mins[k] = std::min(s.mins[k], v);
    }
  }
  return s;
}

double resemblance(const Sketch& a, const Sketch& b) {
  // Two empty sketches hold the same fill in every slot and would otherwise score 1.0.
  if (a.empty() || b.empty()) return 0.0;
  size_t same = 0;
  // The share of equal slots estimates the shingles in common divided by all distinct shingles of
  // both texts.
  for (size_t k = 0; k < kSketchSize; ++k) same += a.mins[k] == b.mins[k];
  return static_cast<double>(same) / static_cast<double>(kSketchSize);
}

std::string sketch_hex(const Sketch& sketch) {
  std::string out;
  out.reserve(kSketchSize * 16);
  char buf[17];
  for (uint64_t v : sketch.mins) {
    // Zero-padded to 16 digits, which sketch_from_hex relies on to find each value by position.
    // The word count is not in the text and has to be kept beside it.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    out += buf;
  }
  return out;
}

std::optional<Sketch> sketch_from_hex(std::string_view hex, int64_t words) {
  // The exact length makes every index below valid.
  if (hex.size() != kSketchSize * 16 || words < 0) return std::nullopt;
  Sketch s;
  s.words = words;
  for (size_t k = 0; k < kSketchSize; ++k) {
    uint64_t v = 0;
    for (size_t d = 0; d < 16; ++d) {
      const char c = hex[k * 16 + d];
      // Accepts lower-case digits only, the form sketch_hex writes.
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      v = (v << 4) | static_cast<uint64_t>(digit);
    }
    s.mins[k] = v;
  }
  return s;
}

// Two sketches become a pair when all rows of at least one band agree, so close texts are very
// likely to meet and unlike ones seldom do. A pair is only a candidate; its resemblance is still
// to be computed.
std::vector<std::pair<size_t, size_t>> candidate_pairs(const std::vector<Sketch>& sketches, size_t bucket_cap) {
  constexpr size_t rows = kSketchSize / kSketchBands;
  std::vector<std::pair<size_t, size_t>> pairs;
  std::unordered_map<uint64_t, std::vector<size_t>> buckets;
  for (size_t band = 0; band < kSketchBands; ++band) {
    buckets.clear();
    for (size_t i = 0; i < sketches.size(); ++i) {
      // Empty sketches are all alike and would fill one bucket with meaningless pairs.
      if (sketches[i].empty()) continue;
      uint64_t h = 0xcbf29ce484222325ULL ^ band;
      for (size_t r = 0; r < rows; ++r) {
        h ^= sketches[i].mins[band * rows + r];
        h *= 0x100000001b3ULL;
        h ^= h >> 32;
      }
      buckets[h].push_back(i);
    }
    for (const auto& [key, members] : buckets) {
      // Keeps a crowded bucket from growing quadratically: with a cap of 2, five members give 4 +
      // 3 = 7 pairs instead of 10. A cap of 0 counts as 1, so each member is still paired with the
      // first.
      const size_t heads = std::min(members.size(), std::max<size_t>(bucket_cap, 1));
      for (size_t a = 0; a < heads; ++a) {
        for (size_t b = a + 1; b < members.size(); ++b) pairs.emplace_back(members[a], members[b]);
      }
    }
  }
  // A pair that agrees in several bands is listed once for each. Members are added in index order,
  // so the smaller index is always first and sorting brings the repeats together.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

DisjointSets::DisjointSets(size_t n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0); }

size_t DisjointSets::find(size_t i) {
  while (parent_[i] != i) {
    // Points each visited item at its grandparent, which shortens the path for later calls; this
    // is why find is not const.
    parent_[i] = parent_[parent_[i]];
    i = parent_[i];
  }
  return i;
}

void DisjointSets::join(size_t a, size_t b) {
  a = find(a);
  b = find(b);
  if (a == b) return;
  // The smaller set goes under the larger, which keeps the trees shallow. Only the size held at a
  // root is kept current.
  if (size_[a] < size_[b]) std::swap(a, b);
  parent_[b] = a;
  size_[a] += size_[b];
}

std::vector<std::vector<size_t>> DisjointSets::groups() {
  std::unordered_map<size_t, std::vector<size_t>> by_root;
  // Indices are visited in ascending order, so each group is sorted and its front is its smallest
  // member. The sort below uses that to give an order that does not depend on the hash map.
  for (size_t i = 0; i < parent_.size(); ++i) by_root[find(i)].push_back(i);
  std::vector<std::vector<size_t>> out;
  for (auto& [root, members] : by_root) {
    if (members.size() > 1) out.push_back(std::move(members));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  return out;
}

}  // namespace velloran::engine
