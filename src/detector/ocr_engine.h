// The OCR engine: where the Tesseract executable is, whether it runs, and
// the status the health route reports.
//
// prepare() resolves the engine choice and writes TESSDATA_PREFIX, so it
// runs at start-up before other threads exist. ensure_available() probes
// (`--version`, `--list-langs`, 30 s each) under the engine mutex, keeps a
// success for the life of the process and a failure for 60 seconds.
// status() reads the kept status without waiting for a probe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "detector/ocr_status.h"

namespace velloran::detector {

// One page could not be read (render failed, engine refused, time-out...).
class OcrError : public Error {
 public:
  using Error::Error;
};
// The engine cannot run at all.
class OcrUnavailableError : public OcrError {
 public:
  using OcrError::OcrError;
  virtual const char* reason() const = 0;
};
class OcrEngineNotBundled : public OcrUnavailableError {
 public:
  OcrEngineNotBundled() : OcrUnavailableError("OcrEngineNotBundled") {}
  const char* reason() const override { return "not_found"; }
};
class OcrEngineFailedToStart : public OcrUnavailableError {
 public:
  OcrEngineFailedToStart() : OcrUnavailableError("OcrEngineFailedToStart") {}
  const char* reason() const override { return "failed_to_start"; }
};
class OcrModelMissing : public OcrUnavailableError {
 public:
  OcrModelMissing() : OcrUnavailableError("OcrModelMissing") {}
  const char* reason() const override { return "model_missing"; }
};

struct EngineChoice {
  std::string command;
  std::optional<std::string> tessdata;
  std::string source;  // "bundled", "override", "path", "known_location", "none"
  bool operator==(const EngineChoice&) const = default;
};

// Where the engine is looked for; reads environment and file system only.
EngineChoice resolve_engine_choice();

struct ProbeResult {
  std::optional<std::string> version;
  std::optional<std::string> failure;  // "not_found", "failed_to_start", "model_missing"
};
ProbeResult probe_engine(const EngineChoice& choice);

class OcrEngine {
 public:
  // The process's engine.
  static OcrEngine& instance();

  void prepare();
  OcrStatus ensure_available(bool force = false);
  // Throws the remembered unavailability kind when the engine is not usable.
  void require_available();
  OcrStatus status() const;
  void start_background_probe();

  // The executable to run, once available.
  std::string command() const;

  // Receives the kind name of the one failure report per process; none by default.
  void set_error_reporter(std::function<void(const std::string& kind)> reporter);

  // For tests: forget every kept state.
  void reset_for_testing();

 private:
  OcrEngine() = default;
  void apply_choice_locked(const EngineChoice& choice);

  mutable std::mutex engine_mu_;  // serialises probes; guards the fields below
  std::optional<EngineChoice> choice_;
  std::optional<std::string> failure_;  // the failure kind of the last failed probe
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
  bool report_sent_ = false;
  bool wrote_tessdata_ = false;  // TESSDATA_PREFIX was set by this engine
  std::function<void(const std::string&)> reporter_;

  mutable std::mutex status_mu_;  // guards status_ only; never held during a probe
  OcrStatus status_;
};

}  // namespace velloran::detector
