// The pack manifest's schema: a manifest as the builder lays it out passes;
// a wrong type, a missing key, an absolute path or a half of the exclusion
// block without the other is caught.
#include <gtest/gtest.h>

#include <fstream>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "common/resources.h"
#include "export/pack_wording.h"

namespace velloran::exporting {
namespace {

// Reads and parses the schema afresh on each call, so one verdict cannot depend on another.
// Validator gets a null results pointer: the caller learns only yes or no, not which rule failed.
bool valid(const Json& manifest) {
  std::ifstream in(contracts_dir() / "disclosure.schema.v1.json");
  nlohmann::json schema_doc = nlohmann::json::parse(in);
  valijson::Schema schema;
  valijson::SchemaParser parser;
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
  parser.populateSchema(schema_adapter, schema);
  // The adapter wraps nlohmann::json, so the manifest goes through its text form and back. The
  // schema then judges what a reader of the written file would see.
  nlohmann::json plain = nlohmann::json::parse(manifest.dump());
  valijson::adapters::NlohmannJsonAdapter target(plain);
  return valijson::Validator().validate(schema, target, nullptr);
}

// The base that each fault below is applied to, so it must stay valid. Its numbers agree with each
// other: one document of 2 pages, 1 rasterised and 1 copied, with 3 redactions, all of them email,
// and the summary repeats the same totals.
Json sample() {
  // 64 lower-case hex characters, the shape of a SHA-256; the "ABC" fault below breaks it.
  const std::string sha(64, 'a');
  return Json{
      {"disclosure_version", "1"},
      {"matter_id", "0123456789abcdef0123456789abcdef"},
      {"matter_name", "Smith SAR"},
      {"matter_description", nullptr},
      {"produced_at", "2026-12-16T10:00:00+00:00"},
      {"produced_by",
       {{"tool", "velloran"},
        {"version", "1.0.0"},
        {"engine_version", "1.0.0"},
        {"operator", nullptr},
        {"detector_versions", {{"policy_present", "true"}}}}},
      {"subject",
       {{"name", "Smith SAR"}, {"aliases", Json::array()}, {"email_addresses", {"jo@example.org"}}, {"dob", nullptr}}},
      {"requester", nullptr},
      {"source",
       {{"type", "local_folder"},
        {"local_folder_path", "case"},
        {"handoff_version", nullptr},
        {"case_id", nullptr},
        {"handoff_bundle_sha256", nullptr}}},
      {"documents",
       {{{"document_id", "d1"},
         {"original_filename", "Letter.pdf"},
         {"redacted_path", "redacted/d1__Letter.pdf_REDACTED.pdf"},
         {"redacted_sha256", sha},
         {"redacted_pages", 2},
         {"original_path", nullptr},
         {"original_sha256", nullptr},
         {"manifest_path", "manifests/d1.json"},
         {"manifest_sha256", sha},
         {"pages_rasterised", 1},
         {"pages_copied", 1},
         {"total_redactions", 3},
         {"redactions_by_category", {{"email", 3}}},
         {"redactions_by_tag", Json::object()},
         {"validation_status", "passed"},
         {"validation_json", Json::object()},
         {"source_record_id", nullptr}}}},
      {"redaction_summary",
       {{"total_documents", 1},
        {"total_pages_rasterised", 1},
        {"total_pages_copied", 1},
        {"total_redactions", 3},
        {"redactions_by_category", {{"email", 3}}},
        {"redactions_by_tag", Json::object()},
        {"validation_passed", 1},
        {"validation_failed", 0},
        {"validation_skipped", 0}}},
      {"originals_included", false},
      {"cover_letter_included", false},
      {"excluded_files", nullptr},
      {"detection_coverage", detection_coverage(1, 1, {1, 1, 1, 1}, 0)},
      {"pack_revision", 1},
      {"decisions_chain", {{"genesis_sha256", sha}, {"final_sha256", sha}, {"entry_count", 4}}}};
}

// The untouched sample is checked first: if it failed, the refusals further down would prove
// nothing about their faults.
TEST(DisclosureSchema, CatchesWhatTheBuilderMustNeverWrite) {
  EXPECT_TRUE(valid(sample()));
  // The decisions_chain key may hold null but may not be left out, as the first fault shows.
  Json no_log = sample();
  no_log["decisions_chain"] = nullptr;
  EXPECT_TRUE(valid(no_log));

  // Each entry breaks one thing only, so a refusal points at that rule. Some look harmless: a time
  // ending in "Z" is the same moment as "+00:00" and is still refused, and originals_included may
  // not be true here, where the document's original_path and original_sha256 are null.
  std::vector<std::function<void(Json&)>> faults = {
      [](Json& j) { j.erase("decisions_chain"); },
      [](Json& j) { j["pack_revision"] = "1"; },
      [](Json& j) { j["produced_at"] = "2026-12-16T10:00:00Z"; },
      [](Json& j) { j["documents"][0]["redacted_sha256"] = "ABC"; },
      [](Json& j) { j["documents"][0]["redacted_path"] = "/home/op/Letter.pdf"; },
      [](Json& j) { j["documents"][0]["redacted_pages"] = 1.5; },
      [](Json& j) { j["source"]["local_folder_path"] = "/home/op/case"; },
      [](Json& j) { j["documents"] = Json::array(); },
      [](Json& j) { j["originals_included"] = true; },
      [](Json& j) { j["matter_total_documents"] = 3; },  // without its exclusion block
      [](Json& j) { j["surprise"] = 1; },
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    // A fresh sample for each fault, so that faults do not pile up and hide one another. The index
    // printed on failure counts from 0: fault 3 is the short hash.
    Json bad = sample();
    faults[i](bad);
    EXPECT_FALSE(valid(bad)) << "fault " << i;
  }
}

}  // namespace
}  // namespace velloran::exporting
