// Each record as its stored row: every column under its own name, in the
// table's column order, values as stored (a JSON column as its text). The
// API answers records in this form; clients read them as the rows they
// always were.
#pragma once

#include <vector>

#include "common/json.h"
#include "db/candidate_repository.h"
#include "db/document_repository.h"
#include "db/job_repository.h"
#include "db/manifest_repository.h"
#include "db/page_repository.h"
#include "db/review_action_repository.h"

namespace velloran::db {

Json row_json(const CandidateRecord& c);
Json row_json(const DocumentRecord& d);
Json row_json(const ManifestRecord& m);
Json row_json(const OutputRecord& o);
Json row_json(const PageRecord& p);
Json row_json(const ActionRecord& a);
Json row_json(const MatterRecord& m);

template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(row_json(r));
  return out;
}

}  // namespace velloran::db
