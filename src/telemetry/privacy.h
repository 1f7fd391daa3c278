// The operator's privacy choice, kept in ~/.velloran/privacy.json: whether
// scrubbed error reports may leave the machine (on until the operator says
// otherwise), when the choice was made, and a pseudonymous device id that
// groups one installation's reports within one release and nothing more.
//
// Reading never fails: a missing, unreadable or malformed file reads as no
// choice made. Writing replaces the file whole; its failure is an Error for
// the caller (a route answers 500 and nothing is recorded).
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace velloran::telemetry {

inline constexpr bool DEFAULT_ERROR_REPORTING = true;

class PrivacySettings {
 public:
  // The file in the Velloran home folder.
  PrivacySettings();
  explicit PrivacySettings(std::filesystem::path file) : file_(std::move(file)) {}

  bool error_reporting_enabled() const;
  // Records the choice (and that it was made, and when); switching off also
  // forgets the device id. Returns the status.
  Json set_error_reporting(bool enabled);
  // The id kept for `release`, or a fresh one kept in its place.
  std::string device_id(const std::string& release);
  // {error_reporting_enabled, decided, decided_at}
  Json status() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  Json read() const;
  void write(const Json& data) const;
  std::filesystem::path file_;
};

}  // namespace velloran::telemetry
