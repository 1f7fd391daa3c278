#include "detector/available_detectors.h"

#include "detector/credential_detector.h"

namespace velloran::detector {

engine::DetectorFactories available_detectors() {
  engine::DetectorFactories f;
  f.credential = [](const engine::CredentialSettings& s) -> std::unique_ptr<engine::CredentialDetector> {
    std::set<std::string> allow;
    if (s.allowlist) allow.insert(s.allowlist->begin(), s.allowlist->end());
    return std::make_unique<CredentialDetectorImpl>(s.dpi, std::move(allow));
  };
  // The signature model and the personal-data detector arrive with their own work.
  return f;
}

}  // namespace velloran::detector
