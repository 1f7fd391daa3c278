// The single entry from the services into the engine: indexing PDFs for a
// new Matter, rendering pages, running the enabled detectors over a document
// and converting their findings into Candidates, and the redaction engine.
//
// Shared by every request thread and background task. Detector slots are
// filled on first use and rebuilt (never patched) when the policy's settings
// for them change; each slot is read and replaced atomically, so a thread
// finishes with the instance it took.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/detectors.h"
#include "engine_types/types.h"

namespace velloran::engine {

struct IndexOptions {
  std::optional<std::vector<std::filesystem::path>> pdf_paths;      // in this order instead of the folder's
  std::function<void()> on_file;                                    // after each PDF, read or skipped
  Json* failures = nullptr;                                         // failure records are appended here
  std::function<bool()> should_stop;                                // checked before each PDF
  std::function<void(const std::filesystem::path&)> on_file_start;  // before each PDF is read
};

class EngineAdapter {
 public:
  explicit EngineAdapter(EngineConfig config = {}, DetectorFactories factories = {});

  // Every PDF under `folder` (or the given paths), fingerprinted, in path
  // order. Never fails for a bad PDF: it is skipped and recorded.
  std::vector<DocumentInfo> create_job_index(const std::filesystem::path& folder, const IndexOptions& options = {});

  // The page as PNG. RenderError "Failed to render page {n} of {file name}".
  PageImage render_page(const std::filesystem::path& pdf, int page_number, int dpi = 300);

  // Where a run over one document stands: the detector at work ("signatures",
  // "pii", "credentials"), its place among the detectors that run (from 1),
  // and its pages done of the document's pages.
  struct DetectionStep {
    std::string detector;
    int step = 0;
    int steps = 0;
    int pages_done = 0;
    int pages = 0;
  };
  using DetectionProgress = std::function<void(const DetectionStep&)>;

  // One PageCandidates per page, in page order. DetectionError with the
  // failing step's message. `progress` (may be empty) hears each page done;
  // `people` (may be null) is handed to the personal-data detector: the
  // Matter's people named elsewhere, and what this document names.
  std::vector<PageCandidates> run_detection(const std::filesystem::path& pdf, const DetectionPolicy& policy,
                                            const DetectionProgress& progress = {}, MatterPeople* people = nullptr);

  // Never raise. Coverage on failure: no zones, mode "per_page", no count,
  // text layer true (logged "coverage.analyse_failed"). Text on failure: none
  // ("unknown", which callers must not read as "no text" or "different").
  CoverageResult analyse_coverage(const std::filesystem::path& pdf, int page_number, int dpi) noexcept;
  std::optional<std::string> document_text(const std::filesystem::path& pdf) noexcept;
  // Never raise either: an unexpected failure is logged and answered as the
  // refusal "no_text_in_selection" (search) or none, "unknown" (naming).
  SimilarMatches find_similar_occurrences(const SimilarQuery& query) noexcept;
  // A read-ahead over a detection run's documents; one that does nothing
  // when no detector reads by OCR here.
  std::unique_ptr<DocumentReadAhead> read_ahead(std::vector<std::filesystem::path> documents, int dpi);
  std::optional<std::string> resolve_selection_string(const std::filesystem::path& pdf, const BBox& box,
                                                      int page_number, int dpi = 300) noexcept;

  // What each page's text layer holds that its reader cannot see (boxes at
  // `dpi`, lines with their text). The document form throws EngineError when
  // the file cannot be read; the page form never raises (logged, nullopt).
  std::vector<HiddenText> document_hidden_text(const std::filesystem::path& pdf, int dpi);
  std::optional<HiddenText> page_hidden_text(const std::filesystem::path& pdf, int page_number, int dpi) noexcept;
  // Whether a page's hidden text is a scan's own layer that says what the
  // image shows, read by OCR. Never raises: false when it cannot be told.
  bool scan_layer_agrees(const std::filesystem::path& pdf, int page_number, int dpi) noexcept;
  // A page's words as detection reads them (OCR for a page without enough
  // text layer). Never raises: none when the page cannot be read (logged).
  std::optional<PageWords> page_words(const std::filesystem::path& pdf, int page_number, int dpi) noexcept;
  // Each page's text layer, normalised as `document_text` is, through one
  // open of the file. Never raises: none when the file cannot be read.
  std::optional<std::vector<std::string>> page_texts(const std::filesystem::path& pdf) noexcept;

  Manifest build_manifest(const std::filesystem::path& pdf, const std::vector<PageCandidates>& pages);
  RedactionResult apply_redaction(const Manifest& manifest, const std::filesystem::path& output, int dpi = 300,
                                  const PageProgress& on_page = {}, const std::set<int>& hidden_text_pages = {});
  ValidationResult validate_output(const std::filesystem::path& original, const std::filesystem::path& redacted,
                                   const Manifest& manifest);

  // Where the signature model is loaded from.
  std::filesystem::path models_dir() const;

  const EngineConfig& config() const { return config_; }

 private:
  template <class Detector, class Settings>
  struct Slot {
    std::mutex mu;
    std::shared_ptr<Detector> detector;  // guarded by mu
    std::optional<Settings> key;         // guarded by mu
  };
  template <class Detector, class Settings, class Factory>
  std::shared_ptr<Detector> take(Slot<Detector, Settings>& slot, const Settings& settings, const Factory& factory,
                                 const char* what);

  EngineConfig config_;
  DetectorFactories factories_;
  Slot<SignatureDetector, SignatureSettings> signature_;
  Slot<PiiDetector, PiiSettings> pii_;
  Slot<CredentialDetector, CredentialSettings> credential_;
};

// Conversions of findings into candidates, exposed for tests.
Candidate signature_candidate(const SignatureRegion& region);
Candidate pii_candidate(const PiiMatch& match);
Candidate credential_candidate(const CredentialMatch& match);
BBox to_bbox(const BoundingBox& box);

}  // namespace velloran::engine
