/*
 * Turns the engine's domain values into their stored JSON and reads hidden text, manifests and
 * detection policies back from it. Each enum goes through one table that serves both writing and
 * parsing, so the two directions cannot drift apart. The readers differ in strictness: hidden text
 * drops a line whose box it cannot read, while a manifest that lacks a required field or a policy
 * with an unknown one is refused with ValueError. Redaction totals are counted from the entries at
 * the time of writing. The box arithmetic at the end rounds so that a scaled box still covers its
 * original area.
 */
#include "engine_types/types.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"

namespace velloran::engine {

namespace {

// Compares the whole text exactly, so "Phone" does not match "phone". `kind` only serves the error
// message. Taking the table by reference lets the compiler deduce its length N.
template <class E, size_t N>
E parse_in(const std::pair<E, std::string_view> (&table)[N], std::string_view text, const char* kind) {
  for (const auto& [value, name] : table) {
    if (name == text) return value;
  }
  throw ValueError("'" + std::string(text) + "' is not a valid " + kind);
}

// A value with no row in its table gives an empty name rather than an error, so a new enumerator
// needs a row here before it is written anywhere. The views returned point at string literals and
// stay valid for the life of the program.
template <class E, size_t N>
std::string_view name_in(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

// These texts are what stored records hold: changing one makes parse_category refuse records
// written with the old text.
const std::pair<CandidateCategory, std::string_view> kCategories[] = {
    {CandidateCategory::kSignature, "signature"},
    {CandidateCategory::kPhone, "phone"},
    {CandidateCategory::kEmail, "email"},
    {CandidateCategory::kCredential, "credential"},
    {CandidateCategory::kPersonName, "person_name"},
    {CandidateCategory::kDob, "dob"},
    {CandidateCategory::kAddress, "address"},
    {CandidateCategory::kNationalId, "national_id"},
    {CandidateCategory::kFinancialAccount, "financial_account"},
    {CandidateCategory::kIpAddress, "ip_address"},
    {CandidateCategory::kUsername, "username"},
    {CandidateCategory::kMedicalTerm, "medical_term"},
    {CandidateCategory::kBiometric, "biometric"},
    {CandidateCategory::kMixedPiiBlock, "mixed_pii_block"},
    {CandidateCategory::kTabularBlock, "tabular_block"},
    {CandidateCategory::kSectionRedaction, "section_redaction"},
    {CandidateCategory::kUnknownOther, "unknown_other"},
};
const std::pair<CandidateStatus, std::string_view> kStatuses[] = {
    {CandidateStatus::kPending, "pending"},
    {CandidateStatus::kAccepted, "accepted"},
    {CandidateStatus::kRejected, "rejected"},
    {CandidateStatus::kResized, "resized"},
};
const std::pair<DetectorMethod, std::string_view> kMethods[] = {
    {DetectorMethod::kMlOnnx, "ml_onnx"},
    {DetectorMethod::kHeuristicPii, "heuristic_pii"},
    {DetectorMethod::kNerModel, "ner_model"},
    {DetectorMethod::kManual, "manual"},
};

const std::pair<HiddenReason, std::string_view> kHiddenReasons[] = {
    {HiddenReason::kInvisible, "invisible"}, {HiddenReason::kSameColour, "same_colour"},
    {HiddenReason::kClipped, "clipped"},     {HiddenReason::kOffPage, "off_page"},
    {HiddenReason::kCovered, "covered"},
};

// An unset value is written as null, so its key is present in the output either way.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view to_string(CandidateCategory c) { return name_in(kCategories, c); }
std::string_view to_string(CandidateStatus s) { return name_in(kStatuses, s); }
std::string_view to_string(DetectorMethod m) { return name_in(kMethods, m); }
CandidateCategory parse_category(std::string_view text) { return parse_in(kCategories, text, "CandidateCategory"); }
CandidateStatus parse_status(std::string_view text) { return parse_in(kStatuses, text, "CandidateStatus"); }
DetectorMethod parse_method(std::string_view text) { return parse_in(kMethods, text, "DetectorMethod"); }
std::string_view to_string(HiddenReason r) { return name_in(kHiddenReasons, r); }
HiddenReason parse_hidden_reason(std::string_view text) { return parse_in(kHiddenReasons, text, "HiddenReason"); }

// A line's box goes out as four bare numbers without its page number, which therefore reads back
// as 0.
Json HiddenText::to_json() const {
  Json out_lines = Json::array();
  for (const HiddenLine& l : lines) {
    out_lines.push_back(Json{{"x", l.box.x},
                             {"y", l.box.y},
                             {"width", l.box.width},
                             {"height", l.box.height},
                             {"reason", std::string(to_string(l.reason))},
                             {"characters", l.characters}});
  }
  return Json{{"characters", characters},
              {"kind", scan_layer ? "scan_layer" : "hidden"},
              {"dpi", dpi},
              {"lines", std::move(out_lines)}};
}

// The character total is taken from the record as it stands, not added up from the lines, so it
// does not change when a line is dropped below. A field that is absent keeps the struct's default,
// such as 300 for dpi.
HiddenText HiddenText::from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("hidden text record is not an object");
  HiddenText h;
  // The contains test has to come first: operator[] on a const Json is undefined for a key that is
  // not there.
  if (j.contains("characters") && j["characters"].is_number_integer()) h.characters = j["characters"].get<int64_t>();
  h.scan_layer = j.value("kind", std::string()) == "scan_layer";
  if (j.contains("dpi") && j["dpi"].is_number_integer()) h.dpi = j["dpi"].get<int64_t>();
  if (j.contains("lines") && j["lines"].is_array()) {
    for (const Json& l : j["lines"]) {
      if (!l.is_object()) continue;
      HiddenLine line;
      try {
        // at() throws when a coordinate is missing, and the catch then drops this one line while
        // the lines before and after it are kept. The closing 0 is the page number, which the
        // stored line does not carry.
        line.box = {l.at("x").get<int64_t>(), l.at("y").get<int64_t>(), l.at("width").get<int64_t>(),
                    l.at("height").get<int64_t>(), 0};
        // A line with no reason reads as invisible; a reason outside the set makes
        // parse_hidden_reason throw.
        line.reason = parse_hidden_reason(l.value("reason", std::string("invisible")));
      } catch (const std::exception&) {
        continue;
      }
      // Read after the box is known to be good; a missing count leaves 0 and the line is still
      // kept.
      if (l.contains("characters") && l["characters"].is_number_integer())
        line.characters = l["characters"].get<int64_t>();
      h.lines.push_back(std::move(line));
    }
  }
  return h;
}

double round_to(double value, int places) {
  // printf rounds the exact binary value correctly, half to even on true
  // ties, which is what a decimal reading of the value gives.
  char buf[64];
  // 0.125 to two places is a true tie in binary and prints as "0.12", the even neighbour. Printing
  // and reading back use the same locale, so they agree on the decimal point.
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  return std::strtod(buf, nullptr);
}

Json BBox::to_json() const {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"page_number", page_number}};
}

Json BBox::to_normalised(int64_t page_width, int64_t page_height) const {
  // Converting the page size makes the divisions below floating point: x 620 on a page 2480 wide
  // gives 0.25, where whole numbers would give 0.
  double w = static_cast<double>(page_width);
  double h = static_cast<double>(page_height);
  return Json{{"x", x / w}, {"y", y / h}, {"w", width / w}, {"h", height / h}};
}

Json Candidate::to_json() const {
  Json j = Json::object();
  j["bbox"] = bbox.to_json();
  j["category"] = to_string(category);
  // Only the written form is rounded: 0.87654321 is stored as 0.8765 while the candidate keeps its
  // full value.
  j["confidence"] = round_to(confidence, 4);
  j["method"] = to_string(method);
  j["should_redact"] = should_redact;
  j["status"] = to_string(status);
  j["label"] = label;
  // The cut is made on decoded characters, not bytes, so it cannot split a multi-byte character
  // and leave broken UTF-8. A shorter context passes through whole.
  j["context"] = utf8_encode(utf8_decode(context).substr(0, 200));
  j["tags"] = tags;
  j["operator_reason"] = opt_text(operator_reason);
  j["detection_pattern_id"] = opt_text(detection_pattern_id);
  return j;
}

// An operator's decision outranks should_redact: an accepted candidate counts even when the flag
// is false, and a rejected one does not even when it is true. One accepted, one rejected and two
// pending, of which one is flagged, give 2.
int64_t PageCandidates::redaction_count() const {
  int64_t n = 0;
  for (const Candidate& c : candidates) {
    if (c.status == CandidateStatus::kAccepted || c.status == CandidateStatus::kResized ||
        (c.status == CandidateStatus::kPending && c.should_redact)) {
      ++n;
    }
  }
  return n;
}

Json PageCandidates::to_json() const {
  Json j = Json::object();
  j["page_number"] = page_number;
  j["page_width_px"] = page_width_px;
  j["page_height_px"] = page_height_px;
  Json list = Json::array();
  for (const Candidate& c : candidates) list.push_back(c.to_json());
  j["candidates"] = list;
  j["redaction_count"] = redaction_count();
  return j;
}

Json DocumentInfo::to_json() const {
  Json j = Json::object();
  j["path"] = path.string();
  j["filename"] = filename;
  j["page_count"] = page_count;
  j["file_size_bytes"] = file_size_bytes;
  j["sha256"] = sha256;
  j["source_id"] = opt_text(source_id);
  j["source_type"] = opt_text(source_type);
  return j;
}

Json ManifestEntry::to_json() const {
  Json j = Json::object();
  j["bbox"] = bbox.to_json();
  j["category"] = to_string(category);
  j["label_text"] = label_text;
  j["tags"] = tags;
  j["operator_reason"] = opt_text(operator_reason);
  return j;
}

// Counts entries, not pages: two entries on page 1, an empty list on page 3 and one entry on page
// 4 give 3.
int64_t Manifest::total_redactions() const {
  int64_t n = 0;
  for (const auto& [page, entries] : entries_by_page) n += static_cast<int64_t>(entries.size());
  return n;
}

// A page whose list is empty is not counted, so the same example gives 2 although the map has
// three keys.
int64_t Manifest::pages_with_redactions() const {
  int64_t n = 0;
  for (const auto& [page, entries] : entries_by_page) n += entries.empty() ? 0 : 1;
  return n;
}

Json Manifest::to_json() const {
  Json j = Json::object();
  j["document_path"] = document_path.string();
  j["original_sha256"] = original_sha256;
  j["total_redactions"] = total_redactions();
  j["pages_with_redactions"] = pages_with_redactions();
  j["created_at"] = created_at;
  Json pages = Json::object();
  // The map walks its pages in numeric order, 2 before 10, which sorting the text keys would
  // reverse.
  for (const auto& [page, entries] : entries_by_page) {
    Json list = Json::array();
    for (const ManifestEntry& e : entries) list.push_back(e.to_json());
    pages[std::to_string(page)] = list;
  }
  j["entries_by_page"] = pages;
  return j;
}

// Document path, hash and each entry's box, category and label must be present, and one bad entry
// fails the whole manifest rather than being skipped. Without entries_by_page the result is a
// manifest of no pages.
Manifest Manifest::from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("manifest_json is not a JSON object");
  // Names the missing key in the error, and returns a reference into the caller's object, so
  // nothing is copied and the object must outlive its use.
  auto need = [](const Json& obj, const char* key) -> const Json& {
    if (!obj.is_object() || !obj.contains(key)) throw ValueError(std::string("manifest_json lacks '") + key + "'");
    return obj.at(key);
  };
  try {
    Manifest m;
    m.document_path = need(j, "document_path").get<std::string>();
    m.original_sha256 = need(j, "original_sha256").get<std::string>();
    // A created_at that is present but not a string is also replaced by the current time.
    m.created_at =
        j.contains("created_at") && j["created_at"].is_string() ? j["created_at"].get<std::string>() : now_iso();
    if (j.contains("entries_by_page")) {
      for (const auto& [page, entries] : j["entries_by_page"].items()) {
        std::vector<ManifestEntry> list;
        for (const Json& e : entries) {
          const Json& b = need(e, "bbox");
          ManifestEntry entry;
          // The values must follow the order in which BBox declares its members. The box's page
          // number is read from the box itself, separately from the page key it is filed under.
          entry.bbox = {need(b, "x").get<int64_t>(), need(b, "y").get<int64_t>(), need(b, "width").get<int64_t>(),
                        need(b, "height").get<int64_t>(), need(b, "page_number").get<int64_t>()};
          entry.category = parse_category(need(e, "category").get<std::string>());
          entry.label_text = need(e, "label_text").get<std::string>();
          // Tags that are not an array, like an operator_reason that is not a string, are left at
          // their default instead of failing the read.
          if (e.contains("tags") && e["tags"].is_array()) entry.tags = e["tags"].get<std::vector<std::string>>();
          if (e.contains("operator_reason") && e["operator_reason"].is_string()) {
            entry.operator_reason = e["operator_reason"].get<std::string>();
          }
          list.push_back(std::move(entry));
        }
        m.entries_by_page[std::stoll(page)] = std::move(list);
      }
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    // A value of the wrong type makes get throw the JSON library's own exception; it is turned
    // into ValueError here so that callers need not know that library.
    throw ValueError(std::string("manifest_json is malformed: ") + e.what());
  } catch (const std::invalid_argument&) {
    // stoll throws this for a key that does not begin with a number, such as "abc".
    throw ValueError("manifest_json has a page key that is not a number");
  } catch (const std::out_of_range&) {
    // A page key too large for 64 bits arrives here and is reported in the same words.
    throw ValueError("manifest_json has a page key that is not a number");
  }
}

// The notes are written, but hidden_text_pages has no key here and stays in memory.
Json RedactionResult::to_json() const {
  Json j = Json::object();
  j["output_path"] = output_path.string();
  j["pages_rasterised"] = pages_rasterised;
  j["pages_copied"] = pages_copied;
  j["total_redactions"] = total_redactions;
  j["output_sha256"] = output_sha256;
  j["success"] = success;
  j["error_message"] = opt_text(error_message);
  j["notes"] = notes;
  return j;
}

Json ValidationResult::to_json() const {
  Json j = Json::object();
  j["is_valid"] = is_valid;
  j["original_page_count"] = original_page_count;
  j["redacted_page_count"] = redacted_page_count;
  j["checks_passed"] = checks_passed;
  j["checks_failed"] = checks_failed;
  return j;
}

Json DetectionPolicy::to_json() const {
  Json j = Json::object();
  j["detect_signatures"] = detect_signatures;
  j["detect_pii"] = detect_pii;
  j["detect_credentials"] = detect_credentials;
  j["detect_dob"] = detect_dob;
  j["detect_postcode"] = detect_postcode;
  j["signature_threshold"] = signature_threshold;
  j["render_dpi"] = render_dpi;
  j["phone_region"] = opt_text(phone_region);
  // The identifiers' switch is written only when turned off: a stored policy
  // of the default keeps the form it always had.
  if (!detect_identifiers) j["detect_identifiers"] = false;
  // An unset list and an empty one both leave the key out, so an empty allow-list reads back as
  // unset. A std::set iterates in order, which is what makes the stored list sorted.
  auto add_set = [&j](const char* key, const std::optional<std::set<std::string>>& s) {
    if (s && !s->empty()) j[key] = Json(std::vector<std::string>(s->begin(), s->end()));  // sorted
  };
  add_set("email_domain_allowlist", email_domain_allowlist);
  add_set("email_address_allowlist", email_address_allowlist);
  add_set("phone_allowlist", phone_allowlist);
  add_set("credential_allowlist", credential_allowlist);
  return j;
}

namespace {

// Nothing is converted: 1, 0 or "true" is refused like any other value that is not a boolean.
bool as_bool(const Json& v, const std::string& key) {
  if (!v.is_boolean()) throw ValueError("DetectionPolicy field '" + key + "' must be a boolean");
  return v.get<bool>();
}

// null gives an unset list, while [] gives a set that is present but empty. Duplicates merge, so
// ["b", "a", "b"] becomes a and b; a single item that is not a string refuses the whole list.
std::optional<std::set<std::string>> as_set(const Json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw ValueError("DetectionPolicy field '" + key + "' must be a list of texts");
  std::set<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) throw ValueError("DetectionPolicy field '" + key + "' must be a list of texts");
    out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Starts from the default policy and overwrites only the keys given, so {} yields the defaults and
// {"render_dpi": 200} changes the resolution alone. Refusing unknown keys means a misspelt switch
// raises an error rather than silently leaving its default in force. A new field needs a branch
// here as well as in the struct.
DetectionPolicy DetectionPolicy::from_json(const Json& object) {
  if (!object.is_object()) throw ValueError("a detection policy must be a JSON object");
  DetectionPolicy p;
  for (const auto& [key, v] : object.items()) {
    if (key == "detect_signatures")
      p.detect_signatures = as_bool(v, key);
    else if (key == "detect_pii")
      p.detect_pii = as_bool(v, key);
    else if (key == "detect_credentials")
      p.detect_credentials = as_bool(v, key);
    else if (key == "detect_dob")
      p.detect_dob = as_bool(v, key);
    else if (key == "detect_postcode")
      p.detect_postcode = as_bool(v, key);
    else if (key == "detect_identifiers")
      p.detect_identifiers = as_bool(v, key);
    else if (key == "detect_person_name")
      p.detect_person_name = as_bool(v, key);
    else if (key == "detect_address")
      p.detect_address = as_bool(v, key);
    else if (key == "signature_threshold") {
      if (!v.is_number()) throw ValueError("DetectionPolicy field 'signature_threshold' must be a number");
      p.signature_threshold = v.get<double>();
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too. The ends 0 and 1 are allowed.
      if (!(p.signature_threshold >= 0.0 && p.signature_threshold <= 1.0)) {
        throw ValueError("DetectionPolicy field 'signature_threshold' must be between 0 and 1");
      }
    } else if (key == "render_dpi") {
      // 300.0 is a floating-point value in JSON and is refused; only 300 passes.
      if (!v.is_number_integer()) throw ValueError("DetectionPolicy field 'render_dpi' must be an integer");
      p.render_dpi = v.get<int64_t>();
      // Both limits are themselves allowed: 72 and 600 pass, 71 and 601 do not.
      if (p.render_dpi < kMinRenderDpi || p.render_dpi > kMaxRenderDpi) {
        throw ValueError("DetectionPolicy field 'render_dpi' must be between " + std::to_string(kMinRenderDpi) +
                         " and " + std::to_string(kMaxRenderDpi));
      }
    } else if (key == "phone_region") {
      if (!v.is_null() && !v.is_string()) throw ValueError("DetectionPolicy field 'phone_region' must be a text");
      // null clears the region, whereas leaving the key out keeps the default "GB".
      p.phone_region = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    } else if (key == "role_prefixes")
      p.role_prefixes = as_set(v, key);
    else if (key == "phone_allowlist")
      p.phone_allowlist = as_set(v, key);
    else if (key == "email_domain_allowlist")
      p.email_domain_allowlist = as_set(v, key);
    else if (key == "email_address_allowlist")
      p.email_address_allowlist = as_set(v, key);
    else if (key == "credential_allowlist")
      p.credential_allowlist = as_set(v, key);
    else
      throw ValueError("unknown DetectionPolicy field: '" + key + "'");
  }
  return p;
}

Json EngineConfig::to_json() const {
  Json j = Json::object();
  j["models_dir"] = models_dir ? Json(models_dir->string()) : Json(nullptr);
  j["device"] = device;
  j["nms_conf_threshold"] = nms_conf_threshold;
  j["nms_iou_threshold"] = nms_iou_threshold;
  return j;
}

// Area is a stored field, so code that later changes the width or height has to set it again, as
// scaled_outward does.
BoundingBox BoundingBox::from_bbox(const BBox& b) {
  return {b.x, b.y, b.width, b.height, b.page_number, b.width * b.height};
}

std::pair<int64_t, int64_t> BoundingBox::center() const {
  // Integer division in C++ rounds towards zero, so negative values need their own branch to round
  // down: 5 gives 2, and -3 gives -((3 + 1) / 2) = -2 rather than -1.
  auto floor_half = [](int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  return {x + floor_half(width), y + floor_half(height)};
}

// The edges are scaled and rounded, and the size is taken from their difference. With x 3, width 4
// and factor 0.5, the left edge 1.5 goes down to 1 and the right edge 3.5 goes up to 4, giving
// width 3. Scaling the width by itself would give 2 and end at 3, short of the right edge.
BoundingBox BoundingBox::scaled_outward(double factor) const {
  BoundingBox s = *this;
  s.x = static_cast<int64_t>(std::floor(static_cast<double>(x) * factor));
  s.y = static_cast<int64_t>(std::floor(static_cast<double>(y) * factor));
  // The right edge comes from this box's own x and width, and the already rounded s.x is
  // subtracted from it, so s.x must be set first.
  s.width = static_cast<int64_t>(std::ceil(static_cast<double>(x + width) * factor)) - s.x;
  s.height = static_cast<int64_t>(std::ceil(static_cast<double>(y + height) * factor)) - s.y;
  // The copy still holds the area of the old size, so it is worked out again from the new one.
  s.area = s.width * s.height;
  return s;
}

Json BoundingBox::to_json() const {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"page_number", page_number}, {"area", area}};
}

}  // namespace velloran::engine
