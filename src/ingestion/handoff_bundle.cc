/*
 * Checks a zip of records against its JSON manifest, unpacks the records into a workspace and
 * converts each one. One routine opens and validates the bundle for both public functions, so a
 * bundle that is merely checked meets the same rules as one that is ingested. Trouble with the
 * bundle as a whole throws before anything is unpacked, and a failed extraction ends the run. From
 * the conversion step on, a failure belongs to its record alone and is collected in the result.
 */
#include "ingestion/handoff_bundle.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "common/env.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/json_schema.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/resources.h"
#include "parsers/zip_reader.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "handoff.json";
constexpr const char* kDecisionsLog = "decisions.jsonl";
constexpr uint64_t kManifestLimit = 64ull << 20;  // far beyond any real case manifest
// Limits the names listed in the error, not the count it states.
constexpr size_t kMissingListed = 20;

// Blanks at either end vanish and inner runs become one space: "  A \t B " gives "A B". A run is
// written only when a later character follows it, which is what drops the trailing one.
std::string collapse_blanks(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// A key holding null counts as present and is returned, so callers that need a type must test it.
// The reference points into `object`, which has to outlive it.
const Json& field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw ValueError(std::string("missing field '") + key + "'");
  return object.at(key);
}

std::string text_field(const Json& object, const char* key) {
  const Json& v = field(object, key);
  if (!v.is_string()) throw ValueError(std::string("field '") + key + "' is not a string");
  return v.get<std::string>();
}

std::vector<std::string> emails_field(const Json& object) {
  std::vector<std::string> out;
  const Json& list = field(object, "email_addresses");
  if (!list.is_array()) throw ValueError("field 'email_addresses' is not a list");
  for (const Json& e : list) {
    if (!e.is_string()) throw ValueError("an e-mail address is not a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Where the manifest sits: "" at the root, "<dir>/" when the root has none
// and exactly one top-level folder holds one; nothing otherwise.
std::optional<std::string> manifest_prefix(const std::vector<ZipMember>& members) {
  std::vector<std::string> nested;
  for (const ZipMember& m : members) {
    // A manifest at the root wins at once, whatever nested ones were seen before it.
    if (m.name == kManifestName) return std::string();
    const size_t slash = m.name.find('/');
    // The whole rest after the first slash must be the manifest's name: "case/handoff.json" gives
    // "case/", while "a/b/handoff.json" does not count.
    if (slash != std::string::npos && slash > 0 && m.name.substr(slash + 1) == kManifestName) {
      nested.push_back(m.name.substr(0, slash + 1));
    }
  }
  if (nested.size() == 1) return nested.front();
  return std::nullopt;
}

// The places in `index` are positions in this reader's member list, so the two belong together.
// The reader stays open here so that ingestion can extract from the very zip that was validated.
struct OpenedBundle {
  fs::path path;
  std::unique_ptr<ZipReader> zip;
  std::map<std::string, size_t> index;  // member name -> place
  BundleValidation validation;
};

// Every refusal is a ValidationError with a text for the operator. The disk space check runs only
// when `unpack_into` is given.
OpenedBundle open_and_validate(const fs::path& given, const std::optional<fs::path>& unpack_into) {
  OpenedBundle b;
  b.path = fs::path(expand_user(given.string()));
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined is reported as not found instead
  // of throwing a filesystem error.
  if (!fs::is_regular_file(b.path, ec)) throw ValidationError("Bundle not found: " + given.string());
  try {
    b.zip = std::make_unique<ZipReader>(b.path, true);
  } catch (const Error&) {
    throw ValidationError("Not a valid zip file: " + given.string());
  }
  // The strict open refuses a zip whose records disagree, two members of
  // one name included (which of them would be the record?): names are unique here.
  for (size_t i = 0; i < b.zip->members().size(); ++i) b.index.emplace(b.zip->members()[i].name, i);
  const std::optional<std::string> prefix = manifest_prefix(b.zip->members());
  if (!prefix) throw ValidationError("Bundle is missing handoff.json at root or in a single top-level directory.");
  BundleValidation& v = b.validation;
  v.prefix = *prefix;

  Json manifest;
  try {
    // The lookup cannot miss, because the prefix was derived from these same members.
    manifest = parse_outside_json(b.zip->read_all(b.index.at(v.prefix + kManifestName), kManifestLimit));
  } catch (const JsonTooDeepError& e) {
    throw ValidationError(std::string("handoff.json cannot be read: ") + e.what() +
                          ", which no handoff manifest needs. Ask for the bundle to be exported again.");
  } catch (const Json::parse_error& e) {
    throw ValidationError(std::string("handoff.json is not valid JSON: ") + e.what());
  } catch (const Error& e) {
    throw ValidationError(std::string("handoff.json is not valid JSON: ") + e.what());
  }
  const std::vector<std::string> violations = schema_errors(contracts_dir() / "handoff.schema.v1.json", manifest);
  if (!violations.empty()) throw ValidationError("handoff.json does not match the v1 schema.", violations);
  try {
    // The model makes one check of its own that matters here: it refuses two records with the same
    // id.
    v.manifest = HandoffManifest::from_json(manifest);
  } catch (const std::exception& e) {
    throw ValidationError(std::string("handoff.json could not be read into the manifest model: ") + e.what());
  }
  v.record_count = static_cast<int64_t>(v.manifest.records.size());

  // A missing scope file or decisions log is only a warning, whereas a missing record file further
  // down refuses the bundle.
  if (!b.index.count(v.prefix + v.manifest.scope_file)) {
    v.warnings.push_back("Scope file referenced but not present in zip: " + v.manifest.scope_file);
  }
  if (!b.index.count(v.prefix + kDecisionsLog)) {
    v.warnings.push_back("decisions.jsonl is missing from the bundle.");
  }
  std::vector<std::string> missing;
  size_t missing_count = 0;
  for (const HandoffRecord& r : v.manifest.records) {
    if (b.index.count(v.prefix + r.path_in_bundle)) continue;
    if (++missing_count <= kMissingListed) missing.push_back("missing: " + r.path_in_bundle);
  }
  if (missing_count > 0) {
    throw ValidationError(
        std::to_string(missing_count) + " record file(s) referenced by manifest are missing from the bundle.", missing);
  }
  // Its records are unpacked into the workspace: at most their recorded
  // sizes (the reader refuses a member that runs past its record), which
  // must fit on the disk before anything is written.
  uint64_t unpacked = 0;
  // Each lookup succeeds, since a missing member has already thrown above. Two records may share
  // one path, and its size then counts twice: a 5 MB member named by both adds 10 MB.
  for (const HandoffRecord& r : v.manifest.records)
    unpacked += b.zip->members()[b.index.at(v.prefix + r.path_in_bundle)].size;
  if (const std::optional<uint64_t> free = unpack_into ? short_of_space(*unpack_into, unpacked) : std::nullopt) {
    throw ValidationError("This bundle's records unpack to " + gigabytes_text(unpacked) +
                          ", and the disk holding Velloran's workspace has " + gigabytes_text(*free) +
                          " free. Free some space, or open the bundle on a computer with more room.");
  }
  // Hashing reads the whole file, so it waits until nothing else can refuse the bundle.
  v.bundle_sha256 = sha256_file_hex(b.path);
  return b;
}

// Streams one member to `target`, folders made as needed.
void extract_member(const ZipReader& zip, size_t index, const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::ofstream out(extended_length_path(target.string()), std::ios::binary | std::ios::trunc);
  if (!out) throw Error("cannot write " + target.string());
  zip.read(index, [&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
  // Closing flushes the last buffered bytes, so the stream is tested afterwards; a disk that fills
  // up at the very end would otherwise go unnoticed.
  out.close();
  if (!out) throw Error("cannot write " + target.string());
}

}  // namespace

HandoffManifest HandoffManifest::from_json(const Json& j) {
  HandoffManifest m;
  m.handoff_version = text_field(j, "handoff_version");
  m.case_id = text_field(j, "case_id");
  // An absent or null canonical id falls back to the case id, and either one has its blanks
  // collapsed.
  const bool own = j.is_object() && j.contains("canonical_matter_id") && j["canonical_matter_id"].is_string();
  m.canonical_matter_id = collapse_blanks(own ? j["canonical_matter_id"].get<std::string>() : m.case_id);
  const Json& subject = field(j, "subject");
  m.subject.name = text_field(subject, "name");
  m.subject.email_addresses = emails_field(subject);
  const Json& requester = field(j, "requester");
  // The requester key must be there but may be null, which leaves `requester` unset.
  if (!requester.is_null()) {
    m.requester =
        HandoffPerson{text_field(requester, "name"), text_field(requester, "relationship"), emails_field(requester)};
  }
  m.scope_file = text_field(j, "scope_file");
  const Json& records = field(j, "records");
  if (!records.is_array()) throw ValueError("field 'records' is not a list");
  // Ids must be unique because each converted file's name starts with its record's id.
  std::set<std::string> ids;
  for (const Json& r : records) {
    HandoffRecord record{text_field(r, "record_id"), text_field(r, "original_filename"), text_field(r, "file_format"),
                         text_field(r, "source_type"), text_field(r, "path_in_bundle")};
    if (!ids.insert(record.record_id).second) throw ValueError("two records have the id " + record.record_id);
    m.records.push_back(std::move(record));
  }
  return m;
}

// The zip is closed on return; only the findings are handed back.
BundleValidation validate_bundle(const fs::path& zip_path, const std::optional<fs::path>& unpack_into) {
  return open_and_validate(zip_path, unpack_into).validation;
}

// Extracts every record first and converts afterwards, in manifest order. `on_record` and
// `should_stop` may both be empty.
HandoffIngestion ingest_handoff_bundle(const fs::path& zip_path, const fs::path& workspace,
                                       const std::function<void()>& on_record,
                                       const std::function<bool()>& should_stop) {
  OpenedBundle b = open_and_validate(zip_path, workspace);
  const BundleValidation& v = b.validation;
  log::info(
      "ingest.validated",
      {{"case_id", v.manifest.case_id}, {"records", v.record_count}, {"bundle_sha256", v.bundle_sha256.substr(0, 12)}});
  HandoffIngestion result;
  result.bundle_path = b.path;
  result.bundle_sha256 = v.bundle_sha256;
  result.manifest = v.manifest;
  result.extracted_dir = workspace / "extracted";
  result.converted_dir = workspace / "converted";
  fs::create_directories(result.extracted_dir);
  fs::create_directories(result.converted_dir);

  try {
    for (const HandoffRecord& r : v.manifest.records) {
      if (escapes_folder(r.path_in_bundle)) continue;  // never written; the record fails below
      auto it = b.index.find(v.prefix + r.path_in_bundle);
      // The prefix is used for the lookup but not for the target: "case/docs/a.pdf" with prefix
      // "case/" lands in extracted/docs/a.pdf.
      if (it != b.index.end()) extract_member(*b.zip, it->second, result.extracted_dir / r.path_in_bundle);
    }
  } catch (const std::exception& e) {
    throw IngestionError(std::string("Extraction failed: ") + e.what());
  }

  for (const HandoffRecord& r : v.manifest.records) {
    // Asked between records, so a conversion under way is finished first. Records not reached
    // appear in neither list, and the partial result is returned as usual.
    if (should_stop && should_stop()) break;
    const fs::path extracted = result.extracted_dir / r.path_in_bundle;
    std::error_code ec;
    // The path is tested again because a file may well exist outside the folder at the joined
    // path, and the existence check alone would then accept it.
    if (escapes_folder(r.path_in_bundle) || !fs::is_regular_file(extracted, ec)) {
      result.failed.push_back({r, "Extracted file missing: " + r.path_in_bundle});
    } else {
      // Record "R1" with "scan.docx" gets the stem "R1__scan", which keeps records with the same
      // original filename apart.
      const std::string stem = r.record_id + "__" + fs::path(r.original_filename).stem().string();
      try {
        ConversionResult converted = convert(extracted, result.converted_dir, r.file_format, stem);
        result.ingested.push_back(
            {r, extracted, converted.output_pdf_path, converted.pages_written, converted.extraction_warnings});
      } catch (const ConversionError& e) {
        // A ConversionError's text is kept as it stands, while other exceptions get a prefix;
        // either way the loop goes on to the next record.
        result.failed.push_back({r, e.what()});
      } catch (const std::exception& e) {
        result.failed.push_back({r, std::string("Converter error: ") + e.what()});
      }
    }
    // Failed records are reported too, so the calls add up to the number of records handled.
    if (on_record) on_record();
  }
  log::info("ingest.complete",
            {{"case_id", v.manifest.case_id}, {"ingested", result.ingested.size()}, {"failed", result.failed.size()}});
  return result;
}

}  // namespace velloran::ingestion
