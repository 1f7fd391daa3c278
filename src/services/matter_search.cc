/*
 * Searches a Matter page by page: the words of a page become runs that match the query, and each
 * run becomes a hit with its text, context and boxes by line. The text layer is checked first, so
 * that page words are read only where a hit is possible or OCR is needed. Redaction runs the same
 * search again and picks hits by id, so an id is accepted only while the query still matches
 * there. It then writes the group, boxes, audit rows and page counts in one transaction.
 */
#include "services/matter_search.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "db/review_action_repository.h"
#include "engine/adapter.h"
#include "engine_types/resemblance.h"
#include "services/copy_matching.h"
#include "services/matter_store.h"
#include "services/review_states.h"

namespace velloran::services {

namespace {

constexpr int kDefaultDpi = 300;
// A page whose text layer holds fewer words than this is a scan, read by OCR.
constexpr size_t kTextLayerWords = 5;
// Words either side of a hit in its context line.
constexpr size_t kContextWords = 6;

using PageWord = KeyedWord;

// A query word as written, its plain punctuation edges trimmed: when case
// matters, a page word whose folded form matches must also hold this as
// written (so "“Smith”" holds "Smith", and "SMITH" does not).
std::string cased_key(const std::string& word) {
  // An empty result makes the constructor leave the word out, since runs() pairs cased words with
  // page words by position.
  if (engine::sketch_word(word).empty()) return "";
  size_t b = 0, e = word.size();
  // Only ASCII bytes are trimmed. Bytes from 0x80 up belong to multi-byte UTF-8 characters, which
  // trimming byte by byte could cut in half.
  auto edge = [](unsigned char c) { return c < 0x80 && !std::isalnum(c); };
  while (b < e && edge(static_cast<unsigned char>(word[b]))) ++b;
  while (e > b && edge(static_cast<unsigned char>(word[e - 1]))) --e;
  return word.substr(b, e - b);
}

// What a query finds on one page: [first word, word count) runs.
class Matcher {
 public:
  // A pattern turns case matching off, so cased_needle_ is filled and compared for word queries
  // alone.
  explicit Matcher(const SearchQuery& q) : match_case_(q.match_case && !q.pattern) {
    const std::string text(trim(q.text));
    if (text.empty()) throw SearchQueryError("Type a word, a phrase or a pattern to find.");
    if (q.pattern) {
      try {
        // Compiled once, before a page is read, so a bad pattern fails early and its message
        // reaches the caller as a query error.
        regex_ = std::make_unique<Regex>(text, true);
      } catch (const Error& e) {
        throw SearchQueryError(std::string("The pattern cannot be read: ") + e.what());
      }
    } else {
      needle_ = engine::sketch_words(text);
      if (needle_.empty()) throw SearchQueryError("Type a word or phrase with letters or digits in it to find.");
      if (match_case_) {
        for (const std::string& w : split_blanks(text)) {
          std::string k = cased_key(w);
          if (!k.empty()) cased_needle_.push_back(std::move(k));
        }
      }
    }
  }

  // Whether the page's text may hold a hit (words: it surely does not
  // otherwise; a pattern is tried on the words themselves).
  bool may_hold(const std::string& page_text) const {
    if (regex_) return true;
    const std::vector<std::string> words = engine::sketch_words(page_text);
    // The folded words must stand next to each other and in order: "leah khan" is not found in
    // "leah m khan".
    return std::search(words.begin(), words.end(), needle_.begin(), needle_.end()) != words.end();
  }

  // Returns (first word, word count) pairs. Word queries compare folded keys and then, if asked,
  // case; patterns match byte ranges of the joined text, which are mapped back to word positions.
  std::vector<std::pair<size_t, size_t>> runs(const std::vector<PageWord>& words) const {
    std::vector<std::pair<size_t, size_t>> out;
    if (!regex_) {
      size_t next_free = 0;  // runs never overlap
      for (size_t i : occurrences(words, needle_)) {
        // If "a a" occurs at words 0 and 1 of "a a a", the run at 0 is taken, next_free becomes 2
        // and the one at 1 is dropped.
        if (i < next_free) continue;
        bool same = true;
        for (size_t k = 0; match_case_ && same && k < cased_needle_.size(); ++k)
          same = words[i + k].text.find(cased_needle_[k]) != std::string::npos;
        if (!same) continue;
        out.emplace_back(i, needle_.size());
        // Moved only when a run is accepted, so an occurrence that fails on case does not block a
        // later one that overlaps it.
        next_free = i + needle_.size();
      }
      return out;
    }
    // The page's words joined by single spaces; each match covers the words
    // it touches.
    std::string joined;
    // Byte offset in `joined` at which each word begins, in rising order, as the binary searches
    // below require.
    std::vector<size_t> starts;
    for (const PageWord& w : words) {
      if (!joined.empty()) joined += ' ';
      starts.push_back(joined.size());
      joined += w.text;
    }
    for (const RegexMatch& m : regex_->find_all(joined)) {
      // An empty match touches no word, and end - 1 would fall before its start.
      if (m.end <= m.start) continue;
      // upper_bound finds the first word starting after the byte, so the one before it holds the
      // byte. For "Leah Khan" the starts are 0 and 5: a match over bytes 2 to 7 gives first 0 and
      // last 1, a run of two words. The first start is 0, so the subtraction cannot go below zero.
      const size_t first =
          static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), m.start) - starts.begin()) - 1;
      const size_t last =
          static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), m.end - 1) - starts.begin()) - 1;
      out.emplace_back(first, last - first + 1);
    }
    return out;
  }

 private:
  bool match_case_ = false;
  std::vector<std::string> needle_;
  std::vector<std::string> cased_needle_;
  std::unique_ptr<Regex> regex_;
};

// `to` may lie past the last word, so a caller can ask for context without checking the page's
// length.
std::string joined_range(const std::vector<PageWord>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i].text;
  return out;
}

}  // namespace

// An unknown Matter or an unusable query throws before a document is read. Excluded documents and
// those without pages are left out of every count and list.
SearchResult MatterSearch::find(const std::string& job_id, const SearchQuery& query) {
  store_.require_job(job_id);
  const Matcher matcher(query);
  MatterRepos& m = store_.matter(job_id);
  SearchResult result;
  // One budget for the whole call, shared by all documents in the order they are listed.
  int64_t ocr_left = kSearchOcrBudget;
  for (const db::DocumentRecord& doc : m.documents.list_by_job(job_id)) {
    if (doc.excluded_at.has_value() || doc.page_count <= 0) continue;
    const std::string document_id = doc.document_id;
    if (query.except_document == document_id) continue;
    const std::string filename = doc.filename;
    const std::string pdf = doc.source_path;
    const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
    const std::optional<std::vector<std::string>> texts = adapter_.page_texts(pdf);
    for (const db::PageRecord& page : pages) {
      const int64_t n = page.page_number;
      const SearchResult::Page here{document_id, filename, n};
      if (!texts) {
        result.pages_not_searched.push_back(here);
        continue;
      }
      // Page numbers start at 1 and the texts at index 0. A page beyond the texts counts as empty,
      // which sends it down the scanned path.
      const std::string& text = static_cast<size_t>(n - 1) < texts->size() ? (*texts)[n - 1] : std::string();
      // Four words still make a page a scan, five do not. A scan skips may_hold(), because its few
      // text-layer words do not show what OCR would read.
      const bool scanned = engine::sketch_words(text).size() < kTextLayerWords;
      if (scanned) {
        if (ocr_left <= 0) {
          result.pages_not_searched.push_back(here);
          continue;
        }
        // Spent before the reading, so a page that then cannot be read has still used its share.
        --ocr_left;
      } else if (!matcher.may_hold(text)) {
        // The text layer alone settles that there is no hit, so the page counts as searched
        // without its words being read.
        ++result.pages_searched;
        continue;
      }
      // Boxes are in render pixels, so the words are read at the page's own resolution to line up
      // with the boxes already stored for it.
      const int dpi = static_cast<int>(page.render_dpi.value_or(kDefaultDpi));
      const std::optional<engine::PageWords> read = adapter_.page_words(pdf, static_cast<int>(n), dpi);
      if (!read) {
        result.pages_not_searched.push_back(here);
        continue;
      }
      ++result.pages_searched;
      // Taken from the reading itself and not from `scanned`, which is only a guess from the word
      // count.
      if (read->read_by_ocr) result.pages_read_by_ocr.push_back(here);
      const std::vector<PageWord> words = keyed_words(*read);
      std::optional<std::vector<db::CandidateRecord>> boxes;  // the page's boxes, read once it has a hit
      for (const auto& [first, count] : matcher.runs(words)) {
        // Checked when a further hit turns up, so exactly 500 hits leave `truncated` false and the
        // 501st sets it.
        if (result.hits.size() >= kSearchHitCap) {
          result.truncated = true;
          return result;
        }
        SearchHit hit;
        hit.hit_id = document_id + ":" + std::to_string(n) + ":" + std::to_string(first);
        hit.document_id = document_id;
        hit.filename = filename;
        hit.page_number = n;
        hit.words = joined_range(words, first, first + count);
        // The test on `first` keeps the unsigned subtraction from wrapping. A two-word hit at word
        // 2 gets words 0 to 9 as context: 2 is not above 6, so it starts at 0, and it ends before
        // 2 + 2 + 6.
        hit.context =
            joined_range(words, first > kContextWords ? first - kContextWords : 0, first + count + kContextWords);
        std::vector<engine::BoundingBox> run;
        for (size_t i = first; i < first + count; ++i) run.push_back(words[i].box);
        hit.boxes = boxes_by_line(run, n);
        if (!boxes) boxes = m.candidates.list_by_page(page.page_id);
        hit.already_redacted = covered_by_redactions(hit.boxes, *boxes);
        result.hits.push_back(std::move(hit));
      }
    }
  }
  return result;
}

RedactedHits MatterSearch::redact(const std::string& job_id, const SearchQuery& query,
                                  const std::vector<std::string>& hit_ids, const std::string& category) {
  const engine::CandidateCategory cat = engine::parse_category(category);  // ValueError outside the set
  const SearchResult found = find(job_id, query);
  std::vector<const SearchHit*> chosen;
  for (const SearchHit& h : found.hits) {
    if (hit_ids.empty() || std::find(hit_ids.begin(), hit_ids.end(), h.hit_id) != hit_ids.end()) chosen.push_back(&h);
  }
  // Three ids of which two are still found throw here, before anything is written. The sizes are
  // compared, so the ids passed in must be distinct.
  if (!hit_ids.empty() && chosen.size() < hit_ids.size()) {
    throw ValueError("Some of the places chosen no longer hold those words: search again, then choose.");
  }
  RedactedHits out;
  // Grouped by page so that each page is looked up, recounted and settled once, however many hits
  // it has.
  std::map<std::pair<std::string, int64_t>, std::vector<const SearchHit*>> by_page;
  for (const SearchHit* h : chosen) {
    if (h->already_redacted) {
      ++out.skipped_existing;
      continue;
    }
    by_page[{h->document_id, h->page_number}].push_back(h);
  }
  // Leaves before the group is made, so a call with nothing new to redact writes no empty group
  // and returns an empty group_id.
  if (by_page.empty()) return out;
  MatterRepos& m = store_.matter(job_id);
  auto tx = m.transaction();
  db::NewPropagationGroup g;
  g.job_id = job_id;
  g.origin_string = std::string(trim(query.text));
  g.origin_kind = "typed";
  g.scope = "matter";
  g.ignore_case = true;
  out.group_id = m.propagation_groups.create(g).group_id;
  for (const auto& [where, hits] : by_page) {
    const std::optional<db::PageRecord> page = m.pages.get_by_number(where.first, where.second);
    if (!page) continue;
    engine::PageCandidates batch;
    batch.page_number = where.second;
    for (const SearchHit* h : hits) {
      // A hit that runs over two lines becomes two candidates, both labelled with the hit's full
      // words.
      for (const engine::BBox& b : h->boxes) {
        engine::Candidate c;
        c.bbox = b;
        c.category = cat;
        c.confidence = 1.0;
        c.method = engine::DetectorMethod::kManual;
        c.should_redact = true;
        c.status = engine::CandidateStatus::kAccepted;
        c.label = h->words;
        c.context = h->context;
        batch.candidates.push_back(std::move(c));
      }
    }
    const std::string page_id = page->page_id;
    for (const std::string& id : m.candidates.create_batch(batch, where.first, page_id, "find", out.group_id)) {
      db::NewReviewAction a;
      a.job_id = job_id;
      a.document_id = where.first;
      a.page_id = page_id;
      a.candidate_id = id;
      a.action_type = "add_candidate";
      a.provenance = db::PROPAGATION;
      a.new_status = "accepted";
      m.reviews.create(a);
      out.created_candidate_ids.push_back(id);
    }
    // Counted afresh over all statuses instead of adding the new boxes to the old figure: 3
    // accepted and 2 rejected give 5.
    int64_t rows = 0;
    for (const auto& [status, n] : m.candidates.count_by_status(page_id)) rows += n;
    m.pages.update_candidate_count(page_id, rows);
    // Comes after the boxes are written, so that the page's state is settled with them in place.
    review_states::settle_page(m, page_id);
  }
  tx.commit();
  log::info("find.redacted", {{"job_id", job_id},
                              {"group_id", out.group_id},
                              {"boxes", out.created_candidate_ids.size()},
                              {"skipped_existing", out.skipped_existing}});
  return out;
}

}  // namespace velloran::services
