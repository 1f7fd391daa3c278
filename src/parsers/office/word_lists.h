// The numbers and bullets a Word 97-2003 document shows before its list
// paragraphs. The binary format stores no list text: each paragraph's
// formatting names a list (through the list-override table) and a level,
// and each list level says how its number is written ("%1.", "(%2)", a
// bullet) and where it starts. This reads those tables and counts the
// paragraphs as Word does, in document order.
//
// Best effort by design: a table that cannot be read leaves the paragraphs
// unnumbered, never fails the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::ingestion::office {

class WordLists {
 public:
  // `word` and `table` are the WordDocument and table streams; `fib_blob`
  // is where the file's offset/length pairs begin in `word`, `pairs` how
  // many it holds.
  WordLists(std::string_view word, std::string_view table, size_t fib_blob, size_t pairs);

  // The list text ("1.", "a)", "•") of the paragraph whose mark lies at
  // stream offset `fc`, advancing the list's count; empty for a paragraph
  // in no list (or in one that shows nothing).
  std::u32string next_label(uint32_t fc);

 private:
  struct Run {
    uint32_t fc_start = 0, fc_end = 0;
    uint16_t ilfo = 0;  // 1-based into overrides_; 0: no list
    uint8_t ilvl = 0;
  };
  struct Level {
    int32_t start = 1;
    uint8_t format = 0;   // nfc: 0 decimal, 1/2 roman, 3/4 letters, 23 bullet, 255 none
    uint8_t follow = 0;   // after the text: 0 a tab, 1 a blank, 2 nothing
    std::u32string text;  // characters 0-8 stand for the levels' numbers
  };
  struct List {
    uint32_t id = 0;
    std::vector<Level> levels;
    std::vector<int32_t> counts;  // per level; 0 before its first paragraph
  };
  void read_runs(std::string_view word, std::string_view table, uint32_t fc, uint32_t lcb);
  void read_lists(std::string_view table, uint32_t fc, uint32_t lcb);
  void read_overrides(std::string_view table, uint32_t fc, uint32_t lcb);

  std::vector<Run> runs_;  // in stream order
  std::vector<List> lists_;
  std::vector<uint32_t> overrides_;  // list id of each override, by ilfo - 1
};

}  // namespace velloran::ingestion::office
