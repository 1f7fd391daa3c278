/*
 * Checks digests against known values and against each other, then the encoding and form of random
 * identifiers. Random results cannot be compared with fixed text, so those tests look at length,
 * alphabet, fixed positions and uniqueness.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/errors.h"
#include "common/hash.h"
#include "common/random.h"
#include "support/test_support.h"

namespace velloran {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, StreamedAndFileDigestsEqualTheOneShotDigest) {
  std::string data = random_bytes(3 * (1 << 20) + 17);  // crosses the file reader's block size
  Sha256 h;
  h.update(std::string_view(data).substr(0, 1000));
  // The first 1000 bytes are 15 SHA-256 blocks of 64 and 40 bytes more, so the hasher has to carry
  // a partial block over into the second update.
  h.update(std::string_view(data).substr(1000));
  EXPECT_EQ(h.hex_digest(), sha256_hex(data));

  testing::TempDir dir;
  testing::write_file(dir.path() / "f.bin", data);
  EXPECT_EQ(sha256_file_hex(dir.path() / "f.bin"), sha256_hex(data));
}

TEST(Hash, UnreadableFileIsAValueErrorWithoutItsFolder) {
  try {
    sha256_file_hex("/nonexistent/folder/secret-name.pdf");
    // Without this the test would pass when nothing is thrown.
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("/nonexistent"), std::string::npos);
  }
}

TEST(Random, Base64UrlWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},  // the URL-safe letters in place of '+' and '/'
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url_nopad(in), out);
  // 32 bytes are ten groups of three, giving 40 letters, and two bytes left over, giving 3 more.
  EXPECT_EQ(base64url_nopad(random_bytes(32)).size(), 43u);
}

TEST(Random, NewIdIsAVersion4UuidAsLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Digit 12 holds the UUID version. Digit 16 starts with the variant bits 10, which leaves only
    // 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velloran
