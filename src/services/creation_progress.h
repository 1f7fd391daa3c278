// The progress of a Matter's creation ("n of m files"), shared by the
// folder and handoff creations. Internal to the job service.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "common/log.h"
#include "db/job_repository.h"

namespace velloran::services {

inline constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// Writes progress at most twice a second; the first tick and the finish always write.
class CreationProgress {
 public:
  CreationProgress(db::JobRepository& jobs, std::string job_id, int64_t total)
      : jobs_(jobs), job_id_(std::move(job_id)), total_(total) {}
  void tick() {
    ++done_;
    auto now = std::chrono::steady_clock::now();
    if (!wrote_ || now - last_ >= kProgressInterval) write(now);
  }
  void finish() { write(std::chrono::steady_clock::now()); }

 private:
  void write(std::chrono::steady_clock::time_point now) {
    wrote_ = true;
    last_ = now;
    try {
      jobs_.update_progress(job_id_, std::min(done_, total_), total_);
    } catch (const std::exception& e) {
      log::warning("job.creation_progress_unwritten", {{"job_id", job_id_}, {"error", e.what()}});
    }
  }
  db::JobRepository& jobs_;
  std::string job_id_;
  int64_t total_;
  int64_t done_ = 0;
  bool wrote_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace velloran::services
