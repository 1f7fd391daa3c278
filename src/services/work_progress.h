// Where a Matter's long work stands inside the document it is on, finer
// than the Matter's stored counter (documents done of documents): the phase,
// the file, and for detection and redaction the pages done of the document
// (while a Matter is created, only the file being read or converted).
//
// Kept in memory only. It is true only while the work runs (a restart ends
// the work, and with it the need), and writing it per page would cost a
// commit per page. Every entry is removed by whoever set it when its step
// ends, well or badly (Step's destructor), so a finished Matter shows none.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velloran::services {

struct WorkStep {
  std::string phase;        // "indexing", "converting", "detecting" or "redacting"
  std::string document_id;  // empty while a Matter is created: its documents have no ids yet
  std::string filename;
  std::string detector;  // "signatures", "pii", "credentials"; empty outside detection
  int step = 0;          // the detector's place among those that run (from 1), of `steps`
  int steps = 0;
  int pages_done = 0;
  int pages = 0;
};

// A Matter's work is one step at a time (detection: `set`), or several
// documents side by side (redaction: `set_part`, one entry per document).
// `get` answers the one step, or of parallel parts the one with the most
// pages: the document the operator is waiting on.
class WorkProgress {
 public:
  void set(const std::string& job_id, WorkStep step);  // replaces whatever the Matter had
  void set_part(const std::string& job_id, WorkStep step);
  void clear(const std::string& job_id);
  void clear_part(const std::string& job_id, const std::string& document_id);
  std::optional<WorkStep> get(const std::string& job_id) const;

  // Clears the Matter's entry when it goes out of scope.
  class Scope {
   public:
    Scope(WorkProgress& owner, std::string job_id) : owner_(owner), job_id_(std::move(job_id)) {}
    ~Scope() { owner_.clear(job_id_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkProgress& owner_;
    std::string job_id_;
  };

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, WorkStep>> steps_;  // job → document → step
};

}  // namespace velloran::services
