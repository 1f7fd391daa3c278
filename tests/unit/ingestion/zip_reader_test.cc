// Reading zips from outside: names that would leave the folder they are
// unpacked into, members of one name kept apart, and a member whose bytes
// do not match its record refused as it is read.
#include "parsers/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "fixtures/office_fixtures.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;

TEST(ZipNames, ThoseThatLeaveTheFolderAreKnown) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"originals/a.pdf", false},
      {"a..b/c.pdf", false},
      {"..a/b.pdf", false},
      {"case-1/./x.pdf", false},
      {"", true},
      {"../x.pdf", true},
      {"a/../../b.pdf", true},
      {"a/..", true},
      {"/etc/passwd", true},
      {"\\\\server\\x", true},
      {"C:/x.pdf", true},
      {"c:x.pdf", true},
      {"..\\x.pdf", true},
      {"a\\..\\..\\b", true},
  };
  for (const auto& [name, escapes] : cases) EXPECT_EQ(escapes_folder(name), escapes) << name;
}

TEST(ZipReading, MembersOfOneNameStayApartAndALyingMemberIsRefused) {
  testing::TempDir dir;
  fixtures::write_zip(dir.path() / "twice.zip", {{"a.txt", "first"}, {"b.txt", "second"}});
  fixtures::rename_in_zip_bytes(dir.path() / "twice.zip", "b.txt", "a.txt");
  ZipReader twice(dir.path() / "twice.zip");
  ASSERT_EQ(twice.members().size(), 2u);
  EXPECT_EQ(twice.read_all(0, 100), "first");
  EXPECT_EQ(twice.read_all(1, 100), "second");
  EXPECT_THROW(twice.read_all(1, 3), Error);  // larger than the caller allows

  // The stored bytes changed after the zip was written: the CRC check
  // refuses them. Text that barely compresses, so byte 500 is data.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 2000;)
    noise.push_back(static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26));
  fixtures::write_zip(dir.path() / "stored.zip", {{"b.txt", noise}});
  std::string bytes = testing::read_file(dir.path() / "stored.zip");
  bytes[500] ^= 0x55;
  testing::write_file(dir.path() / "changed.zip", bytes);
  ZipReader changed(dir.path() / "changed.zip");
  EXPECT_THROW(changed.read_all(0, 1000), Error);

  testing::write_file(dir.path() / "not.zip", "plain text");
  EXPECT_THROW(ZipReader(dir.path() / "not.zip"), Error);
}

// What is not a regular file is refused at once: a folder, and a named pipe
// (which a plain open would wait on for a writer that never comes).
TEST(ZipReading, WhatIsNotAFileIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const fs::path pipe = dir.path() / "pipe.zip";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {dir.path(), pipe, dir.path() / "missing.zip"}) {
    try {
      ZipReader reader(path);
      ADD_FAILURE() << path << " was opened";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot open " + path.filename().string() + ": ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velloran::ingestion
