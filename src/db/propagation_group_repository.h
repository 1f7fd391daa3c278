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

class PropagationGroupRepository {
 public:
  explicit PropagationGroupRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  // ValueError when a 'candidate' origin has no (or an empty) origin id.
  Row create(const NewPropagationGroup& group);
  std::optional<Row> get(const std::string& group_id);
  std::vector<Row> list_by_origin(const std::string& origin_candidate_id);  // oldest first
  std::vector<Row> list_by_job(const std::string& job_id);                  // oldest first

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
