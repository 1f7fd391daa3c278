/*
 * Carries each request from the guards to a handler on a worker pool and back, and owns the
 * service container between start-up and shutdown. `handle` refuses or answers preflights itself
 * and passes the rest to `dispatch`, which blocks until the worker has answered; long tasks the
 * handler left behind then go to the background pool. `build_api_app` declares the routes and sets
 * the healing steps, and both must be in place before `startup` runs those steps. Handlers reach
 * the services through `container()`, whose pointer is swapped under a lock.
 */
#include "api/api_app.h"

#include "api/api_docs.h"
#include "api/error_mapper.h"
#include "api/guards.h"
#include "api/input_check.h"
#include "api/route_groups.h"
#include "backup/backup_writer.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/version.h"
#include "detector/available_detectors.h"
#include "export/pack_builder.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace velloran::api {

ApiApp::ApiApp(ApiOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<WorkerPool>(kWorkerThreadLimit)),
      background_(std::make_unique<WorkerPool>(kBackgroundThreadLimit)) {}

// Members are destroyed in reverse order of declaration, so both pools go before the routes and
// options that handlers refer to.
ApiApp::~ApiApp() = default;

Response ApiApp::handle(Request request) {
  // A refusal goes back as the guards made it, without passing through add_cors_headers below.
  if (auto refused = run_guards(request, options_.token, options_.cors_origins)) return *refused;
  // Preflights are answered before routing, so no route has to be declared for their method.
  if (is_preflight(request)) return preflight_response(request, options_.cors_origins);
  Response response = dispatch(request);
  add_cors_headers(request, response, options_.cors_origins);
  return response;
}

Response ApiApp::dispatch(Request& request) {
  RouteTable::Match match = routes_.match(request.method, request.path);
  if (!match.route) {
    // The path is known but not with this method; an unknown path gets 404 instead.
    if (match.path_matched) return Response::error(405, "Method Not Allowed");
    return Response::error(404, "Not Found");
  }
  const Route& route = *match.route;
  // A route without an `available` test is always on. One that is switched off answers 404 before
  // its input is checked, so bad input to it never gives 422.
  if (route.available && !route.available()) return Response::error(404, "Not found");
  // The path parameters have to be in the request before the input check and the handler see it.
  request.path_params = std::move(match.params);
  if (auto refused = check_input(route, request)) return *refused;

  // The handler runs on a worker; this thread only waits for its answer.
  auto work = pool_->submit([&route, &request, this]() -> Response {
    RouteContext context(request);
    Response response;
    try {
      response = route.handler(context);
    } catch (const HttpError& e) {
      // Returning from either catch skips the posting step below, so tasks scheduled by a handler
      // that then threw are never started.
      return Response::error(e.status(), e.detail());
    } catch (...) {
      // Catches whatever else is thrown, including types not derived from std::exception, so no
      // handler's exception reaches `work.get()`.
      return handle_service_error(std::current_exception(), route.name);
    }
    // Tasks are queued once the handler has succeeded but before the response leaves `dispatch`,
    // so one may start before the client has its answer.
    for (auto& task : context.take_after_response()) background_->post(std::move(task));
    return response;
  });
  // The worker's lambda refers to `request` and to the matched route, so this call must not return
  // before the worker is done.
  return work.get();
}

namespace {

// Runs one healing step and logs what it did. A std::exception is logged under `failed_event` and
// goes no further, so the remaining steps and start-up carry on.
void run_heal_step(const std::function<HealCounts(services::ServiceContainer&)>& step,
                   services::ServiceContainer& container, const char* healed_event, const char* failed_event) {
  if (!step) return;
  try {
    HealCounts counts = step(container);
    // Only the first count decides whether anything is logged, so it has to be `jobs_healed`. With
    // jobs_healed 0 and staging_removed 4 the step stays silent; with jobs_healed 1 every count is
    // logged.
    long long healed = counts.empty() ? 0 : counts.front().second;
    if (healed == 0) return;
    std::vector<log::Field> fields;
    for (const auto& [name, value] : counts) fields.emplace_back(name, value);
    log::write(log::Level::kInfo, healed_event, fields);
  } catch (const std::exception& e) {
    log::warning(failed_event, {{"error", e.what()}});
  }
}

}  // namespace

void ApiApp::startup() {
  log::info("local_api.startup", {{"db_path", options_.registry_db_path.string()}});
  // Factories given in the options are copied and replace the built-in set entirely; `ocr` is
  // passed on only when none are given.
  engine::DetectorFactories detectors =
      options_.detectors ? *options_.detectors : detector::available_detectors(options_.ocr);
  engine::EngineConfig engine_config;
  engine_config.models_dir = options_.models_dir;
  // Built before the lock is taken. If construction throws, `container_` stays unset and
  // `container()` keeps answering 500.
  auto container = std::make_shared<services::ServiceContainer>(
      options_.registry_db_path, options_.workspace_root, engine_config, std::move(detectors), options_.documents_root);
  {
    std::lock_guard<std::mutex> lock(container_lock_);
    container_ = container;
  }
  // The healing steps run here only, on the server's own thread, when
  // nothing can be running yet.
  run_heal_step(lifespan_.heal_detection, *container, "local_api.startup_healed_detection",
                "local_api.startup_heal_failed");
  run_heal_step(lifespan_.heal_creation, *container, "local_api.startup_healed_creation",
                "local_api.startup_creation_heal_failed");
  run_heal_step(lifespan_.heal_redaction, *container, "local_api.startup_healed_redaction",
                "local_api.startup_redaction_heal_failed");
}

void ApiApp::shutdown() {
  log::info("local_api.shutdown");
  std::shared_ptr<services::ServiceContainer> container;
  {
    std::lock_guard<std::mutex> lock(container_lock_);
    // Taking the pointer out under the lock makes later `container()` calls fail with 500. A
    // second shutdown finds nothing to close.
    container = std::move(container_);
  }
  // Closed outside the lock, so `container()` callers are not held up meanwhile. A request still
  // holding the pointer keeps the object alive, though it is now closed.
  if (container) container->close();
}

std::shared_ptr<services::ServiceContainer> ApiApp::container() {
  std::lock_guard<std::mutex> lock(container_lock_);
  if (!container_) throw HttpError(500, "Service container not initialized");
  return container_;
}

namespace {

// The handlers keep references to the app or its options. That holds because the app cannot be
// copied and owns the routes, so the two live equally long.
void add_frame_routes(ApiApp& app) {
  std::string prefix(kRoutePrefix);
  const ApiOptions& options = app.options();

  // Both status words are fixed and no database is asked; only `ocr` reports a state that can
  // change.
  app.add_route({"GET",
                 prefix + "/health",
                 "health",
                 "Liveness and the OCR engine's state",
                 std::nullopt,
                 {},
                 [&options](RouteContext&) {
                   Json body = Json::object();
                   body["status"] = "ok";
                   body["app_version"] = kPackageVersion;
                   body["engine_version"] = kPackageVersion;
                   body["db_status"] = "ok";
                   body["ocr"] = options.ocr->status().to_json();
                   return Response::json(body);
                 }});

  // A GET that changes state: `take` hands the path over once, and a later call gets null unless a
  // new path has arrived. The key is always present, so callers test for null, not for absence.
  app.add_route({"GET",
                 prefix + "/startup-handoff",
                 "get_startup_handoff",
                 "Read and clear the bundle handed over at start-up",
                 std::nullopt,
                 {},
                 [&options](RouteContext&) {
                   Json body = Json::object();
                   auto path = options.handoff->take();
                   body["bundle_path"] = path ? Json(*path) : Json(nullptr);
                   return Response::json(body);
                 }});

  // The counts are read one after another while work goes on, so they need not describe the same
  // instant.
  app.add_route({"GET",
                 prefix + "/background-work",
                 "get_background_work",
                 "Long work running and waiting its turn",
                 std::nullopt,
                 {},
                 [&app](RouteContext&) {
                   return Response::json(Json{{"running", app.background().active()},
                                              {"waiting", app.background().waiting()},
                                              {"slots", app.background().size()}});
                 }});

  app.add_route({"GET", prefix + "/runtime", "get_runtime", "Runtime settings", std::nullopt, {}, [](RouteContext&) {
                   Json body = Json::object();
                   body["telemetry_mode"] = "off";
                   body["update_channel"] = "public_stable";
                   body["signed_in"] = false;
                   return Response::json(body);
                 }});
}

}  // namespace

// Routes and healing steps are only declared here; nothing runs until `startup`. The steps receive
// the container as an argument because it does not exist yet.
std::unique_ptr<ApiApp> build_api_app(ApiOptions options) {
  auto app = std::make_unique<ApiApp>(std::move(options));
  add_frame_routes(*app);
  add_job_routes(*app);
  add_document_routes(*app);
  add_matter_folder_routes(*app);
  add_telemetry_routes(*app);
  add_review_routes(*app);
  add_similar_routes(*app);
  add_duplicate_routes(*app);
  add_find_routes(*app);
  add_exclusion_routes(*app);
  add_handoff_routes(*app);
  add_detection_routes(*app);
  add_redaction_routes(*app);
  add_export_routes(*app);
  add_backup_routes(*app);
  add_settings_routes(*app);
  app->lifespan().heal_detection = [](services::ServiceContainer& container) -> HealCounts {
    const services::JobService::Healed healed = container.job_service().heal_interrupted_detection();
    return {{"jobs_healed", healed.jobs_healed}, {"documents_failed", healed.documents_failed}};
  };
  // Files left by interrupted work are removed here because nothing is running yet that could
  // still be using them. If healing the jobs throws, both removals are skipped until the next
  // start.
  app->lifespan().heal_creation = [](services::ServiceContainer& container) -> HealCounts {
    const services::JobService::Healed healed = container.job_service().heal_interrupted_creation();
    const int deliveries = exporting::remove_interrupted_deliveries(container.workspace_root());
    const int staging = backup::remove_stale_staging(container.workspace_root());
    return {{"jobs_healed", healed.jobs_healed}, {"deliveries_removed", deliveries}, {"staging_removed", staging}};
  };
  app->lifespan().heal_redaction = [](services::ServiceContainer& container) -> HealCounts {
    const services::JobService::Healed healed = container.job_service().heal_interrupted_redaction();
    const int partial = container.job_service().remove_partial_files();
    return {{"jobs_healed", healed.jobs_healed}, {"partial_files_removed", partial}};
  };
  if (app->options().docs_enabled) add_docs_routes(*app);
  return app;
}

}  // namespace velloran::api
