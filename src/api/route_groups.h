// The route groups of the services, one file each. Each adds its routes to
// the application; handlers stay thin: parse, call one service method,
// answer JSON.
#pragma once

namespace velloran::api {

class ApiApp;

// POST/GET /api/v1/jobs, GET/PATCH /api/v1/jobs/{job_id}, PATCH /api/v1/jobs/{job_id}/archive.
void add_job_routes(ApiApp& app);

// Re-import, the excluded-files export and left-behind workspaces.
void add_matter_folder_routes(ApiApp& app);

// A Matter's documents and pages, and cancelling a Matter.
void add_document_routes(ApiApp& app);

// GET /api/v1/telemetry/events, GET /api/v1/telemetry/summary, DELETE /api/v1/telemetry.
void add_telemetry_routes(ApiApp& app);

void add_review_routes(ApiApp& app);

// Select similar and propagation groups, behind the select-similar switch.
void add_similar_routes(ApiApp& app);
// Copies and e-mail threads among a Matter's documents.
void add_duplicate_routes(ApiApp& app);
// Find across the Matter and redact what was found.
void add_find_routes(ApiApp& app);

// Taking a document out of the disclosure, and back in.
void add_exclusion_routes(ApiApp& app);

void add_detection_routes(ApiApp& app);

// Redact: preview, summary, manifests, the run, outputs and their pages.
void add_redaction_routes(ApiApp& app);

// Handoff bundles: preview, a Matter from one, its identity.
void add_handoff_routes(ApiApp& app);

// Settings: privacy choice, terms of use, operator name, update check.
void add_settings_routes(ApiApp& app);

// Backups: a Matter to an archive, an archive inspected and restored.
void add_backup_routes(ApiApp& app);

// The disclosure pack: preview, build, download, and whether one was built.
void add_export_routes(ApiApp& app);

}  // namespace velloran::api
