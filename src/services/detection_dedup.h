// What a fresh detection adds to a page that already holds boxes. A new box
// that an existing, undismissed box of the same category covers (at least
// 90 % of its area) adds nothing when the two agree on redacting; when they
// disagree the existing box keeps its state and carries a clash note for the
// operator, so a detection never silently overrules a decision.
//
// Pure over the rows given, apart from sift_detections, which writes the
// clash notes through the candidate repository (inside the caller's
// transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "db/candidate_repository.h"
#include "db/sqlite.h"
#include "engine_types/types.h"

namespace velloran::services {

// True when at least `fraction` of `other`'s area lies inside the stored box.
bool covers(const db::CandidateRecord& box, const engine::BBox& other, double fraction);

// `existing`: the page's rows in page order.
bool detection_is_redundant(const std::vector<db::CandidateRecord>& existing, const engine::Candidate& detection);
// The first covering row whose outcome is the opposite of the detection's.
std::optional<db::CandidateRecord> detection_clash(const std::vector<db::CandidateRecord>& existing,
                                                   const engine::Candidate& detection);

// The detections worth storing on a page: redundant ones dropped, clashing
// ones noted on the box they clash with and dropped.
struct SiftedDetections {
  std::vector<engine::Candidate> kept;
  int64_t redundant = 0;
  int64_t clashes = 0;
};
SiftedDetections sift_detections(db::CandidateRepository& candidates, const std::vector<db::CandidateRecord>& existing,
                                 const std::vector<engine::Candidate>& found);

}  // namespace velloran::services
