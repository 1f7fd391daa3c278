#include "services/work_progress.h"

namespace velloran::services {

Json WorkStep::to_json() const {
  return Json{
      {"phase", phase}, {"document_id", document_id}, {"filename", filename}, {"detector", detector}, {"step", step},
      {"steps", steps}, {"pages_done", pages_done},   {"pages", pages}};
}

void WorkProgress::set(const std::string& job_id, WorkStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_[job_id] = std::move(step);
}

void WorkProgress::clear(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.erase(job_id);
}

std::optional<WorkStep> WorkProgress::get(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = steps_.find(job_id);
  if (it == steps_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velloran::services
