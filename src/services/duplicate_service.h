// The operator's view of a Matter's copies and threads, and the two acts on
// them: excluding every exact copy of a reviewed document as a copy, and
// applying a reviewed document's redactions to a near-duplicate where their
// words match.
//
// Invariants:
//  - Nothing here decides for the operator without the record: copies are
//    excluded through the exclusion rules (one audit row each), and every
//    box applied to a copy is a match of a propagation group whose origin
//    is the original's box, with its own audit row, undone as any match is.
//  - A copy never carries weaker redactions unseen: a redaction whose words
//    are not found on the copy's matching page leaves that page listed for
//    review, and nothing on it is marked done.
//  - Every refusal comes before any write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class DuplicateFinder;
class ExclusionService;

struct DuplicateMemberView {
  std::string document_id;
  std::string filename;
  double resemblance = 1.0;
  std::string measure;
  bool contained = false;
  bool excluded = false;
  std::optional<std::string> duplicate_of;  // the kept document, when excluded as a copy
  bool reviewed = false;                    // every page done
};

struct DuplicateGroupView {
  std::string group_id;
  std::string kind;
  std::vector<DuplicateMemberView> documents;
};

struct ExcludedCopies {
  std::string group_id;
  std::string kept_document_id;
  std::vector<std::string> excluded_document_ids;
};

struct AppliedDecisions {
  std::string group_id;
  std::string from_document_id;
  std::string to_document_id;
  int64_t boxes_applied = 0;
  // Pages of the copy with no page of the original that reads alike, or
  // where a redaction's words were not found: left for the operator.
  std::vector<int64_t> pages_for_review;
  std::vector<std::string> created_candidate_ids;
};

class DuplicateService {
 public:
  DuplicateService(MatterStore& store, engine::EngineAdapter& adapter, DuplicateFinder& finder,
                   ExclusionService& exclusion)
      : store_(store), adapter_(adapter), finder_(finder), exclusion_(exclusion) {}

  // The groups; documents never looked through (a Matter made before copies
  // were found, documents added since) are looked through first.
  std::vector<DuplicateGroupView> groups(const std::string& job_id);
  // Finds the groups again now (text layers only; scanned pages join once
  // detection has read them).
  std::vector<DuplicateGroupView> find_again(const std::string& job_id);

  ExcludedCopies exclude_copies(const std::string& job_id, const std::string& group_id,
                                const std::string& kept_document_id);
  AppliedDecisions apply_decisions(const std::string& job_id, const std::string& group_id,
                                   const std::string& from_document_id, const std::string& to_document_id);

 private:
  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  DuplicateFinder& finder_;
  ExclusionService& exclusion_;
};

}  // namespace velloran::services
