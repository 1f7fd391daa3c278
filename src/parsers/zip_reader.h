// Reading a zip from outside (a delivered pack, a handoff bundle) without
// trusting it: members are listed once from the central directory and
// addressed by their place in that list, so two members of one name stay
// apart; a member is streamed in pieces, never held whole unless asked, and
// its CRC and declared length are checked as it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;

namespace velloran::ingestion {

struct ZipMember {
  std::string name;
  uint64_t size = 0;  // as the directory declares it
  bool directory = false;
  std::optional<int64_t> modified;  // seconds since the epoch, as the entry records it
};

class ZipReader {
 public:
  // `strict` also checks that the archive's records agree with each other
  // (what a tampered or truncated file breaks). Error when the zip cannot be
  // opened.
  explicit ZipReader(const std::filesystem::path& zip_path, bool strict = false);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipMember>& members() const { return members_; }
  // The member's bytes handed to `sink` piece by piece. Error when they
  // cannot be read, fail their CRC, or differ in length from the declared size.
  void read(size_t index, const std::function<void(std::string_view)>& sink) const;
  // The whole member; Error as above, or when it declares more than `limit` bytes.
  std::string read_all(size_t index, uint64_t limit) const;

 private:
  zip_t* archive_ = nullptr;
  std::vector<ZipMember> members_;
};

// True when `name`, taken as a path in the folder a zip is unpacked into,
// could lead outside it: empty, absolute (a leading "/" or "\\", a drive
// letter), or with a ".." part, "\\" counting as a separator too.
bool escapes_folder(std::string_view name);

}  // namespace velloran::ingestion
