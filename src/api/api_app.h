// The local API application: its route table, its guards, the worker pool
// every handler runs on, and its lifespan.
//
// A request is handled in this order: the Host guard, the launch-token guard,
// the cross-origin rules, route matching (404/405), the route's input check
// (422), then the handler on a worker; an exception the handler does not
// translate goes to `handle_service_error` with the route's name. Tasks a
// handler schedules after its response (creation, detection, Redact: long
// work) run on a pool of their own, so however much of it is queued, the
// handlers' pool stays free to answer.
//
// Thread-safety: `handle` may be called from any number of threads once the
// routes are declared; routes are declared before serving and never after.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/route_table.h"
#include "api/startup_handoff.h"
#include "common/worker_pool.h"
#include "detector/ocr_engine.h"
#include "engine/detectors.h"

namespace velloran::services {
class ServiceContainer;
}

namespace velloran::api {

inline constexpr std::string_view kApiTitle = "Velloran Local API";
inline constexpr std::string_view kRoutePrefix = "/api/v1";
inline constexpr size_t kWorkerThreadLimit = 8;
// Long work at once; more waits its turn in order.
inline constexpr size_t kBackgroundThreadLimit = 3;

struct ApiOptions {
  std::filesystem::path registry_db_path;
  std::filesystem::path workspace_root;
  // Where the Matters' folders of kept files go; the operator's default when unset.
  std::optional<std::filesystem::path> documents_root;
  std::string token;
  bool docs_enabled = false;
  // Cross-origin callers allowed (with credentials): none in a release run;
  // the development front ends' origins under --dev only.
  std::vector<std::string> cors_origins;
  // The OCR engine the detectors read scanned pages with; the health route
  // reports its kept status (never starting or waiting for a probe).
  std::shared_ptr<detector::OcrEngine> ocr = std::make_shared<detector::OcrEngine>();
  StartupHandoff* handoff = &startup_handoff();
  // The detectors the engine adapter may build; none given: every detector
  // this build has, reading through `ocr`.
  std::optional<engine::DetectorFactories> detectors;
  // Where the signature model is looked for; unset: the models folder
  // beside an installed program, else the project's.
  std::optional<std::filesystem::path> models_dir;
};

// Counts a healing step reports, `jobs_healed` first.
using HealCounts = std::vector<std::pair<std::string, long long>>;

// The healing steps run at start-up, after the container exists and before
// any request is served. Each is optional until its service exists.
struct Lifespan {
  std::function<HealCounts(services::ServiceContainer&)> heal_detection;  // release Matters left detecting
  std::function<HealCounts(services::ServiceContainer&)> heal_creation;   // fail interrupted creations
  std::function<HealCounts(services::ServiceContainer&)> heal_redaction;  // release Matters left redacting
};

class ApiApp {
 public:
  explicit ApiApp(ApiOptions options);
  ~ApiApp();
  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;

  // REQUIRES: not serving yet.
  void add_route(Route route) { routes_.add(std::move(route)); }
  const RouteTable& routes() const { return routes_; }
  Lifespan& lifespan() { return lifespan_; }
  const ApiOptions& options() const { return options_; }
  WorkerPool& pool() { return *pool_; }
  WorkerPool& background() { return *background_; }

  // Handles one request end to end; blocks until the handler has answered.
  Response handle(Request request);

  // Start-up: logs, creates the service container, runs the two healing
  // steps (each failure logged, never fatal). Shutdown: logs and closes the
  // container. The container exists exactly between the two.
  void startup();
  void shutdown();

  // The container, for route handlers; outside the lifespan the request
  // fails with 500 "Service container not initialized".
  // Handlers hold the returned pointer for the length of their work, so a
  // shutdown never pulls the container from under a running request.
  std::shared_ptr<services::ServiceContainer> container();

 private:
  Response dispatch(Request& request);

  ApiOptions options_;
  RouteTable routes_;
  Lifespan lifespan_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<WorkerPool> background_;
  std::mutex container_lock_;
  std::shared_ptr<services::ServiceContainer> container_;  // guarded by container_lock_
};

// The application with the frame's own routes (health, start-up handoff,
// runtime) and, when enabled, the API documentation routes. Route groups of
// the services are added to it before the interface is mounted.
std::unique_ptr<ApiApp> build_api_app(ApiOptions options);

}  // namespace velloran::api
