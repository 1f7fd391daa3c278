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

#include "export/pack_builder.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

struct MatterRepos;

using exporting::CopyGroupNote;
using exporting::CopyReport;
using exporting::WeakerCopy;

// Over the groups found; `disclosed` holds the ids of the documents the
// pack carries. Groups with fewer than two members left are skipped.
CopyReport copy_report(MatterRepos& m, engine::EngineAdapter& adapter, const std::string& job_id,
                       const std::set<std::string>& disclosed);

}  // namespace velloran::services
