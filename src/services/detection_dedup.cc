/*
 * Decides whether a new detection on a page is stored, dropped as a repeat, or dropped with a note
 * on the box it contradicts. Stored boxes are first narrowed to those that cover the detection,
 * then compared with it on whether they redact.
 */
#include "services/detection_dedup.h"

#include <algorithm>
#include <string>

#include "db/box_status.h"

namespace velloran::services {
namespace {

constexpr double kDetectionCover = 0.9;

// A resized candidate redacts just as an accepted one does.
bool detection_redacts(const engine::Candidate& n) {
  return n.status == engine::CandidateStatus::kAccepted || n.status == engine::CandidateStatus::kResized;
}

// Existing undismissed rows of the detection's category covering it, in page order.
std::vector<const db::CandidateRecord*> covering_rows(const std::vector<db::CandidateRecord>& existing,
                                                      const engine::Candidate& n) {
  std::vector<const db::CandidateRecord*> out;
  const std::string category(engine::to_string(n.category));
  for (const db::CandidateRecord& e : existing) {
    if (e.status == "dismissed" || e.category != category) continue;
    if (covers(e, n.bbox, kDetectionCover)) out.push_back(&e);
  }
  return out;
}

}  // namespace

// The share is of the detection's area, not of the stored box's: for a detection of 100 by 10, an
// overlap of 92 by 10 gives 0.92 and passes at 0.9, however large the stored box is.
bool covers(const db::CandidateRecord& e, const engine::BBox& n, double threshold) {
  const int64_t ex = e.bbox_x, ey = e.bbox_y;
  const int64_t ow = std::min(ex + e.bbox_w, n.x + n.width) - std::max(ex, n.x);
  const int64_t oh = std::min(ey + e.bbox_h, n.y + n.height) - std::max(ey, n.y);
  // Without this test two negative spans would multiply into a positive overlap.
  if (ow <= 0 || oh <= 0) return false;
  const double area = static_cast<double>(std::max<int64_t>(1, n.width * n.height));
  return static_cast<double>(ow * oh) / area >= threshold;
}

bool detection_is_redundant(const std::vector<db::CandidateRecord>& existing, const engine::Candidate& n) {
  for (const db::CandidateRecord* e : covering_rows(existing, n)) {
    if (db::is_redacting_status(e->status) == detection_redacts(n)) return true;
  }
  return false;
}

std::optional<db::CandidateRecord> detection_clash(const std::vector<db::CandidateRecord>& existing,
                                                   const engine::Candidate& n) {
  for (const db::CandidateRecord* e : covering_rows(existing, n)) {
    if (db::is_redacting_status(e->status) != detection_redacts(n)) return *e;
  }
  return std::nullopt;
}

SiftedDetections sift_detections(db::CandidateRepository& candidates, const std::vector<db::CandidateRecord>& existing,
                                 const std::vector<engine::Candidate>& found) {
  SiftedDetections out;
  for (const engine::Candidate& c : found) {
    // Agreement is tested first: if one covering box agrees and another does not, the detection is
    // redundant and no clash is noted.
    if (detection_is_redundant(existing, c)) {
      ++out.redundant;
    } else if (std::optional<db::CandidateRecord> clash = detection_clash(existing, c)) {
      candidates.record_detector_clash(clash->candidate_id,
                                       Json{{"conflicting_candidate_id", clash->candidate_id},
                                            {"their_status", clash->status},
                                            {"detector_proposed", c.should_redact ? "redact" : "keep"},
                                            {"category", clash->category}});
      ++out.clashes;
    } else {
      // Kept detections are not added to `existing`, so those of one batch are not compared with
      // each other.
      out.kept.push_back(c);
    }
  }
  return out;
}

}  // namespace velloran::services
