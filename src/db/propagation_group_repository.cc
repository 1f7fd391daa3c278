/*
 * Stores select-similar groups and reads them back as GroupRecord values, through the connection
 * that the repository holds by reference. The insert names its columns one by one, while the
 * lookups select whole rows and share one mapper that reads columns by name, so a renamed column
 * has to change in both places.
 */
#include "db/propagation_group_repository.h"

#include "common/clock.h"
#include "common/random.h"

namespace velloran::db {

namespace {

GroupRecord group_of(const Row& r) {
  return {r.text("group_id"),      r.text("job_id"),     r.opt_text("origin_candidate_id"), r.text("origin_kind"),
          r.text("origin_string"), r.text("match_mode"), r.integer("ignore_case") != 0,     r.text("scope"),
          r.text("created_at")};
}

}  // namespace

GroupRecord PropagationGroupRepository::create(const NewPropagationGroup& g) {
  // An empty origin id counts as no origin: it is refused for a 'candidate' origin and stored as
  // NULL for other kinds, never as an empty string.
  bool has_origin = g.origin_candidate_id && !g.origin_candidate_id->empty();
  if (g.origin_kind == "candidate" && !has_origin) {
    throw ValueError("origin_kind='candidate' requires an origin_candidate_id");
  }
  std::string id = new_id();
  conn_.execute(
      "INSERT INTO propagation_groups (group_id, job_id, origin_candidate_id, origin_kind, origin_string, "
      "match_mode, ignore_case, scope, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, g.job_id, has_origin ? Json(*g.origin_candidate_id) : Json(nullptr), g.origin_kind, g.origin_string,
       g.match_mode, g.ignore_case ? 1 : 0, g.scope, now_iso()});
  conn_.commit();
  // Reads the row back by its new id, so the caller gets what the table holds, including the
  // created_at set here.
  return *get(id);
}

std::optional<GroupRecord> PropagationGroupRepository::get(const std::string& group_id) {
  return record_of(group_of, conn_.query_one("SELECT * FROM propagation_groups WHERE group_id = ?", {group_id}));
}

std::vector<GroupRecord> PropagationGroupRepository::list_by_origin(const std::string& origin_candidate_id) {
  // rowid settles ties, so groups with the same created_at keep insertion order.
  return records_of(
      group_of, conn_.query("SELECT * FROM propagation_groups WHERE origin_candidate_id = ? ORDER BY created_at, rowid",
                            {origin_candidate_id}));
}

std::vector<GroupRecord> PropagationGroupRepository::list_by_job(const std::string& job_id) {
  return records_of(
      group_of, conn_.query("SELECT * FROM propagation_groups WHERE job_id = ? ORDER BY created_at, rowid", {job_id}));
}

}  // namespace velloran::db
