// The read side of review: the page review payload, the lazy page render
// with its source check, and the write-once first-view stamp.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "db/box_status.h"
#include "engine/adapter.h"
#include "engine/limits.h"
#include "engine_types/errors.h"
#include "services/matter_store.h"
#include "services/repos.h"
#include "services/review_internal.h"
#include "services/review_service.h"

namespace velloran::services {

namespace {

namespace fs = std::filesystem;
using review_detail::check_source;
using review_detail::Decided;
using review_detail::decided_marks;
using review_detail::members_in_order;

// Used in the review payload when a page has no stored size. 210 mm by 297 mm at 300 dpi is 210 /
// 25.4 * 300, about 2480, by 297 / 25.4 * 300, about 3508.
constexpr int64_t kDefaultWidth = 2480;  // an A4 page at 300 dpi
constexpr int64_t kDefaultHeight = 3508;

bool redacting(const db::CandidateRecord& c) { return db::is_redacting_status(c.status); }

// Names the outcome where it goes against what the detector proposed: a proposed redaction that
// was rejected gives "kept", a proposed keep that is now redacting gives "redacted". Agreement
// gives none, as do manual boxes and boxes still pending or dismissed, where there is no verdict
// to compare.
std::optional<std::string> overruled(const db::CandidateRecord& c) {
  const std::string& status = c.status;
  if (c.method == "manual" || status == "pending" || status == "dismissed") return std::nullopt;
  const std::string& proposed = c.proposed_action;
  if (proposed == "redact" && status == "rejected") return "kept";
  if (proposed == "retain" && redacting(c)) return "redacted";
  return std::nullopt;
}

// Counts over the whole group but lists positions for the asked page alone. With members A (the
// origin), B (dismissed), C and D, and C and D on this page, live_count is 3, surviving_count is 2
// and the positions are C at 2 and D at 3.
GroupOnPage group_on_page(MatterRepos& m, const db::GroupRecord& group, const std::string& page_id) {
  GroupOnPage entry;
  entry.origin_candidate_id = group.origin_candidate_id;
  entry.origin_string = group.origin_string;
  entry.origin_kind = group.origin_kind;
  const std::optional<std::string>& origin_id = group.origin_candidate_id;
  // The string and kind come from the group's row and are there even when the origin box is not;
  // page number, category, tags and reason need the box and stay unset without it.
  if (std::optional<db::CandidateRecord> origin = origin_id ? m.candidates.get(*origin_id) : std::nullopt) {
    if (auto page = m.pages.get(origin->page_id)) entry.origin_page_number = page->page_number;
    entry.origin_category = origin->category;
    entry.origin_tags = origin->tags();
    if (origin->operator_reason && !origin->operator_reason->empty()) entry.origin_reason = origin->operator_reason;
  }
  for (const db::CandidateRecord& member : members_in_order(m, group.group_id)) {
    if (member.status == "dismissed") continue;
    // Raised before the position is recorded, so positions start at 1, and after the dismissed
    // test, so they have no gaps.
    ++entry.live_count;
    if (origin_id && member.candidate_id == *origin_id)
      entry.origin_alive = true;
    else
      ++entry.surviving_count;
    if (member.page_id == page_id) entry.positions.emplace_back(member.candidate_id, entry.live_count);
  }
  return entry;
}

}  // namespace

// Returns the first redacting box that contains the whole page; it may reach past the edges. On a
// page of 1000 by 1400 a box at 0,0 of that size covers, while one at x = 1 does not, however
// wide. A page without a usable size has no covering box.
std::optional<db::CandidateRecord> covering_box(const std::vector<db::CandidateRecord>& candidates,
                                                const db::PageRecord& page) {
  const auto width = page.render_width_px, height = page.render_height_px;
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  for (const db::CandidateRecord& c : candidates) {
    if (!redacting(c)) continue;
    const int64_t x = c.bbox_x, y = c.bbox_y;
    if (x <= 0 && y <= 0 && x + c.bbox_w >= *width && y + c.bbox_h >= *height) return c;
  }
  return std::nullopt;
}

// Gives one entry for each rejected box that still leads a group with surviving matches. The
// preview of covering all pages subtracts the length of this list, so entries must not be merged
// even when two strings are equal.
std::vector<std::string> kept_origins(MatterRepos& m, const std::vector<db::CandidateRecord>& candidates) {
  std::vector<std::string> out;
  for (const db::CandidateRecord& c : candidates) {
    if (c.status != "rejected") continue;
    if (auto live = review_detail::live_group_string(m, c.candidate_id)) {
      // The origin's string can be empty although the group is live; the box must still be
      // reported, so it gets a wording that fits a message.
      out.push_back(live->empty() ? "this box" : *live);
    }
  }
  return out;
}

// Proves the original can be opened for reading and closes it again at once; nothing is read from
// it. The name in the message comes from the path, else from the stored file name, else from a
// general phrase.
void review_detail::check_source(const db::DocumentRecord& document) {
  const std::string source = document.source_path;
  std::string name = basename_any_platform(source);
  if (name.empty()) name = document.filename;
  if (name.empty()) name = "this document";
  // Tested before the open, since a detached source would otherwise be reported as moved or
  // renamed, which is the wrong advice after a restore.
  if (is_detached_source(source)) {
    throw SourceMissingError("source_detached",
                             "The original of " + name +
                                 " was not included in the backup this Matter was restored from, so there is nothing "
                                 "to open.",
                             name);
  }
  // An empty path skips the open and counts as missing. Opening, unlike a mere existence test,
  // also catches a file that is there but may not be read.
  const int fd = source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw SourceMissingError("source_missing",
                             "The original of " + name +
                                 " is no longer where this Matter expects it. A Matter reads your own files where they "
                                 "sit, so moving, renaming or unmounting the folder makes them unreachable.",
                             name);
  }
  ::close(fd);
}

PageReview ReviewService::page_for_screen(const std::string& job_id, const std::string& document_id,
                                          const std::string& page_no) {
  char* end = nullptr;
  // strtoll stops at the first character it cannot use, so "12a" leaves end on the "a" and is
  // refused. Empty text leaves end on the terminator and needs its own test.
  const long long number = std::strtoll(page_no.c_str(), &end, 10);
  const std::string missing = "Page " + page_no + " not found in document " + document_id;
  if (page_no.empty() || *end != '\0') throw ValueError(missing);
  const MatterContext matter = store_.context(job_id);
  const std::optional<db::PageRecord> page = matter.repos.pages.get_by_number(document_id, number);
  if (!page) throw ValueError(missing);
  const std::string page_id = page->page_id;
  // Built before the first-view stamp: a page that cannot be drawn throws here and stays unviewed,
  // so it can be neither swept as done nor covered. The page row in the payload is therefore the
  // one from before the stamp.
  PageReview review = page_review(matter, page_id);
  // Failing to store the stamp does not withhold the page from the operator. The page then still
  // counts as unviewed.
  try {
    matter.repos.pages.mark_first_viewed(page_id);
  } catch (const std::exception& e) {
    log::warning("page.view_stamp_failed", {{"page_id", page_id}, {"error", e.what()}});
  }
  // Dropped here and not in page_review(), which hands dismissed boxes to its callers along with
  // the rest.
  std::erase_if(review.boxes, [](const ReviewedBox& b) { return b.box.status == "dismissed"; });
  return review;
}

// Assembles the payload in steps that build on each other: the image first, because drawing may
// fill in the page size, then boxes, their groups, coverage and hidden text. Although it serves
// reading, it may store the image's path, the page size and the hidden-text measure.
PageReview ReviewService::page_review(const MatterContext& matter, const std::string& page_id) {
  const std::string& job_id = matter.job_id;
  MatterRepos& m = matter.repos;
  std::optional<db::PageRecord> page = m.require_page(page_id);
  const std::string document_id = page->document_id;
  std::optional<db::DocumentRecord> doc = m.require_document(document_id);
  const int64_t page_number = page->page_number;
  // A missing, zero or negative resolution is read as 300.
  const int64_t dpi = page->render_dpi.value_or(0) > 0 ? *page->render_dpi : 300;

  // Lazy render: a page never drawn, or whose image was deleted.
  const std::optional<std::string> stored = page->render_path;
  if (!stored || stored->empty() || !fs::exists(*stored)) {
    try {
      // Comes before the drawing, so that a lost original is reported as that and not as a page
      // that cannot be read.
      check_source(*doc);
      const engine::PageImage image =
          adapter_.render_page(doc->source_path, static_cast<int>(page_number), static_cast<int>(dpi));
      store_.require_job(job_id);  // not deleted while it was drawn: its folder is not made again
      const fs::path folder = matter.workspace / "renders";
      fs::create_directories(folder);
      const fs::path file = folder / (document_id + "_" + std::to_string(page_number) + ".png");
      write_file_atomically(file, image.png_bytes);  // a reader never sees half an image
      // Stored after the file is in place, so the row does not name an image that was never
      // written.
      m.pages.update_render_path(page_id, file.string());
      // A size already stored is left as it is, because covering_box() measures the page's boxes
      // against it.
      if (page->render_width_px.value_or(0) == 0 || page->render_height_px.value_or(0) == 0) {
        m.pages.update_render_size(page_id, image.width_px, image.height_px);
      }
      m.conn->commit();
      log::info("page.rendered", {{"page_id", page_id}, {"dpi", dpi}});
    } catch (const engine::EngineError& e) {
      // The engine's own message goes to the log; the caller gets an error that names the page and
      // the document. Other exceptions are logged and passed on unchanged below.
      log::warning("page.render_failed", {{"page_id", page_id}, {"error", e.what()}});
      std::string name = basename_any_platform(doc->filename);
      throw PageUnreadableError(page_number, name.empty() ? "this document" : name);
    } catch (const std::exception& e) {
      log::warning("page.render_failed", {{"page_id", page_id}, {"error", e.what()}});
      throw;
    }
    // The path and perhaps the size have just changed, and the rest of the method reads both from
    // this row.
    page = m.pages.get(page_id);
  }

  const std::vector<db::CandidateRecord> candidates = m.candidates.list_by_page(page_id);
  const int64_t stored_w = page->render_width_px.value_or(0);
  const int64_t stored_h = page->render_height_px.value_or(0);
  const double width = static_cast<double>(stored_w > 0 ? stored_w : kDefaultWidth);
  const double height = static_cast<double>(stored_h > 0 ? stored_h : kDefaultHeight);

  const bool page_done = db::is_done(page->review_status);
  PageReview review;
  review.width = width;
  review.height = height;
  // These two containers remember the outcome of each group lookup, found or not. Twenty boxes of
  // one group cost one query in this loop, and so do twenty boxes whose group has no row.
  std::map<std::string, std::optional<std::string>> group_origins;  // group id -> origin id (group row exists)
  std::set<std::string> missing_groups;
  for (const db::CandidateRecord& c : candidates) {
    const std::string id = c.candidate_id;
    const std::optional<std::string> group_id = c.propagation_group_id;
    if (group_id && !group_origins.count(*group_id) && !missing_groups.count(*group_id)) {
      if (auto group = m.propagation_groups.get(*group_id)) {
        group_origins[*group_id] = group->origin_candidate_id;
      } else {
        missing_groups.insert(*group_id);
      }
    }
    // One read of the audit rows serves both the marks and the test for confirmation.
    const std::vector<db::ActionRecord> actions = m.reviews.list_by_candidate(id);
    const Decided marks = decided_marks(actions);
    // A detector's verdict stands unconfirmed until an act touches the box
    // or the page is asserted done; the operator's own boxes are theirs.
    const bool confirmed = c.method == "manual" || !actions.empty() || page_done;
    bool on_own = false;
    // Deciding on its own has meaning for a match, not for the origin or a box without a group.
    // Being set apart counts in each status; an individual verdict counts while the box is not
    // pending, so a box that is reset goes back to its origin.
    if (group_id && group_origins.count(*group_id) && group_origins[*group_id] && *group_origins[*group_id] != id) {
      on_own = marks.separately || (c.status != "pending" && marks.individually);
    }
    ReviewedBox shown{c};
    shown.decided_separately = marks.separately;
    shown.decided_on_own = on_own;
    shown.confirmed = confirmed;
    shown.overruled_detector = overruled(c);
    // The detector's clash note, and the reason the box lies on hidden text.
    const Json meta = c.metadata();
    // Each note is taken in the one JSON type it is shown as; a key holding another type is passed
    // over and the field stays unset, instead of the conversion throwing.
    if (meta.contains("detector_clash") && meta["detector_clash"].is_object()) shown.clash = meta["detector_clash"];
    if (meta.contains("hidden_text") && meta["hidden_text"].is_string()) shown.hidden_text = meta["hidden_text"];
    if (meta.contains("cue") && meta["cue"].is_string()) shown.cue = meta["cue"];
    // A box the operator drew is named by the words under it, as the list
    // beside the page shows it (its stored label stays the drawn mark).
    if (c.label == MANUAL_LABEL) {
      const engine::BBox box{c.bbox_x, c.bbox_y, c.bbox_w, c.bbox_h, page_number};
      if (std::optional<std::string> words = adapter_.resolve_selection_string(
              doc->source_path, box, static_cast<int>(page_number), static_cast<int>(dpi));
          words && !words->empty())
        shown.covered_text = *words;
    }
    review.boxes.push_back(std::move(shown));
  }

  // Runs after the boxes, so that each group is summed up once however many of its members lie on
  // the page. The row is fetched again because the loop above kept just the origin's id.
  for (const auto& [group_id, origin] : group_origins) {
    if (auto group = m.propagation_groups.get(group_id)) review.groups[group_id] = group_on_page(m, *group, page_id);
  }

  review.coverage = adapter_.analyse_coverage(doc->source_path, static_cast<int>(page_number), static_cast<int>(dpi));
  // This mode is logged as a failure, yet the coverage is still returned and the page is shown.
  if (review.coverage.mode == "per_page") log::warning("page_review.coverage_failed", {{"page_id", page_id}});

  // Hidden text: measured by detection; a page never measured is measured
  // now and the measure kept. The lines' text is read from the file, never
  // stored.
  {
    const std::optional<engine::HiddenText> known = page->hidden_text();
    // The file is read in two cases: the page was never measured, or its measure says there is
    // hidden text whose lines must be shown. A page measured as having none skips the reading.
    if (!known || known->any()) {
      const std::optional<engine::HiddenText> read =
          adapter_.page_hidden_text(doc->source_path, static_cast<int>(page_number), static_cast<int>(dpi));
      // A reading that returns nothing is not stored, so the page stays unmeasured and is tried
      // again next time. An existing measure is not overwritten.
      if (read && !known) m.pages.update_hidden_text(page_id, *read);
      if (read && read->any()) review.hidden_text = *read;
    }
  }

  // A page too large for the pixel budget is drawn below the Matter's dpi.
  if (stored_w > 0 && stored_h > 0) {
    const int drawn = engine::drawn_dpi(stored_w, stored_h, static_cast<int>(dpi));
    if (drawn > 0 && drawn < dpi) {
      review.render_note = "This page is too large to draw at " + std::to_string(dpi) +
                           " dpi: it is shown and redacted at " + std::to_string(drawn) +
                           " dpi, so small print may be hard to read.";
    }
  }

  review.covered_by_page_box = covering_box(candidates, *page).has_value();
  review.kept_origins = kept_origins(m, candidates);
  // Moved out last, because covering_box() above still reads the row.
  review.page = std::move(*page);
  return review;
}

bool ReviewService::mark_page_viewed(const std::string& job_id, const std::string& page_id) {
  return store_.matter(job_id).pages.mark_first_viewed(page_id);
}

std::optional<db::CandidateRepository::BoxPlace> ReviewService::next_unconfirmed(const std::string& job_id,
                                                                                 const std::string& document_id,
                                                                                 int64_t page_number) {
  const MatterContext matter = store_.context(job_id);
  // Makes an unknown document an error, so that an empty result can be taken to mean there is no
  // further box to confirm.
  matter.repos.require_document(document_id);
  return matter.repos.candidates.next_unconfirmed(job_id, document_id, page_number);
}

// The page's row is checked before the disk, and a thumbnail found there is returned as it is. The
// original is needed for the first drawing alone, so a rail already drawn still works after the
// original has been moved.
fs::path ReviewService::page_thumbnail(const std::string& job_id, const std::string& document_id, int64_t page_number) {
  // Small enough for a rail of a thousand pages, large enough to tell a
  // letter from a form or a blank page at a glance.
  constexpr int kThumbnailDpi = 20;
  const MatterContext matter = store_.context(job_id);
  MatterRepos& m = matter.repos;
  const db::DocumentRecord doc = m.require_document(document_id);
  if (!m.pages.get_by_number(document_id, page_number)) {
    throw ValueError("Page " + std::to_string(page_number) + " not found in document " + document_id);
  }
  const fs::path folder = matter.workspace / "renders" / "thumbnails";
  const fs::path file = folder / (document_id + "_" + std::to_string(page_number) + ".png");
  if (fs::exists(file)) return file;
  check_source(doc);
  try {
    const engine::PageImage image = adapter_.render_page(doc.source_path, static_cast<int>(page_number), kThumbnailDpi);
    fs::create_directories(folder);
    // The existence test above takes whatever lies under this name as finished, so a half-written
    // image must not appear there.
    write_file_atomically(file, image.png_bytes);
  } catch (const engine::EngineError& e) {
    log::warning("page.thumbnail_failed", {{"document_id", document_id}, {"page", page_number}, {"error", e.what()}});
    const std::string name = basename_any_platform(doc.filename);
    throw PageUnreadableError(page_number, name.empty() ? "this document" : name);
  }
  return file;
}

}  // namespace velloran::services
