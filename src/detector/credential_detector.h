// Secrets a document should never disclose: private keys, cloud and chat
// access tokens, web tokens, labelled passwords, and long high-entropy
// strings near a security keyword. Every finding is recommended for
// redaction. Fixed patterns, label rules and a Shannon-entropy test; no model.
//
// Never fails a document: an unreadable file yields no pages and an
// unreadable page no matches, each with a warning. Thread-safe once built.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "detector/ocr_engine.h"
#include "engine/detectors.h"

namespace velloran::detector {

struct CredentialFinding {
  std::string pattern_id;
  std::string value;
  size_t start = 0;  // byte offsets into the text
  size_t end = 0;
};

// Shannon entropy in bits per character over the string's own frequencies.
double shannon_entropy(std::string_view s);

// A value after a credential label reads as a secret, not as the next word
// of a sentence ("the token expired"). After ":" or "=" (`governed`) it
// mixes letters with digits or symbols, mixes case inside a word, is a long
// letter run as varied as random text, or is all digits; a word in its
// ordinary shapes ("expired", "Rotated", "NONE") never is. Without them the
// label may be a verb of the sentence, and only letters with digits are.
bool looks_like_a_secret(std::string_view value, bool governed);

class CredentialDetectorImpl : public engine::CredentialDetector {
 public:
  // Pages with too little text are read by `ocr` (null: text layer only).
  CredentialDetectorImpl(int64_t dpi, std::set<std::string> allowlist, std::shared_ptr<OcrEngine> ocr = nullptr);

  // Fixed patterns (PEM, AWS, GitHub, Slack, JWT), then labelled values,
  // then, when the text holds a security keyword, high-entropy values.
  std::vector<CredentialFinding> detect_in_text(const std::string& text) const;
  engine::CredentialPage detect_in_page(const std::filesystem::path& pdf, int page_number) const;
  std::vector<engine::CredentialPage> detect_in_document(const std::filesystem::path& pdf,
                                                         const engine::PageProgress& on_page = {}) override;

 private:
  int64_t dpi_;
  std::set<std::string> allowlist_;
  std::shared_ptr<OcrEngine> ocr_;
};

}  // namespace velloran::detector
