// The pack's zip and its schema check: members sorted under one root folder
// and deflated (as the zip tool itself lists them), and schema errors
// reported by location, sorted, with "<root>" for the whole document.
#include "export/pack_zip.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_schema.h"
#include "common/resources.h"
#include "common/subprocess.h"
#include "support/test_support.h"

namespace velloran::exporting {
namespace {

namespace fs = std::filesystem;

TEST(PackZip, MembersAreSortedUnderOneRootAndDeflated) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  testing::write_file(root / "redacted" / "b.pdf", std::string(20000, 'b'));
  testing::write_file(root / "README.md", "# Pack\n");
  testing::write_file(root / "audit" / "decisions.jsonl", "");
  testing::write_file(root / "disclosure.json", "{}\n");
  zip_folder(root, "abc_disclosure", dir.path() / "pack.zip");
  EXPECT_FALSE(fs::exists(dir.path() / "pack.zip.partial"));
  EXPECT_EQ(zip_member_names(dir.path() / "pack.zip"),
            (std::vector<std::string>{"abc_disclosure/README.md", "abc_disclosure/audit/decisions.jsonl",
                                      "abc_disclosure/disclosure.json", "abc_disclosure/redacted/b.pdf"}));
  EXPECT_EQ(read_zip_member(dir.path() / "pack.zip", "abc_disclosure/redacted/b.pdf"), std::string(20000, 'b'));

  ProcessResult listed = run_process({"unzip", "-v", (dir.path() / "pack.zip").string()}, "", std::chrono::seconds(30));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string line = listed.out.substr(listed.out.find("abc_disclosure/redacted/b.pdf") - 80, 80);
  EXPECT_NE(line.find("Defl"), std::string::npos) << listed.out;

  EXPECT_THROW(read_zip_member(dir.path() / "pack.zip", "missing"), Error);
  EXPECT_THROW(zip_member_names(dir.path() / "none.zip"), Error);
}

TEST(PackSchema, ErrorsAreLocatedAndSorted) {
  const fs::path schema = contracts_dir() / "disclosure.schema.v1.json";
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
  EXPECT_THROW(schema_errors(dir.path() / "none.json", Json::object()), Error);
}

}  // namespace
}  // namespace velloran::exporting
