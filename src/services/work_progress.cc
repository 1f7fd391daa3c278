#include "services/work_progress.h"

namespace velloran::services {

void WorkProgress::set(const std::string& job_id, WorkStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& parts = steps_[job_id];
  parts.clear();
  const std::string key = step.document_id;
  parts.emplace(key, std::move(step));
}

void WorkProgress::set_part(const std::string& job_id, WorkStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = step.document_id;
  steps_[job_id][key] = std::move(step);
}

void WorkProgress::clear(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.erase(job_id);
}

void WorkProgress::clear_part(const std::string& job_id, const std::string& document_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = steps_.find(job_id);
  if (it == steps_.end()) return;
  it->second.erase(document_id);
  if (it->second.empty()) steps_.erase(it);
}

std::optional<WorkStep> WorkProgress::get(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = steps_.find(job_id);
  if (it == steps_.end() || it->second.empty()) return std::nullopt;
  const WorkStep* longest = nullptr;
  for (const auto& [document, step] : it->second) {
    if (!longest || step.pages > longest->pages) longest = &step;
  }
  return *longest;
}

}  // namespace velloran::services
