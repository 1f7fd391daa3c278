/*
 * Decrypts an Office package stored in a compound file, given its password. decrypt_package reads
 * the two encryption streams and picks the standard or agile scheme from the version numbers. Each
 * scheme hashes the password into a key, tests it on a stored verifier, and only then decrypts the
 * package and cuts it to its recorded length. An empty result means a password that does not match
 * or a kind of encryption that is not handled, while data that is cut short or malformed throws
 * OfficeExtractError.
 */
#include "parsers/office/ooxml_crypto.h"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "parsers/compound_file.h"
#include "parsers/office/crypto_parts.h"
#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

namespace {

using crypto::digest;
using crypto::le32;
using crypto::utf16le;

using Bytes = std::string;

// Reads a little-endian value and throws when four bytes are not there. Each byte goes through
// unsigned char, as a negative char would set all the higher bits.
uint32_t u32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) throw OfficeExtractError("the encryption information is cut short");
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

const EVP_MD* digest_named(const std::string& name) {
  if (name == "SHA1" || name == "SHA-1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return nullptr;
}

// The key's length selects the AES variant. Any other length gives null, which both decrypt and
// agile_params turn into an error.
const EVP_CIPHER* aes(size_t key_bytes, bool cbc) {
  switch (key_bytes) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// AES over whole blocks, no padding; `iv` only for CBC.
Bytes decrypt(const Bytes& key, const Bytes& data, const Bytes* iv) {
  // A null iv selects ECB, as the standard scheme uses; the agile scheme passes a 16-byte iv for
  // CBC.
  const EVP_CIPHER* cipher = aes(key.size(), iv != nullptr);
  if (!cipher || data.size() % 16 != 0) throw OfficeExtractError("the encrypted data is not whole AES blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL may ask for up to one block more than the input, so the buffer has that room and is
  // cut to the real length at the end.
  Bytes out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 iv ? reinterpret_cast<const unsigned char*>(iv->data()) : nullptr) != 1) {
    throw OfficeExtractError("the decryption could not start");
  }
  // With padding on, the final call would take the last block's bytes for padding and strip them
  // or fail. Here callers cut the filler themselves.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    throw OfficeExtractError("the encrypted data could not be decrypted");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

uint64_t stream_size(const Bytes& package) {
  if (package.size() < 8) throw OfficeExtractError("the encrypted package is cut short");
  uint64_t size = 0;
  // The package starts with its plain length as eight little-endian bytes, read from the highest
  // down: 00 02 followed by six zeros gives 512.
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(package[static_cast<size_t>(i)]);
  return size;
}

Bytes base64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) throw OfficeExtractError("the encryption information is malformed");
  Bytes out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw OfficeExtractError("the encryption information is malformed");
  // EVP_DecodeBlock counts "=" padding as zero bytes. "AAE=" is reported as 3 bytes, and taking
  // off one pad leaves the true 2. Without this, salts would be too long and every hash made from
  // them wrong.
  size_t pad = 0;
  while (pad < 2 && clean[clean.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- Standard encryption ----

std::optional<Bytes> standard(const Bytes& info, const Bytes& package, const std::string& password) {
  // The stream begins with version and flags, then the header's size at offset 8 and the header
  // itself at 12. The verifier follows directly after the header.
  const uint32_t header_size = u32(info, 8);
  const size_t header = 12;
  // The fixed header fields take 32 bytes, so a smaller size could not hold the ones read below.
  // The extra 4 are for the salt size.
  if (header + header_size + 4 > info.size() || header_size < 32) {
    throw OfficeExtractError("the encryption information is cut short");
  }
  const uint32_t alg = u32(info, header + 8), alg_hash = u32(info, header + 12), key_bits = u32(info, header + 16);
  if (alg < 0x660E || alg > 0x6610 || (alg_hash != 0x8004 && alg_hash != 0)) return std::nullopt;  // AES, SHA-1 only
  size_t at = header + header_size;
  const uint32_t salt_size = u32(info, at);
  at += 4;
  // After the salt size come 16 bytes of salt, 16 of verifier, 4 of hash size and 32 of encrypted
  // hash, 68 in all, so the substr calls below get their full lengths.
  if (salt_size != 16 || at + 16 + 16 + 4 + 32 > info.size()) throw OfficeExtractError("the verifier is malformed");
  const Bytes salt = info.substr(at, 16);
  const Bytes encrypted_verifier = info.substr(at + 16, 16);
  const uint32_t verifier_hash_size = u32(info, at + 32);
  const Bytes encrypted_hash = info.substr(at + 36, 32);
  // The key: the salted password hashed 50,000 times, then the block number, then widened.
  const EVP_MD* sha1 = EVP_sha1();
  Bytes h = digest(sha1, salt + utf16le(password));
  for (uint32_t i = 0; i < 50000; ++i) h = digest(sha1, le32(i) + h);
  h = digest(sha1, h + le32(0));
  // One SHA-1 hash is 20 bytes, too short for a 32-byte AES-256 key. Two differently masked copies
  // are hashed and joined to 40 bytes, then cut to the key's length.
  Bytes x1(64, '\x36'), x2(64, '\x5C');
  for (size_t i = 0; i < h.size(); ++i) {
    x1[i] = static_cast<char>(x1[i] ^ h[i]);
    x2[i] = static_cast<char>(x2[i] ^ h[i]);
  }
  const Bytes key = (digest(sha1, x1) + digest(sha1, x2)).substr(0, key_bits / 8);
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return std::nullopt;
  const Bytes verifier = decrypt(key, encrypted_verifier, nullptr);
  const Bytes expected = decrypt(key, encrypted_hash, nullptr).substr(0, std::min<uint32_t>(verifier_hash_size, 20));
  if (digest(sha1, verifier).substr(0, expected.size()) != expected) return std::nullopt;  // another password
  const uint64_t size = stream_size(package);
  Bytes body = package.substr(8);
  // decrypt refuses partial blocks, so stray bytes at the end are dropped first: 4100 bytes become
  // 4096.
  body.resize(body.size() / 16 * 16);
  Bytes plain = decrypt(key, body, nullptr);
  // A recorded length beyond the decrypted data means bytes are missing. A smaller one is normal:
  // the resize then removes the last block's filler.
  if (size > plain.size()) throw OfficeExtractError("the encrypted package is cut short");
  plain.resize(size);
  return plain;
}

// ---- Agile encryption ----

struct AgileKey {
  Bytes salt;
  // Points to a digest owned by OpenSSL and must not be freed.
  const EVP_MD* md = nullptr;
  size_t hash_size = 0;
  size_t key_bytes = 0;
  size_t block = 16;
  // Stays 0 for the package's own key data; only the password's key is spun.
  uint32_t spins = 0;
};

AgileKey agile_params(const pugi::xml_node& n, bool with_spins) {
  AgileKey k;
  k.salt = base64(n.attribute("saltValue").value());
  k.md = digest_named(n.attribute("hashAlgorithm").value());
  k.hash_size = n.attribute("hashSize").as_uint();
  k.key_bytes = n.attribute("keyBits").as_uint() / 8;
  // A missing attribute reads as 0, so an absent block size or key length fails the check below
  // instead of passing as a default.
  k.block = n.attribute("blockSize").as_uint();
  if (with_spins) k.spins = n.attribute("spinCount").as_uint();
  const std::string cipher = n.attribute("cipherAlgorithm").value();
  const std::string chaining = n.attribute("cipherChaining").value();
  // Past this check the digest is set, the key length suits AES and the block is 16 bytes. agile
  // relies on that without testing again.
  if (!k.md || cipher != "AES" || chaining != "ChainingModeCBC" || k.block != 16 || !aes(k.key_bytes, true) ||
      k.spins > 1'000'000) {  // Office writes 100,000; a hostile file cannot make us spin for minutes
    throw OfficeExtractError("the encryption uses a scheme this reader does not know");
  }
  return k;
}

// A hash cut or padded (with 0x36) to `n` bytes.
Bytes fit(Bytes b, size_t n) {
  // A 20-byte SHA-1 hash fitted to 32 bytes gains twelve 0x36 bytes, while a 64-byte SHA-512 hash
  // keeps its first 32.
  b.resize(n, '\x36');
  return b;
}

std::optional<Bytes> agile(const Bytes& info, const Bytes& package, const std::string& password) {
  pugi::xml_document doc;
  // The XML starts after 8 bytes of version and flags. The size test comes first so that the
  // subtraction cannot wrap.
  if (info.size() <= 8 || !doc.load_buffer(info.data() + 8, info.size() - 8)) {
    throw OfficeExtractError("the encryption information is not readable XML");
  }
  auto local = [](const pugi::xml_node& n) {
    const char* name = n.name();
    const char* colon = std::strchr(name, ':');
    return std::string(colon ? colon + 1 : name);
  };
  pugi::xml_node root = doc.document_element(), key_data, password_key;
  for (pugi::xml_node c : root.children()) {
    if (local(c) == "keyData") key_data = c;
    if (local(c) == "keyEncryptors") {
      for (pugi::xml_node e : c.children()) {
        for (pugi::xml_node k : e.children()) {
          // The spin count marks the key that is locked by a password; encryptors without one are
          // passed over.
          if (local(k) == "encryptedKey" && k.attribute("spinCount")) password_key = k;
        }
      }
    }
  }
  if (!key_data || !password_key) throw OfficeExtractError("the encryption information has no password key");
  const AgileKey data = agile_params(key_data, false);
  const AgileKey pw = agile_params(password_key, true);
  Bytes h = digest(pw.md, pw.salt + utf16le(password));
  for (uint32_t i = 0; i < pw.spins; ++i) h = digest(pw.md, le32(i) + h);
  // The slow spinning is done once, in h. Each use then mixes in its own 8-byte constant, giving
  // three separate keys for the verifier input, its hash and the package key.
  auto derived = [&](const char* block_key) { return fit(digest(pw.md, h + Bytes(block_key, 8)), pw.key_bytes); };
  const Bytes iv = fit(pw.salt, pw.block);
  const Bytes input = decrypt(derived("\xfe\xa7\xd2\x76\x3b\x4b\x9e\x79"),
                              base64(password_key.attribute("encryptedVerifierHashInput").value()), &iv);
  const Bytes value = decrypt(derived("\xd7\xaa\x0f\x6d\x30\x61\x34\x4e"),
                              base64(password_key.attribute("encryptedVerifierHashValue").value()), &iv);
  // The input is as long as the salt; whatever follows it in the decrypted blocks is filler and
  // must not be hashed.
  const Bytes expected = digest(pw.md, input.substr(0, pw.salt.size()));
  if (value.size() < expected.size() || value.substr(0, expected.size()) != expected) {
    return std::nullopt;  // another password
  }
  // The password's key does not decrypt the package itself. It only unlocks this stored key, which
  // is cut to the length the key data states.
  const Bytes secret = decrypt(derived("\x14\x6e\x0b\xe7\xab\xac\xd0\xd6"),
                               base64(password_key.attribute("encryptedKeyValue").value()), &iv)
                           .substr(0, data.key_bytes);
  const uint64_t size = stream_size(package);
  Bytes plain;
  const size_t segment = 4096;
  // Data starts after the 8-byte length and is encrypted in separate segments of 4096 bytes, so
  // index 0 starts at byte 8 and index 1 at 4104.
  for (size_t at = 8, index = 0; at < package.size(); at += segment, ++index) {
    Bytes chunk = package.substr(at, segment);
    chunk.resize(chunk.size() / 16 * 16);
    if (chunk.empty()) break;
    // Each segment has its own iv, made from the key data's salt and the segment's index. The
    // index must therefore advance in step with the offset.
    const Bytes segment_iv = fit(digest(data.md, data.salt + le32(static_cast<uint32_t>(index))), data.block);
    plain += decrypt(secret, chunk, &segment_iv);
    if (plain.size() >= size) break;
  }
  if (size > plain.size()) throw OfficeExtractError("the encrypted package is cut short");
  plain.resize(size);
  return plain;
}

}  // namespace

std::optional<std::string> decrypt_package(const CompoundFile& file, const std::string& password) {
  const CfbEntry* info_entry = file.find(file.root(), "EncryptionInfo");
  const CfbEntry* package_entry = file.find(file.root(), "EncryptedPackage");
  if (!info_entry || !package_entry) return std::nullopt;
  const Bytes info = file.read(*info_entry);
  const Bytes package = file.read(*package_entry);
  if (info.size() < 8) throw OfficeExtractError("the encryption information is cut short");
  const unsigned major = static_cast<unsigned char>(info[0]) | static_cast<unsigned char>(info[1]) << 8;
  const unsigned minor = static_cast<unsigned char>(info[2]) | static_cast<unsigned char>(info[3]) << 8;
  // The version pair is the only thing that tells the layouts apart: 4.4 is followed by XML, a
  // minor version of 2 by the binary header. Any other pair gives an empty result, just as a
  // password that does not match.
  if (major == 4 && minor == 4) return agile(info, package, password);
  if ((major == 2 || major == 3 || major == 4) && minor == 2) return standard(info, package, password);
  return std::nullopt;
}

}  // namespace velloran::ingestion::office
