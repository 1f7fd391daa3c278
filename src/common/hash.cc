/*
 * Computes digests through OpenSSL's EVP interface and writes them as hexadecimal. Bytes in memory
 * go through a single one-shot call, while the file digest feeds blocks to the incremental class
 * until a short read ends the loop. Both routes end in the same hex encoder.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <cstdio>

#include "common/errors.h"
#include "common/files.h"

namespace velloran {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string to_hex(const unsigned char* d, unsigned n) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d), n));
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Set by OpenSSL to the digest's real length, as `out` has room for the largest: 32 bytes for
  // SHA-256 (64 digits), 20 for SHA-1 (40 digits).
  unsigned n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) {
    throw Error("digest computation failed");
  }
  return to_hex(out, n);
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xAF would be negative and index outside the table;
    // unsigned, it gives "af".
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }
std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

struct Sha256::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // When this throws, impl_ is already built, so its context is still freed.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("digest initialisation failed");
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    throw Error("digest update failed");
  }
}

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out, &n) != 1) throw Error("digest finalisation failed");
  return to_hex(out, n);
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) throw ValueError("Cannot read file: " + path.filename().string());
  // Blocks of up to 1 MiB: large enough that the digest, not the system calls, dominates.
  ReadBuffer buf = ReadBuffer::for_file(path);
  Sha256 h;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) h.update(std::string_view(buf.data(), n));
    // A 1000-byte file gets a 1001-byte buffer and ends on its first read; one of exactly 1 MiB
    // fills the buffer and ends on a second read of 0 bytes. A short count can also mean a failed
    // read, hence the ferror check before the digest is accepted.
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw ValueError("Cannot read file: " + path.filename().string());
      break;
    }
  }
  return h.hex_digest();
}

}  // namespace velloran
