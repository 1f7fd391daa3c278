/*
 * Builds the services over one store and takes them down again. The container is itself that
 * store, and hands each service references to itself, the engine adapter and the services made
 * earlier that it relies on. Detection, redaction and jobs share one set of claims and one
 * progress record, and export shares the claims. Construction therefore follows the dependencies,
 * and destruction runs the other way before the connections close.
 */
#include "services/service_container.h"

#include "engine/pdf_render.h"
#include "services/backup_service.h"
#include "services/detection_service.h"
#include "services/documents_folder.h"
#include "services/duplicate_finder.h"
#include "services/duplicate_service.h"
#include "services/exclusion_service.h"
#include "services/export_service.h"
#include "services/job_service.h"
#include "services/matter_search.h"
#include "services/redaction_service.h"
#include "services/review_service.h"
#include "services/similar_selection.h"
#include "services/telemetry_service.h"

namespace velloran::services {

namespace fs = std::filesystem;

ServiceContainer::ServiceContainer(fs::path db_path, fs::path workspace_root, engine::EngineConfig config,
                                   engine::DetectorFactories detectors, std::optional<fs::path> documents_root)
    : MatterStore(std::move(db_path), std::move(workspace_root),
                  documents_root ? std::move(*documents_root) : default_documents_root()),
      adapter_(std::move(config), std::move(detectors)) {
  // Read back from the base because the parameter of the same name was moved from above; the
  // qualified name is needed as that parameter hides the member.
  const fs::path& root = MatterStore::workspace_root();
  // An empty root creates no folder and leaves the render log folder unset. A folder that can't be
  // created throws here, before any service exists.
  if (!root.empty()) {
    fs::create_directories(root);
    // The log folder is the root's parent: a root of /data/matters gives /data.
    engine::set_render_log_folder(root.parent_path());
  }
  MatterStore& store = *this;
  // Each service below dereferences pointers set above it, so a new service goes after everything
  // it takes; moving one up would dereference a null pointer.
  telemetry_service_ = std::make_unique<TelemetryService>(store);
  duplicate_finder_ = std::make_unique<DuplicateFinder>(store, adapter_);
  matter_search_ = std::make_unique<MatterSearch>(store, adapter_);
  similar_selection_ = std::make_unique<SimilarSelection>(store, adapter_, *telemetry_service_, *matter_search_);
  review_service_ = std::make_unique<ReviewService>(store, adapter_, *telemetry_service_, *similar_selection_);
  detection_service_ = std::make_unique<DetectionService>(store, adapter_, claims_, work_progress_, *telemetry_service_,
                                                          *duplicate_finder_);
  export_service_ = std::make_unique<ExportService>(store, adapter_, claims_);
  redaction_service_ = std::make_unique<RedactionService>(store, adapter_, claims_, work_progress_, *telemetry_service_,
                                                          *export_service_);
  exclusion_service_ = std::make_unique<ExclusionService>(store, adapter_, *redaction_service_);
  duplicate_service_ = std::make_unique<DuplicateService>(store, adapter_, *duplicate_finder_, *exclusion_service_);
  job_service_ = std::make_unique<JobService>(store, adapter_, claims_, work_progress_, *detection_service_,
                                              *review_service_, *duplicate_finder_);
  backup_service_ = std::make_unique<BackupService>(store, *telemetry_service_);
}

// The resets are explicit because members are otherwise destroyed after this body, which would
// leave services alive past close(). A service added to the constructor needs its reset here,
// ahead of those it refers to.
ServiceContainer::~ServiceContainer() {
  // The services go first (in reverse of their making), then the store closes every connection.
  backup_service_.reset();
  job_service_.reset();
  duplicate_service_.reset();
  exclusion_service_.reset();
  redaction_service_.reset();
  export_service_.reset();
  detection_service_.reset();
  review_service_.reset();
  similar_selection_.reset();
  matter_search_.reset();
  duplicate_finder_.reset();
  telemetry_service_.reset();
  close();
}

}  // namespace velloran::services
