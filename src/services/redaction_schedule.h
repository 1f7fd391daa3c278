// The Matter's redaction schedule, drawn from its boxes and its audit log:
// every redaction of its included documents as decided now (after Redact,
// exactly what the outputs hold, since an edit sends a document back to be
// redacted again), with who decided it and on what grounds.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "db/job_repository.h"
#include "db/sqlite.h"
#include "export/redaction_schedule.h"

namespace velloran::services {

struct MatterRepos;

exporting::Schedule redaction_schedule(MatterRepos& m, const db::MatterRecord& job);

}  // namespace velloran::services
