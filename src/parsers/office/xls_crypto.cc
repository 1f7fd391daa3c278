/*
 * Decrypts an RC4-encrypted workbook stream where it lies. decrypt_biff8 walks the plain records
 * to FILEPASS, scheme_of turns that record into a Scheme, and verifies tests the password against
 * it. Only then does a second walk decrypt the later records, with a key that block_key derives
 * anew for each 1,024-byte block. Key bytes are tied to absolute stream positions, so decryption
 * changes no lengths or offsets.
 */
#include "parsers/office/xls_crypto.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "parsers/office/crypto_parts.h"

namespace velloran::ingestion::office {

namespace {

using crypto::digest;
using crypto::le32;
using crypto::utf16le;

constexpr size_t kBlock = 1024;  // the key changes every 1,024 bytes of the stream

// Reads past the end give 0 and do not throw, so callers check sizes wherever 0 could pass for a
// real value.
uint16_t u16(const std::string& s, size_t at) {
  return at + 2 <= s.size()
             ? static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8)
             : 0;
}

uint32_t u32(const std::string& s, size_t at) {
  return at + 4 <= s.size() ? static_cast<uint32_t>(u16(s, at)) | static_cast<uint32_t>(u16(s, at + 2)) << 16 : 0;
}

// RC4 itself (the library's lives in a provider not always loaded).
class Rc4 {
 public:
  // The key must not be empty, as its length is the divisor that repeats it over the 256 steps.
  explicit Rc4(const std::string& key) {
    for (int k = 0; k < 256; ++k) s_[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (size_t k = 0; k < 256; ++k) {
      j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
      std::swap(s_[k], s_[j]);
    }
  }
  // Gives one key byte per call and can only go forward; the casts keep both indexes within 0 to
  // 255.
  uint8_t next() {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
  }

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

struct Scheme {
  bool cryptoapi = false;
  std::string salt;
  size_t key_bytes = 16;                // CryptoAPI: KeySize/8 (40 bits when 0)
  std::string verifier, verifier_hash;  // encrypted
};

// The password and salt stay the same for the whole stream; only the block number makes the keys
// differ.
std::string block_key(const Scheme& s, const std::string& password, uint32_t block) {
  if (s.cryptoapi) {
    const std::string h = digest(EVP_sha1(), digest(EVP_sha1(), s.salt + utf16le(password)) + le32(block));
    std::string key = h.substr(0, s.key_bytes);
    if (s.key_bytes == 5) key.append(11, '\0');  // a 40-bit key is used as 128 bits
    return key;
  }
  const std::string h0 = digest(EVP_md5(), utf16le(password)).substr(0, 5);
  std::string buffer;
  // Sixteen copies of 5 hash bytes and 16 salt bytes make 336 bytes to hash. Five bytes of that
  // result and the four-byte block number then give the 16-byte key.
  for (int i = 0; i < 16; ++i) buffer += h0 + s.salt;
  const std::string h1 = digest(EVP_md5(), buffer).substr(0, 5);
  return digest(EVP_md5(), h1 + le32(block));
}

std::optional<Scheme> scheme_of(const std::string& d) {
  if (u16(d, 0) != 1) return std::nullopt;  // 0 is XOR obfuscation
  const uint16_t major = u16(d, 2), minor = u16(d, 4);
  Scheme s;
  if (major == 1 && minor == 1) {
    // Six bytes of versions are followed by three fields of 16 bytes, so 54 bytes are needed.
    if (d.size() < 6 + 48) return std::nullopt;
    s.salt = d.substr(6, 16);
    s.verifier = d.substr(22, 16);
    s.verifier_hash = d.substr(38, 16);
    return s;
  }
  if ((major == 2 || major == 3 || major == 4) && minor == 2) {
    const uint32_t header_size = u32(d, 10);
    const size_t header = 14;
    // After the header come the salt size (4), salt (16), verifier (16), hash size (4) and hash
    // (20). This one check covers all the fixed offsets used below.
    if (header_size < 32 || header + header_size + 4 + 16 + 16 + 4 + 20 > d.size()) return std::nullopt;
    if (u32(d, header + 8) != 0x6801) return std::nullopt;  // RC4
    const uint32_t key_bits = u32(d, header + 16);
    s.cryptoapi = true;
    // The header gives bits: 128 becomes 16 bytes, and 0 stands for 40 bits, or 5 bytes.
    s.key_bytes = key_bits == 0 ? 5 : key_bits / 8;
    if (s.key_bytes < 5 || s.key_bytes > 16) return std::nullopt;
    size_t at = header + header_size;
    // The offsets below hold only for a 16-byte salt.
    if (u32(d, at) != 16) return std::nullopt;
    s.salt = d.substr(at + 4, 16);
    s.verifier = d.substr(at + 20, 16);
    s.verifier_hash = d.substr(at + 40, 20);
    return s;
  }
  return std::nullopt;
}

bool verifies(const Scheme& s, const std::string& password) {
  Rc4 rc4(block_key(s, password, 0));
  // Verifier and hash were encrypted as one run under block 0, so they are decrypted together, in
  // this order, without restarting the key stream.
  std::string plain = s.verifier + s.verifier_hash;
  for (char& c : plain) c = static_cast<char>(static_cast<uint8_t>(c) ^ rc4.next());
  const std::string verifier = plain.substr(0, 16), hash = plain.substr(16);
  return digest(s.cryptoapi ? EVP_sha1() : EVP_md5(), verifier).substr(0, hash.size()) == hash;
}

}  // namespace

bool decrypt_biff8(std::string& stream, const std::string& password) {
  // The records up to FILEPASS are plain; it says how the rest is encrypted.
  size_t at = 0;
  std::optional<Scheme> scheme;
  while (at + 4 <= stream.size()) {
    const uint16_t type = u16(stream, at), len = u16(stream, at + 2);
    // Nothing has been written yet, so every false from here on leaves the stream as it was.
    if (at + 4 + len > stream.size()) return false;
    if (type == 0x002F) {
      scheme = scheme_of(stream.substr(at + 4, len));
      at += 4 + len;
      break;
    }
    at += 4 + len;
    if (type == 0x000A) return false;  // the globals end without one
  }
  if (!scheme || !verifies(*scheme, password)) return false;
  // Every later record's data is encrypted with the key stream at its
  // place in the stream (headers consume key stream too), except records
  // that must stay readable and the first field of each BOUNDSHEET.
  static const std::set<uint16_t> kPlain = {0x0809, 0x002F, 0x0194, 0x0195, 0x00E1, 0x0196, 0x0138};
  std::optional<Rc4> rc4;
  uint32_t block = 0;
  size_t position = 0;
  auto key_byte = [&](size_t p) {
    // Starts a new key stream for the first byte, for another block, or when going backwards,
    // which RC4 cannot do.
    if (!rc4 || p / kBlock != block || p < position) {
      block = static_cast<uint32_t>(p / kBlock);
      rc4.emplace(block_key(*scheme, password, block));
      position = static_cast<size_t>(block) * kBlock;
    }
    uint8_t k = 0;
    // Produces and drops the key bytes of skipped positions. For p = 2050 the block is 2 and
    // position starts at 2048, so the third byte is the one returned.
    while (position <= p) {
      k = rc4->next();
      ++position;
    }
    return k;
  };
  while (at + 4 <= stream.size()) {
    const uint16_t type = u16(stream, at), len = u16(stream, at + 2);
    const size_t data = at + 4;
    if (data + len > stream.size()) break;
    if (!kPlain.count(type)) {
      // The first four bytes of a BOUNDSHEET, the sheet's place in the stream, are stored plain.
      // As p is the absolute position, their key bytes are still passed over.
      for (size_t p = data + (type == 0x0085 ? 4 : 0); p < data + len; ++p) {
        stream[p] = static_cast<char>(static_cast<uint8_t>(stream[p]) ^ key_byte(p));
      }
    }
    at = data + len;
  }
  return true;
}

}  // namespace velloran::ingestion::office
