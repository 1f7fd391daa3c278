/*
 * Rebuilds list labels from the binary tables in two stages. The constructor reads the lists, the
 * overrides and the paragraph runs; next_label then goes from a stream offset to its run, from the
 * run to an override, and from there to a list and level. The counts kept in each list change with
 * every numbered paragraph, so next_label has to be called once per paragraph and in document
 * order. Reads past the end of the data throw, and the constructor turns that into a document
 * without labels.
 */
#include "parsers/office/word_lists.h"

#include <algorithm>

#include "common/text.h"
#include "parsers/list_numbers.h"
#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

namespace {

constexpr size_t kPage = 512;                 // a formatting page of the WordDocument stream
constexpr size_t kMaxRuns = size_t{1} << 20;  // paragraph runs read from one document
constexpr size_t kMaxLists = 4096;

// Every integer read goes through this bounds check, so a wrong offset in the file ends in an
// exception and not in a read outside the stream.
uint8_t u8(std::string_view d, size_t at) {
  if (at >= d.size()) throw OfficeExtractError("a list table runs past its stream");
  return static_cast<uint8_t>(d[at]);
}
uint16_t u16(std::string_view d, size_t at) { return static_cast<uint16_t>(u8(d, at) | (u8(d, at + 1) << 8)); }
uint32_t u32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(u16(d, at)) | (static_cast<uint32_t>(u16(d, at + 2)) << 16);
}

// The bytes [fc, fc + lcb) of the table stream, or empty when they lie outside it.
std::string_view part(std::string_view table, uint32_t fc, uint32_t lcb) {
  // Comparing lcb with what is left after fc avoids the overflow that fc + lcb could have in 32
  // bits.
  if (lcb == 0 || fc > table.size() || lcb > table.size() - fc) return {};
  return table.substr(fc, lcb);
}

// The size of a property's operand, by the size code in its top bits; the
// variable ones say their own size in their first byte (a table's cell
// definitions in their first two).
size_t operand_size(std::string_view grpprl, size_t at, uint16_t sprm) {
  // The top three bits are the size code: 0x260A gives 1, a one-byte operand, and 0x460B gives 2,
  // a two-byte one. Code 6 is the variable size handled by the default.
  switch (sprm >> 13) {
    case 0:
    case 1:
      return 1;
    case 2:
    case 4:
    case 5:
      return 2;
    case 3:
      return 4;
    case 7:
      return 3;
    default:
      if (sprm == 0xD608) return static_cast<size_t>(u16(grpprl, at)) + 1;
      return static_cast<size_t>(u8(grpprl, at)) + 1;
  }
}

}  // namespace

WordLists::WordLists(std::string_view word, std::string_view table, size_t fib_blob, size_t pairs) {
  // Offset/length pairs of the file information block: paragraph
  // formatting (13), the lists (73) and their overrides (74).
  const auto pair_at = [&](size_t index) -> std::pair<uint32_t, uint32_t> {
    // A file with fewer pairs is treated as having an empty table there.
    if (index >= pairs) return {0, 0};
    return {u32(word, fib_blob + index * 8), u32(word, fib_blob + index * 8 + 4)};
  };
  try {
    const auto [fc_lst, lcb_lst] = pair_at(73);
    const auto [fc_lfo, lcb_lfo] = pair_at(74);
    if (lcb_lst == 0 || lcb_lfo == 0) return;  // a document without lists
    read_lists(table, fc_lst, lcb_lst);
    read_overrides(table, fc_lfo, lcb_lfo);
    const auto [fc_papx, lcb_papx] = pair_at(13);
    read_runs(word, table, fc_papx, lcb_papx);
  } catch (const std::exception&) {
    // Clearing the runs is enough, since next_label finds nothing without them, whatever lists
    // were already read.
    runs_.clear();  // unnumbered, as said
  }
}

void WordLists::read_lists(std::string_view table, uint32_t fc, uint32_t lcb) {
  const std::string_view lst = part(table, fc, lcb);
  if (lst.size() < 2) return;
  const size_t count = std::min<size_t>(u16(lst, 0) & 0x7FFF, kMaxLists);
  // The levels follow the list table, list by list: one for a simple list, else nine.
  size_t at = static_cast<size_t>(fc) + lcb;
  for (size_t i = 0; i < count; ++i) {
    // A two-byte count comes first, then records of 28 bytes: the list id at 0 and the flag for a
    // simple list in byte 26.
    const size_t lstf = 2 + i * 28;
    List list;
    list.id = u32(lst, lstf);
    const size_t levels = (u8(lst, lstf + 26) & 0x01) ? 1 : 9;
    for (size_t l = 0; l < levels; ++l) {
      Level level;
      // A level starts with 28 fixed bytes, holding the sizes of two property blocks in bytes 24
      // and 25. Those blocks are skipped, and the character count and text follow: with sizes 6
      // and 10, the count lies 44 bytes after the level's start. Each level's position depends on
      // the one before, so no length may be left out.
      level.start = static_cast<int32_t>(u32(table, at));
      level.format = u8(table, at + 4);
      const size_t chpx = u8(table, at + 24), papx = u8(table, at + 25);
      at += 28 + papx + chpx;
      const size_t chars = u16(table, at);
      if (chars > 255 || at + 2 + chars * 2 > table.size())
        throw OfficeExtractError("a list level runs past its stream");
      for (size_t c = 0; c < chars; ++c) level.text.push_back(u16(table, at + 2 + c * 2));
      at += 2 + chars * 2;
      list.levels.push_back(std::move(level));
    }
    // One counter per level, so an index checked against levels is also valid for counts.
    list.counts.assign(list.levels.size(), 0);
    lists_.push_back(std::move(list));
  }
}

void WordLists::read_overrides(std::string_view table, uint32_t fc, uint32_t lcb) {
  const std::string_view lfo = part(table, fc, lcb);
  if (lfo.size() < 4) return;
  const size_t count = std::min<size_t>(u32(lfo, 0), kMaxLists);
  // After the four-byte count come records of 16 bytes, of which the leading list id is kept. The
  // order matters, because a run refers to an override by its position.
  for (size_t i = 0; i < count; ++i) overrides_.push_back(u32(lfo, 4 + i * 16));
}

void WordLists::read_runs(std::string_view word, std::string_view table, uint32_t fc, uint32_t lcb) {
  const std::string_view plc = part(table, fc, lcb);
  if (plc.size() < 12) return;
  // The table holds n + 1 offsets and then n page numbers, four bytes each, which is 8n + 4 bytes.
  // With 28 bytes there are 3 pages, and their numbers begin at byte 16.
  const size_t pages = (plc.size() - 4) / 8;
  for (size_t p = 0; p < pages && runs_.size() < kMaxRuns; ++p) {
    const size_t page = (u32(plc, (pages + 1) * 4 + p * 4) & 0x3FFFFF) * kPage;
    // A page outside the stream is passed over, and the other pages still count.
    if (page > word.size() || kPage > word.size() - page) continue;
    const std::string_view fkp = word.substr(page, kPage);
    // The page's last byte is its run count. Each run needs a 4-byte offset and a 13-byte entry,
    // plus one closing offset, so at most 508 / 17 = 29 fit.
    const size_t runs = std::min<size_t>(u8(fkp, kPage - 1), (kPage - 4) / 17);
    for (size_t r = 0; r < runs; ++r) {
      Run run;
      run.fc_start = u32(fkp, r * 4);
      run.fc_end = u32(fkp, (r + 1) * 4);
      // The entry's first byte gives the place of the properties in two-byte units; 0 means there
      // are none.
      const size_t offset = static_cast<size_t>(u8(fkp, (runs + 1) * 4 + r * 13)) * 2;
      if (offset != 0 && offset < kPage - 1) {
        size_t size = u8(fkp, offset);
        size_t at = offset + 1;
        // A size byte of 5 means 9 bytes follow it; a size byte of 0 followed by 5 means 10 bytes
        // follow the second.
        size = size == 0 ? static_cast<size_t>(u8(fkp, at++)) * 2 : size * 2 - 1;
        // The paragraph's style, then its own properties.
        const std::string_view papx = fkp.substr(std::min(at, kPage), size);
        // Starts at 2 to pass the style number. Each step moves on by the two-byte code and an
        // operand of at least one byte, so the loop always ends.
        for (size_t s = 2; s + 2 <= papx.size();) {
          const uint16_t sprm = u16(papx, s);
          const size_t n = operand_size(papx, s + 2, sprm);
          // Levels run from 0 to 8, so a larger value is held to 8.
          if (sprm == 0x260A) run.ilvl = static_cast<uint8_t>(std::min<int>(u8(papx, s + 2), 8));
          if (sprm == 0x460B) run.ilfo = u16(papx, s + 2);
          s += 2 + n;
        }
      }
      // Only runs that name an override are kept, which is why next_label can subtract 1 from
      // ilfo.
      if (run.ilfo != 0 && run.ilfo < 0xF801) runs_.push_back(run);
    }
  }
  // The binary search in next_label needs ascending starts, and pages need not come in that order.
  std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.fc_start < b.fc_start; });
}

std::u32string WordLists::next_label(uint32_t fc) {
  // Finds the first run starting after fc, so the one before it is the only candidate. For runs
  // 100-150 and 150-200, offset 150 belongs to the second, as the end is exclusive.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), fc, [](uint32_t v, const Run& r) { return v < r.fc_start; });
  if (it == runs_.begin()) return {};
  const Run& run = *std::prev(it);
  if (fc >= run.fc_end || run.ilfo > overrides_.size()) return {};
  const uint32_t id = overrides_[run.ilfo - 1];
  auto list = std::find_if(lists_.begin(), lists_.end(), [id](const List& l) { return l.id == id; });
  if (list == lists_.end() || run.ilvl >= list->levels.size()) return {};
  // This level counts on; the levels under it start again.
  const Level& level = list->levels[run.ilvl];
  int32_t& count = list->counts[run.ilvl];
  // A count of 0 means no paragraph yet, so a level starting at 3 gives 3, 4, 5.
  count = count == 0 ? level.start : count + 1;
  // After 1.1 and 1.2, a new paragraph at the top level gives 2, and the next one below it is 2.1
  // again.
  for (size_t deeper = run.ilvl + 1; deeper < list->counts.size(); ++deeper) list->counts[deeper] = 0;
  // Checked after counting, so a level that shows nothing still advances and restarts the levels
  // below.
  if (level.format == 255) return {};
  std::u32string label;
  for (char32_t c : level.text) {
    // Values below 9 are placeholders: a 0, a full stop and a 1 become "2.3" when the first two
    // levels stand at 2 and 3.
    if (c >= 9) {
      label.push_back(c);
      continue;
    }
    if (c >= list->levels.size()) continue;
    const Level& shown = list->levels[c];
    // A higher level that has had no paragraph yet shows its start value, not 0.
    const int32_t n = std::max(list->counts[c], shown.start);
    const char style = shown.format == 1   ? 'I'
                       : shown.format == 2 ? 'i'
                       : shown.format == 3 ? 'A'
                       : shown.format == 4 ? 'a'
                                           : '1';
    std::string number = list_number(n, style, true);
    // Format 22 pads to two digits: 7 is written as "07", while 12 stays as it is.
    if (shown.format == 22 && n < 10) number = "0" + number;
    for (char d : number) label.push_back(static_cast<unsigned char>(d));
  }
  // Symbol-font bullets sit in the private area; they read as a bullet.
  for (char32_t& c : label) {
    if (c >= 0xF000 && c <= 0xF0FF) c = U'\u2022';
  }
  return label;
}

}  // namespace velloran::ingestion::office
