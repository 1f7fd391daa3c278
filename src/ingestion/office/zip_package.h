// Read-only access to the parts of a zip package (an Office Open XML file),
// bounded against hostile archives: a part's declared and actual sizes are
// both held to a limit, so a zip bomb ends in ZipPackageError, not in
// memory exhaustion.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace velloran::ingestion::office {

class ZipPackageError : public Error {
 public:
  using Error::Error;
};

inline constexpr size_t kMaxPartBytes = size_t{256} << 20;  // one part, uncompressed

class ZipPackage {
 public:
  // Over the whole file's bytes (kept by the package). ZipPackageError when
  // they are not a readable zip.
  explicit ZipPackage(std::string bytes);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Part names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  bool has(std::string_view name) const;
  // The part's bytes; nullopt when there is no such part. ZipPackageError
  // when it cannot be read or is larger than kMaxPartBytes.
  std::optional<std::string> read(std::string_view name) const;

 private:
  std::string bytes_;
  zip_t* archive_ = nullptr;
  std::vector<std::string> names_;
};

// "word/document.xml" + "media/a.png" relative to the part's folder, with
// "../" resolved and a leading "/" meaning the package root.
std::string resolve_part_name(std::string_view from_part, std::string_view target);

}  // namespace velloran::ingestion::office
