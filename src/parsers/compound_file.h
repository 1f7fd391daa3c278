// Read-only access to a compound file (the container of legacy Office
// documents and Outlook messages): its storages, streams and their bytes.
//
// The reader is bounded by the file itself: every sector number is checked
// against the file and the allocation table before it is used, every chain
// walk remembers what it has seen and stops at 4,000,000 sectors, and the
// directory's sibling trees are walked iteratively with a visited set. A
// malformed file therefore always ends in a CfbError, never in a loop, an
// unbounded walk or a read past the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace velloran::ingestion {

class CfbError : public Error {
 public:
  using Error::Error;
};

struct CfbEntry {
  enum class Type { kEmpty = 0, kStorage = 1, kStream = 2, kRoot = 5 };
  uint32_t index = 0;  // in the directory
  std::string name;    // decoded, trailing NULs removed
  Type type = Type::kEmpty;
  uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF;
  uint32_t start_sector = 0;
  uint64_t size = 0;
};

class CompoundFile {
 public:
  // Over the whole file's bytes (kept, not copied again).
  explicit CompoundFile(std::string data);

  const CfbEntry& root() const { return directory_.front(); }
  // The entries directly inside a storage (or the root), sorted by name.
  std::vector<CfbEntry> children(const CfbEntry& storage) const;
  // A stream's bytes.
  std::string read(const CfbEntry& stream) const;
  // The child of `storage` named `name`, if any.
  const CfbEntry* find(const CfbEntry& storage, std::string_view name) const;

 private:
  std::vector<uint32_t> chain(uint32_t start, const std::vector<uint32_t>& table) const;
  std::string_view sector(uint32_t n) const;
  std::string read_chain(uint32_t start) const;

  std::string data_;
  uint32_t sector_size_ = 512;
  uint32_t mini_cutoff_ = 4096;
  uint64_t sector_count_ = 0;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<CfbEntry> directory_;
};

}  // namespace velloran::ingestion
