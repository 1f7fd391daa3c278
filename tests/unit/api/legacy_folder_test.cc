/*
 * Checks that the old data folder in a home folder is copied to its new name only while the new
 * one does not exist, using a temporary home for each test.
 */
#include "api/legacy_folder.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace velloran::api {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LegacyFolder, CopiesTheOldTreeOnceAndLeavesItInPlace) {
  TempDir home;
  write_file(home.path() / ".kvx" / "registry.db", "db");
  // A file two folders down shows that the copy is recursive.
  write_file(home.path() / ".kvx" / "workspace" / "j1" / "matter.db", "m");
  std::ostringstream notice;
  EXPECT_TRUE(migrate_legacy_folder(home.path(), notice));
  EXPECT_EQ(read_file(home.path() / ".velloran" / "workspace" / "j1" / "matter.db"), "m");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".kvx" / "registry.db"));
  EXPECT_NE(notice.str().find("Old directory left in place; remove it manually when ready."), std::string::npos);

  // Added after the first run, this file would show up in the new folder if a second run merged
  // the trees.
  write_file(home.path() / ".kvx" / "later.txt", "x");
  EXPECT_FALSE(migrate_legacy_folder(home.path(), notice));  // the new folder exists now
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velloran" / "later.txt"));
}

TEST(LegacyFolder, NothingToDoWithoutTheOldFolder) {
  TempDir home;
  std::ostringstream notice;
  EXPECT_FALSE(migrate_legacy_folder(home.path(), notice));
  // Not even an empty folder may appear, as its presence would block a later copy.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velloran"));
  EXPECT_EQ(notice.str(), "");
}

}  // namespace
}  // namespace velloran::api
