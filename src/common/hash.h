// SHA-256 and SHA-1 digests as lower-case hexadecimal text, over bytes in
// memory, streamed in pieces, or over a whole file read in large blocks.
// Every function throws `Error` if the crypto library fails and `ValueError`
// if a file cannot be read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velloran {

// Lower-case hexadecimal text of raw bytes.
std::string hex_encode(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256. Not copyable; one instance per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Finishes the digest; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran
