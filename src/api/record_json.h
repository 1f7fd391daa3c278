// The API's form of the stored records: each column under its own name, in
// the table's column order, values as stored (a JSON column as its text).
// Clients read these objects as the rows they always were.
#pragma once

#include <vector>

#include "common/json.h"
#include "db/candidate_repository.h"
#include "db/manifest_repository.h"
#include "db/page_repository.h"

namespace velloran::api {

Json to_json(const db::CandidateRecord& c);
Json to_json(const db::ManifestRecord& m);
Json to_json(const db::OutputRecord& o);
Json to_json(const db::PageRecord& p);

template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

}  // namespace velloran::api
