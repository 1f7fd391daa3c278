#include "services/copy_matching.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "db/box_status.h"
#include "engine/adapter.h"
#include "engine_types/resemblance.h"
#include "services/repos.h"

namespace velloran::services {

namespace {

constexpr int kDefaultDpi = 300;
// A page of the copy reads as a page of the original when their words
// resemble at least this much as sets; below it nothing is carried there.
constexpr double kPageAlike = 0.5;

using Word = KeyedWord;

std::vector<Word> words_of(engine::EngineAdapter& adapter, const db::DocumentRecord& doc, const db::PageRecord& page) {
  const int dpi = static_cast<int>(page.render_dpi.value_or(kDefaultDpi));
  std::optional<engine::PageWords> read = adapter.page_words(doc.source_path, static_cast<int>(page.page_number), dpi);
  return read ? keyed_words(*read) : std::vector<Word>{};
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
std::vector<size_t> words_under(const std::vector<Word>& words, const db::CandidateRecord& box) {
  const int64_t x0 = box.bbox_x, y0 = box.bbox_y;
  const int64_t x1 = x0 + box.bbox_w, y1 = y0 + box.bbox_h;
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

// The boxes covering words [start, start + n): one per line they run over.
std::vector<engine::BBox> line_boxes(const std::vector<Word>& words, size_t start, size_t n, int64_t page_number) {
  std::vector<engine::BoundingBox> run;
  for (size_t i = start; i < start + n; ++i) run.push_back(words[i].box);
  return boxes_by_line(run, page_number);
}

}  // namespace

std::vector<KeyedWord> keyed_words(const engine::PageWords& read) {
  std::vector<KeyedWord> out;
  for (const engine::PageWord& w : read.words) {
    std::string key = engine::sketch_word(w.text);
    if (!key.empty()) out.push_back({w.text, std::move(key), w.box});
  }
  return out;
}

std::vector<size_t> occurrences(const std::vector<KeyedWord>& words, const std::vector<std::string>& needle) {
  std::vector<size_t> out;
  if (needle.empty() || needle.size() > words.size()) return out;
  for (size_t i = 0; i + needle.size() <= words.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) same = words[i + k].key == needle[k];
    if (same) out.push_back(i);
  }
  return out;
}

CarryPlan plan_carry(MatterRepos& m, engine::EngineAdapter& adapter, const db::DocumentRecord& original,
                     const db::DocumentRecord& copy) {
  // Each page of the original with redactions, and the copy's page that
  // reads most like it.
  std::map<int64_t, std::vector<db::CandidateRecord>> redacting;
  for (db::CandidateRecord& c : m.candidates.list_by_document(original.document_id)) {
    if (db::is_redacting_status(c.status)) redacting[c.bbox_page].push_back(std::move(c));
  }
  CarryPlan plan;
  for (const auto& [page_number, boxes] : redacting) plan.redactions += static_cast<int64_t>(boxes.size());
  if (redacting.empty()) return plan;
  std::map<int64_t, std::vector<Word>> copy_words;
  for (const db::PageRecord& p : m.pages.list_by_document(copy.document_id))
    copy_words.emplace(p.page_number, words_of(adapter, copy, p));
  std::set<int64_t>& for_review = plan.pages_for_review;
  std::set<std::pair<int64_t, size_t>> taken;  // copy words already boxed
  for (const auto& [page_number, boxes] : redacting) {
    std::optional<db::PageRecord> page = m.pages.get_by_number(original.document_id, page_number);
    if (!page) continue;
    const std::vector<Word> source = words_of(adapter, original, *page);
    // The copy's page that reads most like this one.
    int64_t best = 0;
    double best_r = 0.0;
    for (const auto& [n, words] : copy_words) {
      const double r = set_resemblance(source, words);
      if (r > best_r || (r == best_r && n == page_number)) {
        best = n;
        best_r = r;
      }
    }
    if (best_r < kPageAlike) {
      // No page of the copy reads like it: its nearest page by number is
      // left for review, so the redactions are not silently missing.
      plan.not_found += static_cast<int64_t>(boxes.size());
      if (copy_words.count(page_number))
        for_review.insert(page_number);
      else if (!copy_words.empty())
        for_review.insert(copy_words.rbegin()->first);
      continue;
    }
    const std::vector<Word>& target = copy_words[best];
    for (const db::CandidateRecord& box : boxes) {
      const std::vector<size_t> under = words_under(source, box);
      if (under.empty()) {  // a signature or a mark: no words to find
        ++plan.wordless;
        for_review.insert(best);
        continue;
      }
      std::vector<std::string> needle;
      for (size_t i : under) needle.push_back(source[i].key);
      const std::vector<size_t> found = occurrences(target, needle);
      // Of several places, the one at the same share of the page's words.
      const double at = static_cast<double>(under.front()) / static_cast<double>(std::max<size_t>(1, source.size()));
      // A place another redaction took is used again only when no other
      // holds the words: two boxes over one word are two boxes there.
      std::optional<size_t> chosen;
      for (const bool free_only : {true, false}) {
        double distance = 2.0;
        for (size_t start : found) {
          if (free_only && taken.count({best, start})) continue;
          const double d = std::abs(static_cast<double>(start) / static_cast<double>(target.size()) - at);
          if (d < distance) {
            distance = d;
            chosen = start;
          }
        }
        if (chosen) break;
      }
      if (!chosen) {
        ++plan.not_found;
        for_review.insert(best);
        continue;
      }
      taken.insert({best, *chosen});
      std::string label;
      for (size_t i : under) label += (label.empty() ? "" : " ") + source[i].key;
      plan.carried.push_back(
          {box, box.label.empty() ? label : box.label, best, line_boxes(target, *chosen, needle.size(), best)});
    }
  }
  return plan;
}

std::vector<engine::BBox> boxes_by_line(const std::vector<engine::BoundingBox>& words, int64_t page_number) {
  std::vector<engine::BBox> out;
  for (const engine::BoundingBox& w : words) {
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

bool already_redacted(const CarriedRedaction& carried, const std::vector<db::CandidateRecord>& copy_page_boxes) {
  return covered_by_redactions(carried.boxes, copy_page_boxes);
}

bool covered_by_redactions(const std::vector<engine::BBox>& boxes, const std::vector<db::CandidateRecord>& page_boxes) {
  for (const engine::BBox& b : boxes) {
    bool covered = false;
    for (const db::CandidateRecord& c : page_boxes) {
      if (!db::is_redacting_status(c.status)) continue;
      const int64_t x0 = std::max(b.x, c.bbox_x), y0 = std::max(b.y, c.bbox_y);
      const int64_t x1 = std::min(b.x2(), c.bbox_x + c.bbox_w);
      const int64_t y1 = std::min(b.y2(), c.bbox_y + c.bbox_h);
      if (x1 > x0 && y1 > y0 && 2 * (x1 - x0) * (y1 - y0) >= std::max<int64_t>(1, b.area())) covered = true;
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace velloran::services
