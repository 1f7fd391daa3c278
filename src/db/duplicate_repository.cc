/*
 * Keeps the results of duplicate finding: one sketch row per document, and groups with their
 * ordered members. Sketches are converted between typed records and columns, with the e-mail part
 * held as JSON text that is read leniently. Groups are written by replace_groups and come back
 * through the single query in read_groups, which folds joined rows into nested records. The write
 * methods do not commit, so the caller decides what belongs to one transaction and must commit it.
 */
#include "db/duplicate_repository.h"

#include <map>

#include "common/clock.h"
#include "common/log.h"

namespace velloran::db {

namespace {

// The keys must match those message_of reads. A key changed on one side only would silently come
// back as an empty field.
Json message_json(const MessageRecord& m) {
  return Json{{"message_id", m.message_id},
              {"refers_to", m.refers_to},
              {"thread_subject", m.thread_subject},
              {"participants", m.participants},
              {"sent_at", m.sent_at ? Json(*m.sent_at) : Json(nullptr)},
              {"body_words", m.body_words}};
}

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are dropped, so ["a", 5, "b"] reads as "a" and "b".
std::vector<std::string> texts(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key) || !j[key].is_array()) return out;
  for (const Json& v : j[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A stored message that does not read is no message: the document is then
// in no thread, never a reason to fail the finding.
std::optional<MessageRecord> message_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object
  // either, so the one test below covers bad syntax and JSON of the wrong shape.
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  MessageRecord m;
  auto str = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; };
  m.message_id = str("message_id");
  m.refers_to = texts(j, "refers_to");
  m.thread_subject = str("thread_subject");
  m.participants = texts(j, "participants");
  // The null that message_json writes for an unknown time fails this test and leaves sent_at
  // unset.
  if (j.contains("sent_at") && j["sent_at"].is_number_integer()) m.sent_at = j["sent_at"].get<int64_t>();
  m.body_words = str("body_words");
  return m;
}

}  // namespace

std::vector<DocumentSketchRecord> DuplicateRepository::sketches(const std::string& job_id) {
  std::vector<DocumentSketchRecord> out;
  for (const Row& r : conn_.query("SELECT * FROM document_sketches WHERE job_id = ? ORDER BY rowid", {job_id})) {
    DocumentSketchRecord s;
    s.document_id = r.text("document_id");
    const int64_t words = r.integer("word_count");
    // A NULL sketch is a valid state, for a document without words: the record is still returned,
    // with its default empty sketch. Only hex that cannot be decoded drops the row.
    if (std::optional<std::string> hex = r.opt_text("sketch_hex")) {
      if (std::optional<engine::Sketch> read = engine::sketch_from_hex(*hex, words)) {
        s.sketch = *read;
      } else {
        log::warning("duplicates.sketch_unreadable", {{"document_id", s.document_id}});
        continue;  // found again at the next finding
      }
    }
    s.text_sha256 = r.opt_text("text_sha256");
    s.source_sha256 = r.opt_text("source_sha256");
    s.pages_unread = r.integer("pages_unread");
    s.read_by_ocr = r.integer("read_by_ocr") != 0;
    s.message = message_of(r.opt_text("message_json"));
    out.push_back(std::move(s));
  }
  return out;
}

// In SQLite, OR REPLACE deletes the old row and inserts a new one, so every column is written
// afresh and the row may move to the end of the rowid order that sketches uses. An empty sketch is
// stored as NULL, the form sketches expects.
void DuplicateRepository::save_sketch(const std::string& job_id, const DocumentSketchRecord& s) {
  conn_.execute(
      "INSERT OR REPLACE INTO document_sketches (document_id, job_id, sketch_hex, word_count, text_sha256, "
      "source_sha256, pages_unread, read_by_ocr, message_json, computed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.document_id, job_id, s.sketch.empty() ? Json(nullptr) : Json(engine::sketch_hex(s.sketch)), s.sketch.words,
       s.text_sha256 ? Json(*s.text_sha256) : Json(nullptr), s.source_sha256 ? Json(*s.source_sha256) : Json(nullptr),
       s.pages_unread, s.read_by_ocr ? 1 : 0, s.message ? Json(message_json(*s.message).dump()) : Json(nullptr),
       now_iso()});
}

int64_t DuplicateRepository::unsketched_count(const std::string& job_id) {
  return conn_
      .scalar(
          "SELECT COUNT(*) FROM documents d WHERE d.job_id = ? AND d.page_count > 0 AND NOT EXISTS "
          "(SELECT 1 FROM document_sketches s WHERE s.document_id = d.document_id)",
          {job_id})
      .get<int64_t>();
}

// The where text is joined into the SQL, so callers must pass fixed text and put values in params.
// The inner join means a group without members is not returned.
std::vector<DuplicateGroupRecord> DuplicateRepository::read_groups(const std::string& where, const Params& params) {
  std::vector<DuplicateGroupRecord> out;
  std::map<std::string, size_t> index;
  const std::vector<Row> rows = conn_.query(
      "SELECT g.group_id, g.kind, m.document_id, m.resemblance, m.measure, m.contained FROM duplicate_groups g "
      "JOIN duplicate_members m ON m.group_id = g.group_id WHERE " +
          where + " ORDER BY CASE g.kind WHEN 'exact' THEN 0 WHEN 'near' THEN 1 ELSE 2 END, g.rowid, m.position",
      params);
  for (const Row& r : rows) {
    const std::string id = r.text("group_id");
    // The index is the slot the group will take if it is new. Rows for groups A, A, B give A slot
    // 0, reuse it, then give B slot 1. Positions are kept instead of pointers because push_back
    // may move the groups.
    auto [it, fresh] = index.emplace(id, out.size());
    if (fresh) out.push_back({id, r.text("kind"), {}});
    out[it->second].members.push_back(
        {r.text("document_id"), r.real("resemblance"), r.text("measure"), r.integer("contained") != 0});
  }
  return out;
}

std::vector<DuplicateGroupRecord> DuplicateRepository::groups(const std::string& job_id) {
  return read_groups("g.job_id = ?", {job_id});
}

std::optional<DuplicateGroupRecord> DuplicateRepository::group(const std::string& job_id, const std::string& group_id) {
  // Filtering by job as well means a group id belonging to another Matter finds nothing.
  std::vector<DuplicateGroupRecord> found = read_groups("g.job_id = ? AND g.group_id = ?", {job_id, group_id});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void DuplicateRepository::replace_groups(const std::string& job_id, const std::vector<DuplicateGroupRecord>& groups) {
  // Members go first because they are found through their groups; with the groups already deleted,
  // the subquery would match none of them.
  conn_.execute(
      "DELETE FROM duplicate_members WHERE group_id IN (SELECT group_id FROM duplicate_groups WHERE job_id = ?)",
      {job_id});
  conn_.execute("DELETE FROM duplicate_groups WHERE job_id = ?", {job_id});
  const std::string now = now_iso();
  // Insertion order matters: read_groups sorts groups of one kind by rowid, and members by the
  // position counted from 0 here. An empty list simply clears the Matter's groups.
  for (const DuplicateGroupRecord& g : groups) {
    conn_.execute("INSERT INTO duplicate_groups (group_id, job_id, kind, created_at) VALUES (?, ?, ?, ?)",
                  {g.group_id, job_id, g.kind, now});
    int64_t position = 0;
    for (const DuplicateMemberRecord& m : g.members) {
      conn_.execute(
          "INSERT INTO duplicate_members (group_id, document_id, position, resemblance, measure, contained) VALUES "
          "(?, ?, ?, ?, ?, ?)",
          {g.group_id, m.document_id, position++, m.resemblance, m.measure, m.contained ? 1 : 0});
    }
  }
}

}  // namespace velloran::db
