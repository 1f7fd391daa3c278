// The select-similar helpers that propagating and deciding a group share
// (propagation.cc, group_decisions.cc); not for other services.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/sqlite.h"
#include "services/repos.h"
#include "services/review_service.h"

namespace velloran::services::review_detail {

inline constexpr const char* kGroupEnded =
    "This Select similar group has ended: every match in it was dismissed. Nothing was changed.";

struct Grounds {
  std::vector<std::string> tags;
  std::optional<std::string> reason;
  bool operator==(const Grounds& o) const { return tags == o.tags && reason == o.reason; }
  bool operator!=(const Grounds& o) const { return !(*this == o); }
};

// A box's grounds read leniently: tags as stored, an empty reason as none.
Grounds grounds_of(const db::CandidateRecord& c);
// Sent grounds as they are stored: empty tags dropped, an empty reason none.
Grounds cleaned(const SentGrounds& sent);
void write_grounds(MatterRepos& m, const std::string& candidate_id, const Grounds& g);
bool is_origin_of(const db::GroupRecord& group, const std::string& candidate_id);
std::vector<db::CandidateRecord> surviving_members(const std::vector<db::CandidateRecord>& members,
                                                   const db::GroupRecord& group);
int64_t boxes_not_dismissed(MatterRepos& m, const std::string& page_id);
Json with_group_source(Json payload, const std::string& group_id);
std::optional<std::string> verdict_before_group(MatterRepos& m, const std::string& page_id,
                                                const std::set<std::string>& matches);

}  // namespace velloran::services::review_detail
