#include "services/duplicate_finder.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/hash.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/adapter.h"
#include "ingestion/conversion.h"
#include "ingestion/email/message_keys.h"
#include "services/matter_store.h"

namespace velloran::services {

namespace {

namespace fs = std::filesystem;

// A page whose text layer holds fewer words than this is read by OCR when a
// pass may (as detection reads it).
constexpr size_t kTextLayerWords = 5;
// An e-mail body is compared by at most this much of its words.
constexpr size_t kMaxBodyBytes = 1 << 20;
// Documents sketched between two commits.
constexpr size_t kSketchBatch = 64;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<db::MessageRecord> message_of(const db::DocumentRecord& doc) {
  const std::optional<std::string> source_id = doc.source_id;
  if (!source_id) return std::nullopt;
  const std::optional<db::ConvertedSource> converted = db::ConvertedSource::from_source_id(*source_id);
  if (!converted || !converted->original_path) return std::nullopt;
  std::optional<ingestion::email::MessageKeys> keys = ingestion::email::read_message_keys(*converted->original_path);
  if (!keys) return std::nullopt;
  db::MessageRecord m;
  m.message_id = std::move(keys->message_id);
  m.refers_to = std::move(keys->refers_to);
  m.thread_subject = std::move(keys->thread_subject);
  m.participants = std::move(keys->participants);
  m.sent_at = keys->sent_at;
  m.body_words = joined(engine::sketch_words(keys->body));
  if (m.body_words.size() > kMaxBodyBytes) {
    const size_t cut = m.body_words.rfind(' ', kMaxBodyBytes);  // at a word's end where there is one
    m.body_words.resize(cut == std::string::npos ? kMaxBodyBytes : cut);
  }
  return m;
}

// ---- grouping --------------------------------------------------------------

// Best-read first: a text layer before OCR, more words, then the file name.
bool reads_better(const GroupingInput& a, const GroupingInput& b) {
  if (a.sketch.read_by_ocr != b.sketch.read_by_ocr) return !a.sketch.read_by_ocr;
  if (a.sketch.sketch.words != b.sketch.sketch.words) return a.sketch.sketch.words > b.sketch.sketch.words;
  if (a.filename != b.filename) return a.filename < b.filename;
  return a.document_id < b.document_id;
}

std::string exact_measure(const GroupingInput& first, const GroupingInput& d) {
  if (first.sketch.source_sha256 && first.sketch.source_sha256 == d.sketch.source_sha256) return "identical_file";
  return "same_text";
}

std::vector<size_t> ordered(std::vector<size_t> members, const std::vector<GroupingInput>& docs) {
  std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return reads_better(docs[a], docs[b]); });
  return members;
}

void exact_groups(const std::vector<GroupingInput>& docs, engine::DisjointSets& exact,
                  std::vector<db::DuplicateGroupRecord>& out) {
  std::unordered_map<std::string, size_t> by_file, by_text;
  for (size_t i = 0; i < docs.size(); ++i) {
    const db::DocumentSketchRecord& s = docs[i].sketch;
    if (s.source_sha256) {
      auto [it, fresh] = by_file.emplace(*s.source_sha256, i);
      if (!fresh) exact.join(it->second, i);
    }
    // Words read by OCR never make an exact copy: a scan can hold a stamp or
    // a handwritten note its words do not show, so it only resembles.
    if (s.text_sha256 && !s.read_by_ocr) {
      auto [it, fresh] = by_text.emplace(*s.text_sha256, i);
      if (!fresh) exact.join(it->second, i);
    }
  }
  for (const std::vector<size_t>& group : exact.groups()) {
    const std::vector<size_t> members = ordered(group, docs);
    db::DuplicateGroupRecord g{"exact-" + docs[members.front()].document_id, "exact", {}};
    for (size_t k = 0; k < members.size(); ++k) {
      const GroupingInput& d = docs[members[k]];
      g.members.push_back({d.document_id, 1.0, k == 0 ? "first" : exact_measure(docs[members.front()], d), false});
    }
    out.push_back(std::move(g));
  }
}

void near_groups(const std::vector<GroupingInput>& docs, engine::DisjointSets& exact,
                 std::vector<db::DuplicateGroupRecord>& out) {
  std::vector<engine::Sketch> sketches;
  sketches.reserve(docs.size());
  for (const GroupingInput& d : docs) sketches.push_back(d.sketch.sketch);
  engine::DisjointSets near(docs.size());
  for (const auto& [a, b] : engine::candidate_pairs(sketches)) {
    if (exact.find(a) == exact.find(b)) continue;
    if (engine::resemblance(sketches[a], sketches[b]) >= engine::kNearResemblance) near.join(a, b);
  }
  for (const std::vector<size_t>& group : near.groups()) {
    const std::vector<size_t> members = ordered(group, docs);
    const GroupingInput& first = docs[members.front()];
    db::DuplicateGroupRecord g{"near-" + first.document_id, "near", {}};
    for (size_t k = 0; k < members.size(); ++k) {
      const GroupingInput& d = docs[members[k]];
      if (k == 0) {
        g.members.push_back({d.document_id, 1.0, "first", false});
      } else if (exact.find(members[k]) == exact.find(members.front())) {
        g.members.push_back({d.document_id, 1.0, exact_measure(first, d), false});
      } else {
        g.members.push_back(
            {d.document_id, engine::resemblance(first.sketch.sketch, d.sketch.sketch), "minhash", false});
      }
    }
    out.push_back(std::move(g));
  }
}

bool participants_meet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t shared = 0;
  for (const std::string& p : a) shared += std::binary_search(b.begin(), b.end(), p);
  return shared > 0 && shared >= std::min<size_t>(2, std::min(a.size(), b.size()));
}

// Whether `inner`'s words stand whole, in order, inside `outer`'s.
bool quoted_within(const std::string& inner, const std::string& outer) {
  if (inner.empty() || inner.size() > outer.size()) return false;
  const std::string padded_outer = " " + outer + " ";
  return padded_outer.find(" " + inner + " ") != std::string::npos;
}

void thread_groups(const std::vector<GroupingInput>& docs, std::vector<db::DuplicateGroupRecord>& out) {
  std::vector<size_t> messages;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].sketch.message) messages.push_back(i);
  }
  engine::DisjointSets threads(docs.size());
  std::map<size_t, std::string> how;  // the measure that tied each message in
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i : messages) {
    const std::string& id = docs[i].sketch.message->message_id;
    if (!id.empty()) by_id.emplace(id, i);
  }
  for (size_t i : messages) {
    for (const std::string& ref : docs[i].sketch.message->refers_to) {
      auto it = by_id.find(ref);
      if (it == by_id.end() || it->second == i) continue;
      threads.join(i, it->second);
      how[i] = how[it->second] = "message_id";
    }
  }
  // Messages without ids of their own meet their thread by subject and the
  // people who took part.
  std::map<std::string, std::vector<size_t>> by_subject;
  for (size_t i : messages) {
    const db::MessageRecord& m = *docs[i].sketch.message;
    if (!m.thread_subject.empty()) by_subject[m.thread_subject].push_back(i);
  }
  for (const auto& [subject, members] : by_subject) {
    for (size_t a = 0; a < members.size(); ++a) {
      const db::MessageRecord& ma = *docs[members[a]].sketch.message;
      const bool a_unlinked = ma.message_id.empty() && ma.refers_to.empty();
      for (size_t b = a + 1; b < members.size(); ++b) {
        const db::MessageRecord& mb = *docs[members[b]].sketch.message;
        const bool b_unlinked = mb.message_id.empty() && mb.refers_to.empty();
        if (!a_unlinked && !b_unlinked) continue;
        if (!participants_meet(ma.participants, mb.participants)) continue;
        if (threads.find(members[a]) == threads.find(members[b])) continue;
        threads.join(members[a], members[b]);
        for (size_t k : {members[a], members[b]}) how.emplace(k, "subject_participants");
      }
    }
  }
  for (std::vector<size_t> group : threads.groups()) {
    std::sort(group.begin(), group.end(), [&](size_t a, size_t b) {
      const std::optional<int64_t>& ta = docs[a].sketch.message->sent_at;
      const std::optional<int64_t>& tb = docs[b].sketch.message->sent_at;
      if (ta != tb) return ta.value_or(INT64_MAX) < tb.value_or(INT64_MAX);
      return docs[a].filename != docs[b].filename ? docs[a].filename < docs[b].filename
                                                  : docs[a].document_id < docs[b].document_id;
    });
    const GroupingInput& first = docs[group.front()];
    db::DuplicateGroupRecord g{"thread-" + first.document_id, "thread", {}};
    for (size_t k = 0; k < group.size(); ++k) {
      const GroupingInput& d = docs[group[k]];
      // Contained: a later message of the thread quotes this one's body
      // whole (of two with the same body, the earlier one).
      bool contained = false;
      for (size_t j = k + 1; j < group.size() && !contained; ++j) {
        contained = quoted_within(d.sketch.message->body_words, docs[group[j]].sketch.message->body_words);
      }
      const double r = k == 0 ? 1.0 : engine::resemblance(first.sketch.sketch, d.sketch.sketch);
      g.members.push_back({d.document_id, r, k == 0 ? "first" : how[group[k]], contained});
    }
    out.push_back(std::move(g));
  }
}

}  // namespace

std::optional<std::string> source_digest(const db::DocumentRecord& doc) {
  if (doc.source_type == std::string("handoff")) return std::nullopt;
  const std::optional<std::string> source_id = doc.source_id;
  if (source_id) {
    if (auto converted = db::ConvertedSource::from_source_id(*source_id)) {
      if (!converted->original_path) return std::nullopt;
      try {
        return sha256_file_hex(*converted->original_path);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  const std::string hash = doc.source_hash;
  if (hash.empty()) return std::nullopt;
  return hash;
}

std::vector<db::DuplicateGroupRecord> group_documents(const std::vector<GroupingInput>& documents) {
  std::vector<db::DuplicateGroupRecord> out;
  engine::DisjointSets exact(documents.size());
  exact_groups(documents, exact, out);
  near_groups(documents, exact, out);
  thread_groups(documents, out);
  return out;
}

db::DocumentSketchRecord DuplicateFinder::sketch_document(const db::DocumentRecord& doc, std::optional<int> ocr_dpi) {
  db::DocumentSketchRecord rec;
  rec.document_id = doc.document_id;
  rec.source_sha256 = source_digest(doc);
  rec.message = message_of(doc);
  const fs::path pdf = doc.source_path;
  const std::optional<std::vector<std::string>> pages = adapter_.page_texts(pdf);
  if (!pages) {
    rec.pages_unread = std::max<int64_t>(1, doc.page_count);  // tried again at the next pass
    return rec;
  }
  std::string all;
  for (size_t i = 0; i < pages->size(); ++i) {
    std::string page = (*pages)[i];
    if (engine::sketch_words(page).size() < kTextLayerWords) {
      if (!ocr_dpi) {
        ++rec.pages_unread;
      } else if (std::optional<engine::PageWords> read = adapter_.page_words(pdf, static_cast<int>(i + 1), *ocr_dpi)) {
        if (read->read_by_ocr) {
          rec.read_by_ocr = true;
          page.clear();
          for (const engine::PageWord& w : read->words) page += (page.empty() ? "" : " ") + w.text;
        }
      } else {
        ++rec.pages_unread;
      }
    }
    if (!page.empty()) all += (all.empty() ? "" : " ") + page;
  }
  const std::vector<std::string> words = engine::sketch_words(ingestion::strip_conversion_stamps(all));
  rec.sketch = engine::sketch_of(words);
  if (!words.empty()) rec.text_sha256 = sha256_hex(joined(words));
  return rec;
}

DuplicateFinder::Summary DuplicateFinder::find(const std::string& job_id, std::optional<int> ocr_dpi) {
  MatterRepos& m = store_.matter(job_id);
  std::map<std::string, db::DocumentSketchRecord> stored;
  for (db::DocumentSketchRecord& s : m.duplicates.sketches(job_id)) stored.emplace(s.document_id, std::move(s));
  const std::vector<db::DocumentRecord> docs = m.documents.list_by_job(job_id);
  Summary summary;
  std::vector<db::DocumentSketchRecord> fresh;
  auto save = [&] {
    auto tx = m.transaction();
    for (const db::DocumentSketchRecord& s : fresh) m.duplicates.save_sketch(job_id, s);
    tx.commit();
    for (db::DocumentSketchRecord& s : fresh) stored[s.document_id] = std::move(s);
    fresh.clear();
  };
  for (const db::DocumentRecord& doc : docs) {
    if (store_.retired(job_id)) return summary;
    const std::string id = doc.document_id;
    auto it = stored.find(id);
    if (it != stored.end() && !(it->second.pages_unread > 0 && ocr_dpi)) continue;
    if (doc.page_count <= 0) continue;  // never became readable
    fresh.push_back(sketch_document(doc, ocr_dpi));
    ++summary.sketched;
    if (fresh.size() >= kSketchBatch) save();
  }
  save();
  std::vector<GroupingInput> inputs;
  for (const db::DocumentRecord& doc : docs) {
    auto it = stored.find(doc.document_id);
    if (it == stored.end()) continue;
    inputs.push_back({it->first, doc.filename, it->second});
  }
  const std::vector<db::DuplicateGroupRecord> groups = group_documents(inputs);
  {
    auto tx = m.transaction();
    m.duplicates.replace_groups(job_id, groups);
    tx.commit();
  }
  summary.documents = static_cast<int64_t>(inputs.size());
  summary.groups = static_cast<int64_t>(groups.size());
  log::info("duplicates.found", {{"job_id", job_id},
                                 {"documents", summary.documents},
                                 {"sketched", summary.sketched},
                                 {"groups", summary.groups}});
  return summary;
}

std::set<std::string> DuplicateFinder::awaiting_ocr(MatterRepos& m, const std::string& job_id) {
  std::set<std::string> kept;
  for (const db::DocumentSketchRecord& s : m.duplicates.sketches(job_id)) {
    if (s.pages_unread == 0) kept.insert(s.document_id);
  }
  std::set<std::string> awaiting;
  for (const db::DocumentRecord& doc : m.documents.list_by_job(job_id)) {
    const std::string id = doc.document_id;
    if (!kept.count(id) && doc.page_count > 0) awaiting.insert(id);
  }
  return awaiting;
}

void DuplicateFinder::sketch_now(MatterRepos& m, const std::string& job_id, const db::DocumentRecord& document,
                                 int ocr_dpi) noexcept {
  try {
    const db::DocumentSketchRecord sketch = sketch_document(document, ocr_dpi);
    auto tx = m.transaction();
    m.duplicates.save_sketch(job_id, sketch);
    tx.commit();
  } catch (const std::exception& e) {
    log::warning("duplicates.sketch_failed", {{"document_id", document.document_id}, {"error", e.what()}});
  }
}

void DuplicateFinder::refresh(const std::string& job_id, std::optional<int> ocr_dpi) noexcept {
  try {
    find(job_id, ocr_dpi);
  } catch (const std::exception& e) {
    log::warning("duplicates.find_failed", {{"job_id", job_id}, {"error", e.what()}});
  } catch (...) {
    log::warning("duplicates.find_failed", {{"job_id", job_id}});
  }
}

}  // namespace velloran::services
