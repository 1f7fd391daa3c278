/*
 * Tallies what became of the members of each duplicate group, then compares the disclosed ones in
 * pairs. For each pair it plans how the redactions of one would carry onto the other, and counts
 * those the other lacks. A copy that lacks at least one is reported as weaker.
 */
#include "services/copy_report.h"

#include <map>

#include "services/copy_matching.h"
#include "services/repos.h"

namespace velloran::services {

namespace {

// Disclosed members compared pairwise: a group larger than this compares
// its first members only (copies of one form by the hundred would otherwise
// cost their square in page reads).
constexpr size_t kMostCompared = 8;

}  // namespace

CopyReport copy_report(MatterRepos& m, engine::EngineAdapter& adapter, const std::string& job_id,
                       const std::set<std::string>& disclosed) {
  CopyReport report;
  for (const db::DuplicateGroupRecord& g : m.duplicates.groups(job_id)) {
    CopyGroupNote note;
    note.kind = g.kind;
    std::vector<db::DocumentRecord> in_pack;
    for (const db::DuplicateMemberRecord& member : g.members) {
      std::optional<db::DocumentRecord> doc = m.documents.get(member.document_id);
      if (!doc) continue;
      ++note.members;
      note.contained += member.contained;
      if (disclosed.count(member.document_id)) {
        note.disclosed.push_back(doc->filename);
        in_pack.push_back(std::move(*doc));
      } else if (doc->excluded_at.has_value()) {
        (doc->exclusion_reason == std::string("duplicate") ? note.excluded_as_copies : note.excluded_otherwise) += 1;
      }
    }
    // Members whose document was not found are not counted, so a group can fall below two here.
    if (note.members < 2) continue;
    if (g.kind != "thread") {
      // Both orders are compared, since either member may lack a redaction the other has: 3
      // disclosed members give 6 comparisons, and 12 are cut to 8, giving 56.
      const size_t n = std::min(in_pack.size(), kMostCompared);
      for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
          if (a == b) continue;
          const CarryPlan plan = plan_carry(m, adapter, in_pack[a], in_pack[b]);
          // The first name is the copy under test, the second the member it is measured against.
          // Redactions over no words enter neither count, as words cannot place them.
          WeakerCopy weak{in_pack[b].filename, in_pack[a].filename, 0, plan.not_found};
          std::map<int64_t, std::vector<db::CandidateRecord>> boxes;  // the copy's boxes by page, read once
          for (const CarriedRedaction& c : plan.carried) {
            auto it = boxes.find(c.page_number);
            if (it == boxes.end()) {
              std::vector<db::CandidateRecord> page_boxes;
              if (auto page = m.pages.get_by_number(in_pack[b].document_id, c.page_number))
                page_boxes = m.candidates.list_by_page(page->page_id);
              it = boxes.emplace(c.page_number, std::move(page_boxes)).first;
            }
            if (!already_redacted(c, it->second)) ++weak.unredacted;
          }
          if (weak.unredacted + weak.not_found > 0) {
            note.redactions_carried = false;
            report.weaker.push_back(std::move(weak));
          }
        }
      }
    }
    report.groups.push_back(std::move(note));
  }
  return report;
}

}  // namespace velloran::services
