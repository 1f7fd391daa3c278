// Building a Matter's disclosure pack: whether it may be disclosed (every
// included document redacted, no excluded copy naming a kept copy outside
// the disclosure), what goes in (read once from the Matter as committed),
// and the build's record (the Matter's single pack revision). The files
// themselves are written by the export layer (export/pack_builder.h).
//
// Invariants:
// - Refusals before the export root is touched leave the workspace as it was;
//   the retained zip, delivery record and revision row change only when a
//   build gets that far.
// - One build per Matter at a time: the export root is shared, so a second
//   build of the same Matter is refused while one runs.
#pragma once

#include <optional>
#include <string>

#include "export/pack_builder.h"
#include "services/document_catalogue.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class MatterClaims;

using exporting::BuiltPack;
using exporting::DisclosurePackError;
using exporting::DisclosurePackOptions;

// Why an included document is not ready to be disclosed, or none when it is:
// `document` as the catalogue lists it, settled.
std::optional<std::string> not_ready_reason(const DocumentSummary& document, bool has_manifest);

BuiltPack build_disclosure_pack(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                                const std::string& job_id, const DisclosurePackOptions& options);

}  // namespace velloran::services
