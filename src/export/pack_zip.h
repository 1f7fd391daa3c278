// The pack's zip: every regular file under a folder, in sorted order of
// relative path, stored under one root folder with "/" separators, deflated,
// ZIP64 where sizes need it. Written beside the target and renamed over it,
// so a failed zip never leaves a half-written pack under the pack's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;

namespace velloran::exporting {

// The files under `folder`, as relative "/"-separated paths in byte order.
std::vector<std::string> sorted_relative_files(const std::filesystem::path& folder);

// Zips `folder`'s files as "<root_name>/<relative path>" into `zip_path`.
// Throws Error with libzip's message on failure.
void zip_folder(const std::filesystem::path& folder, const std::string& root_name,
                const std::filesystem::path& zip_path);

// A zip opened for reading, its members listed once in the order of its
// central directory. Members are addressed by their place in that list, so
// two members of the same name stay apart.
struct ZipMember {
  std::string name;
  uint64_t size = 0;  // as the directory declares it
  bool directory = false;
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

// The member names of an existing zip, and one member's bytes. Error when
// the zip cannot be opened or the member read.
std::vector<std::string> zip_member_names(const std::filesystem::path& zip_path);
std::string read_zip_member(const std::filesystem::path& zip_path, const std::string& name);

}  // namespace velloran::exporting
