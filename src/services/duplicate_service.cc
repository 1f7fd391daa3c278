#include "services/duplicate_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "db/statuses.h"
#include "engine/adapter.h"
#include "engine/resemblance.h"
#include "services/duplicate_finder.h"
#include "services/exclusion_service.h"
#include "services/matter_store.h"
#include "services/review_states.h"

namespace velloran::services {

namespace {

constexpr const char* kAppliedVersion = "applied_from_copy";
constexpr int kDefaultDpi = 300;
// A page of the copy reads as a page of the original when their words
// resemble at least this much as sets; below it nothing is applied there.
constexpr double kPageAlike = 0.5;

class DuplicateActionRefused : public Refusal {
 public:
  DuplicateActionRefused(std::string refusal, const std::string& message)
      : Refusal(message), refusal_(std::move(refusal)) {}
  Json detail() const override {
    return Json{{"reason", "duplicate_action_refused"}, {"refusal", refusal_}, {"message", what()}};
  }

 private:
  std::string refusal_;
};

std::string name_of(const db::Row& doc) {
  const std::string n = doc.text("filename");
  return n.empty() ? "This document" : n;
}

bool is_reviewed(const db::Row& doc) {
  const std::string s = doc.text("status");
  return s == "reviewed" || s == "redacted";
}

db::DuplicateGroupRecord require_group(MatterRepos& m, const std::string& job_id, const std::string& group_id) {
  std::optional<db::DuplicateGroupRecord> g = m.duplicates.group(job_id, group_id);
  if (!g) throw ValueError("Duplicate group " + group_id + " not found");
  return std::move(*g);
}

bool in_group(const db::DuplicateGroupRecord& g, const std::string& document_id) {
  return std::any_of(g.members.begin(), g.members.end(),
                     [&](const db::DuplicateMemberRecord& d) { return d.document_id == document_id; });
}

// A reviewed, included member of the group: the document decisions come from.
db::Row reviewed_original(MatterRepos& m, const db::DuplicateGroupRecord& g, const std::string& document_id) {
  if (!in_group(g, document_id)) {
    throw DuplicateActionRefused("not_in_group", "That document is not one of this group's documents.");
  }
  db::Row doc = m.require_document(document_id);
  if (!doc.is_null("excluded_at")) {
    throw DuplicateActionRefused("excluded", name_of(doc) +
                                                 " is excluded from this Matter, so it cannot stand for its copies. "
                                                 "Include it again, or choose another document of the group.");
  }
  if (!is_reviewed(doc)) {
    throw DuplicateActionRefused("unreviewed", name_of(doc) +
                                                   " has not been reviewed yet: complete every page of it first, so "
                                                   "that what is done to its copies follows decisions you made.");
  }
  return doc;
}

// ---- words of pages -----------------------------------------------------

struct Word {
  std::string key;  // as sketches compare it
  engine::BoundingBox box;
};

std::vector<Word> words_of(engine::EngineAdapter& adapter, const db::Row& doc, const db::Row& page) {
  const int dpi = static_cast<int>(page.opt_integer("render_dpi").value_or(kDefaultDpi));
  std::vector<Word> out;
  std::optional<engine::PageWords> read =
      adapter.page_words(doc.text("source_path"), static_cast<int>(page.integer("page_number")), dpi);
  if (!read) return out;
  for (const engine::PageWord& w : read->words) {
    std::string key = engine::sketch_word(w.text);
    if (!key.empty()) out.push_back({std::move(key), w.box});
  }
  return out;
}

double set_resemblance(const std::vector<Word>& a, const std::vector<Word>& b) {
  std::set<std::string> sa, sb;
  for (const Word& w : a) sa.insert(w.key);
  for (const Word& w : b) sb.insert(w.key);
  if (sa.empty() || sb.empty()) return 0.0;
  size_t shared = 0;
  for (const std::string& k : sa) shared += sb.count(k);
  return static_cast<double>(shared) / static_cast<double>(sa.size() + sb.size() - shared);
}

// The words at least half of whose area lies inside the box, in page order.
std::vector<size_t> words_under(const std::vector<Word>& words, const db::Row& box) {
  const int64_t x0 = box.integer("bbox_x"), y0 = box.integer("bbox_y");
  const int64_t x1 = x0 + box.integer("bbox_w"), y1 = y0 + box.integer("bbox_h");
  std::vector<size_t> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const engine::BoundingBox& w = words[i].box;
    const int64_t ix = std::max<int64_t>(0, std::min(x1, w.x + w.width) - std::max(x0, w.x));
    const int64_t iy = std::max<int64_t>(0, std::min(y1, w.y + w.height) - std::max(y0, w.y));
    const int64_t area = std::max<int64_t>(1, w.width * w.height);
    if (2 * ix * iy >= area) out.push_back(i);
  }
  return out;
}

// Where the sequence `needle` stands among `words`: each start, in order.
std::vector<size_t> occurrences(const std::vector<Word>& words, const std::vector<std::string>& needle) {
  std::vector<size_t> out;
  if (needle.empty() || needle.size() > words.size()) return out;
  for (size_t i = 0; i + needle.size() <= words.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) same = words[i + k].key == needle[k];
    if (same) out.push_back(i);
  }
  return out;
}

// The boxes covering words [start, start + n): one per line they run over.
std::vector<engine::BBox> line_boxes(const std::vector<Word>& words, size_t start, size_t n, int64_t page_number) {
  std::vector<engine::BBox> out;
  for (size_t i = start; i < start + n; ++i) {
    const engine::BoundingBox& w = words[i].box;
    if (!out.empty()) {
      engine::BBox& last = out.back();
      const int64_t mid = w.y + w.height / 2;
      if (mid >= last.y && mid <= last.y2()) {
        const int64_t x2 = std::max(last.x2(), w.x + w.width), y2 = std::max(last.y2(), w.y + w.height);
        last.x = std::min(last.x, w.x);
        last.y = std::min(last.y, w.y);
        last.width = x2 - last.x;
        last.height = y2 - last.y;
        continue;
      }
    }
    out.push_back({w.x, w.y, w.width, w.height, page_number});
  }
  return out;
}

}  // namespace

std::vector<DuplicateGroupView> DuplicateService::groups(const std::string& job_id) {
  store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  std::map<std::string, db::Row> docs;
  for (db::Row& d : m.documents.list_by_job(job_id)) docs.emplace(d.text("document_id"), std::move(d));
  std::vector<DuplicateGroupView> out;
  for (const db::DuplicateGroupRecord& g : m.duplicates.groups(job_id)) {
    DuplicateGroupView view{g.group_id, g.kind, {}};
    for (const db::DuplicateMemberRecord& member : g.members) {
      auto it = docs.find(member.document_id);
      if (it == docs.end()) continue;
      const db::Row& d = it->second;
      view.documents.push_back({member.document_id, d.text("filename"), member.resemblance, member.measure,
                                member.contained, !d.is_null("excluded_at"), d.opt_text("exclusion_duplicate_of"),
                                is_reviewed(d)});
    }
    if (view.documents.size() > 1) out.push_back(std::move(view));
  }
  return out;
}

std::vector<DuplicateGroupView> DuplicateService::find_again(const std::string& job_id) {
  store_.require_job(job_id);
  finder_.find(job_id, std::nullopt);
  return groups(job_id);
}

ExcludedCopies DuplicateService::exclude_copies(const std::string& job_id, const std::string& group_id,
                                                const std::string& kept_document_id) {
  store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const db::DuplicateGroupRecord g = require_group(m, job_id, group_id);
  if (g.kind != "exact") {
    throw DuplicateActionRefused("not_exact",
                                 "Only exact copies are excluded as copies in one step. Documents that "
                                 "only resemble each other each need their own review.");
  }
  const db::Row kept = reviewed_original(m, g, kept_document_id);
  std::vector<std::string> copies;
  for (const db::DuplicateMemberRecord& member : g.members) {
    if (member.document_id == kept_document_id) continue;
    const db::Row doc = m.require_document(member.document_id);
    if (!doc.is_null("excluded_at")) continue;  // already decided
    // The exclusion's own copy check, before any write: one copy it would
    // refuse stops the whole act.
    const Json preview = exclusion_.preview(job_id, member.document_id, kept_document_id);
    const Json& check = preview.contains("copy_check") ? preview["copy_check"] : Json();
    if (!check.is_object() || !check["result"].is_string()) {
      throw DuplicateActionRefused("not_a_copy",
                                   check.is_object() && check["message"].is_string()
                                       ? check["message"].get<std::string>()
                                       : name_of(doc) + " cannot be shown to be a copy of " + name_of(kept) + ".");
    }
    if (check["result"] == "same_text" && !preview["unviewed_page_numbers"].empty()) {
      const size_t n = preview["unviewed_page_numbers"].size();
      throw DuplicateActionRefused(
          "pages_not_viewed", name_of(doc) + " has the same text as " + name_of(kept) + ", but " + std::to_string(n) +
                                  (n == 1 ? " page of it has" : " pages of it have") +
                                  " not been on screen yet, and text cannot show a stamp, a handwritten note or an "
                                  "annotation: look at every page of it first.");
    }
    copies.push_back(member.document_id);
  }
  if (copies.empty()) {
    throw DuplicateActionRefused("already_decided",
                                 "Every copy of " + name_of(kept) + " in this group is already excluded.");
  }
  ExclusionRequest request;
  request.reason = "duplicate";
  request.duplicate_of = kept_document_id;
  for (const std::string& id : copies) exclusion_.exclude(job_id, id, request);
  log::info("duplicates.copies_excluded", {{"job_id", job_id}, {"group_id", group_id}, {"count", copies.size()}});
  return {group_id, kept_document_id, copies};
}

AppliedDecisions DuplicateService::apply_decisions(const std::string& job_id, const std::string& group_id,
                                                   const std::string& from_document_id,
                                                   const std::string& to_document_id) {
  store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const db::DuplicateGroupRecord g = require_group(m, job_id, group_id);
  if (g.kind == "thread") {
    throw DuplicateActionRefused("not_copies",
                                 "The messages of a thread are not copies of one another: each is "
                                 "reviewed on its own.");
  }
  if (from_document_id == to_document_id) {
    throw DuplicateActionRefused("same_document", "Choose another document of the group to apply the decisions to.");
  }
  const db::Row from = reviewed_original(m, g, from_document_id);
  if (!in_group(g, to_document_id)) {
    throw DuplicateActionRefused("not_in_group", "That document is not one of this group's documents.");
  }
  const db::Row to = m.require_document(to_document_id);
  if (!to.is_null("excluded_at")) {
    throw DuplicateActionRefused("excluded", name_of(to) +
                                                 " is excluded from this Matter, so nothing is applied "
                                                 "to it. Include it again first.");
  }
  const std::vector<db::Row> to_pages = m.pages.list_by_document(to_document_id);
  bool decided = is_reviewed(to);
  for (const db::Row& p : to_pages) decided = decided || db::is_done(db::stored_page_status(p.text("review_status")));
  for (const db::Row& c : m.candidates.list_by_document(to_document_id)) {
    decided = decided || c.text("detector_version") == kAppliedVersion;
  }
  if (decided) {
    throw DuplicateActionRefused("already_decided",
                                 name_of(to) +
                                     " already has pages decided, or decisions applied to it: review it "
                                     "page by page instead, so that nothing decided there is overridden.");
  }

  // Each page of the original with redactions, and the copy's page that
  // reads most like it.
  std::map<int64_t, std::vector<db::Row>> redacting;
  for (db::Row& c : m.candidates.list_by_document(from_document_id)) {
    if (db::is_redacting_status(c.text("status"))) redacting[c.integer("bbox_page")].push_back(std::move(c));
  }
  std::map<int64_t, std::vector<Word>> copy_words;
  std::map<int64_t, db::Row> copy_page_rows;
  for (const db::Row& p : to_pages) {
    copy_words.emplace(p.integer("page_number"), words_of(adapter_, to, p));
    copy_page_rows.emplace(p.integer("page_number"), p);
  }
  AppliedDecisions result{group_id, from_document_id, to_document_id, 0, {}, {}};
  std::set<int64_t> for_review;
  struct Planned {
    db::Row origin;
    std::string label;
    int64_t page_number;
    std::vector<engine::BBox> boxes;
  };
  std::vector<Planned> planned;
  std::set<std::pair<int64_t, size_t>> taken;  // copy words already boxed
  for (const auto& [page_number, boxes] : redacting) {
    std::optional<db::Row> page = m.pages.get_by_number(from_document_id, page_number);
    if (!page) continue;
    const std::vector<Word> original = words_of(adapter_, from, *page);
    // The copy's page that reads most like this one.
    int64_t best = 0;
    double best_r = 0.0;
    for (const auto& [n, words] : copy_words) {
      const double r = set_resemblance(original, words);
      if (r > best_r || (r == best_r && n == page_number)) {
        best = n;
        best_r = r;
      }
    }
    if (best_r < kPageAlike) {
      // No page of the copy reads like it: its nearest page by number is
      // left for review, so the redactions are not silently missing.
      if (copy_words.count(page_number))
        for_review.insert(page_number);
      else if (!copy_words.empty())
        for_review.insert(copy_words.rbegin()->first);
      continue;
    }
    const std::vector<Word>& target = copy_words[best];
    for (const db::Row& box : boxes) {
      const std::vector<size_t> under = words_under(original, box);
      if (under.empty()) {  // a signature or a mark: no words to find
        for_review.insert(best);
        continue;
      }
      std::vector<std::string> needle;
      for (size_t i : under) needle.push_back(original[i].key);
      const std::vector<size_t> found = occurrences(target, needle);
      // Of several places, the one at the same share of the page's words.
      const double at = static_cast<double>(under.front()) / static_cast<double>(std::max<size_t>(1, original.size()));
      std::optional<size_t> chosen;
      double distance = 2.0;
      for (size_t start : found) {
        if (taken.count({best, start})) continue;
        const double d = std::abs(static_cast<double>(start) / static_cast<double>(target.size()) - at);
        if (d < distance) {
          distance = d;
          chosen = start;
        }
      }
      if (!chosen) {
        for_review.insert(best);
        continue;
      }
      taken.insert({best, *chosen});
      std::string label;
      for (size_t i : under) label += (label.empty() ? "" : " ") + original[i].key;
      planned.push_back({box, box.text("label").empty() ? label : box.text("label"), best,
                         line_boxes(target, *chosen, needle.size(), best)});
    }
  }
  {
    auto tx = m.transaction();
    std::set<std::string> touched;
    for (const Planned& p : planned) {
      const std::string origin_id = p.origin.text("candidate_id");
      db::NewPropagationGroup ng;
      ng.job_id = job_id;
      ng.origin_string = p.label;
      ng.origin_candidate_id = origin_id;
      ng.scope = "matter";
      const std::string pgid = m.propagation_groups.create(ng).text("group_id");
      if (p.origin.is_null("propagation_group_id")) m.candidates.set_propagation_group(origin_id, pgid);
      const db::Row& page = copy_page_rows.at(p.page_number);
      engine::PageCandidates batch;
      batch.page_number = p.page_number;
      for (const engine::BBox& b : p.boxes) {
        engine::Candidate c;
        c.bbox = b;
        c.category = engine::parse_category(p.origin.text("category"));
        c.confidence = 1.0;
        c.method = engine::DetectorMethod::kManual;
        c.should_redact = true;
        c.status = engine::CandidateStatus::kAccepted;
        c.label = p.label;
        c.tags = db::candidate_tags(p.origin.opt_text("tags_json"));
        batch.candidates.push_back(std::move(c));
      }
      const std::string page_id = page.text("page_id");
      for (const std::string& id : m.candidates.create_batch(batch, to_document_id, page_id, kAppliedVersion, pgid)) {
        db::NewReviewAction a;
        a.job_id = job_id;
        a.document_id = to_document_id;
        a.page_id = page_id;
        a.candidate_id = id;
        a.action_type = "add_candidate";
        a.provenance = db::PROPAGATION;
        a.new_status = "accepted";
        a.detail_json = Json{{"applied_from", from_document_id}, {"origin_candidate_id", origin_id}}.dump();
        m.reviews.create(a);
        result.created_candidate_ids.push_back(id);
      }
      touched.insert(page_id);
    }
    for (const std::string& page_id : touched) {
      int64_t rows = 0;
      for (const auto& [status, n] : m.candidates.count_by_status(page_id)) rows += n;
      m.pages.update_candidate_count(page_id, rows);
      review_states::settle_page(m, page_id);
    }
    tx.commit();
  }
  result.boxes_applied = static_cast<int64_t>(result.created_candidate_ids.size());
  result.pages_for_review.assign(for_review.begin(), for_review.end());
  log::info("duplicates.decisions_applied", {{"job_id", job_id},
                                             {"from", from_document_id},
                                             {"to", to_document_id},
                                             {"boxes", result.boxes_applied},
                                             {"pages_for_review", result.pages_for_review.size()}});
  return result;
}

}  // namespace velloran::services
