/*
 * Keeps a locked map from (Matter, work) to a stop flag: an entry's presence is the claim, its
 * value whether a stop was asked. try_claim adds the entry, request_stop sets the flag for the
 * holder to poll through stop_requested, and releasing the Claim erases both.
 */
#include "services/matter_claims.h"

#include "common/errors.h"

namespace velloran::services {

MatterClaims::Claim& MatterClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Gives up the claim already held here; otherwise its entry would stay in the map with no
    // owner left to erase it.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    job_id_ = std::move(other.job_id_);
    work_ = other.work_;
  }
  return *this;
}

void MatterClaims::Claim::release() {
  if (!owner_) return;
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->held_.erase({job_id_, work_});
  // Makes a second release, such as the destructor's, do nothing.
  owner_ = nullptr;
}

MatterClaims::Claim MatterClaims::try_claim(const std::string& job_id, MatterWork work) {
  std::lock_guard<std::mutex> lock(mu_);
  Claim claim;
  // emplace leaves an existing entry alone, so a refused attempt does not reset the holder's stop
  // flag.
  if (!held_.emplace(std::make_pair(job_id, work), false).second) return claim;
  claim.owner_ = this;
  claim.job_id_ = job_id;
  claim.work_ = work;
  return claim;
}

bool MatterClaims::held(const std::string& job_id, MatterWork work) const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.count({job_id, work}) > 0;
}

bool MatterClaims::request_stop(const std::string& job_id, MatterWork work) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find({job_id, work});
  if (it == held_.end()) return false;
  it->second = true;
  return true;
}

bool MatterClaims::stop_requested(const std::string& job_id, MatterWork work) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find({job_id, work});
  return it != held_.end() && it->second;
}

void MatterClaims::ensure_not_being_created(const std::string& job_id) const {
  if (held(job_id, MatterWork::kCreation)) throw MatterBusyError(kMatterBusyMessage);
}

}  // namespace velloran::services
