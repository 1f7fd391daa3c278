// The OCR engine: where the Tesseract executable is, whether it runs, the
// status the health route reports, and the page results it remembers.
//
// One engine is made by the program's composition root and handed to
// whatever reads pages (the detectors, through their factories); nothing
// reaches it through a global. prepare() resolves the engine choice; the
// model folder it names is given to each engine run as TESSDATA_PREFIX in
// that child's environment, never written into this process's.
// ensure_available() probes (`--version`, `--list-langs`, 30 s each) under
// the engine mutex, keeps a success for the engine's life and a failure for
// 60 seconds. status() reads the kept status without waiting for a probe.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/subprocess.h"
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

inline constexpr size_t kOcrCacheMaxPages = 400;
inline constexpr size_t kOcrCacheMaxWords = 250000;

struct OcrWord {
  std::string text;
  int64_t x, y, width, height;
};
using OcrWords = std::vector<OcrWord>;

// (PDF path, modification time in ns, size in bytes, page, DPI).
using OcrCacheKey = std::tuple<std::string, int64_t, int64_t, int, int>;

// A least-recently-used map of page results with a running word total.
// Storing replaces an entry under the same key, then evicts from the least
// recently used end until both limits hold. Thread-safe.
class OcrCache {
 public:
  OcrCache(size_t max_pages, size_t max_words) : max_pages_(max_pages), max_words_(max_words) {}
  std::optional<OcrWords> get(const OcrCacheKey& key);  // a hit becomes the most recently used
  bool has(const OcrCacheKey& key) const;
  void put(const OcrCacheKey& key, OcrWords words);
  void clear();
  size_t pages() const;
  size_t words() const;

  // One reading of a page at a time. A claim answers the cached words, or
  // the reading another caller has in flight (its words, or none when it
  // failed), or makes the caller the reader, who must then finish(): with
  // the words (stored, and handed to every waiter) or none on failure.
  struct Claim {
    std::optional<OcrWords> words;
    std::shared_future<std::optional<OcrWords>> in_flight;  // valid(): someone else reads
    bool mine = false;
  };
  Claim claim(const OcrCacheKey& key);
  void finish(const OcrCacheKey& key, const std::optional<OcrWords>& words);

 private:
  void put_locked(const OcrCacheKey& key, OcrWords words);

  const size_t max_pages_;
  const size_t max_words_;
  mutable std::mutex mu_;
  std::map<OcrCacheKey, std::promise<std::optional<OcrWords>>> reading_;
  std::map<OcrCacheKey, std::shared_future<std::optional<OcrWords>>> awaited_;
  std::list<std::pair<OcrCacheKey, OcrWords>> order_;  // front: most recently used
  std::map<OcrCacheKey, std::list<std::pair<OcrCacheKey, OcrWords>>::iterator> index_;
  size_t total_ = 0;
};

class OcrEngine {
 public:
  OcrEngine() = default;
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  void prepare();
  OcrStatus ensure_available(bool force = false);
  // Throws the remembered unavailability kind when the engine is not usable.
  void require_available();
  OcrStatus status() const;
  void start_background_probe();

  // Runs the engine once over `input` with `args` after the executable
  // (the model folder and `extra_env` in its environment). Throws the
  // unavailability kinds when the engine is not usable.
  ProcessResult run(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout,
                    const std::map<std::string, std::string>& extra_env);

  // The page results of this engine, shared by everything that reads pages
  // through it; at most 400 pages and 250,000 words.
  OcrCache& cache() { return cache_; }
  // How many times run() has started the engine (for tests and benchmarks).
  size_t runs() const;

  // Receives the kind name of the one failure report per process; none by default.
  void set_error_reporter(std::function<void(const std::string& kind)> reporter);

 private:
  void apply_choice_locked(const EngineChoice& choice);

  mutable std::mutex engine_mu_;  // serialises probes; guards the fields below
  std::optional<EngineChoice> choice_;
  std::optional<std::string> failure_;  // the failure kind of the last failed probe
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
  bool report_sent_ = false;
  size_t runs_ = 0;
  std::function<void(const std::string&)> reporter_;

  mutable std::mutex status_mu_;  // guards status_ only; never held during a probe
  OcrStatus status_;

  OcrCache cache_{kOcrCacheMaxPages, kOcrCacheMaxWords};
};

}  // namespace velloran::detector
