// A manifest as the pack carries it, rewritten as it is read: the same
// bytes and tally as building the manifest and writing it out, for every
// shape a stored manifest may take; and the texts the streamed reading
// cannot take go the built way.
#include "export/pack_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran::exporting {
namespace {

db::ManifestRecord stored(const std::string& text) {
  db::ManifestRecord m;
  m.manifest_id = "m1";
  m.manifest_json = text;
  return m;
}

void expect_same_tally(const EntryTally& a, const EntryTally& b, const std::string& row) {
  EXPECT_EQ(a.categorised, b.categorised) << row;
  EXPECT_EQ(a.by_category, b.by_category) << row;
  EXPECT_EQ(a.by_tag, b.by_tag) << row;
}

TEST(PackManifest, StreamedGivesTheBytesAndTallyOfBuilt) {
  const Json entry = {{"bbox", {{"x", 420}, {"y", 33.5}, {"width", 383}, {"height", 52}, {"page_number", 1}}},
                      {"category", "person_name"},
                      {"label_text", "[NAME REDACTED] Zo\u00eb \U0001F600"},
                      {"tags", {"subject", ""}},
                      {"operator_reason", nullptr}};
  const Json realistic = {
      {"document_path", "/home/op/Dossier \u00e9t\u00e9/doc 1.pdf"},
      {"original_sha256", "ab12"},
      {"total_redactions", 2},
      {"entries_by_page", {{"1", {entry, entry}}, {"2", Json::array()}, {"x", {{"category", "a"}}}}}};
  const std::vector<std::string> rows = {
      json_dumps(realistic),  // as stored: every non-ASCII character escaped
      json_dumps(realistic, false),
      R"({"entries":[{"category":" email ","operator_tags":["x",""]},7,{"tags":null,"operator_tags":["no"]}],)"
      R"("redactions":[{"category":"ignored"}]})",
      R"({"redactions":[{"category":"","tags":"no","operator_tags":["y"]},{"operator_tags":["y","z"],"category":5}]})",
      R"({"entries":"none","redactions":[{"category":"a"}],"entries_by_page":{"1":[{"category":"b","tags":[["c"],"d"]}]}})",
      R"({"entries_by_page":[[{"category":"a"}]],"list":[{"category":"a"}]})",
      R"({"a":1.0,"b":-0.0,"c":1e300,"d":18446744073709551615,"e":-5,"f":0.1,"g":[true,false,null,{},[]],"h":{"x":{}}})",
      R"({"document_path":"C:\\Users\\x\\a.pdf","s":"tab\tq\"b\\s\u0001\u001f\u007f\/nul\u0000end\ud83d\ude00"})",
      R"([1,{"document_path":"/a/b.pdf"}])",
      R"("just text")",
      R"({"inner":{"document_path":"/a/b.pdf"},"document_path":5})",
      R"({})",
      R"([])",
      std::string(64, '[') + std::string(64, ']')};
  for (const std::string& row : rows) {
    const std::optional<PackManifest> streamed = streamed_pack_manifest(row);
    ASSERT_TRUE(streamed) << row;
    const PackManifest built = built_pack_manifest(stored(row));
    EXPECT_EQ(streamed->text, built.text) << row;
    expect_same_tally(streamed->tally, built.tally, row);
  }

  const PackManifest first = *streamed_pack_manifest(rows[0]);
  EXPECT_NE(first.text.find("\"document_path\": \"doc 1.pdf\""), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("Zo\u00eb \U0001F600"), std::string::npos) << first.text;
  EXPECT_EQ(first.tally.categorised, 2);
  EXPECT_EQ(first.tally.by_tag, (std::map<std::string, int64_t>{{"subject", 2}}));
  const PackManifest flat = *streamed_pack_manifest(rows[2]);
  EXPECT_EQ(flat.tally.by_category, (std::map<std::string, int64_t>{{"email", 1}}));
  EXPECT_EQ(flat.tally.by_tag, (std::map<std::string, int64_t>{{"x", 1}}));
}

// A repeated key, a byte that is not UTF-8 (stored as a lone escape), a
// text nested too deep or not JSON at all: the built way, as before.
TEST(PackManifest, WhatStreamingCannotTakeIsBuilt) {
  const std::vector<std::string> rows = {R"({"a":1,"b":{"c":2,"c":3}})", R"({"document_path":"/x/caf\udce9.pdf"})",
                                         std::string(65, '[') + std::string(65, ']'), "{not json"};
  for (const std::string& row : rows) {
    EXPECT_FALSE(streamed_pack_manifest(row)) << row;
    EXPECT_EQ(pack_manifest(stored(row)).text, built_pack_manifest(stored(row)).text) << row;
  }
  EXPECT_EQ(pack_manifest(stored(rows[1])).text, "{\n  \"document_path\": \"caf\xEF\xBF\xBD.pdf\"\n}\n");
  EXPECT_NE(pack_manifest(stored(rows[3])).text.find("\"raw\": \"{not json\""), std::string::npos);
}

}  // namespace
}  // namespace velloran::exporting
