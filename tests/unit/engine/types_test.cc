/*
 * Pins down how the engine's value types become JSON and, for policies and enum names, how they
 * are read back. Candidates add up to a page's redaction count, manifest entries are counted over
 * their pages, and a policy goes out and in through the same JSON. Key order, rounding and
 * left-out fields are all part of what is checked. Unknown names are refused with ValueError,
 * which EngineError does not derive from.
 */
#include "engine_types/types.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine_types/errors.h"

namespace velloran::engine {
namespace {

// Box, category and method are fixed, so the candidates of a test differ only in status and
// should_redact, the two values the page count is tested against.
Candidate candidate(CandidateStatus status, bool should_redact) {
  Candidate c;
  c.bbox = {10, 20, 30, 40, 1};
  c.category = CandidateCategory::kEmail;
  c.method = DetectorMethod::kHeuristicPii;
  c.status = status;
  c.should_redact = should_redact;
  return c;
}

TEST(EngineTypes, CandidateSerialisesInOrderWithShortContextAndRoundedConfidence) {
  Candidate c = candidate(CandidateStatus::kAccepted, true);
  c.confidence = 0.123456789;
  c.context = std::string(450, 'x');
  c.label = "jo@example.org";
  c.metadata = Json{{"classification", "personal"}};
  Json j = c.to_json();
  std::vector<std::string> keys;
  // items() walks the keys in the order they were written, so the comparison covers order as well
  // as presence.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bbox", "category", "confidence", "method", "should_redact", "status",
                                            "label", "context", "tags", "operator_reason", "detection_pattern_id"}));
  // Four decimal places: 0.123456789 becomes 0.1235.
  EXPECT_EQ(j["confidence"], 0.1235);
  EXPECT_EQ(j["context"].get<std::string>().size(), 200u);
  EXPECT_EQ(j["bbox"].dump(), R"({"x":10,"y":20,"width":30,"height":40,"page_number":1})");
  // An unset reason keeps its key and is written as null, so a reader finds the same keys in each
  // candidate.
  EXPECT_TRUE(j["operator_reason"].is_null());

  c.context.clear();
  EXPECT_EQ(c.to_json()["context"], "");
  // Context is cut in characters, never inside one.
  c.context = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";
  // 199 letters and the first two-byte character make 200 characters in 201 bytes. A cut at 200
  // bytes would leave half a character and break the UTF-8.
  EXPECT_EQ(c.to_json()["context"], std::string(199, 'a') + "\xC3\xA9");
}

TEST(EngineTypes, RedactionCountOfAPage) {
  PageCandidates page;
  page.candidates = {candidate(CandidateStatus::kAccepted, false), candidate(CandidateStatus::kResized, false),
                     candidate(CandidateStatus::kRejected, true), candidate(CandidateStatus::kPending, true),
                     candidate(CandidateStatus::kPending, false)};
  // Accepted and resized count although should_redact is false (2), rejected does not although it
  // is true, and pending follows the flag (1 of 2): 3 in all.
  EXPECT_EQ(page.redaction_count(), 3);
  EXPECT_EQ(page.to_json()["redaction_count"], 3);
}

TEST(EngineTypes, ManifestPagesAreDecimalKeys) {
  Manifest m;
  m.document_path = "/docs/a.pdf";
  m.original_sha256 = std::string(64, 'a');
  m.created_at = "2026-01-01T00:00:00+00:00";
  ManifestEntry e{{1, 2, 3, 4, 2}, CandidateCategory::kPhone, "PHONE", {"s40"}, std::nullopt};
  m.entries_by_page[10] = {e, e};
  m.entries_by_page[2] = {e};
  Json j = m.to_json();
  // Page 10 holds the entry twice and page 2 once: 3 redactions on 2 pages.
  EXPECT_EQ(j["total_redactions"], 3);
  EXPECT_EQ(j["pages_with_redactions"], 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["entries_by_page"].items()) keys.push_back(k);
  // Pages come in number order. Sorted as text, "10" would stand before "2".
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "10"}));
  std::vector<std::string> top;
  for (const auto& [k, v] : j.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"document_path", "original_sha256", "total_redactions",
                                           "pages_with_redactions", "created_at", "entries_by_page"}));
}

TEST(EngineTypes, DefaultPolicyAndSortedAllowLists) {
  DetectionPolicy p;
  // Allow lists that were not set leave no key, so a default policy is written as these eight
  // fields.
  EXPECT_EQ(p.to_json().dump(),
            R"({"detect_signatures":true,"detect_pii":false,"detect_credentials":true,"detect_dob":false,)"
            R"("detect_postcode":false,"signature_threshold":0.55,"render_dpi":300,"phone_region":"GB"})");
  p.phone_allowlist = std::set<std::string>{"b", "a"};
  p.email_domain_allowlist = std::set<std::string>{};  // empty: not written
  p.detect_person_name = true;                         // never written
  Json j = p.to_json();
  EXPECT_EQ(j["phone_allowlist"].dump(), R"(["a","b"])");
  EXPECT_FALSE(j.contains("email_domain_allowlist"));
  EXPECT_FALSE(j.contains("detect_person_name"));

  // The empty e-mail list and detect_person_name are not in j, so the round trip is compared
  // through the phone list and the JSON, not field by field.
  DetectionPolicy back = DetectionPolicy::from_json(j);
  EXPECT_EQ(back.phone_allowlist, p.phone_allowlist);
  EXPECT_EQ(back.to_json(), j);
}

TEST(EngineTypes, StoredPolicyMustHoldFieldNamesOnly) {
  // One unknown key is enough to refuse the policy, even beside a valid one. A value of the wrong
  // type and a JSON value that is not an object are refused in the same way.
  EXPECT_THROW(DetectionPolicy::from_json(Json{{"detect_pii", true}, {"surprise", 1}}), ValueError);
  EXPECT_THROW(DetectionPolicy::from_json(Json{{"detect_pii", "yes"}}), ValueError);
  EXPECT_THROW(DetectionPolicy::from_json(Json::array()), ValueError);
  // Null is a valid region and means none; it replaces the default "GB" instead of leaving it in
  // place.
  DetectionPolicy none_region = DetectionPolicy::from_json(Json{{"phone_region", nullptr}});
  EXPECT_FALSE(none_region.phone_region.has_value());
}

TEST(EngineTypes, ValidationResultOmitsHashesAndEnumsAreClosed) {
  ValidationResult v{true, 3, 3, "aaa", "bbb", {"page_count_match"}, {}};
  EXPECT_EQ(v.to_json().dump(), R"({"is_valid":true,"original_page_count":3,"redacted_page_count":3,)"
                                R"("checks_passed":["page_count_match"],"checks_failed":[]})");
  // A word outside the enum throws and does not fall back to some default value.
  EXPECT_THROW(parse_status("dismissed"), ValueError);
  EXPECT_THROW(parse_category("selfie"), ValueError);
  EXPECT_EQ(parse_method("ml_onnx"), DetectorMethod::kMlOnnx);
  EXPECT_EQ(to_string(parse_category("section_redaction")), "section_redaction");
}

TEST(EngineTypes, BoxesAndTheEngineErrorFamily) {
  BBox b{10, 20, 5, 7, 1};
  EXPECT_EQ(b.area(), 35);
  // x and w are divided by the page width, y and h by its height: 10/100, 20/200, 5/100 and 7/200.
  EXPECT_EQ(b.to_normalised(100, 200).dump(), R"({"x":0.1,"y":0.1,"w":0.05,"h":0.035})");
  BoundingBox bb = BoundingBox::from_bbox(b);
  EXPECT_EQ(bb.area, 35);
  // Halves are dropped: 10 + 5/2 gives 12 and 20 + 7/2 gives 23.
  EXPECT_EQ(bb.center(), (std::pair<int64_t, int64_t>{12, 23}));
  EXPECT_TRUE((std::is_base_of_v<EngineError, RenderError>));
  EXPECT_FALSE((std::is_base_of_v<ValueError, EngineError>));  // answered 500, never 404
}

}  // namespace
}  // namespace velloran::engine
