// Read-only access to the parts of a zip package (an Office Open XML file),
// bounded against hostile archives: a part's declared and actual sizes are
// both held to a limit, and so is everything one package unpacks, so a zip
// bomb ends in ZipPackageError, not in memory exhaustion. The parts read are
// XML markup, parsed whole; the limits keep a parsed part (several times its
// size) well under a gigabyte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;
typedef struct zip_error zip_error_t;

namespace velloran::ingestion::office {

class ZipPackageError : public Error {
 public:
  using Error::Error;
};

inline constexpr size_t kMaxPartBytes = size_t{64} << 20;      // one part, unpacked
inline constexpr size_t kMaxPackageBytes = size_t{128} << 20;  // every part read from one package

class ZipPackage {
 public:
  // Over the whole file's bytes (kept by the package). ZipPackageError when
  // they are not a readable zip.
  explicit ZipPackage(std::string bytes);
  // Over the file at `path`, read from disk part by part (the package's
  // media, however large, is never read).
  static std::unique_ptr<ZipPackage> from_file(const std::filesystem::path& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Part names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  bool has(std::string_view name) const;
  // The part's bytes; nullopt when there is no such part. ZipPackageError
  // when it cannot be read, is larger than kMaxPartBytes or would take the
  // package's parts read past kMaxPackageBytes.
  std::optional<std::string> read(std::string_view name) const;

 private:
  ZipPackage() = default;
  void open(zip_source_t* source, zip_error_t* error);

  std::string bytes_;
  zip_t* archive_ = nullptr;
  std::vector<std::string> names_;
  mutable size_t unpacked_ = 0;  // bytes of every part read so far
};

// "word/document.xml" + "media/a.png" relative to the part's folder, with
// "../" resolved and a leading "/" meaning the package root.
std::string resolve_part_name(std::string_view from_part, std::string_view target);

}  // namespace velloran::ingestion::office
