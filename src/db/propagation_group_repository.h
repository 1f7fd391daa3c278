// Select-similar groups (`propagation_groups`, Matter database). Rows are
// never updated or deleted: the record keeps every propagation that happened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/deferred.h"

namespace velloran::db {

struct NewPropagationGroup {
  std::string job_id;
  std::string origin_string;
  std::optional<std::string> origin_candidate_id;
  std::string origin_kind = "candidate";
  std::string match_mode = "exact";
  bool ignore_case = false;
  std::string scope = "document";
};

// One group as stored.
struct GroupRecord {
  std::string group_id;
  std::string job_id;
  std::optional<std::string> origin_candidate_id;  // set for a 'candidate' origin
  std::string origin_kind;                         // "candidate", "typed" or "imported"
  std::string origin_string;
  std::string match_mode;  // "exact" or "fuzzy"
  bool ignore_case = false;
  std::string scope;  // "document" or "matter"
  std::string created_at;
};

class PropagationGroupRepository {
 public:
  explicit PropagationGroupRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  // ValueError when a 'candidate' origin has no (or an empty) origin id.
  GroupRecord create(const NewPropagationGroup& group);
  std::optional<GroupRecord> get(const std::string& group_id);
  std::vector<GroupRecord> list_by_origin(const std::string& origin_candidate_id);  // oldest first
  std::vector<GroupRecord> list_by_job(const std::string& job_id);                  // oldest first

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
