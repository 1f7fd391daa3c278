/*
 * Carries indexing, rendering, detection and redaction requests to the code that does the work,
 * and turns the results into candidates, page records and typed errors. Detection takes the
 * longest path: it counts the pages, runs the enabled detectors one after another over the whole
 * document, measures hidden text, then gathers the findings page by page. Detectors come from
 * factories given at construction, and each kind has a slot holding the last one built with the
 * settings it was built for. Rendering and detection raise errors that carry their cause, while
 * the noexcept queries log a failure and return an empty or refused answer.
 */
#include "engine/adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/env.h"
#include "common/log.h"
#include "common/resources.h"
#include "common/text.h"
#include "engine/document_text.h"
#include "engine/ocr_outcomes.h"
#include "engine/page_visibility.h"
#include "engine/pdf_render.h"
#include "engine/redaction.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

// An empty set and an absent one both give nullopt, so policies that differ only in that compare
// equal as settings and share one detector in take().
std::optional<std::vector<std::string>> sorted_or_absent(const std::optional<std::set<std::string>>& s) {
  if (!s || s->empty()) return std::nullopt;
  return std::vector<std::string>(s->begin(), s->end());  // std::set is sorted
}

// Why a file could not be opened, in words that never carry its path.
std::optional<std::string> open_failure(const fs::path& pdf) {
  // O_CLOEXEC keeps the descriptor out of a child process that another thread may start before the
  // close.
  int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A folder opens too; reading it tells.
    char byte;
    // One byte is enough to tell a folder from a file. An empty file reads 0 bytes, which is no
    // error here, so it goes on to the page survey.
    ssize_t n = ::read(fd, &byte, 1);
    // errno is copied before close(), which may overwrite it.
    int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err == EISDIR) return "It could not be opened (IsADirectoryError).";
    if (err != 0) return "It could not be opened (OSError).";
    return std::nullopt;
  }
  if (errno == EACCES || errno == EPERM) return "Velloran was not allowed to read it.";
  if (errno == ENOENT) return "It could not be opened (FileNotFoundError).";
  if (errno == EISDIR) return "It could not be opened (IsADirectoryError).";
  return "It could not be opened (OSError).";
}

// The detail given for any std::exception raised while a file is surveyed, hashed or sized; the
// exception's own text goes to the log alone.
constexpr const char* kNotAPdf =
    "It could not be read as a PDF \u2014 it may be damaged, or protected with a password.";
constexpr const char* kNoPages = "It has no pages \u2014 the file may be cut short or damaged.";

// Thrown and caught within create_job_index. It does not derive from std::exception, so the
// general handler there cannot take it and a file without pages keeps its own message.
struct NoPages {};

}  // namespace

// The braces fill BBox by position, so the values have to stay in the order BBox takes them.
BBox to_bbox(const BoundingBox& b) { return {b.x, b.y, b.width, b.height, b.page_number}; }

// A region the detector did not take for a signature still becomes a candidate, marked rejected
// and not to be redacted, with its score as the confidence.
Candidate signature_candidate(const SignatureRegion& region) {
  Candidate c;
  c.bbox = to_bbox(region.box);
  c.category = CandidateCategory::kSignature;
  c.confidence = region.score;
  c.method = DetectorMethod::kMlOnnx;
  c.should_redact = region.is_signature;
  c.status = region.is_signature ? CandidateStatus::kAccepted : CandidateStatus::kRejected;
  c.detection_pattern_id = "signature_yolo_v1";
  return c;
}

// The match must have a box, since it is dereferenced unchecked; run_detection passes only those
// that do. The kind picks the category and pattern id, and a kind not named in the chain is
// treated as a phone number. The status follows should_redact except for identifiers, which can be
// left pending.
Candidate pii_candidate(const PiiMatch& m) {
  Candidate c;
  c.bbox = to_bbox(*m.bbox);
  c.confidence = 1.0;
  c.method = DetectorMethod::kHeuristicPii;
  c.should_redact = m.should_redact;
  c.status = m.should_redact ? CandidateStatus::kAccepted : CandidateStatus::kRejected;
  c.label = m.text;
  c.context = m.context;
  // This replaces the whole metadata object, so it has to come before the optional keys. Cue and
  // person are added only when not empty, and a reader must allow for their absence.
  c.metadata = Json{{"classification", m.classification}};
  if (!m.cue.empty()) c.metadata["cue"] = m.cue;
  if (!m.person.empty()) c.metadata["person"] = m.person;
  const std::string& kind = m.pii_type;
  const std::string& cls = m.classification;
  if (kind == "email") {
    c.category = CandidateCategory::kEmail;
    // For e-mail the recommendation itself selects the pattern id; the classification is kept only
    // in the metadata.
    c.detection_pattern_id = m.should_redact ? "personal_email_domain" : "org_email_domain";
  } else if (kind == "dob") {
    c.category = CandidateCategory::kDob;
    c.detection_pattern_id = "dob_labelled";
  } else if (kind == "postcode") {
    c.category = CandidateCategory::kAddress;
    c.detection_pattern_id = "uk_postcode";
  } else if (kind == "person_name") {
    c.category = CandidateCategory::kPersonName;
    // Any classification other than "prose" counts as tabular, an empty one included.
    c.detection_pattern_id = cls == "prose" ? "name_prose" : "name_tabular";
  } else if (kind == "address") {
    c.category = CandidateCategory::kAddress;
    c.detection_pattern_id = cls == "labelled" ? "address_labelled"
                             : cls == "prose"  ? "address_prose"
                                               : "address_tabular";
  } else if (kind == "national_insurance" || kind == "nhs_number" || kind == "bank_account" || kind == "iban" ||
             kind == "payment_card" || kind == "ip_address") {
    // The last arm takes bank_account, iban and payment_card, the kinds that remain of those the
    // branch admits.
    c.category = kind == "ip_address"                                   ? CandidateCategory::kIpAddress
                 : kind == "national_insurance" || kind == "nhs_number" ? CandidateCategory::kNationalId
                                                                        : CandidateCategory::kFinancialAccount;
    c.detection_pattern_id = cls;
    // An identifier not recommended (an address in a log line) waits for the
    // operator rather than being set aside.
    if (!m.should_redact) c.status = CandidateStatus::kPending;
  } else {
    c.category = CandidateCategory::kPhone;
    // A number is labelled by its own region: "+1 805 …" read with the
    // default region GB is a "us_mobile", not a "uk_mobile".
    std::string region = "uk";
    // An empty region counts as GB: "mobile" then gives "uk_mobile" and no region key. Region "FR"
    // with "fixed_line" gives "fr_fixed_line", and the metadata keeps "FR" as written.
    if (!m.region.empty() && m.region != "GB") {
      region = to_lower_ascii(m.region);
      c.metadata["region"] = m.region;
    }
    // Only these classes carry the region in their id. Another class gives "phone_" and its name,
    // and an empty one gives "phone_unknown", even where a foreign region was put in the metadata.
    if (cls == "mobile" || cls == "direct_dial" || cls == "extension" || cls == "fixed_line")
      c.detection_pattern_id = region + "_" + cls;
    else
      c.detection_pattern_id = "phone_" + (cls.empty() ? std::string("unknown") : cls);
  }
  return c;
}

// Needs a match with a box, as pii_candidate does. Every credential is accepted for redaction
// outright; the pattern id serves both as the candidate's pattern and as its family in the
// metadata.
Candidate credential_candidate(const CredentialMatch& m) {
  Candidate c;
  c.bbox = to_bbox(*m.bbox);
  c.category = CandidateCategory::kCredential;
  c.confidence = 1.0;
  c.method = DetectorMethod::kHeuristicPii;
  c.should_redact = true;
  c.status = CandidateStatus::kAccepted;
  c.label = m.text;
  c.context = m.context;
  c.metadata = Json{{"pattern_family", m.pattern_id}};
  c.detection_pattern_id = m.pattern_id;
  return c;
}

EngineAdapter::EngineAdapter(EngineConfig config, DetectorFactories factories)
    : config_(std::move(config)), factories_(std::move(factories)) {}

// The first source that applies wins: configuration, environment, packaged resources, /app/models,
// project root. The configured and environment paths and the final fallback are returned without a
// check that they exist; the two in between must be directories.
fs::path EngineAdapter::models_dir() const {
  if (config_.models_dir) return *config_.models_dir;
  if (auto env = env_get("MODELS_DIR"); env && !env->empty()) return *env;
  // With an error code, is_directory answers false on a failure instead of throwing, so the search
  // moves on to the next place.
  std::error_code ec;
  if (auto packaged = packaged_resource_dir()) {
    if (fs::is_directory(*packaged / "models", ec)) return *packaged / "models";
  }
  if (fs::is_directory("/app/models", ec)) return "/app/models";
  return project_root() / "models";
}

// Returns the slot's detector when its settings equal the ones asked for, else builds and stores a
// new one. A slot holds one detector, so alternating between two settings rebuilds each time.
// Callers share ownership: one still running a replaced detector keeps it alive. Two threads that
// miss together each build and use their own.
template <class Detector, class Settings, class Factory>
std::shared_ptr<Detector> EngineAdapter::take(Slot<Detector, Settings>& slot, const Settings& settings,
                                              const Factory& factory, const char* what) {
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.detector && slot.key == settings) return slot.detector;
  }
  // Built outside the slot's lock (a model load is slow); the later build wins.
  if (!factory) throw EngineError(std::string("no ") + what + " is available in this build");
  std::shared_ptr<Detector> built(factory(settings));
  // Both throws come before the store, so a failed build leaves the slot's earlier detector and
  // key in place.
  if (!built) throw EngineError(std::string("the ") + what + " could not be built");
  std::lock_guard<std::mutex> lock(slot.mu);
  // Detector and key change under one lock, so a lookup cannot pair a detector with another's
  // settings.
  slot.detector = built;
  slot.key = settings;
  return built;
}

// Each file succeeds or fails by itself: a failed one is left out of the returned list and, when
// the caller gave a failures list, described there. The cheap open test comes first, because it
// can name causes such as a missing file or a refused permission that the PDF survey would report
// as a damaged file.
std::vector<DocumentInfo> EngineAdapter::create_job_index(const fs::path& folder, const IndexOptions& options) {
  std::vector<fs::path> pdfs;
  if (options.pdf_paths) {
    // A list from the caller is used as given: no extension filter, no sorting, and duplicates
    // stay.
    pdfs = *options.pdf_paths;
  } else {
    // Unreadable sub-folders are passed over; an unreadable root fails the call.
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
      // An entry whose type cannot be read counts as not a regular file and is passed over,
      // without ending the walk.
      std::error_code ec;
      if (!entry.is_regular_file(ec)) continue;
      std::string ext = entry.path().extension().string();
      // The unsigned char parameter matters: tolower is undefined for the negative values a plain
      // char can hold. Folding lets ".PDF" through as well as ".pdf".
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".pdf") pdfs.push_back(entry.path());
    }
    // Directory iteration has no set order; sorting makes the index come out the same on each run
    // over the same files.
    std::sort(pdfs.begin(), pdfs.end());
  }
  std::vector<DocumentInfo> docs;
  size_t failed = 0;
  for (const fs::path& pdf : pdfs) {
    // Asked between files, so a stop lets the current file finish and returns the documents
    // indexed so far.
    if (options.should_stop && options.should_stop()) break;
    if (options.on_file_start) options.on_file_start(pdf);
    std::optional<std::string> detail = open_failure(pdf);
    if (!detail) {
      try {
        DocumentInfo info;
        PdfPages pages = survey_pdf_pages(pdf);
        info.page_count = pages.count;
        // A document with nothing to show could be neither reviewed nor
        // redacted, and would hold up the pack for ever: it did not come in.
        if (pages.count < 1 || static_cast<int>(pages.unreadable.size()) == pages.count) throw NoPages();
        info.unreadable_pages = std::move(pages.unreadable);
        info.sha256 = compute_sha256(pdf);
        info.file_size_bytes = static_cast<int64_t>(fs::file_size(pdf));
        info.path = pdf;
        info.filename = pdf.filename().string();
        info.source_type = "local";
        // Added last, after every call that may throw, so a failure part way leaves no half-filled
        // entry in the list.
        docs.push_back(std::move(info));
      } catch (const NoPages&) {
        detail = kNoPages;
        log::warning("engine.skipping_pdf_without_pages", {{"file", pdf.filename().string()}});
      } catch (const std::exception& e) {
        detail = kNotAPdf;
        log::warning("engine.skipping_invalid_pdf", {{"file", pdf.filename().string()}, {"error", e.what()}});
      }
    }
    if (detail) {
      ++failed;
      if (options.failures) {
        options.failures->push_back(
            Json{{"filename", pdf.filename().string()}, {"format", "pdf"}, {"kind", "failed"}, {"detail", *detail}});
      }
    }
    // Called for failed files too, so without a stop the calls add up to the number of files in
    // the list.
    if (options.on_file) options.on_file();
  }
  log::info("engine.job_index_created",
            {{"indexed", docs.size()}, {"candidates", pdfs.size()}, {"read_failures", failed}});
  return docs;
}

// Any std::exception from drawing or encoding becomes a RenderError that carries the original as
// its cause and names the file without its folder.
PageImage EngineAdapter::render_page(const fs::path& pdf, int page_number, int dpi) {
  try {
    RgbImage image;
    const PageRaster raster = render_pdf_page(pdf, page_number, dpi, image);
    PageImage out;
    out.page_number = page_number;
    out.width_px = raster.width;
    out.height_px = raster.height;
    out.dpi = dpi;
    // The resolution the renderer reports having drawn at is kept apart from the one asked for
    // above.
    out.drawn_dpi = raster.drawn_dpi;
    out.png_bytes = encode_png(image);
    return out;
  } catch (const std::exception&) {
    throw RenderError("Failed to render page " + std::to_string(page_number) + " of " + pdf.filename().string(),
                      std::current_exception());
  }
}

// Returns one entry for each page from 1 to the page count, in order, including pages with no
// findings. A failing detector ends the whole call with a DetectionError, so a caller does not get
// partial results that look complete.
std::vector<PageCandidates> EngineAdapter::run_detection(const fs::path& pdf, const DetectionPolicy& policy,
                                                         const DetectionProgress& progress, MatterPeople* people) {
  const std::string name = pdf.filename().string();
  int page_count = 0;
  try {
    page_count = count_pdf_pages(pdf);
  } catch (const std::exception&) {
    throw DetectionError("Cannot read PDF: " + name, std::current_exception());
  }
  const int dpi = static_cast<int>(policy.render_dpi);
  // Opened before the detectors run, because the OCR outcomes recorded while they read pages are
  // looked up from it further down.
  OcrOutcomeScope outcomes;
  // Counts the enabled detectors. With signatures off and the other two on, steps is 2 and
  // credentials run as step 2 of 2.
  const int steps = int{policy.detect_signatures} + int{policy.detect_pii} + int{policy.detect_credentials};
  int step = 0;
  // The page callback for the next detector; each starts at 0 of its pages.
  auto next_step = [&](const char* detector) -> PageProgress {
    ++step;
    if (!progress) return {};
    progress({detector, step, steps, 0, page_count});
    // The step number is captured by value, so the callback keeps its own when later detectors
    // advance the counter. The progress function is captured by reference, so the callback must
    // not be used after run_detection returns.
    return [&progress, detector, step, steps](int done, int pages) { progress({detector, step, steps, done, pages}); };
  };

  std::vector<SignaturePage> signatures;
  std::vector<PiiPage> pii;
  std::vector<CredentialPage> credentials;
  if (policy.detect_signatures) {
    try {
      // The models folder is part of the settings, so a change of folder makes take() build a new
      // detector.
      SignatureSettings s{policy.render_dpi, policy.signature_threshold, models_dir()};
      // The pointer returned by take() lasts until the end of this statement, which keeps the
      // detector alive through the run even if another thread replaces it in the slot. A missing
      // factory throws inside this try and so surfaces as a DetectionError too.
      signatures = take(signature_, s, factories_.signature, "signature detector")
                       ->detect_in_document(pdf, next_step("signatures"));
    } catch (const std::exception&) {
      throw DetectionError("Signature detection failed: " + name, std::current_exception());
    }
  }
  if (policy.detect_pii) {
    try {
      // All of these values form the slot's key: a change to any of them rebuilds the detector.
      // They are given by position, so their order has to match PiiSettings.
      PiiSettings s{policy.render_dpi,
                    policy.phone_region,
                    sorted_or_absent(policy.role_prefixes),
                    sorted_or_absent(policy.phone_allowlist),
                    sorted_or_absent(policy.email_domain_allowlist),
                    sorted_or_absent(policy.email_address_allowlist),
                    policy.detect_dob,
                    policy.detect_postcode,
                    policy.detect_person_name,
                    policy.detect_address,
                    policy.detect_identifiers};
      // The people object goes in with the call and is not part of the key, so one detector can
      // serve calls that pass different ones.
      pii = take(pii_, s, factories_.pii, "personal-data detector")->detect_in_document(pdf, next_step("pii"), people);
    } catch (const std::exception&) {
      throw DetectionError("PII detection failed: " + name, std::current_exception());
    }
  }
  if (policy.detect_credentials) {
    try {
      CredentialSettings s{policy.render_dpi, sorted_or_absent(policy.credential_allowlist)};
      credentials = take(credential_, s, factories_.credential, "credential detector")
                        ->detect_in_document(pdf, next_step("credentials"));
    } catch (const std::exception&) {
      throw DetectionError("Credential detection failed: " + name, std::current_exception());
    }
  }

  // What each page's text layer holds that its reader cannot see: stored
  // for the page, and a finding on such text says so. A file whose drawing
  // cannot be read leaves the pages unmeasured (measured again where it
  // matters: the page view and redaction), never fails detection.
  std::vector<HiddenText> hidden;
  // On failure the vector stays empty and the pages below get no hidden_text value, which differs
  // from a page measured and found to hide nothing.
  try {
    hidden = document_hidden_text(pdf, dpi);
  } catch (const std::exception& e) {
    log::warning("engine.hidden_text_unread", {{"file", name}, {"error", e.what()}});
  }

  std::vector<PageCandidates> pages;
  int64_t total = 0, redactions = 0;
  for (int n = 1; n <= page_count; ++n) {
    PageCandidates page;
    page.page_number = n;
    try {
      // Measured at the same dpi the detectors were given, so that their pixel boxes and the page
      // size share one scale.
      const PageRaster size = measure_pdf_page(pdf, n, dpi);
      page.page_width_px = size.width;
      page.page_height_px = size.height;
    } catch (const std::exception&) {
      throw DetectionError("Could not measure page " + std::to_string(n) + " of " + name +
                               "; refusing to normalise detections against guessed dimensions",
                           std::current_exception());
    }
    // Results are matched by page number, not by position, so a detector may omit pages.
    // Candidates end up as signatures, then personal data, then credentials.
    for (const auto& p : signatures) {
      if (p.page_number != n) continue;
      for (const auto& r : p.regions) page.candidates.push_back(signature_candidate(r));
    }
    for (const auto& p : pii) {
      if (p.page_number != n) continue;
      for (const auto& m : p.matches) {
        // A match without a box has no place on the page and is dropped; the test also meets
        // pii_candidate's precondition.
        if (m.bbox) page.candidates.push_back(pii_candidate(m));
      }
    }
    for (const auto& p : credentials) {
      if (p.page_number != n) continue;
      for (const auto& m : p.matches) {
        if (m.bbox) page.candidates.push_back(credential_candidate(m));
      }
    }
    page.ocr_status = outcomes.outcome(pdf.string(), n);
    // The vector counts from 0, so page 1 reads hidden[0]. The size test covers both the empty
    // vector of a failed read and one shorter than the page count.
    if (static_cast<size_t>(n) <= hidden.size()) {
      page.hidden_text = std::move(hidden[static_cast<size_t>(n - 1)]);
      for (Candidate& c : page.candidates) {
        // Runs after all candidates are in, so findings from each detector get the mark where
        // their box lies on hidden text.
        if (auto reason = hidden_reason_under(*page.hidden_text, c.bbox))
          c.metadata["hidden_text"] = std::string(to_string(*reason));
      }
    }
    total += static_cast<int64_t>(page.candidates.size());
    // Counted before the move below, which leaves page without its candidates.
    redactions += page.redaction_count();
    pages.push_back(std::move(page));
  }
  log::info("engine.detection_complete", {{"pages", page_count}, {"candidates", total}, {"redactions", redactions}});
  return pages;
}

std::vector<HiddenText> EngineAdapter::document_hidden_text(const fs::path& pdf, int dpi) {
  // The namespace qualifier selects the free function; without it the name would find this method,
  // which would call itself without end. The same holds for the other methods here that forward to
  // a function of their own name.
  return engine::document_hidden_text(pdf, dpi);
}

// A nullopt means the page could not be measured, not that it hides nothing.
std::optional<HiddenText> EngineAdapter::page_hidden_text(const fs::path& pdf, int page_number, int dpi) noexcept {
  try {
    return engine::page_hidden_text(pdf, page_number, dpi);
  } catch (const std::exception& e) {
    log::warning("engine.hidden_text_unread",
                 {{"file", pdf.filename().string()}, {"page", page_number}, {"error", e.what()}});
  } catch (...) {
    log::warning("engine.hidden_text_unread", {{"file", pdf.filename().string()}, {"page", page_number}});
  }
  return std::nullopt;
}

// False covers a disagreement, an absent check and a failed one alike; only a failure is logged.
bool EngineAdapter::scan_layer_agrees(const fs::path& pdf, int page_number, int dpi) noexcept {
  try {
    return factories_.scan_layer_agrees && factories_.scan_layer_agrees(pdf, page_number, dpi);
  } catch (const std::exception& e) {
    log::warning("engine.scan_layer_unchecked", {{"page", page_number}, {"error", e.what()}});
  } catch (...) {
    log::warning("engine.scan_layer_unchecked", {{"page", page_number}});
  }
  return false;
}

// An absent reader gives nullopt silently, while a failed one gives it with a warning.
std::optional<PageWords> EngineAdapter::page_words(const fs::path& pdf, int page_number, int dpi) noexcept {
  try {
    if (factories_.page_words) return factories_.page_words(pdf, page_number, dpi);
  } catch (const std::exception& e) {
    log::warning("engine.page_words_unread", {{"page", page_number}, {"error", e.what()}});
  } catch (...) {
    log::warning("engine.page_words_unread", {{"page", page_number}});
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> EngineAdapter::page_texts(const fs::path& pdf) noexcept {
  try {
    return normalised_page_texts(pdf);
  } catch (const std::exception& e) {
    log::warning("engine.page_texts_unread", {{"error", e.what()}});
  } catch (...) {
    log::warning("engine.page_texts_unread", {});
  }
  return std::nullopt;
}

Manifest EngineAdapter::build_manifest(const fs::path& pdf, const std::vector<PageCandidates>& pages) {
  return engine::build_manifest(pdf, pages);
}

// Errors from building the manifest, redacting and validating pass straight to the caller; unlike
// the queries around them, these methods have no fallback value.
RedactionResult EngineAdapter::apply_redaction(const Manifest& manifest, const fs::path& output, int dpi,
                                               const PageProgress& on_page, const std::set<int>& hidden_text_pages) {
  return engine::apply_redaction(manifest, output, dpi, on_page, hidden_text_pages);
}

ValidationResult EngineAdapter::validate_output(const fs::path& original, const fs::path& redacted,
                                                const Manifest& manifest) {
  return engine::validate_output(original, redacted, manifest);
}

CoverageResult EngineAdapter::analyse_coverage(const std::filesystem::path& pdf, int page_number, int dpi) noexcept {
  try {
    // Thrown to be caught just below, so an absent analysis takes the same path as a failed one: a
    // warning and the fallback result.
    if (!factories_.coverage) throw EngineError("no coverage analysis available");
    return factories_.coverage(pdf, page_number, dpi);
  } catch (const std::exception& e) {
    log::warning("coverage.analyse_failed", {{"page", page_number}, {"error", e.what()}});
  } catch (...) {
    log::warning("coverage.analyse_failed", {{"page", page_number}});
  }
  CoverageResult failed;
  failed.mode = "per_page";
  // Clearing the count marks it as unknown, where a zero would claim that no column was left
  // unscanned.
  failed.unscanned_column_count.reset();
  return failed;
}

// A nullopt means the text could not be read; a document that was read but holds no text comes
// back as a string.
std::optional<std::string> EngineAdapter::document_text(const std::filesystem::path& pdf) noexcept {
  try {
    return normalised_text(pdf);
  } catch (const std::exception& e) {
    log::warning("document_text.read_failed", {{"file", pdf.filename().string()}, {"error", e.what()}});
  } catch (...) {
    log::warning("document_text.read_failed", {{"file", pdf.filename().string()}});
  }
  return std::nullopt;
}

// An absent search and a failed one both give a refused result, so the caller needs no error
// handling; the cause goes to the log alone.
SimilarMatches EngineAdapter::find_similar_occurrences(const SimilarQuery& query) noexcept {
  try {
    if (!factories_.similar) throw EngineError("no similar search available");
    return factories_.similar(query);
  } catch (const std::exception& e) {
    log::warning("similar.search_failed", {{"page", query.origin_page}, {"error", e.what()}});
  } catch (...) {
    log::warning("similar.search_failed", {{"page", query.origin_page}});
  }
  return SimilarMatches::refused(kNoTextInSelection);
}

std::optional<std::string> EngineAdapter::resolve_selection_string(const std::filesystem::path& pdf, const BBox& box,
                                                                   int page_number, int dpi) noexcept {
  try {
    if (!factories_.selection) throw EngineError("no selection naming available");
    return factories_.selection(pdf, box, page_number, dpi);
  } catch (const std::exception& e) {
    log::warning("similar.selection_unresolved", {{"page", page_number}, {"error", e.what()}});
  } catch (...) {
    log::warning("similar.selection_unresolved", {{"page", page_number}});
  }
  return std::nullopt;
}

namespace {

// Stands in when no read-ahead is configured, so callers can report finished documents without
// testing for null.
class NoReadAhead : public DocumentReadAhead {
 public:
  void document_done(size_t) override {}
};

}  // namespace

std::unique_ptr<DocumentReadAhead> EngineAdapter::read_ahead(std::vector<std::filesystem::path> documents, int dpi) {
  if (!factories_.read_ahead) return std::make_unique<NoReadAhead>();
  return factories_.read_ahead(std::move(documents), dpi);
}

}  // namespace velloran::engine
