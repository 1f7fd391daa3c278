// The pack's zip and its schema check: members sorted under one root folder
// and deflated (as the zip tool itself lists them), and schema errors
// reported by location, sorted, with "<root>" for the whole document.
#include "export/pack_zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/errors.h"
#include "common/hash.h"
#include "common/json_schema.h"
#include "common/resources.h"
#include "common/subprocess.h"
#include "export/stored_deflate.h"
#include "export/zip_target.h"
#include "parsers/zip_reader.h"
#include "support/test_support.h"

namespace velloran::exporting {
namespace {

namespace fs = std::filesystem;

// Bytes that do not compress, the same for the same seed.
std::string noise_bytes(size_t n, uint32_t seed) {
  std::string noise(n, '\0');
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return noise;
}

// Files are written out of order and one is empty, so the listing shows both the sorting and that
// an empty file still becomes a member.
TEST(PackZip, MembersAreSortedUnderOneRootAndDeflated) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  testing::write_file(root / "redacted" / "b.pdf", std::string(20000, 'b'));
  testing::write_file(root / "README.md", "# Pack\n");
  testing::write_file(root / "audit" / "decisions.jsonl", "");
  testing::write_file(root / "disclosure.json", "{}\n");
  zip_folder(root, "abc_disclosure", dir.path() / "pack.zip");
  // No partial file may be left beside the finished zip.
  EXPECT_FALSE(fs::exists(dir.path() / "pack.zip.partial"));
  EXPECT_EQ(zip_member_names(dir.path() / "pack.zip"),
            (std::vector<std::string>{"abc_disclosure/README.md", "abc_disclosure/audit/decisions.jsonl",
                                      "abc_disclosure/disclosure.json", "abc_disclosure/redacted/b.pdf"}));
  EXPECT_EQ(read_zip_member(dir.path() / "pack.zip", "abc_disclosure/redacted/b.pdf"), std::string(20000, 'b'));

  // Needs the unzip program on the machine; it gives a second opinion on a zip that the project's
  // own reader has just read.
  ProcessResult listed = run_process({"unzip", "-v", (dir.path() / "pack.zip").string()}, "", std::chrono::seconds(30));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // unzip -v prints the method before the name, so the text just ahead of the name is searched.
  // Searching the whole listing could match another member's line.
  const std::string line = listed.out.substr(listed.out.find("abc_disclosure/redacted/b.pdf") - 80, 80);
  EXPECT_NE(line.find("Defl"), std::string::npos) << listed.out;

  // A missing member and a missing zip both throw, so neither can be mistaken for empty content.
  EXPECT_THROW(read_zip_member(dir.path() / "pack.zip", "missing"), Error);
  EXPECT_THROW(zip_member_names(dir.path() / "none.zip"), Error);
}

// Members already compressed go in as deflate's stored blocks: read back
// whole (CRC checked by the zip tool), a block header of five bytes per
// 65,535 bytes and nothing more; text members are compressed.
TEST(PackZip, CompressedFormatsAreStoredBlocksOfDeflate) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const std::string noise = noise_bytes(200000, 12345);
  const std::vector<std::pair<std::string, std::string>> stored = {{"empty.pdf", ""},
                                                                   {"one-block.PDF", noise.substr(0, 65535)},
                                                                   {"two-blocks.pdf", noise.substr(0, 65536)},
                                                                   {"redacted/noise.pdf", noise},
                                                                   {"schedule.xlsx", noise.substr(0, 1000)}};
  for (const auto& [name, bytes] : stored) testing::write_file(root / name, bytes);
  testing::write_file(root / "README.md", std::string(20000, 'r'));
  const fs::path zip = dir.path() / "pack.zip";
  zip_folder(root, "p", zip);

  ProcessResult tested = run_process({"unzip", "-t", zip.string()}, "", std::chrono::seconds(30));
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  ProcessResult listed = run_process({"unzip", "-v", zip.string()}, "", std::chrono::seconds(30));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // unzip -v: length, method, compressed size, ..., name.
  auto listing = [&](const std::string& member) {
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > member.size() && line.ends_with(" " + member)) {
        std::istringstream fields(line);
        uint64_t length = 0, compressed = 0;
        std::string method;
        fields >> length >> method >> compressed;
        return std::make_tuple(length, method, compressed);
      }
    }
    return std::make_tuple(uint64_t{0}, std::string("missing"), uint64_t{0});
  };
  for (const auto& [name, bytes] : stored) {
    EXPECT_EQ(read_zip_member(zip, "p/" + name), bytes) << name;
    const auto [length, method, compressed] = listing("p/" + name);
    EXPECT_EQ(method.rfind("Defl", 0), 0u) << name << ": " << method;
    EXPECT_EQ(length, bytes.size()) << name;
    EXPECT_EQ(compressed, bytes.size() + 5 * std::max<uint64_t>(1, (bytes.size() + 65534) / 65535)) << name;
  }
  EXPECT_LT(std::get<2>(listing("p/README.md")), 1000u);
  EXPECT_EQ(read_zip_member(zip, "p/README.md"), std::string(20000, 'r'));
}

// A file copied into the folder with its digests taken on the way is zipped
// with the CRC the copy took (a wrong one shows in the zip tool's test), and
// a folder named with a trailing separator gives the same member names.
TEST(PackZip, ACopyTakesItsDigestsAndTheZipUsesTheCrcGiven) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const std::string noise = noise_bytes(150000, 777);
  testing::write_file(dir.path() / "output.pdf", noise);
  testing::write_file(root / "README.md", "# Pack\n");
  fs::create_directories(root / "redacted");
  const CopiedFile copied = copy_file_digested(dir.path() / "output.pdf", root / "redacted" / "x.pdf");
  EXPECT_EQ(copied.sha256, sha256_hex(noise));
  EXPECT_EQ(testing::read_file(root / "redacted" / "x.pdf"), noise);

  const fs::path zip = dir.path() / "pack.zip";
  zip_folder(fs::path(root.string() + "/"), "p", zip, {{"redacted/x.pdf", copied.crc32}});
  EXPECT_EQ(zip_member_names(zip), (std::vector<std::string>{"p/README.md", "p/redacted/x.pdf"}));
  ProcessResult tested = run_process({"unzip", "-t", zip.string()}, "", std::chrono::seconds(30));
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;

  zip_folder(root, "p", zip, {{"redacted/x.pdf", copied.crc32 ^ 1}});
  tested = run_process({"unzip", "-t", zip.string()}, "", std::chrono::seconds(30));
  EXPECT_NE(tested.exit_code, 0) << tested.out;

  EXPECT_THROW(copy_file_digested(dir.path() / "missing.pdf", root / "y.pdf"), Error);
  EXPECT_FALSE(fs::exists(root / "y.pdf"));
}

// The zip is written in large blocks, and libzip goes back to rewrite each
// member's local header once the member is out: held still for a small
// member, in the file already for one larger than a block. Members on both
// sides of that size read back whole, and every local header agrees with
// the central directory (libzip's consistency check compares them). A zip
// that cannot be written is an error.
TEST(PackZip, MembersLargerThanAWriteBlockKeepTheirHeaders) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const size_t block = size_t{1} << 20;
  const std::vector<std::pair<std::string, std::string>> members = {
      {"a.txt", "small"},
      {"b.pdf", noise_bytes(block - 100, 1)},
      {"c.txt", noise_bytes(block * 5 / 2, 2)},  // deflated, and does not shrink
      {"d.pdf", noise_bytes(3 * block, 3)},
      {"e.json", std::string(block + 7, 'e')},
      {"f.txt", ""}};
  for (const auto& [name, bytes] : members) testing::write_file(root / name, bytes);
  const fs::path zip = dir.path() / "pack.zip";
  const std::string digest = zip_folder(root, "p", zip);
  EXPECT_EQ(digest, sha256_file_hex(zip));

  ProcessResult tested = run_process({"unzip", "-t", zip.string()}, "", std::chrono::seconds(30));
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  EXPECT_NO_THROW(ingestion::ZipReader(zip, /*strict=*/true));
  for (const auto& [name, bytes] : members) EXPECT_EQ(read_zip_member(zip, "p/" + name), bytes) << name;

  EXPECT_THROW(zip_folder(root, "p", dir.path() / "missing" / "pack.zip"), Error);
}

// The target's digest, taken while the file is written, is the file's:
// when the writes go back only as libzip's do (to rewrite the header of the
// member just written), and when one goes further back, below what was
// already settled. Each going back leaves the hashing thread time to take
// all it may, so that hashing one byte too many shows.
TEST(PackZip, TheTargetsDigestIsTheFilesWhereverTheWritesGo) {
  testing::TempDir dir;
  const std::string a = noise_bytes(3 << 20, 5), b = noise_bytes(3 << 19, 6);
  auto write_all = [](zip_source_t* s, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 8192) {
      const size_t n = std::min<size_t>(8192, bytes.size() - at);
      ASSERT_EQ(zip_source_write(s, bytes.data() + at, n), static_cast<zip_int64_t>(n));
    }
  };
  auto go_back = [](zip_source_t* s, zip_int64_t to) {
    ASSERT_EQ(zip_source_seek_write(s, to, SEEK_SET), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  for (const bool below_what_is_settled : {false, true}) {
    SCOPED_TRACE(below_what_is_settled ? "a write below what is settled" : "writes as libzip makes them");
    const fs::path file = dir.path() / (below_what_is_settled ? "far.bin" : "near.bin");
    ZipFileTarget target(file, /*digest=*/true);
    zip_source_t* s = target.make_source(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(zip_source_begin_write(s), 0);
    write_all(s, "HEAD1");
    write_all(s, a);
    go_back(s, 0);
    write_all(s, "head1");
    ASSERT_EQ(zip_source_seek_write(s, 0, SEEK_END), 0);
    const zip_int64_t second = zip_source_tell_write(s);
    write_all(s, "HEAD2");
    write_all(s, b);
    go_back(s, second);
    write_all(s, "head2");
    if (below_what_is_settled) {
      go_back(s, 100);
      write_all(s, "not as libzip writes");
    }
    ASSERT_EQ(zip_source_seek_write(s, 0, SEEK_END), 0);
    write_all(s, "directory");
    ASSERT_EQ(zip_source_commit_write(s), 0);
    zip_source_free(s);
    EXPECT_EQ(target.sha256(), sha256_file_hex(file));
    EXPECT_EQ(fs::file_size(file), 5 + a.size() + 5 + b.size() + 9);
  }
}

TEST(PackSchema, ErrorsAreLocatedAndSorted) {
  const fs::path schema = contracts_dir() / "disclosure.schema.v1.json";
  // One object gives both kinds of error: the keys it lacks belong to the whole document, the
  // wrong type to its own key.
  const std::vector<std::string> errors = schema_errors(schema, Json{{"pack_revision", "1"}});
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(std::is_sorted(errors.begin(), errors.end()));
  bool root = false, revision = false;
  for (const std::string& e : errors) {
    root = root || e.rfind("<root>: ", 0) == 0;                 // the missing required keys
    revision = revision || e.rfind("pack_revision: ", 0) == 0;  // the wrong type
  }
  EXPECT_TRUE(root);
  EXPECT_TRUE(revision);

  testing::TempDir dir;
  // An unreadable schema must throw, since an empty list would read as a valid manifest.
  EXPECT_THROW(schema_errors(dir.path() / "none.json", Json::object()), Error);
}

}  // namespace
}  // namespace velloran::exporting
