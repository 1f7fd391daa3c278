// Which Matters are busy, and with what: the one registry behind "this
// Matter is busy" refusals. A claim on (Matter, work) is held by one owner
// at a time and released when its `Claim` is destroyed or released, so an
// exception or an early return can never leave a Matter marked busy.
// Claims on different work of one Matter, or on different Matters, do not
// exclude each other; what one work forbids during another is decided by
// the services from the statuses they read.
//
// Thread-safe: every member takes the registry's own lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace velloran::services {

enum class MatterWork { kCreation, kRedaction, kPackBuild, kRestore, kDetection };

inline constexpr const char* kMatterBusyMessage =
    "This Matter is still being created. Wait until it has finished, then try again.";

class MatterClaims {
 public:
  // Holds (Matter, work) until destroyed or released; empty when the claim
  // was refused. Move-only.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept { *this = std::move(other); }
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class MatterClaims;
    MatterClaims* owner_ = nullptr;
    std::string job_id_;
    MatterWork work_ = MatterWork::kCreation;
  };

  MatterClaims() = default;
  MatterClaims(const MatterClaims&) = delete;
  MatterClaims& operator=(const MatterClaims&) = delete;

  // The claim, or an empty one when `work` already holds the Matter.
  [[nodiscard]] Claim try_claim(const std::string& job_id, MatterWork work);
  bool held(const std::string& job_id, MatterWork work) const;
  // Asks the holder of (Matter, work) to stop; false when none holds it.
  bool request_stop(const std::string& job_id, MatterWork work);
  // Whether a stop was asked of the current holder of (Matter, work).
  bool stop_requested(const std::string& job_id, MatterWork work) const;
  // MatterBusyError (kMatterBusyMessage) while the Matter is being created.
  void ensure_not_being_created(const std::string& job_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, MatterWork>, bool> held_;  // guarded by mu_; value: stop requested
};

}  // namespace velloran::services
