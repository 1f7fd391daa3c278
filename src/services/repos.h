// The repositories of one thread, bound to that thread's connection: the
// registry's (`RegistryRepos`) and one Matter's (`MatterRepos`). A bundle is
// never handed to another thread.
#pragma once

#include <memory>
#include <string>

#include "common/errors.h"

#include "db/candidate_repository.h"
#include "db/deferred.h"
#include "db/document_repository.h"
#include "db/duplicate_repository.h"
#include "db/job_repository.h"
#include "db/manifest_repository.h"
#include "db/page_repository.h"
#include "db/propagation_group_repository.h"
#include "db/review_action_repository.h"
#include "telemetry/telemetry_repository.h"

namespace velloran::services {

struct RegistryRepos {
  explicit RegistryRepos(std::shared_ptr<db::DeferredCommitConnection> c)
      : conn(std::move(c)), jobs(*conn), telemetry(*conn) {}

  std::shared_ptr<db::DeferredCommitConnection> conn;
  db::JobRepository jobs;
  telemetry::TelemetryRepository telemetry;
};

struct MatterRepos {
  explicit MatterRepos(std::shared_ptr<db::DeferredCommitConnection> c)
      : conn(std::move(c)),
        documents(*conn),
        pages(*conn),
        candidates(*conn),
        reviews(*conn),
        manifests(*conn),
        outputs(*conn),
        propagation_groups(*conn),
        pack_revisions(*conn),
        duplicates(*conn) {}

  // One operator decision: every repository write inside commits once at
  // the block's commit(), or not at all.
  [[nodiscard]] db::DeferredCommitConnection::Transaction transaction() { return conn->transaction(); }

  // The row, or ValueError "Document <id> not found" / "Page <id> not found":
  // the one wording, and the one answer (404), for a missing record.
  db::DocumentRecord require_document(const std::string& document_id) {
    auto row = documents.get(document_id);
    if (!row) throw ValueError("Document " + document_id + " not found");
    return std::move(*row);
  }
  db::PageRecord require_page(const std::string& page_id) {
    auto row = pages.get(page_id);
    if (!row) throw ValueError("Page " + page_id + " not found");
    return std::move(*row);
  }

  std::shared_ptr<db::DeferredCommitConnection> conn;
  db::DocumentRepository documents;
  db::PageRepository pages;
  db::CandidateRepository candidates;
  db::ReviewActionRepository reviews;
  db::ManifestRepository manifests;
  db::OutputRepository outputs;
  db::PropagationGroupRepository propagation_groups;
  db::PackRevisionRepository pack_revisions;
  db::DuplicateRepository duplicates;
};

}  // namespace velloran::services
