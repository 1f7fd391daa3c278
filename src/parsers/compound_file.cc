/*
 * Opens a compound file held in memory and hands out its entries and stream bytes. The constructor
 * does all the structural parsing, and its order matters: the header gives the sector size and
 * count that sector() relies on, then the allocation table is assembled, and only then can
 * read_chain() follow the directory, the mini FAT and the mini stream. After that nothing changes:
 * read() picks the table that holds a stream's chain, while children() and find() walk the parsed
 * directory.
 */
#include "parsers/compound_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/text.h"

namespace velloran::ingestion {

namespace {

// Values above this are markers rather than positions, so sector() and chain() refuse them as
// sector numbers.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kMaxChain = 4'000'000;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Little-endian: bytes 0C 00 give 12. The casts keep a byte such as 0xD0 from being sign-extended
// where char is signed. The caller must make sure that at + 1 lies inside `d`.
uint16_t u16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t u32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(u16(d, at)) | (static_cast<uint32_t>(u16(d, at + 2)) << 16);
}
uint64_t u64(std::string_view d, size_t at) {
  return static_cast<uint64_t>(u32(d, at)) | (static_cast<uint64_t>(u32(d, at + 4)) << 32);
}

// UTF-16LE with bad sequences replaced and trailing NULs removed.
std::string utf16_name(std::string_view bytes) {
  std::string out = utf16le_to_utf8(bytes);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::vector<uint32_t> as_entries(std::string_view bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = u32(bytes, i * 4);
  return out;
}

}  // namespace

CompoundFile::CompoundFile(std::string data) : data_(std::move(data)) {
  // The length test covers each fixed header read below, the furthest ending at byte 511 (76 + 4 *
  // 108 + 3).
  if (data_.size() < 512 || std::memcmp(data_.data(), kSignature, 8) != 0) {
    throw CfbError("not a compound file (bad signature)");
  }
  const uint16_t shift = u16(data_, 30);
  if (shift != 9 && shift != 12) throw CfbError("unsupported sector size 2^" + std::to_string(shift));
  const uint16_t mini_shift = u16(data_, 32);
  if (mini_shift != 6) throw CfbError("unsupported mini-sector size 2^" + std::to_string(mini_shift));
  sector_size_ = 1u << shift;
  // The header fills sector -1; a file too short to hold it whole has no
  // sectors at all.
  sector_count_ = data_.size() >= sector_size_ ? data_.size() / sector_size_ - 1 : 0;
  const uint32_t fat_sectors = u32(data_, 44);
  const uint32_t first_directory = u32(data_, 48);
  mini_cutoff_ = u32(data_, 56);
  const uint32_t first_mini_fat = u32(data_, 60);
  const uint32_t first_difat = u32(data_, 68);

  // The FAT's own sectors: the header's 109, then the DIFAT chain.
  std::vector<uint32_t> fat_list;
  for (int i = 0; i < 109; ++i) fat_list.push_back(u32(data_, 76 + 4 * static_cast<size_t>(i)));
  std::unordered_set<uint32_t> seen;
  uint32_t difat = first_difat;
  // The last slot of a DIFAT sector links to the next one: a 512-byte sector holds 127 FAT sector
  // numbers, then the link at byte 508.
  const uint32_t per_difat = sector_size_ / 4 - 1;
  for (size_t steps = 0; difat != kEndOfChain && difat != kFree; ++steps) {
    if (steps >= kMaxChain) throw CfbError("sector chain is implausibly long");
    if (!seen.insert(difat).second) throw CfbError("sector chain loops");
    const std::string_view s = sector(difat);
    for (uint32_t i = 0; i < per_difat; ++i) fat_list.push_back(u32(s, 4 * i));
    difat = u32(s, 4 * per_difat);
  }
  if (fat_list.size() > fat_sectors) fat_list.resize(fat_sectors);
  // Each sector of the file holds a part of the table at most once, so the
  // table is never larger than the file: a list naming one sector over and
  // over would otherwise copy it for every mention.
  std::string fat_bytes;
  std::unordered_set<uint32_t> in_table;
  for (uint32_t n : fat_list) {
    if (n == kFree || n == kEndOfChain) continue;
    if (!in_table.insert(n).second) throw CfbError("the allocation table names sector " + std::to_string(n) + " twice");
    // Append order sets the numbering: with 512-byte sectors, the second one appended supplies
    // entries 128 to 255.
    fat_bytes.append(sector(n));
  }
  fat_ = as_entries(fat_bytes);

  const std::string dir = read_chain(first_directory);
  for (size_t at = 0; at + 128 <= dir.size(); at += 128) {
    CfbEntry e;
    e.index = static_cast<uint32_t>(directory_.size());
    // The name field is 64 bytes long, so a larger stored length is clamped before it can run into
    // the type byte at 66.
    const uint16_t name_bytes = std::min<uint16_t>(u16(dir, at + 64), 64);
    e.name = utf16_name(std::string_view(dir).substr(at, name_bytes));
    const auto type = static_cast<unsigned char>(dir[at + 66]);
    // An entry of unknown type is kept as kEmpty, not dropped, because left, right and child refer
    // to entries by their position in directory_.
    e.type = (type == 1 || type == 2 || type == 5) ? static_cast<CfbEntry::Type>(type) : CfbEntry::Type::kEmpty;
    e.left = u32(dir, at + 68);
    e.right = u32(dir, at + 72);
    e.child = u32(dir, at + 76);
    e.start_sector = u32(dir, at + 116);
    e.size = u64(dir, at + 120);
    directory_.push_back(std::move(e));
  }
  if (directory_.empty() || directory_.front().type != CfbEntry::Type::kRoot) {
    throw CfbError("the first directory entry is not the root");
  }
  if (first_mini_fat != kEndOfChain && first_mini_fat != kFree) mini_fat_ = as_entries(read_chain(first_mini_fat));
  // The root entry's own chain holds the mini stream, which is cut to the root's size to shed the
  // last sector's padding.
  mini_stream_ = read_chain(root().start_sector);
  if (mini_stream_.size() > root().size) mini_stream_.resize(root().size);
}

std::string_view CompoundFile::sector(uint32_t n) const {
  if (n > kMaxRegularSector || n >= sector_count_)
    throw CfbError("sector " + std::to_string(n) + " is outside the file");
  // The header takes the first sector's place, so sector 0 of a file with 512-byte sectors starts
  // at byte 512. The view points into data_.
  const size_t at = (static_cast<size_t>(n) + 1) * sector_size_;
  return std::string_view(data_).substr(at, sector_size_);
}

// Each table entry names the sector after it: with table {2, end, 1}, a start of 0 gives 0, 2, 1.
// A start that is itself an end or free marker gives an empty chain. Both FAT and mini FAT are
// walked this way.
std::vector<uint32_t> CompoundFile::chain(uint32_t start, const std::vector<uint32_t>& table) const {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  for (uint32_t n = start; n != kEndOfChain && n != kFree;) {
    if (n > kMaxRegularSector || n >= table.size())
      throw CfbError("sector chain leaves the file at " + std::to_string(n));
    if (!seen.insert(n).second) throw CfbError("sector chain loops");
    if (out.size() >= kMaxChain) throw CfbError("sector chain is implausibly long");
    out.push_back(n);
    n = table[n];
  }
  return out;
}

std::string CompoundFile::read_chain(uint32_t start) const {
  std::string out;
  for (uint32_t n : chain(start, fat_)) out.append(sector(n));
  return out;
}

std::string CompoundFile::read(const CfbEntry& e) const {
  if (e.type != CfbEntry::Type::kStream) throw CfbError("'" + e.name + "' is not a stream");
  if (e.size == 0) return "";
  std::string out;
  // Streams under the cutoff live in 64-byte pieces of mini_stream_, numbered by the mini FAT;
  // larger ones occupy whole sectors of the file.
  if (e.size < mini_cutoff_) {
    for (uint32_t n : chain(e.start_sector, mini_fat_)) {
      const size_t at = static_cast<size_t>(n) * 64;
      if (at >= mini_stream_.size()) throw CfbError("mini stream is shorter than its chain");
      out.append(mini_stream_, at, 64);
    }
  } else {
    out = read_chain(e.start_sector);
  }
  // Chains come in whole units: 5000 bytes in 512-byte sectors arrive as 5120, and the last 120
  // are cut.
  if (out.size() > e.size) out.resize(static_cast<size_t>(e.size));
  return out;
}

std::vector<CfbEntry> CompoundFile::children(const CfbEntry& storage) const {
  std::vector<CfbEntry> out;
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> stack{storage.child};
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    // A link outside the directory, or one already followed, just ends that branch; unlike a bad
    // sector number, it does not throw.
    if (i == kNoEntry || i >= directory_.size() || !seen.insert(i).second) continue;
    const CfbEntry& e = directory_[i];
    if (e.type != CfbEntry::Type::kEmpty) out.push_back(e);
    // Only sibling links are followed, never e.child, so the contents of nested storages stay out
    // of the result.
    stack.push_back(e.right);
    stack.push_back(e.left);
  }
  std::sort(out.begin(), out.end(), [](const CfbEntry& a, const CfbEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Entry names compare without case, as the format orders them: writers
// differ ("Workbook", "WORKBOOK", "__substg1.0_0037001f"). Letters beyond
// ASCII are compared as they are.
bool same_entry_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

const CfbEntry* CompoundFile::find(const CfbEntry& storage, std::string_view name) const {
  for (const CfbEntry& e : children(storage)) {
    // children() returns copies that die with this call, so the pointer is taken from directory_
    // through the entry's index. Where names differ only in case, the first in byte order wins:
    // "WORKBOOK" before "Workbook".
    if (same_entry_name(e.name, name)) return &directory_[e.index];
  }
  return nullptr;
}

}  // namespace velloran::ingestion
