/*
 * Checks a zipped disclosure pack against its own disclosure.json and reports the checks made and
 * the problems found. The steps of Verifier::run build on each other: the survey maps the members
 * under the root, the manifest is read through that map, and reading the members stores digests,
 * PDF inspections and redacted pages, which the later checks compare with what disclosure.json
 * states. PDFs and manifests may be inspected on a second thread, joined before those checks
 * start. Problems gather in one list, and a check that can be made passes when it added none. The
 * result can then be written as JSON or as plain text.
 */
#include "export/pack_verifier.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/hash.h"
#include "common/json_events.h"
#include "common/json_schema.h"
#include "common/text.h"
#include "common/worker_pool.h"
#include "engine/output_inspection.h"
#include "export/decisions_log.h"
#include "parsers/zip_reader.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

namespace {

// A pack's manifests are small; anything far larger is not one.
constexpr uint64_t kManifestLimit = 64ull << 20;
// A redacted PDF up to this size is inspected in memory; a larger one is
// written to a scratch folder and inspected there.
constexpr uint64_t kPdfInMemoryLimit = 64ull << 20;
// The bytes of PDFs and manifests read and waiting for (or under)
// inspection at once; a member larger than this waits until it would be
// the only one. With the member being read, what bounds a verification's
// memory.
constexpr uint64_t kHeldBytes = 128ull << 20;

// What is held for inspection, in bytes, against kHeldBytes. Thread-safe.
class HeldBytes {
 public:
  // Waits until `n` more bytes fit, or nothing else is held.
  void take(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // With 100 MiB held, a request for 40 MiB waits, since 140 is over the limit of 128. The held_
    // == 0 case lets a single 200 MiB member through; without it that request would wait for ever.
    freed_.wait(lock, [&] { return held_ == 0 || held_ + n <= kHeldBytes; });
    held_ += n;
  }
  void give_back(uint64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ -= n;
    }
    // The lock is released first, so that the woken thread can take it at once.
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  uint64_t held_ = 0;  // guarded by mu_
};

// These paths are relative to the pack's root, the form in which inside_ keys the members.
constexpr const char* kManifestMember = "disclosure.json";
constexpr const char* kReadmeMember = "README.md";
constexpr const char* kLogMember = "audit/decisions.jsonl";
constexpr const char* kCoverLetterMember = "cover-letter.pdf";
constexpr const char* kProvenanceMember = "audit/handoff_provenance.json";

// A private folder for the large redacted PDFs taken out of the zip, removed
// with everything in it however the verification ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "velloran-verify-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and it creates
    // the folder with access for its owner only.
    if (!::mkdtemp(pattern.data())) throw Error("Cannot create a temporary folder in " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    // A destructor must not throw, so a folder that cannot be removed is passed over.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still used
  // it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing key, a value of another type and a parent that is no object all give "", so callers
// can read an untested manifest without a test at each step.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// Here 0 stands for missing or not an integer; a value written as 3.0 is a floating number and
// gives 0 too.
int64_t integer_of(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer()) return 0;
  return object[key].get<int64_t>();
}

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return with_thousands(n) + " " + (n == 1 ? one : many);
}

class Verifier {
 public:
  Verifier(const fs::path& zip_path, const fs::path& schema_file) : zip_path_(zip_path), schema_file_(schema_file) {
    v_.pack = zip_path.filename().string();
  }

  PackVerification run() {
    std::optional<ingestion::ZipReader> reader;
    try {
      reader.emplace(zip_path_, true);
    } catch (const Error& e) {
      // Nothing more can be checked without a readable zip, so the result holds this one problem
      // and one failed check. The empty file name means the pack as a whole.
      problem("", std::string("It cannot be read as a zip: ") + e.what());
      check("zip", false, "the file is not a sound zip");
      return std::move(v_);
    }
    // This points into a local of run, so the methods that use zip_ work only while run is under
    // way.
    zip_ = &*reader;
    survey_members();
    read_manifest();
    read_members();
    // The zip check is settled only now because reading the manifest and the members can still add
    // to zip_problems_.
    check("zip", zip_problems_ == 0,
          zip_problems_ == 0 ? zip_detail_ : plural(static_cast<int64_t>(zip_problems_), "problem", "problems"));
    check_schema();
    check_listed_files();
    check_members();
    check_decisions_log();
    check_text_layers();
    summarise();
    // The result is moved out, so a Verifier is good for one run.
    return std::move(v_);
  }

 private:
  void problem(const std::string& file, const std::string& reason) { v_.problems.push_back({file, reason}); }
  void check(const std::string& name, bool passed, const std::string& detail) {
    v_.checks.push_back({name, passed, detail});
  }
  // A check made: passed when it found no problem since `before`, its
  // detail then `passed_detail`, else how many problems it found.
  void checked(const std::string& name, size_t before, const std::string& passed_detail) {
    // Taking the difference keeps problems of earlier checks from failing this one: with 3
    // problems before and 5 now, this check reports 2.
    const size_t found = problem_count() - before;
    check(name, found == 0, found == 0 ? passed_detail : plural(static_cast<int64_t>(found), "problem", "problems"));
  }
  size_t problem_count() const { return v_.problems.size(); }

  // The member's name as reported: relative to the root when under it.
  std::string shown(const std::string& name) const {
    // With the root "Pack", "Pack/README.md" is shown as "README.md". A name outside the root
    // stays whole, so that the report says where it lies.
    if (!v_.root.empty() && starts_with(name, v_.root + "/")) return name.substr(v_.root.size() + 1);
    return name;
  }

  // The root is the one folder holding disclosure.json; every member must
  // lie under it, once, with a name that stays inside when unpacked.
  void survey_members() {
    const size_t before = problem_count();
    const std::vector<ingestion::ZipMember>& members = zip_->members();
    std::set<std::string> roots;
    for (const ingestion::ZipMember& m : members) {
      const size_t slash = m.name.find('/');
      // Only the part after the first slash is compared, so "Pack/disclosure.json" makes "Pack" a
      // root, while "Pack/sub/disclosure.json" and a bare "disclosure.json" do not.
      if (slash != std::string::npos && slash > 0 && m.name.substr(slash + 1) == kManifestMember) {
        roots.insert(m.name.substr(0, slash));
      }
    }
    // Without exactly one root, v_.root stays empty and no member enters inside_, so the manifest
    // is not read and the checks that need it report that they were not made.
    if (roots.size() == 1) {
      v_.root = *roots.begin();
    } else if (roots.empty()) {
      problem(kManifestMember, "It is missing: no folder at the top of the zip holds a disclosure.json.");
    } else {
      problem(kManifestMember, "More than one folder at the top of the zip holds a disclosure.json.");
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string& name = members[i].name;
      // A repeated name is reported and skipped, so inside_ keeps the index of its first
      // appearance.
      if (!seen.insert(name).second) {
        problem(shown(name), "It appears more than once in the zip.");
        continue;
      }
      if (ingestion::escapes_folder(name)) {
        problem(name, "Its name would place it outside the folder the pack is unpacked into.");
      } else if (!v_.root.empty() && !starts_with(name, v_.root + "/")) {
        problem(name, "It lies outside the pack's root folder " + v_.root + "/.");
      } else if (!members[i].directory && !v_.root.empty()) {
        // Folder entries are left out, so check_members does not report them as unlisted.
        inside_[shown(name)] = i;
      }
    }
    zip_problems_ = problem_count() - before;
    // This text is shown only when the zip check found no problem, so its "all under" holds
    // whenever it is read.
    zip_detail_ = plural(static_cast<int64_t>(members.size()), "member", "members") +
                  (v_.root.empty() ? "" : ", all under " + v_.root + "/");
  }

  void read_manifest() {
    auto it = inside_.find(kManifestMember);
    // The survey has already reported a missing disclosure.json.
    if (it == inside_.end()) return;
    try {
      manifest_ = json_loads(zip_->read_all(it->second, kManifestLimit));
    } catch (const Error& e) {
      problem(kManifestMember, std::string("It cannot be read: ") + e.what());
      // Marking it unreadable makes read_members pass over it, so the same member is not reported
      // twice.
      unreadable_.insert(kManifestMember);
      ++zip_problems_;
      manifest_ = nullptr;
      return;
    }
    if (!manifest_.is_object()) {
      problem(kManifestMember, "It is not a JSON object.");
      // A null manifest_ is the one sign that there is no usable disclosure.json; the later checks
      // test for it.
      manifest_ = nullptr;
    }
  }

  void check_schema() {
    if (manifest_.is_null()) {
      check("schema", false, "not made: there is no readable disclosure.json");
      return;
    }
    const std::vector<std::string> errors = schema_errors(schema_file_, manifest_);
    const size_t before = problem_count();
    // Each mismatch becomes a problem of its own, so the number in the check's detail is the
    // number of schema errors.
    for (const std::string& e : errors) problem(kManifestMember, "It does not match the pack schema: " + e + ".");
    checked("schema", before, "disclosure.json matches the pack schema");
  }

  // Every member is read whole once: its CRC is checked by the reading and
  // its SHA-256 taken. A listed redacted PDF is inspected and a listed
  // manifest read for its pages as they come out, so that neither is read
  // twice; with a second processor they are inspected there while the next
  // members are read.
  void read_members() {
    HeldBytes held_bytes;
    std::mutex results_lock;
    std::vector<std::future<void>> inspections;
    // Declared after what its tasks use, so that it is joined before they go.
    std::optional<WorkerPool> inspector;
    // With one core the tasks run inline: each ends before the next member is read, so nothing
    // piles up and no bytes need counting.
    if (usable_cores() > 1) inspector.emplace(1);
    // Runs `task`, which holds `bytes`, on the inspector, or here with one processor.
    auto inspect_later = [&](uint64_t bytes, std::function<void()> task) {
      if (!inspector) return task();
      // The bytes are taken on the reading thread, before the task is queued. That is what holds
      // the reader back; if the task took them itself, members would go on piling up in the queue.
      held_bytes.take(bytes);
      inspections.push_back(inspector->submit([&held_bytes, bytes, task = std::move(task)] {
        // The destructor gives the bytes back even when the task throws; otherwise the reader
        // could wait in take for bytes that never come free.
        struct GiveBack {
          HeldBytes& held;
          uint64_t n;
          ~GiveBack() { held.give_back(n); }
        } give_back{held_bytes, bytes};
        task();
      }));
    };
    std::set<std::string> pdfs, manifests;
    for (const Json* d : documents()) {
      pdfs.insert(text_of(*d, "redacted_path"));
      manifests.insert(text_of(*d, "manifest_path"));
    }
    for (const auto& [name, index] : inside_) {
      if (unreadable_.count(name)) continue;
      const uint64_t size = zip_->members()[index].size;
      const bool pdf = pdfs.count(name) > 0;
      const bool manifest = manifests.count(name) > 0 && size <= kManifestLimit;
      Sha256 digest;
      std::string held;  // a PDF inspected in memory, or a manifest
      std::optional<std::ofstream> out;
      fs::path extracted;
      if (pdf && size > kPdfInMemoryLimit) {
        if (!scratch_) scratch_.emplace();
        // The scratch file is named by the member's index, so no part of a name from the zip
        // reaches the file system and two members cannot collide.
        extracted = scratch_->path() / (std::to_string(index) + ".pdf");
        out.emplace(extracted, std::ios::binary | std::ios::trunc);
      } else if (pdf || manifest) {
        held.reserve(static_cast<size_t>(size));
      }
      try {
        zip_->read(index, [&](std::string_view piece) {
          // The digest is fed piece by piece, so a member that is neither a PDF nor a manifest is
          // hashed without being held.
          digest.update(piece);
          if (out) {
            out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
          } else if (pdf || manifest) {
            held.append(piece);
          }
        });
      } catch (const Error& e) {
        problem(name, std::string("It cannot be read: ") + e.what());
        // Such a member gets no digest; check_listed_files looks here first and does not report it
        // again.
        unreadable_.insert(name);
        ++zip_problems_;
        continue;
      }
      digests_[name] = digest.hex_digest();
      if (out) {
        out->close();
        // Closing flushes the last bytes, so the state is tested after it. A failed write concerns
        // this machine's disk and not the pack, so it ends the verification instead of becoming a
        // problem.
        if (!*out) throw Error("Cannot write " + extracted.string());
      }
      if (!pdf && !manifest) continue;
      inspect_later(held.size(), [this, &results_lock, name = name, pdf, manifest, held = std::move(held), extracted] {
        std::optional<Inspection> inspection;
        std::optional<ManifestPages> pages;
        if (pdf) inspection = inspect(held, extracted);
        if (manifest) pages = pages_of_manifest(held);
        // The lock covers only the storing of results; the inspection itself runs outside it.
        std::lock_guard<std::mutex> lock(results_lock);
        if (inspection) inspected_[name] = std::move(*inspection);
        if (pages) manifest_pages_[name] = std::move(*pages);
      });
    }
    // Each get waits for its task and rethrows what it threw. After this loop the result maps are
    // complete, and the later checks read them without the lock.
    for (std::future<void>& f : inspections) f.get();
  }

  // A redacted PDF's contents, or why it cannot be opened.
  struct Inspection {
    engine::OutputContents contents;
    std::optional<std::string> error;
  };
  // An empty `extracted` means the PDF is in `bytes`. A failure to open it is kept as text instead
  // of thrown, so that check_text_layers can report it under the document's path.
  static Inspection inspect(const std::string& bytes, const fs::path& extracted) {
    Inspection i;
    try {
      i.contents = extracted.empty() ? engine::inspect_output_bytes(bytes) : engine::inspect_output(extracted);
    } catch (const std::exception& e) {
      i.error = e.what();
    }
    // The scratch copy goes as soon as it has been inspected, so large PDFs do not add up on disk.
    if (!extracted.empty()) {
      std::error_code ignored;
      fs::remove(extracted, ignored);
    }
    return i;
  }

  // The pages a manifest redacts (sorted), and what is wrong with it, to be
  // reported with its document's text layers.
  struct ManifestPages {
    std::vector<int> pages;
    std::vector<std::string> problems;
  };
  static ManifestPages pages_of_manifest(const std::string& text) {
    ManifestPages out;
    PageLists lists;
    // A refused reading may have left `lists` partly filled, so the fallback replaces it as a
    // whole.
    if (!read_json_events(text, lists)) lists = built_page_lists(text);
    if (!lists.listed) {
      out.problems.push_back("It does not say which pages were redacted.");
      return out;
    }
    for (const auto& [key, redacted] : lists.pages) {
      char* end = nullptr;
      const long page = std::strtol(key.c_str(), &end, 10);
      // "12a" stops at the "a" and "0" is below 1, so both are reported. A valid page with an
      // empty list is neither a problem nor added, since nothing is redacted on it.
      if (key.empty() || *end != '\0' || page < 1) {
        out.problems.push_back("It names a page \"" + key + "\" that is not a page number.");
      } else if (redacted) {
        out.pages.push_back(static_cast<int>(page));
      }
    }
    // Keys are text and may come as "1", "10", "2"; sorting the numbers makes later problems
    // appear in page order.
    std::sort(out.pages.begin(), out.pages.end());
    return out;
  }

  // A manifest's `entries_by_page`: whether it is an object, and its keys in
  // order, each with whether it lists any entry. Taken as the text is read,
  // since manifests are many; built_page_lists takes it from the built
  // value, for a text reading cannot take (see read_json_events).
  class PageLists : public JsonEvents {
   public:
    bool listed = false;
    std::vector<std::pair<std::string, bool>> pages;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool integer(int64_t) override { return value(); }
    bool unsigned_integer(uint64_t) override { return value(); }
    bool floating(double) override { return value(); }
    bool string(std::string&) override { return value(); }
    bool key(std::string& k) override {
      // In {"entries_by_page": {"3": [{...}]}} the outer key is met at depth 1, "3" at depth 2 and
      // the entry at depth 3. The tests in this class rest on those three levels.
      if (depth() == 1) key_ = k;
      if (in_pages_ && depth() == 2) pages.emplace_back(k, false);
      return true;
    }
    bool start_object() override {
      value();
      if (depth() == 1 && key_ == "entries_by_page") listed = in_pages_ = true;
      // A page whose value is an object and not a list counts no entries, as in built_page_lists,
      // where is_array fails.
      if (in_pages_ && depth() == 2) in_list_ = false;
      return true;
    }
    bool end_object() override {
      if (depth() == 1) in_pages_ = false;
      return true;
    }
    bool start_array() override {
      value();
      if (in_pages_ && depth() == 2) in_list_ = true;
      return true;
    }

   private:
    // Anything inside a page's list is an entry.
    bool value() {
      // The first item of a page's list sets the flag and later ones set it again. Values nested
      // deeper inside an entry are past depth 3 and change nothing.
      if (in_pages_ && in_list_ && depth() == 3) pages.back().second = true;
      return true;
    }
    std::string key_;  // the last key of the top object
    bool in_pages_ = false, in_list_ = false;
  };
  static PageLists built_page_lists(const std::string& text) {
    PageLists lists;
    const Json manifest = json_loads(text);
    if (!manifest.is_object() || !manifest.contains("entries_by_page") || !manifest["entries_by_page"].is_object()) {
      return lists;
    }
    lists.listed = true;
    for (const auto& [key, entries] : manifest["entries_by_page"].items()) {
      // The flag follows the same rule as the streamed reading: true only for a list that holds
      // something, so "3": [] names page 3 without redacting it.
      lists.pages.emplace_back(key, entries.is_array() && !entries.empty());
    }
    return lists;
  }

  // The listed documents that are objects, in the order listed.
  std::vector<const Json*> documents() const {
    std::vector<const Json*> out;
    if (manifest_.is_object() && manifest_.contains("documents") && manifest_["documents"].is_array()) {
      for (const Json& d : manifest_["documents"]) {
        if (d.is_object()) out.push_back(&d);
      }
    }
    return out;
  }

  void check_listed_files() {
    if (manifest_.is_null()) {
      check("files", false, "not made: there is no readable disclosure.json");
      return;
    }
    const size_t before = problem_count();
    int64_t matched = 0;
    // Each listing object with the (path, digest) keys it lists files under.
    using Keys = std::vector<std::pair<const char*, const char*>>;
    // The documents and the schedule name their files under different keys, so each object is
    // paired with its own keys and one loop serves both.
    std::vector<std::pair<Json, Keys>> listings;
    for (const Json* d : documents()) {
      listings.push_back({*d, {{"redacted_path", "redacted_sha256"}, {"manifest_path", "manifest_sha256"}}});
    }
    if (manifest_.contains("redaction_schedule") && manifest_["redaction_schedule"].is_object()) {
      listings.push_back({manifest_["redaction_schedule"], {{"csv_path", "csv_sha256"}, {"xlsx_path", "xlsx_sha256"}}});
    }
    for (const auto& [d, keys] : listings) {
      for (const auto& [path_key, sha_key] : keys) {
        const std::string path = text_of(d, path_key);
        if (path.empty()) continue;
        // The path is noted even when the file turns out to be missing. check_members reads
        // listed_ afterwards, so this check has to run before it.
        listed_.insert(path);
        if (!inside_.count(path)) {
          problem(path, "It is listed in disclosure.json but missing from the pack.");
          continue;
        }
        // A member that could not be read was reported then and has no digest to compare.
        if (unreadable_.count(path)) continue;
        const std::string stated = text_of(d, sha_key);
        // The comparison is exact. A missing digest reads as "" and so cannot match, and the
        // problem then says "none".
        if (digests_[path] != stated) {
          problem(path, "Its SHA-256 is " + digests_[path] + ", but disclosure.json lists " +
                            (stated.empty() ? std::string("none") : stated) + ": it is not the file that was packed.");
        } else {
          ++matched;
        }
      }
    }
    checked("files", before,
            plural(matched, "listed file is", "listed files are") + " present and match their SHA-256 digests");
  }

  // The members every pack carries beside its listed files, and which of
  // them this pack must have.
  void check_members() {
    if (manifest_.is_null()) {
      check("members", false, "not made: there is no readable disclosure.json");
      return;
    }
    const size_t before = problem_count();
    std::set<std::string> required = {kManifestMember, kReadmeMember, kLogMember};
    // Only the JSON value true asks for the letter; the string "true" does not.
    if (manifest_.contains("cover_letter_included") && manifest_["cover_letter_included"] == true) {
      required.insert(kCoverLetterMember);
    }
    const Json source = manifest_.contains("source") ? manifest_["source"] : Json(nullptr);
    // The provenance file is demanded only when the source's type is "handoff_bundle".
    if (text_of(source, "type") == "handoff_bundle") required.insert(kProvenanceMember);
    for (const std::string& name : required) {
      if (!inside_.count(name)) problem(name, "Every such pack carries it, but it is missing.");
    }
    for (const auto& [name, index] : inside_) {
      // The conditional members work both ways: a cover-letter.pdf in a pack whose
      // cover_letter_included is false is neither listed nor required, so it is reported here.
      if (!listed_.count(name) && !required.count(name)) problem(name, "It is not listed in disclosure.json.");
    }
    checked("members", before, "no member is unlisted and none is missing");
  }

  void check_decisions_log() {
    auto it = inside_.find(kLogMember);
    if (it == inside_.end() || unreadable_.count(kLogMember)) {
      check("decisions_log", false, "not made: the decisions log is missing or unreadable");
      return;
    }
    const size_t before = problem_count();
    int64_t count = 0, line_number = 0;
    // `previous` starts empty, so the first line is hashed with nothing before it. `pending` holds
    // the tail of a piece that did not end at a line break.
    std::string previous, first, last, pending;
    auto take_line = [&](const std::string& line) {
      ++line_number;
      const std::string where = "Line " + std::to_string(line_number);
      const Json record = json_loads(line);
      if (!record.is_object() || !record.contains("entry_sha256") || !record["entry_sha256"].is_string()) {
        problem(kLogMember, where + " is not a decision record.");
        // A line that is no record is not counted and leaves `previous` as it was, so the next
        // line is checked against the last accepted one. Three lines with one such line give a
        // count of 2.
        return;
      }
      const std::string stated = record["entry_sha256"].get<std::string>();
      if (entry_hash(previous, record) != stated) {
        problem(kLogMember, where +
                                " does not follow from the line before it: a line was edited, or lines were removed, "
                                "added or reordered.");
      }
      if (count == 0) first = stated;
      last = stated;
      ++count;
      previous = stated;  // the next line is checked against what this one claims
    };
    try {
      zip_->read(it->second, [&](std::string_view piece) {
        pending.append(piece);
        size_t start = 0;
        // Pieces may be cut anywhere: "a\nb" and then "c\n" give the lines "a" and "bc", with "b"
        // waiting in `pending` between the two.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          take_line(pending.substr(start, nl - start));
        }
        pending.erase(0, start);
      });
      // A last line without a line break is still checked and counted.
      if (!pending.empty()) take_line(pending);
    } catch (const Error& e) {
      problem(kLogMember, std::string("It cannot be read: ") + e.what());
    }

    // The chain alone cannot show that lines are missing at its end: if the last of 5 is gone, the
    // other 4 still follow from each other. The seal's count and final hash show it.
    if (!manifest_.is_null()) {
      const Json seal = manifest_.contains("decisions_chain") ? manifest_["decisions_chain"] : Json(nullptr);
      if (!seal.is_object()) {
        // A manifest without a seal agrees only with a log that holds no entries.
        if (count > 0) {
          problem(kLogMember,
                  "It holds " + plural(count, "entry", "entries") + ", but disclosure.json records no decisions.");
        }
      } else {
        const int64_t sealed = integer_of(seal, "entry_count");
        if (count != sealed) {
          problem(kLogMember, "It holds " + plural(count, "entry", "entries") +
                                  ", but the seal in disclosure.json says " + with_thousands(sealed) + ".");
        }
        // With no entries there is no first or last hash to compare, and the count above has
        // already been held against the seal.
        if (count > 0 && first != text_of(seal, "genesis_sha256")) {
          problem(kLogMember, "Its first line's hash differs from the seal's genesis_sha256 in disclosure.json.");
        }
        if (count > 0 && last != text_of(seal, "final_sha256")) {
          problem(kLogMember, "Its last line's hash differs from the seal's final_sha256 in disclosure.json.");
        }
      }
    }
    checked("decisions_log", before,
            count == 0 ? "no decisions are recorded, as disclosure.json says"
                       : plural(count, "entry chains", "entries chain") +
                             " from first to last, and the first and last hashes and the count equal the seal");
  }

  // The pages the document's manifest redacts, which the redactor always
  // rasterises; what is wrong with the manifest is reported here.
  std::vector<int> redacted_pages(const Json& document) {
    const std::string path = text_of(document, "manifest_path");
    auto it = manifest_pages_.find(path);
    if (it == manifest_pages_.end()) return {};  // missing or unreadable: reported when the members were read
    for (const std::string& p : it->second.problems) problem(path, p);
    return it->second.pages;
  }

  void check_text_layers() {
    const size_t before = problem_count();
    int64_t rasterised = 0, pdfs = 0;
    for (const Json* d : documents()) {
      const std::string path = text_of(*d, "redacted_path");
      auto inspected = inspected_.find(path);
      // A PDF that is missing or could not be read has no inspection and was reported earlier, so
      // it is not counted here either.
      if (inspected == inspected_.end()) continue;
      ++pdfs;
      if (inspected->second.error) {
        problem(path, "It cannot be opened as a PDF: " + *inspected->second.error);
        continue;
      }
      const std::vector<int64_t>& characters = inspected->second.contents.characters_per_page;
      const std::vector<std::string>& findings = inspected->second.contents.findings;
      if (!findings.empty()) {
        problem(path, "It carries what a redacted PDF never holds: " + engine::describe_findings(findings) + ".");
      }
      // A missing redacted_pages reads as 0, so any PDF with pages is then reported as not
      // matching.
      const int64_t stated_pages = integer_of(*d, "redacted_pages");
      if (static_cast<int64_t>(characters.size()) != stated_pages) {
        problem(path, "It has " + plural(static_cast<int64_t>(characters.size()), "page", "pages") +
                          ", but disclosure.json says " + with_thousands(stated_pages) + ".");
      }
      for (int page : redacted_pages(*d)) {
        // Pages count from 1 and the vector from 0, so page 3 is characters[2]. The range test has
        // to come first, since it guards that index.
        if (page > static_cast<int>(characters.size())) {
          problem(path, "It has no page " + std::to_string(page) + ", which its manifest redacts.");
        } else if (characters[static_cast<size_t>(page - 1)] > 0) {
          problem(path, "Page " + std::to_string(page) + " was rasterised, yet it carries a text layer of " +
                            plural(characters[static_cast<size_t>(page - 1)], "character", "characters") + ".");
        } else {
          // Only pages without characters are counted. The number is shown only when the check
          // passes, and then it covers all the redacted pages looked at.
          ++rasterised;
        }
      }
    }
    checked("text_layers", before,
            plural(rasterised, "redacted page", "redacted pages") + " in " +
                plural(pdfs, "redacted PDF", "redacted PDFs") + (rasterised == 1 ? " carries" : " carry") +
                " no text layer");
  }

  // These figures are copied or summed from what disclosure.json states and judged nowhere in this
  // step. They are filled in even when checks have failed, so a pack that does not verify can
  // still be identified.
  void summarise() {
    if (!manifest_.is_object()) return;
    PackSummary& s = v_.summary;
    s.matter_name = text_of(manifest_, "matter_name");
    s.matter_id = text_of(manifest_, "matter_id");
    s.produced_at = text_of(manifest_, "produced_at");
    const Json by = manifest_.contains("produced_by") ? manifest_["produced_by"] : Json(nullptr);
    // Trimming removes the joining space when the tool or the version is missing; with neither,
    // the result is empty.
    s.produced_by = trim(text_of(by, "tool") + " " + text_of(by, "version"));
    for (const Json* document : documents()) {
      const Json& d = *document;
      ++s.documents;
      s.pages += integer_of(d, "redacted_pages");
      s.pages_rasterised += integer_of(d, "pages_rasterised");
      s.pages_copied += integer_of(d, "pages_copied");
      s.redactions += integer_of(d, "total_redactions");
      if (d.contains("redactions_by_category") && d["redactions_by_category"].is_object()) {
        for (const auto& [category, n] : d["redactions_by_category"].items()) {
          // Counts of one category are added up over the documents: 2 in one and 3 in another give
          // 5. A count that is not an integer is left out.
          if (n.is_number_integer()) s.redactions_by_category[category] += n.get<int64_t>();
        }
      }
    }
    const Json excluded = manifest_.contains("excluded_documents") ? manifest_["excluded_documents"] : Json(nullptr);
    if (excluded.is_object() && excluded.contains("documents") && excluded["documents"].is_array()) {
      for (const Json& e : excluded["documents"]) {
        s.excluded.push_back({text_of(e, "document_id"), text_of(e, "reason"), text_of(e, "note")});
      }
    }
    const Json coverage = manifest_.contains("detection_coverage") ? manifest_["detection_coverage"] : Json(nullptr);
    s.coverage_statement = text_of(coverage, "statement");
  }

  fs::path zip_path_, schema_file_;
  PackVerification v_;
  const ingestion::ZipReader* zip_ = nullptr;
  size_t zip_problems_ = 0;  // found by the zip's own check: names, places, unreadable members
  std::string zip_detail_;
  std::map<std::string, size_t> inside_;  // path under the root -> member index
  // Null until read_manifest succeeds, and null again when the text is unreadable or not an
  // object.
  Json manifest_;
  // listed_ is filled by check_listed_files; unreadable_ is filled while the manifest and the
  // members are read.
  std::set<std::string> listed_, unreadable_;
  // Keyed like inside_, with an entry for each member that read_members read to its end.
  std::map<std::string, std::string> digests_;
  // Made for the first PDF too large for memory, so most packs of small files need no folder on
  // disk; it is removed with the Verifier.
  std::optional<ScratchFolder> scratch_;
  std::map<std::string, Inspection> inspected_;          // listed redacted PDFs that were read
  std::map<std::string, ManifestPages> manifest_pages_;  // listed manifests that were read
};

}  // namespace

Json PackVerification::to_json() const {
  Json checks_json = Json::array();
  for (const PackCheck& c : checks) {
    checks_json.push_back(Json{{"check", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  }
  Json problems_json = Json::array();
  for (const PackProblem& p : problems) problems_json.push_back(Json{{"file", p.file}, {"reason", p.reason}});
  // Starting from an object makes a pack without categories give {} and not null; the arrays above
  // and below do the same with [].
  Json by_category = Json::object();
  for (const auto& [k, n] : summary.redactions_by_category) by_category[k] = n;
  Json excluded = Json::array();
  for (const ExcludedDocument& e : summary.excluded) {
    excluded.push_back(Json{
        {"document_id", e.document_id}, {"reason", e.reason}, {"note", e.note.empty() ? Json(nullptr) : Json(e.note)}});
  }
  // An empty root becomes null, so that a program reading this can tell "no root found" from a
  // name; an empty note is treated alike.
  return Json{{"pack", pack},
              {"verified", verified()},
              {"root", root.empty() ? Json(nullptr) : Json(root)},
              {"checks", checks_json},
              {"problems", problems_json},
              {"summary",
               {{"matter_name", summary.matter_name},
                {"matter_id", summary.matter_id},
                {"produced_at", summary.produced_at},
                {"produced_by", summary.produced_by},
                {"documents", summary.documents},
                {"pages", summary.pages},
                {"pages_rasterised", summary.pages_rasterised},
                {"pages_copied", summary.pages_copied},
                {"redactions", summary.redactions},
                {"redactions_by_category", by_category},
                {"excluded_documents", excluded},
                {"coverage_statement", summary.coverage_statement}}}};
}

std::string verification_text(const PackVerification& v) {
  std::ostringstream out;
  const PackSummary& s = v.summary;
  out << "Pack: " << v.pack << "\n";
  // Without a matter id there was no usable disclosure.json or it named none, so this line and the
  // summary further down are both left out.
  if (!s.matter_id.empty()) {
    out << "Matter: " << (s.matter_name.empty() ? "(no name)" : s.matter_name) << " (" << s.matter_id << ")";
    if (!s.produced_at.empty()) out << ", produced " << s.produced_at;
    if (!s.produced_by.empty()) out << " by " << s.produced_by;
    out << "\n";
  }
  out << "\nChecks\n";
  for (const PackCheck& c : v.checks) {
    // "ok" is padded to the six characters of "FAILED", so that the check names line up.
    out << "  " << (c.passed ? "ok    " : "FAILED") << "  " << c.name;
    if (!c.detail.empty()) out << ": " << c.detail;
    out << "\n";
  }
  if (!v.problems.empty()) {
    out << "\nProblems\n";
    for (const PackProblem& p : v.problems)
      out << "  " << (p.file.empty() ? "(the pack)" : p.file) << ": " << p.reason << "\n";
  }
  if (!s.matter_id.empty()) {
    out << "\nSummary\n";
    out << "  Documents: " << with_thousands(s.documents) << " disclosed";
    if (!s.excluded.empty()) out << ", " << with_thousands(static_cast<int64_t>(s.excluded.size())) << " excluded";
    out << "\n  Pages: " << with_thousands(s.pages) << " (" << with_thousands(s.pages_rasterised) << " rasterised, "
        << with_thousands(s.pages_copied) << " copied)\n";
    out << "  Redactions: " << with_thousands(s.redactions);
    if (!s.redactions_by_category.empty()) {
      std::string parts;
      for (const auto& [category, n] : s.redactions_by_category) {
        // The separator goes before each part but the first, giving for example "Health 5, Name 2"
        // in the map's key order.
        parts += (parts.empty() ? "" : ", ") + category + " " + with_thousands(n);
      }
      out << " (" << parts << ")";
    }
    out << "\n";
    for (const ExcludedDocument& e : s.excluded) {
      out << "  Excluded: " << e.document_id << ": " << e.reason;
      if (!e.note.empty()) out << " (" << e.note << ")";
      out << "\n";
    }
    if (!s.coverage_statement.empty()) out << "  Coverage: " << s.coverage_statement << "\n";
  }
  out << "\n"
      << (v.verified() ? "The pack verifies: every check passed."
                       : "The pack does NOT verify: " +
                             plural(static_cast<int64_t>(v.problems.size()), "problem", "problems") + " found.")
      << "\n";
  return out.str();
}

PackVerification verify_pack(const fs::path& zip_path, const fs::path& schema_file) {
  // What is wrong with the pack comes back as problems in the result. An Error can still leave
  // here when the surroundings fail, for instance when no scratch folder can be made.
  return Verifier(zip_path, schema_file).run();
}

}  // namespace velloran::exporting
