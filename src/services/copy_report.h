// What a disclosure pack says of the Matter's copies and threads: each group
// and what was done with it, and every disclosed copy whose redactions are
// weaker than another disclosed member's where the same words stand (the
// pack warns the operator of those; the requester's README never claims a
// copy carries what it does not).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

struct MatterRepos;

struct CopyGroupNote {
  std::string kind;  // "exact", "near", "thread"
  int64_t members = 0;
  std::vector<std::string> disclosed;  // file names of the members in the pack, in group order
  int64_t excluded_as_copies = 0;
  int64_t excluded_otherwise = 0;
  int64_t contained = 0;           // messages quoted whole by a later one of the thread
  bool redactions_carried = true;  // every disclosed member redacts where another does, on the same words
};

struct WeakerCopy {
  std::string copy;        // file name
  std::string original;    // the member whose redactions it lacks
  int64_t unredacted = 0;  // carried by their words but not redacted on the copy
  int64_t not_found = 0;   // whose words the copy does not show where they should be
};

struct CopyReport {
  std::vector<CopyGroupNote> groups;
  std::vector<WeakerCopy> weaker;
};

// Over the groups found; `disclosed` holds the ids of the documents the
// pack carries. Groups with fewer than two members left are skipped.
CopyReport copy_report(MatterRepos& m, engine::EngineAdapter& adapter, const std::string& job_id,
                       const std::set<std::string>& disclosed);

}  // namespace velloran::services
