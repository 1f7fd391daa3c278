/*
 * Finds a Tesseract program, proves by running it that it works, and keeps the verdict. prepare()
 * only chooses; ensure_available() probes when no usable verdict is kept; require_available()
 * turns a bad one into an exception, and run() passes through it before starting the program.
 * engine_mu_ guards the choice, the last failure and the counters, and is held during a probe, so
 * other callers wait and share the result. status_mu_ guards only the status, so status() answers
 * during a probe; where both are held, engine_mu_ is taken first.
 */
#include "detector/ocr_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "common/log.h"
#include "common/resources.h"
#include "common/subprocess.h"
#include "common/text.h"

namespace velloran::detector {

namespace {

// Applies to each of the two commands of a probe, so a hanging engine can hold engine_mu_ for
// about a minute.
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr auto kRetryAfter = std::chrono::seconds(60);

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Must name the same kind that throw_kind() throws for a reason; the reasons are the strings
// probe_engine() sets. Anything unknown counts as a failed start.
const char* kind_name(const std::string& reason) {
  if (reason == "not_found") return "OcrEngineNotBundled";
  if (reason == "model_missing") return "OcrModelMissing";
  return "OcrEngineFailedToStart";
}

[[noreturn]] void throw_kind(const std::string& reason) {
  if (reason == "not_found") throw OcrEngineNotBundled();
  if (reason == "model_missing") throw OcrModelMissing();
  throw OcrEngineFailedToStart();
}

}  // namespace

// First match wins. A packaged program returns before the environment is read, so the two
// variables have no effect there. The data directory from the environment applies to whichever
// program is found after that, not only to an overriding one.
EngineChoice resolve_engine_choice() {
  if (auto packaged = packaged_resource_dir()) {
    return {(*packaged / "tesseract" / "tesseract").string(), (*packaged / "tessdata").string(), "bundled"};
  }
  EngineChoice c;
  if (auto data = env_get("VELLORAN_TESSDATA")) c.tessdata = *data;
  if (auto cmd = env_get("VELLORAN_TESSERACT")) {
    c.command = *cmd;
    c.source = "override";
    return c;
  }
  if (std::string found = find_on_path("tesseract"); !found.empty()) {
    c.command = found;
    c.source = "path";
    return c;
  }
  for (const char* known : {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract", "/opt/local/bin/tesseract"}) {
    if (is_file(known)) {
      c.command = known;
      c.source = "known_location";
      return c;
    }
  }
  c.command = "tesseract";
  c.source = "none";
  return c;
}

ProbeResult probe_engine(const EngineChoice& choice) {
  ProbeResult r;
  // The command must be a file path, also when it comes from the environment: it is checked with
  // stat, not looked up on PATH.
  if (choice.source == "none" || !is_file(choice.command)) {
    r.failure = "not_found";
    return r;
  }
  std::map<std::string, std::string> env;
  if (choice.tessdata) env["TESSDATA_PREFIX"] = *choice.tessdata;
  ProcessResult version = run_process({choice.command, "--version"}, "", kProbeTimeout, env);
  if (!version.started || version.timed_out || version.exit_code != 0) {
    r.failure = "failed_to_start";
    return r;
  }
  static const std::regex kVersion(R"(^tesseract\s*v?(\d+\.\d+(?:\.\d+)?)\b)");
  // Looks at both streams, so it does not matter which one the program prints its version to.
  // "tesseract v1.2.3" yields "1.2.3".
  std::string text(trim(utf8_encode(utf8_decode(version.out + version.err))));
  std::smatch m;
  if (!std::regex_search(text, m, kVersion)) {
    r.failure = "failed_to_start";
    return r;
  }
  r.version = m[1].str();
  ProcessResult langs = run_process({choice.command, "--list-langs"}, "", kProbeTimeout, env);
  if (!langs.started || langs.timed_out || langs.exit_code != 0) {
    r.failure = "failed_to_start";
    return r;
  }
  std::istringstream lines(langs.out);
  std::string line;
  bool first = true, has_english = false;
  while (std::getline(lines, line)) {
    // The first line of the list is a heading, not a language.
    if (first) {
      first = false;
      continue;
    }
    if (trim(line) == "eng") has_english = true;
  }
  // The version stays in the result, so the status can still say which program lacks its model.
  if (!has_english) r.failure = "model_missing";
  return r;
}

// The caller holds engine_mu_. Choosing the same engine again keeps the verdict, so a repeated
// prepare() does not force a new probe.
void OcrEngine::apply_choice_locked(const EngineChoice& choice) {
  if (choice_ && *choice_ != choice) {
    // A different engine: what was learned about the old one no longer holds.
    failure_.reset();
    last_probe_.reset();
    std::lock_guard<std::mutex> lock(status_mu_);
    status_ = OcrStatus{};
  }
  choice_ = choice;
}

void OcrEngine::prepare() {
  EngineChoice choice = resolve_engine_choice();
  {
    std::lock_guard<std::mutex> lock(engine_mu_);
    apply_choice_locked(choice);
  }
  log::info("ocr_engine.prepared", {{"source", choice.source}});
}

OcrStatus OcrEngine::ensure_available(bool force) {
  OcrStatus result;
  bool report = false;
  std::string reported_kind;
  {
    std::lock_guard<std::mutex> lock(engine_mu_);
    if (!choice_) apply_choice_locked(resolve_engine_choice());
    OcrStatus kept = status();
    auto now = std::chrono::steady_clock::now();
    // A good verdict holds until a forced probe or another choice. A bad one holds for 60 seconds:
    // a call after 45 gets the kept answer, one after 61 probes again.
    if (!force &&
        (kept.state == "ok" || (kept.state == "unavailable" && last_probe_ && now - *last_probe_ < kRetryAfter))) {
      return kept;
    }
    ProbeResult probe = probe_engine(*choice_);
    // Taken anew after the probe, which may be slow, so that the wait counts from its end.
    last_probe_ = std::chrono::steady_clock::now();
    result.source = choice_->source;
    result.version = probe.version;
    if (!probe.failure) {
      result.state = "ok";
      failure_.reset();
    } else {
      result.state = "unavailable";
      result.reason = probe.failure;
      failure_ = probe.failure;
      // At most one report per engine object: later failures are logged but not reported, even
      // after another program is chosen.
      if (!report_sent_) {
        report_sent_ = true;
        report = true;
        reported_kind = kind_name(*probe.failure);
      }
    }
    std::lock_guard<std::mutex> status_lock(status_mu_);
    status_ = result;
  }
  if (result.state == "ok") {
    log::info("ocr_engine.available", {{"source", *result.source}, {"version", result.version.value_or("")}});
  } else {
    log::warning("ocr_engine.unavailable", {{"source", *result.source}, {"reason", result.reason.value_or("")}});
  }
  if (report) {
    std::function<void(const std::string&)> reporter;
    {
      std::lock_guard<std::mutex> lock(engine_mu_);
      // Copied under the lock and called outside it, so a reporter may call back into the engine
      // without deadlock.
      reporter = reporter_;
    }
    if (reporter) {
      try {
        reporter(reported_kind);
      } catch (const std::exception& e) {
        log::warning("ocr_engine.report_failed", {{"error", e.what()}});
      }
    }
  }
  return result;
}

void OcrEngine::require_available() {
  OcrStatus s = ensure_available();
  if (s.state == "ok") return;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(engine_mu_);
    // The lock was free since ensure_available() returned, and another thread's successful probe
    // may have cleared the reason; the fallback covers that.
    reason = failure_.value_or("failed_to_start");
  }
  throw_kind(reason);
}

OcrStatus OcrEngine::status() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return status_;
}

// The thread is detached and uses `this`, so the engine must outlive the probe.
void OcrEngine::start_background_probe() {
  std::thread([this] {
    pthread_setname_np(pthread_self(), "velloran-ocr-pr");  // the kernel keeps 15 characters
    try {
      ensure_available();
    } catch (const std::exception& e) {
      log::error("ocr_engine.probe_crashed", {{"error", e.what()}});
    }
  }).detach();
}

ProcessResult OcrEngine::run(const std::vector<std::string>& args, const std::string& input,
                             std::chrono::milliseconds timeout, const std::map<std::string, std::string>& extra_env) {
  require_available();
  std::vector<std::string> argv;
  std::map<std::string, std::string> env = extra_env;
  {
    // Held only to copy the command and count the run, so several pages can be read at once. The
    // count includes runs that later fail, but not those require_available() refuses.
    std::lock_guard<std::mutex> lock(engine_mu_);
    argv.push_back(choice_->command);  // set by ensure_available()
    if (choice_->tessdata) env["TESSDATA_PREFIX"] = *choice_->tessdata;
    ++runs_;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, timeout, env);
}

size_t OcrEngine::runs() const {
  std::lock_guard<std::mutex> lock(engine_mu_);
  return runs_;
}

void OcrEngine::set_error_reporter(std::function<void(const std::string& kind)> reporter) {
  std::lock_guard<std::mutex> lock(engine_mu_);
  reporter_ = std::move(reporter);
}

}  // namespace velloran::detector
