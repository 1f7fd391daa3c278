// What the copy finder keeps (`document_sketches`, `duplicate_groups`,
// `duplicate_members`, Matter database), as typed records: every column is
// read and written here alone.
//
// Invariants:
//  - A document's sketch is computed once from words that cannot change (a
//    Matter's files are fixed once added) and only replaced when it was
//    left incomplete: pages no text layer covered and OCR had not read.
//  - The groups are derived: each finding replaces every group of the
//    Matter in one transaction, so a reader never sees half of two findings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "engine_types/resemblance.h"

namespace velloran::db {

// What threads an e-mail, as the finder compares messages.
struct MessageRecord {
  std::string message_id;
  std::vector<std::string> refers_to;
  std::string thread_subject;
  std::vector<std::string> participants;
  std::optional<int64_t> sent_at;
  std::string body_words;  // the body's comparable words, joined by single spaces
};

struct DocumentSketchRecord {
  std::string document_id;
  engine::Sketch sketch;                   // no words: the document has no readable text
  std::optional<std::string> text_sha256;  // of its stamp-free normalised words; none without words
  // The digest that shows two files are the same (a native PDF's, the
  // original's for a converted document); none for a bundle's record.
  std::optional<std::string> source_sha256;
  int64_t pages_unread = 0;  // pages without text that OCR did not read
  bool read_by_ocr = false;
  std::optional<MessageRecord> message;
};

struct DuplicateMemberRecord {
  std::string document_id;
  double resemblance = 1.0;  // to the group's first member (1 for it)
  // What placed it: "first" (the group's first member), "identical_file",
  // "same_text", "minhash", "message_id" or "subject_participants".
  std::string measure;
  bool contained = false;  // an e-mail whose body a later message of the thread quotes whole
};

struct DuplicateGroupRecord {
  std::string group_id;
  std::string kind;  // "exact", "near", "thread"
  std::vector<DuplicateMemberRecord> members;
};

class DuplicateRepository {
 public:
  explicit DuplicateRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  std::vector<DocumentSketchRecord> sketches(const std::string& job_id);
  // Inserts or replaces the document's sketch; no commit of its own.
  void save_sketch(const std::string& job_id, const DocumentSketchRecord& record);

  // Documents of the Matter with pages that have no sketch yet.
  int64_t unsketched_count(const std::string& job_id);

  // Every group of the Matter: exact, then near, then threads, each in the
  // order found, members in their positions.
  std::vector<DuplicateGroupRecord> groups(const std::string& job_id);
  std::optional<DuplicateGroupRecord> group(const std::string& job_id, const std::string& group_id);
  // Replaces the Matter's groups; no commit of its own.
  void replace_groups(const std::string& job_id, const std::vector<DuplicateGroupRecord>& groups);

 private:
  std::vector<DuplicateGroupRecord> read_groups(const std::string& where, const Params& params);
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
