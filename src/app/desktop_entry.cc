#include "app/desktop_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "api/api_app.h"
#include "api/guards.h"
#include "api/health_probe.h"
#include "api/launch_token.h"
#include "api/legacy_folder.h"
#include "api/server.h"
#include "api/startup_handoff.h"
#include "api/static_ui.h"
#include "app/command_line.h"
#include "app/crash_log.h"
#include "app/desktop_api.h"
#include "app/handoff_url.h"
#include "app/platform.h"
#include "app/port_conflict_page.h"
#include "app/verify_command.h"
#include "app/window.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/resources.h"
#include "common/subprocess.h"
#include "common/text.h"

namespace velloran::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPortProbeTimeout = 500ms;
constexpr auto kHealthWaitTotal = 15s;
constexpr auto kHealthRequestTimeout = 2s;
constexpr auto kHealthPause = 300ms;
constexpr const char* kDevFrontEndOrigin = "http://127.0.0.1:5173";

// A windowed build may start without standard streams; writes to them must
// not fail, so they are pointed at the null device.
void ensure_standard_streams() {
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

// Interrupts are taken synchronously by the thread that waits for them, so
// every thread started afterwards inherits them blocked.
sigset_t block_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::string origin_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The server and its thread. Deliberately never destroyed: like a daemon
// thread it ends with the process, whatever background work it is running.
struct ServerRuntime {
  std::unique_ptr<api::ApiApp> app;
  std::unique_ptr<api::ApiServer> server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

std::unique_ptr<api::ApiApp> build_app(const DesktopHooks& hooks, bool dev = false) {
  api::ApiOptions options;
  if (dev) options.cors_origins = api::development_origins();
  options.registry_db_path = resolve_registry_db_path(std::cerr);
  options.workspace_root = resolve_workspace_root(std::cerr);
  options.token = api::launch_token();
  options.docs_enabled = env_flag_is_one("VELLORAN_API_DOCS");
  if (hooks.ocr) options.ocr = hooks.ocr;
  return api::build_api_app(std::move(options));
}

ServerRuntime* start_server(std::unique_ptr<api::ApiApp> app, int port) {
  auto* rt = new ServerRuntime;
  rt->app = std::move(app);
  rt->server = std::make_unique<api::ApiServer>(*rt->app);
  rt->thread = std::thread([rt, port] {
    try {
      rt->server->bind(port);
      rt->server->serve();
    } catch (const std::exception& e) {
      fs::path file = write_crash_log(velloran_home(), e, "serving 127.0.0.1:" + std::to_string(port));
      log::error(
          "desktop.server_failed",
          {{"error_type", exception_type_name(e)}, {"error", e.what()}, {"crash_log", file.filename().string()}});
    }
    rt->ended = true;
  });
  rt->thread.detach();
  return rt;
}

// Waits for the health route; false on timeout. A server thread that has
// already ended will never answer, so the wait stops there.
bool wait_for_health(const ServerRuntime& rt, int port) {
  auto deadline = std::chrono::steady_clock::now() + kHealthWaitTotal;
  while (std::chrono::steady_clock::now() < deadline) {
    if (api::health_answers(port, api::launch_token(), kHealthRequestTimeout)) return true;
    if (rt.ended) return false;
    std::this_thread::sleep_for(kHealthPause);
  }
  return false;
}

// Stops the server and lets it close its connections for up to 5 s; long
// background work is not waited for.
void stop_server(const ServerRuntime& rt) {
  rt.server->stop();
  for (int i = 0; i < 50 && !rt.ended; ++i) std::this_thread::sleep_for(100ms);
}

// Waits until an interrupt arrives (prints the farewell, stops the server,
// returns 0) or the server thread ends by itself (returns 1: the server
// failed, and a failure must not end the process as a success).
int wait_on_server(const ServerRuntime& rt, const sigset_t& interrupts) {
  timespec tick{0, 200 * 1000 * 1000};
  while (!rt.ended) {
    int sig = sigtimedwait(&interrupts, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      std::cout << "\nShutting down." << std::endl;
      stop_server(rt);
      return 0;
    }
  }
  return 1;
}

// Loading the API: the one-time copy of an earlier release's folder comes
// before anything creates ~/.velloran, and a failed copy ends start-up.
bool load_api() {
  try {
    api::migrate_legacy_folder(home_dir(), std::cerr);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: could not copy the earlier data folder: " << e.what() << std::endl;
    return false;
  }
}

// What the window is given: the origin it may show, the bridge, and where
// links to elsewhere and its own troubles go.
WindowContext window_context(int port, const DesktopApi* bridge) {
  WindowContext context;
  context.origin = origin_of(port);
  if (bridge) {
    context.bridge_call = [bridge](std::string_view message, PickerHost& host,
                                   std::function<void(BridgeAnswer)> answer) {
      bridge->call(message, host, std::move(answer));
    };
  }
  context.open_external = [](const std::string& url) { open_in_browser(url); };
  context.log_warning = [](const std::string& event, const std::string& detail) {
    log::warning(event, {{"detail", detail}});
  };
  return context;
}

// While the window is open an interrupt closes it, as closing it by hand
// would. The waiting thread outlives the window loop, so the component it
// holds must never be destroyed: callers hand it over for the life of the
// process (like the server runtime, it ends with the process).
void close_window_on_interrupt(WindowComponent& window, const sigset_t& interrupts) {
  std::thread([&window, interrupts] {
    int sig = 0;
    while (sigwait(&interrupts, &sig) == 0) {
      if (sig == SIGINT || sig == SIGTERM) {
        window.close();
        return;
      }
    }
  }).detach();
}

void handle_url_handoff(const std::string& url, WindowComponent* window) {
  auto path = parse_handoff_url(url);
  if (!path) return;
  api::set_startup_handoff(*path);
  if (window) window->notify_handoff_pending();
}

}  // namespace

int run_desktop(std::vector<std::string> args, const DesktopHooks& hooks) {
  if (!load_api()) return 1;
  const sigset_t interrupts = block_interrupts();

  ensure_standard_streams();  // 1
  // 2: the Windows web-view switches apply to Windows builds only.
  std::optional<std::string> url_argument = take_url_argument(args);          // 3
  ParsedCommandLine parsed = parse_command_line(args, std::cout, std::cerr);  // 4
  if (!parsed.options) return parsed.exit_code;
  const CommandLine& cl = *parsed.options;

  // 5: the registry folder and the workspace root.
  {
    std::error_code ec;
    fs::path db = resolve_registry_db_path(std::cerr);
    if (db.has_parent_path()) fs::create_directories(db.parent_path(), ec);
    if (ec) log::warning("desktop.folder_create_failed", {{"folder", "registry"}, {"error", ec.message()}});
    fs::create_directories(resolve_workspace_root(std::cerr), ec);
    if (ec) log::warning("desktop.folder_create_failed", {{"folder", "workspace"}, {"error", ec.message()}});
  }

  // 6: OCR; a failure leaves OCR absent for the rest of start-up.
  bool ocr_prepared = false;
  if (hooks.ocr) {
    try {
      hooks.ocr->prepare();
      ocr_prepared = true;
    } catch (const std::exception& e) {
      log::warning("desktop.ocr_prepare_failed", {{"error", e.what()}});
    }
  }
  // 7: the installer beacon exists on Windows only.
  // 8: error reporting, never fatal.
  if (hooks.start_error_reporting) {
    try {
      hooks.start_error_reporting();
    } catch (const std::exception& e) {
      log::warning("desktop.error_reporting_failed", {{"error", e.what()}});
    }
  }
  // 9: the OCR probe.
  if (ocr_prepared) {
    try {
      hooks.ocr->start_background_probe();
    } catch (const std::exception& e) {
      log::warning("desktop.ocr_probe_failed", {{"error", e.what()}});
    }
  }
  // 10: start-up handoff.
  if (url_argument) {
    handle_url_handoff(*url_argument, nullptr);
  } else if (cl.ingest_handoff_bundle) {
    api::set_startup_handoff(expand_user(*cl.ingest_handoff_bundle));
  }

  const bool window_mode = !cl.dev && !cl.no_window;
  // 11: a port that answers belongs to someone else; never adopt it.
  if (port_answers(cl.port, kPortProbeTimeout)) {
    std::cerr << "ERROR: 127.0.0.1:" << cl.port
              << " is already in use; another Velloran instance or app may be running. Quit it "
                 "and reopen."
              << std::endl;
    if (!window_mode) return 1;
    static const WindowContext context = window_context(cl.port, nullptr);
    WindowComponent* window = load_window_component(context).release();  // kept: see close_window_on_interrupt
    if (!window) return 1;  // nothing to show the refusal in; the message above stands
    close_window_on_interrupt(*window, interrupts);
    window->run_page_window(port_conflict_page(cl.port), kPortConflictWidth, kPortConflictHeight);
    return 0;
  }

  // 12: the interface, unless in development mode.
  std::unique_ptr<api::ApiApp> app = build_app(hooks, cl.dev);
  if (!cl.dev) {
    if (auto dist = web_dist_dir()) api::mount_static_ui(*app, *dist);
  }
  // 13, 14: the server on its own thread, and the wait for its health route.
  ServerRuntime* rt = start_server(std::move(app), cl.port);
  if (!wait_for_health(*rt, cl.port)) {
    std::cerr << "ERROR: API server failed to start within timeout." << std::endl;
    return 1;
  }
  // 15
  std::cout << "API server ready at " << origin_of(cl.port) << "/api/v1/health" << std::endl;

  if (cl.no_window && !cl.dev) {  // 16
    // Without a window nobody else holds the token: the terminal that
    // started the program gets the address that signs a browser in (never a
    // log file, which outlives the process).
    std::cout << "Open Velloran in a browser on this computer: " << api::session_start_url(origin_of(cl.port))
              << std::endl;
    std::cout << "Running in headless mode. Press Ctrl+C to stop." << std::endl;
    return wait_on_server(*rt, interrupts);
  }
  if (cl.dev) {  // 17
    std::string url = api::session_start_url(kDevFrontEndOrigin);
    std::cout << "Development mode: opening " << url << std::endl;
    open_in_browser(url);
    return wait_on_server(*rt, interrupts);
  }
  // The bridge and the context live as long as the window (the process).
  static const DesktopApi bridge(spawn_detached);
  static const WindowContext context = window_context(cl.port, &bridge);
  WindowComponent* window = load_window_component(context).release();  // kept: see close_window_on_interrupt
  std::string session_url = api::session_start_url(origin_of(cl.port));
  if (!window) {  // 18
    std::cerr << "The native window component is not installed in this build. Falling back to "
                 "browser mode."
              << std::endl;
    open_in_browser(session_url);
    return wait_on_server(*rt, interrupts);
  }
  // 19: the window; the process ends when it closes.
  WindowGeometry geometry;
  try {
    auto [w, h] = window->screen_size();
    geometry = window_geometry(w, h);
  } catch (const std::exception& e) {
    log::warning("desktop.screen_query_failed", {{"error", e.what()}});
  }
  close_window_on_interrupt(*window, interrupts);
  window->run_main_window(session_url, geometry);
  // The window is closed: the server stops taking requests and closes its
  // connections; long background work ends with the process.
  stop_server(*rt);
  return 0;
}

int run_api_command(std::vector<std::string> args, const DesktopHooks& hooks) {
  if (!load_api()) return 1;
  if (args.size() > 1) {
    std::cerr << "usage: velloran-api (no options: serves 127.0.0.1:8100)" << std::endl;
    return 2;
  }
  const sigset_t interrupts = block_interrupts();
  if (hooks.ocr) {
    try {
      hooks.ocr->prepare();
      hooks.ocr->start_background_probe();
    } catch (const std::exception& e) {
      log::warning("desktop.ocr_prepare_failed", {{"error", e.what()}});
    }
  }
  std::cout << "Open Velloran through its session URL: /api/ refuses a browser that has not "
               "started a session there."
            << std::endl
            << "  development front end (" << kDevFrontEndOrigin << "): " << api::session_start_url(kDevFrontEndOrigin)
            << std::endl
            << "  API origin (" << origin_of(kDefaultPort) << "): " << api::session_start_url(origin_of(kDefaultPort))
            << std::endl;
  ServerRuntime* rt = start_server(build_app(hooks), kDefaultPort);
  return wait_on_server(*rt, interrupts);
}

int run_program(std::vector<std::string> args, const DesktopHooks& hooks) {
  std::string name = args.empty() ? "velloran" : basename_any_platform(args[0]);
  bool deprecated = starts_with(name, "kvx");
  if (deprecated) std::cerr << kDeprecatedAliasWarning << std::endl;
  if (name == "velloran-verify") return run_verify_command({args.begin() + 1, args.end()}, std::cout, std::cerr);
  if (args.size() > 1 && args[1] == "verify") {
    return run_verify_command({args.begin() + 2, args.end()}, std::cout, std::cerr);
  }
  bool api_only = name.ends_with("-api");
  return api_only ? run_api_command(std::move(args), hooks) : run_desktop(std::move(args), hooks);
}

}  // namespace velloran::app
