// The domain types spoken across the boundary between the services and the
// engine, and their serialised forms.
//
// Every box is in whole pixels of the page rendered at the detection
// policy's `render_dpi` (300 by default): origin top-left, y downwards. The
// `to_json` forms are the stored forms (detection policy, manifest,
// validation result) and their key order is part of their contract.
// These types carry no image data except a rendered page's PNG bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velloran::engine {

// --- Closed value sets: the string is what is stored and serialised. ---

enum class CandidateCategory {
  kSignature,
  kPhone,
  kEmail,
  kCredential,
  kPersonName,
  kDob,
  kAddress,
  kNationalId,
  kFinancialAccount,
  kIpAddress,
  kUsername,
  kMedicalTerm,
  kBiometric,
  kMixedPiiBlock,
  kTabularBlock,
  kSectionRedaction,
  kUnknownOther
};
enum class CandidateStatus { kPending, kAccepted, kRejected, kResized };
enum class DetectorMethod { kMlOnnx, kHeuristicPii, kNerModel, kManual };

std::string_view to_string(CandidateCategory c);
std::string_view to_string(CandidateStatus s);
std::string_view to_string(DetectorMethod m);
// Each throws ValueError for a text outside its set ("dismissed" is not a CandidateStatus).
CandidateCategory parse_category(std::string_view text);
CandidateStatus parse_status(std::string_view text);
DetectorMethod parse_method(std::string_view text);

// Rounds to `places` decimal places the way a decimal reading of the value would.
double round_to(double value, int places);

struct BBox {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t page_number = 0;

  int64_t area() const { return width * height; }
  int64_t x2() const { return x + width; }
  int64_t y2() const { return y + height; }
  bool operator==(const BBox&) const = default;

  Json to_json() const;  // x, y, width, height, page_number
  // x / page_width, y / page_height, w, h: fractions of the page.
  // REQUIRES: page_width > 0 and page_height > 0.
  Json to_normalised(int64_t page_width, int64_t page_height) const;
};

struct Candidate {
  BBox bbox;
  CandidateCategory category = CandidateCategory::kUnknownOther;
  double confidence = 0.0;
  DetectorMethod method = DetectorMethod::kManual;
  bool should_redact = false;
  CandidateStatus status = CandidateStatus::kPending;
  std::string label;
  std::string context;
  Json metadata = Json::object();
  std::vector<std::string> tags;
  std::optional<std::string> operator_reason;
  std::optional<std::string> detection_pattern_id;

  // bbox, category, confidence (4 places), method, should_redact, status,
  // label, context (first 200 characters), tags, operator_reason,
  // detection_pattern_id. Metadata is not serialised.
  Json to_json() const;
};

// Text a page's text layer holds but its reader cannot see: drawn
// invisibly, in the colour of what lies under it, clipped away or off the
// page, or covered by a shape or image drawn after it. Such text would
// leave with a copied page although nobody reviewed it.
enum class HiddenReason { kInvisible, kSameColour, kClipped, kOffPage, kCovered };
std::string_view to_string(HiddenReason r);
HiddenReason parse_hidden_reason(std::string_view text);  // ValueError outside the set

struct HiddenLine {
  BBox box;  // render pixels at HiddenText::dpi
  HiddenReason reason = HiddenReason::kInvisible;
  int64_t characters = 0;
  std::string text;  // read from the file when wanted; never stored
};

struct HiddenText {
  int64_t characters = 0;   // hidden characters other than blanks
  bool scan_layer = false;  // all of it invisible over an image: a scan's searchable layer
  int64_t dpi = 300;
  std::vector<HiddenLine> lines;

  bool any() const { return characters > 0; }
  // The stored form: {"characters", "kind" ("hidden" or "scan_layer"),
  // "dpi", "lines": [{"x", "y", "width", "height", "reason", "characters"}]};
  // the lines' text is left out.
  Json to_json() const;
  // Lenient: what cannot be read is left out. ValueError when `j` is not an object.
  static HiddenText from_json(const Json& j);
};

struct PageCandidates {
  int64_t page_number = 0;
  int64_t page_width_px = 0;
  int64_t page_height_px = 0;
  std::vector<Candidate> candidates;
  std::optional<std::string> ocr_status;  // not serialised
  std::optional<HiddenText> hidden_text;  // measured by a detection run; not serialised

  // accepted + resized + pending-with-should_redact.
  int64_t redaction_count() const;
  Json to_json() const;
};

struct DocumentInfo {
  std::filesystem::path path;
  std::string filename;
  int64_t page_count = 0;
  int64_t file_size_bytes = 0;
  std::string sha256;
  std::optional<std::string> source_id;
  std::optional<std::string> source_type;
  // Pages (from 1) a repaired file lost; not stored, it becomes a warning.
  std::vector<int> unreadable_pages;

  Json to_json() const;
};

// A page drawn for the screen. Its size is the page's pixel space at `dpi`;
// the PNG holds that many pixels, or fewer (by drawn_dpi / dpi) for a page
// too large to draw at `dpi`.
struct PageImage {
  int64_t page_number = 0;
  int64_t width_px = 0;
  int64_t height_px = 0;
  int64_t dpi = 0;
  int64_t drawn_dpi = 0;
  std::string png_bytes;
};

struct ManifestEntry {
  BBox bbox;
  CandidateCategory category = CandidateCategory::kUnknownOther;
  std::string label_text;
  std::vector<std::string> tags;
  std::optional<std::string> operator_reason;

  Json to_json() const;
};

struct Manifest {
  std::filesystem::path document_path;
  std::string original_sha256;
  std::map<int64_t, std::vector<ManifestEntry>> entries_by_page;
  std::string created_at;  // now_iso() when the manifest is made

  int64_t total_redactions() const;
  int64_t pages_with_redactions() const;
  // document_path, original_sha256, total_redactions, pages_with_redactions,
  // created_at, entries_by_page (keys: decimal page numbers).
  Json to_json() const;
  // The one reader of that form (the two totals are derived, not read). A
  // missing created_at reads as now. ValueError naming what is wrong when
  // the object is not a manifest.
  static Manifest from_json(const Json& object);
};

struct RedactionResult {
  std::filesystem::path output_path;
  int64_t pages_rasterised = 0;
  int64_t pages_copied = 0;
  int64_t total_redactions = 0;
  std::string output_sha256;
  bool success = false;
  std::optional<std::string> error_message;
  // Operator sentences about the output: pages rasterised without a box
  // because a copy would not show them as they were reviewed.
  std::vector<std::string> notes;
  // Pages without a box delivered as pixels because their text layer held
  // text that could not be seen on them.
  int64_t hidden_text_pages = 0;

  Json to_json() const;
};

struct ValidationResult {
  bool is_valid = false;
  int64_t original_page_count = 0;
  int64_t redacted_page_count = 0;
  std::string original_sha256;
  std::string redacted_sha256;  // empty when the output file is missing
  std::vector<std::string> checks_passed;
  std::vector<std::string> checks_failed;

  Json to_json() const;  // the two hashes are not serialised
};

// The resolutions a page may be rendered at for detection: below, text is
// too small to read; above, one page image outgrows any sensible memory.
inline constexpr int64_t kMinRenderDpi = 72;
inline constexpr int64_t kMaxRenderDpi = 600;

struct DetectionPolicy {
  bool detect_signatures = true;
  bool detect_pii = false;
  bool detect_credentials = true;
  bool detect_dob = false;
  bool detect_postcode = false;
  bool detect_person_name = false;
  bool detect_address = false;
  bool detect_identifiers = true;  // National Insurance, NHS, bank, card and IP numbers, with personal data
  double signature_threshold = 0.55;
  int64_t render_dpi = 300;
  std::optional<std::string> phone_region = "GB";
  std::optional<std::set<std::string>> role_prefixes;
  std::optional<std::set<std::string>> phone_allowlist;
  std::optional<std::set<std::string>> email_domain_allowlist;
  std::optional<std::set<std::string>> email_address_allowlist;
  std::optional<std::set<std::string>> credential_allowlist;

  // The stored form: the five flags, threshold, DPI, region,
  // "detect_identifiers": false when that switch is off, then each non-empty
  // allow-list as a sorted list. detect_person_name, detect_address and
  // role_prefixes are not written.
  Json to_json() const;
  // Every key is taken as a field; an unknown key, a value of the wrong type
  // or out of range (render_dpi, signature_threshold) is a ValueError.
  static DetectionPolicy from_json(const Json& object);
};

struct EngineConfig {
  std::optional<std::filesystem::path> models_dir;
  std::string device = "auto";
  double nms_conf_threshold = 0.25;
  double nms_iou_threshold = 0.45;

  Json to_json() const;
};

// The detectors' and the redactor's own box; never crosses the adapter.
struct BoundingBox {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t page_number = 0;
  int64_t area = 0;  // stored, not derived

  static BoundingBox from_bbox(const BBox& b);
  int64_t x2() const { return x + width; }
  int64_t y2() const { return y + height; }
  // (x + width / 2, y + height / 2), rounding down.
  std::pair<int64_t, int64_t> center() const;
  // The box in a pixel space `factor` times as fine (below 1: coarser), each
  // edge rounded outward so it never covers less of the page than before.
  BoundingBox scaled_outward(double factor) const;
  Json to_json() const;
};

}  // namespace velloran::engine
