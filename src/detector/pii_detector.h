// Personal data on a page: e-mail addresses, telephone numbers and
// extensions, postcodes, and (through the table heuristics) dates of birth,
// names and addresses. Every finding carries a verdict: an address is
// personal unless the operator or the Matter says it belongs to an
// organisation or a role; a telephone number is kept only when it is a fixed
// line with no sign of a person about it.
//
// A detector holds only its settings: concurrent scans on one instance are
// safe. A page whose scan fails is an empty page, never a failed document.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "detector/ocr_engine.h"
#include "detector/prose_people.h"
#include "detector/text_block.h"
#include "detector/word_lists.h"
#include "engine/detectors.h"

namespace velloran::detector {

// True when the text shows a person's name: an honorific and a name, a
// title-case pair free of non-name words, or initials and a surname.
bool contains_personal_name(const std::string& text);

struct PiiOptions {
  int64_t dpi = 300;
  std::optional<std::string> phone_region;  // upper-cased; none: only numbers with a country code
  std::set<std::string> role_prefixes;      // empty: the default role names
  std::set<std::string> phone_allowlist;
  std::set<std::string> email_allowlist_domains;
  std::set<std::string> email_address_allowlist;  // trimmed and lower-cased on construction
  bool detect_dob = false;
  bool detect_postcode = false;
  bool detect_person_name = false;
  bool detect_address = false;
  bool detect_identifiers = false;  // National Insurance, NHS, bank, card and IP numbers
};

struct PagePIIResult {
  int page_number = 0;
  bool has_text_layer = false;
  std::vector<engine::PiiMatch> matches;             // in pass order
  std::vector<engine::BoundingBox> redaction_boxes;  // of the matches to redact
  size_t redaction_count() const { return redaction_boxes.size(); }
};

struct DocumentPIIResult {
  std::string file_name;
  int page_count = 0;
  int pages_with_redactions = 0;
  size_t total_redactions = 0;
  std::vector<PagePIIResult> pages;
};

class PIIDetector : public engine::PiiDetector {
 public:
  // Pages with too little text are read by `ocr`; without it (null) they
  // are read from their text layer alone.
  explicit PIIDetector(PiiOptions options, std::shared_ptr<OcrEngine> ocr = nullptr);

  // The verdicts, exposed for the tests and the review screens.
  // Returns {classification, should_redact}.
  std::pair<std::string, bool> classify_email(const std::string& address) const;

  // The passes over one page's words (already merged for split addresses).
  // For the document's mention pass: with `people`, the persons a strong cue
  // names in running text are appended to it; with `rows`, the page's rows
  // are left there.
  // With `word_keys`, the keys of the page's capitalised words are appended.
  PagePIIResult scan_blocks(const std::vector<TextBlock>& blocks, int page_number,
                            std::vector<NamedPerson>* people = nullptr, Rows* rows = nullptr,
                            std::vector<uint64_t>* word_keys = nullptr) const;
  PagePIIResult detect_in_page(const std::filesystem::path& pdf, int page_number,
                               std::vector<NamedPerson>* people = nullptr, Rows* rows = nullptr,
                               std::vector<uint64_t>* word_keys = nullptr) const;
  // Counting the pages may fail (the caller reports the document); a page
  // never does. `matter` (may be null): the people of the Matter's other
  // documents, read and written as engine::MatterPeople says.
  DocumentPIIResult scan_document(const std::filesystem::path& pdf, const engine::PageProgress& on_page = {},
                                  engine::MatterPeople* matter = nullptr) const;
  std::vector<engine::PiiPage> detect_in_document(const std::filesystem::path& pdf, const engine::PageProgress& on_page,
                                                  engine::MatterPeople* people) override;

 private:
  bool is_role(const std::string& local_part) const;
  void add_mentions(DocumentPIIResult& doc, const std::vector<NamedPerson>& own, const std::vector<Rows>& rows,
                    const engine::MatterPeople* matter) const;
  struct Phone;
  // The nearby and same-line texts are built only when a rule needs them.
  std::pair<std::string, bool> classify_phone(const Phone& phone, const std::function<std::string()>& nearby_text,
                                              const std::function<std::string()>& same_line_text) const;

  PiiOptions o_;
  std::shared_ptr<OcrEngine> ocr_;
};

// Builds the detector from an adapter slot's settings.
std::unique_ptr<engine::PiiDetector> make_pii_detector(const engine::PiiSettings& settings,
                                                       std::shared_ptr<OcrEngine> ocr);

}  // namespace velloran::detector
