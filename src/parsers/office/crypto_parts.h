// What the readers of encrypted Office files share: the password as the
// formats hash it, little-endian block numbers, and one digest call. Not
// for use outside office/.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace velloran::ingestion::office::crypto {

// The password's UTF-16LE bytes (the built-in one is ASCII).
inline std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

inline std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace velloran::ingestion::office::crypto
