// What the engine adapter needs of the detectors: each is built from the
// settings of its slot and scans a whole document, page by page. The
// detectors themselves implement these interfaces; the adapter converts
// their findings into Candidates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_types/similar.h"
#include "engine_types/types.h"

namespace velloran::engine {

struct SignatureRegion {
  BoundingBox box;
  double score = 0;
  bool is_signature = false;
};
struct SignaturePage {
  int page_number = 0;
  std::vector<SignatureRegion> regions;
};

struct PiiMatch {
  std::string text;
  std::string pii_type;        // "email", "phone", "postcode", "dob", "person_name", "address"
  std::string classification;  // per kind: "personal", "mobile", "uk_postcode", "tabular"...
  bool should_redact = false;
  std::optional<BoundingBox> bbox;
  std::string context;
  std::string region;    // a telephone number's own region ("GB", "US"); empty for other kinds
  std::string cue;       // the evidence a reviewer reads ("after Mrs", "e-mail header"); may be empty
  std::string named_in;  // a mention of a person another document names: that document's file name
  std::string person;    // a name found with strong evidence: the person's words ("Adaeze Okafor")
};
struct PiiPage {
  int page_number = 0;
  std::vector<PiiMatch> matches;
};

struct CredentialMatch {
  std::string text;
  std::string pattern_id;
  std::optional<BoundingBox> bbox;
  std::string context;
};
struct CredentialPage {
  int page_number = 0;
  std::vector<CredentialMatch> matches;
};

// Told after each page a detector has finished: (pages done, pages). May be
// empty. Called on the detecting thread; it must be quick and never throw.
using PageProgress = std::function<void(int done, int pages)>;

class SignatureDetector {
 public:
  virtual ~SignatureDetector() = default;
  virtual std::vector<SignaturePage> detect_in_document(const std::filesystem::path& pdf,
                                                        const PageProgress& on_page) = 0;
};
// A person named with strong evidence in running text: the name's words in
// reading order (no honorific, no possessive) and the page first naming
// them; `document` is the file name of the Matter's document that names
// them when that is not the document being read (empty when it is). Page 0
// is a person the operator named (the Matter's data subject), in no
// document.
struct NamedPerson {
  std::vector<std::string> words;
  int64_t page = 0;
  std::string document;
};

// The key of a capitalised word, as a document's name words are kept (a
// 64-bit FNV-1a of its bytes): enough to tell that a document cannot mention
// a person, never proof that it does.
inline uint64_t name_word_key(std::string_view word) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What a scan of one document shares with the rest of its Matter's run.
// Read: the people the Matter's other documents name (their other mentions
// here are proposed too) and whether only those mentions are wanted (a
// second reading of a document read before they were known). Written: the
// people this document names with strong evidence, and the keys of its
// capitalised words (sorted, distinct), by which the run tells whether the
// document may mention someone another document names later.
struct MatterPeople {
  std::vector<NamedPerson> known;
  bool mentions_only = false;
  std::vector<NamedPerson> found;
  std::vector<uint64_t> word_keys;

  // False when the document's words cannot hold a mention of `person`:
  // every mention ends on the surname, or is the given name alone in a
  // document that names them in full.
  bool may_mention(const NamedPerson& person) const {
    return !person.words.empty() &&
           std::binary_search(word_keys.begin(), word_keys.end(), name_word_key(person.words.back()));
  }
};

// One word of a page where it is drawn (render pixels), and a page's words.
struct PageWord {
  std::string text;
  BoundingBox box;
};
struct PageWords {
  std::vector<PageWord> words;  // in the order the page's reader gives them
  bool read_by_ocr = false;
};

class PiiDetector {
 public:
  virtual ~PiiDetector() = default;
  // `people` (may be null): the Matter's people, read and written as above.
  virtual std::vector<PiiPage> detect_in_document(const std::filesystem::path& pdf, const PageProgress& on_page,
                                                  MatterPeople* people) = 0;
};
class CredentialDetector {
 public:
  virtual ~CredentialDetector() = default;
  virtual std::vector<CredentialPage> detect_in_document(const std::filesystem::path& pdf,
                                                         const PageProgress& on_page) = 0;
};

// Where the automatic scan did not look on a page: prose regions and table
// columns that seem to hold names under an unrecognised header, in render
// pixels. Column zones carry their header text as label.
struct CoverageZone {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  std::optional<std::string> label;
};
struct CoverageResult {
  std::vector<CoverageZone> text_zones;  // prose zones first, then column zones
  std::string mode = "fine";             // "fine", "coarse" or "per_page"
  int64_t free_text_region_count = 0;
  bool has_text_layer = true;
  std::optional<int64_t> unscanned_column_count = 0;  // absent in the failure answer
};

// The settings each detector is built with: its slot's key. Sets are sorted
// lists; an empty or absent set is absent.
struct SignatureSettings {
  int64_t dpi = 300;
  double threshold = 0.55;
  std::filesystem::path models_dir;
  bool operator==(const SignatureSettings&) const = default;
};
struct PiiSettings {
  int64_t dpi = 300;
  std::optional<std::string> phone_region;
  std::optional<std::vector<std::string>> role_prefixes;
  std::optional<std::vector<std::string>> phone_allowlist;
  std::optional<std::vector<std::string>> email_domain_allowlist;
  std::optional<std::vector<std::string>> email_address_allowlist;
  bool detect_dob = false;
  bool detect_postcode = false;
  bool detect_person_name = false;
  bool detect_address = false;
  bool detect_identifiers = false;
  bool operator==(const PiiSettings&) const = default;
};
struct CredentialSettings {
  int64_t dpi = 300;
  std::optional<std::vector<std::string>> allowlist;
  bool operator==(const CredentialSettings&) const = default;
};

// How each detector is made. A missing factory, or one that throws, fails
// the detector's scan (construction fails when, say, no model can be loaded).
// Reads the first page of the documents a detection run reaches next into
// the OCR cache while the current one is detected. Destroying it stops it
// and waits for what it has in flight.
class DocumentReadAhead {
 public:
  virtual ~DocumentReadAhead() = default;
  // The run finished document `index` of its list.
  virtual void document_done(size_t index) = 0;
};

struct DetectorFactories {
  std::function<std::unique_ptr<SignatureDetector>(const SignatureSettings&)> signature;
  std::function<std::unique_ptr<PiiDetector>(const PiiSettings&)> pii;
  std::function<std::unique_ptr<CredentialDetector>(const CredentialSettings&)> credential;
  // Free-text coverage of one page at its render dpi.
  std::function<CoverageResult(const std::filesystem::path&, int page, int dpi)> coverage;
  // The other occurrences of the string under a box, and the naming of that
  // string (which may raise when the page needs OCR and cannot have it).
  std::function<SimilarMatches(const SimilarQuery&)> similar;
  std::function<std::string(const std::filesystem::path&, const BBox&, int page, int dpi)> selection;
  // Read-ahead over a run's documents, in the order the run takes them; an
  // empty path stands for a document whose scanned pages the run does not
  // read by OCR throughout (signatures alone read only a few).
  std::function<std::unique_ptr<DocumentReadAhead>(std::vector<std::filesystem::path> documents, int dpi)> read_ahead;
  // Whether a scanned page's invisible layer says what OCR reads from its
  // image (false when OCR cannot tell).
  std::function<bool(const std::filesystem::path&, int page, int dpi)> scan_layer_agrees;
  // A page's words as the detectors read them: its text layer, or OCR's
  // words for a page whose layer holds too few.
  std::function<PageWords(const std::filesystem::path&, int page, int dpi)> page_words;
};

}  // namespace velloran::engine
