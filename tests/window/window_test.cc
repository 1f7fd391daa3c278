// The native window module on a virtual display: loaded as the program
// loads it, sized for the screen, showing a page of its own origin whose
// script calls the desktop bridge, with the file dialogs answered here as an
// operator would answer them; and the small page window of a port conflict.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/launch_token.h"
#include "api/static_ui.h"
#include "app/desktop_api.h"
#include "app/port_conflict_page.h"
#include "app/window.h"
#include "common/resources.h"
#include "support/served_api.h"
#include "support/test_support.h"
#include "support/virtual_display.h"
#include "window/window_manager.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velloran::testing::TempDir;

// One display for the test program, sized so the window's own geometry
// rule has something to do: 1280 × 720 gives 1177 × 648 at (51, 36).
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<velloran::testing::VirtualDisplay>(1280, 720);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<velloran::testing::VirtualDisplay> display_;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A local web server on a free port, serving `routes` until destroyed.
struct PageServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  PageServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// What the window was asked and did, seen from the main loop.
struct Seen {
  std::mutex lock;
  std::map<std::string, json> reports;
  std::vector<std::vector<std::string>> spawned;
  std::vector<std::string> external;
  std::vector<json> dialogs;
  int width = 0, height = 0, x = -1, y = -1;
  std::string title;
};

// The page: each bridge call's answer (or error) is posted back by name.
constexpr const char* kBridgePage = R"HTML(<!doctype html><html><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: String((e && e.message) || e) }));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const d = window.velloranDesktop;
  await report("bridge", typeof d);
  await report("open_missing", await settle(d.open_path("/no/such/file.pdf")));
  await report("reveal", await settle(d.reveal_path("FILE")));
  await report("folder", await settle(d.pick_folder()));
  await report("pdf", await settle(d.pick_pdf()));
  await report("unknown", await settle(window.webkit.messageHandlers.velloran.postMessage({ method: "format_disk" })));
  const frame = document.createElement("iframe");
  frame.src = "ELSEWHERE/framed";
  document.body.append(frame);
  await pause(500);
  location.href = "ELSEWHERE/navigated";
  await pause(500);
  await report("done", true);
})();
</script></body></html>)HTML";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The main loop's view of the window and its dialogs: answers each file
// dialog once (the folder dialog with `folder`, any other by cancelling)
// and notes the main window's size and place.
struct DialogDriver {
  Seen* seen;
  std::string folder;
  std::set<GtkWidget*> answered;
  std::set<GtkWidget*> pointed;
};

gboolean drive_dialogs(gpointer data) {
  auto* d = static_cast<DialogDriver*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (!gtk_widget_get_visible(w)) continue;
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) {
      std::lock_guard g(d->seen->lock);
      gtk_window_get_size(GTK_WINDOW(w), &d->seen->width, &d->seen->height);
      gtk_window_get_position(GTK_WINDOW(w), &d->seen->x, &d->seen->y);
      d->seen->title = gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "";
      continue;
    }
    if (d->answered.count(w)) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
    const bool folder = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (!d->pointed.count(w)) {
      json filters = json::array();
      GSList* list = gtk_file_chooser_list_filters(chooser);
      for (GSList* f = list; f; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
      g_slist_free(list);
      {
        std::lock_guard g(d->seen->lock);
        d->seen->dialogs.push_back({{"title", gtk_window_get_title(GTK_WINDOW(w))},
                                    {"folder", folder},
                                    {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(w)))},
                                    {"filters", filters}});
      }
      d->pointed.insert(w);
      if (folder) {
        gtk_file_chooser_set_current_folder(chooser, d->folder.c_str());
        continue;  // the folder loads in the background; accept on a later tick
      }
    }
    if (folder) {
      gchar* now = gtk_file_chooser_get_filename(chooser);
      bool there = now && d->folder == now;
      g_free(now);
      if (!there) continue;
      d->answered.insert(w);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    } else {
      d->answered.insert(w);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

TEST(Window, OpensSizedForTheScreenAndItsBridgeAnswersOnlyItsOwnPages) {
  TempDir dir;
  fs::create_directories(dir.path() / "chosen folder");
  const std::string chosen = (dir.path() / "chosen folder").string();
  const std::string pack = (dir.path() / "pack.zip").string();
  velloran::testing::write_file(pack, "zip");

  Seen seen;
  PageServer elsewhere;
  int elsewhere_requests = 0;
  elsewhere.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard g(seen.lock);
    ++elsewhere_requests;
    res.set_content("<p>elsewhere</p>", "text/html");
  });

  DesktopApi bridge([&](const std::vector<std::string>& argv) {
    std::lock_guard g(seen.lock);
    seen.spawned.push_back(argv);
    return true;
  });
  PageServer own;
  WindowContext context;
  context.origin = own.origin();
  context.bridge_call = [&](std::string_view message, PickerHost& host, std::function<void(BridgeAnswer)> answer) {
    bridge.call(message, host, std::move(answer));
  };
  context.open_external = [&](const std::string& url) {
    std::lock_guard g(seen.lock);
    seen.external.push_back(url);
  };
  std::unique_ptr<WindowComponent> window = load_window_component(context);
  ASSERT_TRUE(window) << "the window module did not load";

  const std::string page = replaced(replaced(kBridgePage, "ELSEWHERE", elsewhere.origin()), "FILE", pack);
  own.server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  own.server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    json r = json::parse(req.body);
    {
      std::lock_guard g(seen.lock);
      seen.reports[r["name"]] = r["value"];
    }
    if (r["name"] == "done") window->close();
    res.set_content("{}", "application/json");
  });

  auto [screen_w, screen_h] = window->screen_size();
  EXPECT_EQ(screen_w, 1280);
  EXPECT_EQ(screen_h, 720);
  DialogDriver driver{&seen, chosen, {}, {}};
  guint driving = g_timeout_add(50, drive_dialogs, &driver);
  // A window that never finishes is closed, so the test fails on what it saw.
  guint deadline = g_timeout_add_seconds(
      90,
      [](gpointer w) -> gboolean {
        static_cast<WindowComponent*>(w)->close();
        return G_SOURCE_REMOVE;
      },
      window.get());
  window->run_main_window(own.origin() + "/", window_geometry(screen_w, screen_h));
  g_source_remove(driving);

  std::lock_guard g(seen.lock);
  ASSERT_TRUE(seen.reports.count("done")) << "the page did not finish: " << json(seen.reports).dump();
  g_source_remove(deadline);
  EXPECT_EQ(seen.title, "Velloran");
  EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(1177, 648));
  EXPECT_EQ(std::make_pair(seen.x, seen.y), std::make_pair(51, 36));

  EXPECT_EQ(seen.reports["bridge"], "object");
  EXPECT_EQ(seen.reports["open_missing"], json({{"value", false}}));
  EXPECT_EQ(seen.reports["reveal"], json({{"value", true}}));
  EXPECT_EQ(seen.spawned, (std::vector<std::vector<std::string>>{{"xdg-open", dir.path().string()}}));
  EXPECT_EQ(seen.reports["folder"], json({{"value", chosen}}));
  EXPECT_EQ(seen.reports["pdf"], json({{"value", nullptr}}));
  EXPECT_EQ(seen.reports["unknown"], json({{"error", "The desktop has no call named \"format_disk\"."}}));

  ASSERT_EQ(seen.dialogs.size(), 2u) << json(seen.dialogs).dump();
  EXPECT_EQ(seen.dialogs[0]["folder"], true);
  EXPECT_EQ(seen.dialogs[0]["filters"], json::array());
  EXPECT_EQ(seen.dialogs[1]["folder"], false);
  EXPECT_EQ(seen.dialogs[1]["filters"], json({"PDF document (*.pdf)", "All files (*.*)"}));
  for (const json& d : seen.dialogs) EXPECT_EQ(d["modal"], true);

  // Neither the frame nor the page's own navigation reached the other
  // origin, and nothing the page did by itself was opened in a browser.
  EXPECT_EQ(elsewhere_requests, 0);
  EXPECT_TRUE(seen.external.empty());
}

// The web view of the open window, or null.
WebKitWebView* open_view() {
  WebKitWebView* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !view; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (!GTK_IS_BIN(w) || !gtk_widget_get_visible(w)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return view;
}

// Runs `script` in the page and waits (turning the main loop) for its
// value as text; "" when it fails.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  std::string text;
  bool done = false;
  std::pair<std::string*, bool*> out(&text, &done);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::pair<std::string*, bool*>*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          gchar* s = jsc_value_to_string(v);
          *out->first = s;
          g_free(s);
          g_object_unref(v);
        }
        *out->second = true;
      },
      &out);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return text;
}

// The text of the page in the only web view of the open window.
std::string page_text(GtkWidget* toplevel) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return "";
  return evaluate(WEBKIT_WEB_VIEW(child), "document.body.innerText + '|' + typeof window.velloranDesktop");
}

// Writes what the web view shows to build/screenshots/<name>.png.
void screenshot(WebKitWebView* view, const std::string& name) {
  fs::path folder = fs::path(VELLORAN_BINARY_DIR) / "screenshots";
  fs::create_directories(folder);
  std::string file = (folder / (name + ".png")).string();
  bool done = false;
  std::pair<std::string*, bool*> out(&file, &done);
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* v, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<std::pair<std::string*, bool*>*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), result, nullptr)) {
          cairo_surface_write_to_png(surface, o->first->c_str());
          cairo_surface_destroy(surface);
        }
        *o->second = true;
      },
      &out);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

TEST(Window, APortConflictIsShownInASmallFixedWindowWithoutTheBridge) {
  WindowContext context;
  context.origin = "http://127.0.0.1:8100";
  std::unique_ptr<WindowComponent> window = load_window_component(context);
  ASSERT_TRUE(window);
  struct Check {
    WindowComponent* window;
    std::string text;
    int width = 0, height = 0;
    bool resizable = true;
    int tries = 0;
  } check{window.get()};
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Check*>(data);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it; it = it->next) {
          GtkWidget* w = GTK_WIDGET(it->data);
          if (!gtk_widget_get_visible(w)) continue;
          gtk_window_get_size(GTK_WINDOW(w), &c->width, &c->height);
          c->resizable = gtk_window_get_resizable(GTK_WINDOW(w));
          c->text = page_text(w);
        }
        g_list_free(toplevels);
        if (c->text.find("can't start") != std::string::npos || ++c->tries > 300) {
          c->window->close();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &check);
  window->run_page_window(port_conflict_page(8100), kPortConflictWidth, kPortConflictHeight);
  EXPECT_NE(check.text.find("Velloran can't start"), std::string::npos) << check.text;
  EXPECT_NE(check.text.find("Port 127.0.0.1:8100 is already in use."), std::string::npos) << check.text;
  EXPECT_TRUE(check.text.ends_with("|undefined")) << "the conflict page has no bridge: " << check.text;
  EXPECT_EQ(std::make_pair(check.width, check.height), std::make_pair(620, 360));
  EXPECT_FALSE(check.resizable);
}

// The interface itself in the window, served as the program serves it: the
// first run asks for the terms before anything else; once they are
// accepted, a path field offers its file dialog, and a dialog cancelled
// leaves the typed path as it was.
TEST(Window, TheInterfaceOpensAtItsFirstRunAndACancelledDialogChangesNothing) {
  std::optional<fs::path> dist = web_dist_dir();
  ASSERT_TRUE(dist) << "the interface is not built";
  TempDir home;  // the terms record and the dialogs' recent files land here
  velloran::testing::ScopedEnv home_env("HOME", home.path().string());
  velloran::testing::Served served([&](api::ApiApp& app) { api::mount_static_ui(app, *dist); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(served.port);
  std::vector<std::vector<std::string>> spawned;
  DesktopApi bridge([&](const std::vector<std::string>& argv) {
    spawned.push_back(argv);
    return true;
  });
  WindowContext context;
  context.origin = origin;
  context.bridge_call = [&](std::string_view message, PickerHost& host, std::function<void(BridgeAnswer)> answer) {
    bridge.call(message, host, std::move(answer));
  };
  std::unique_ptr<WindowComponent> window = load_window_component(context);
  ASSERT_TRUE(window);

  // Each step runs once the one before it has held; the window closes after the last.
  struct Flow {
    WindowComponent* window;
    velloran::testing::Served* served;
    int step = 0;
    int ticks = 0;
    int dialogs_cancelled = 0;
    std::string heading, typed, hint, failure;
  } flow{window.get(), &served};
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<Flow*>(data);
        auto fail = [&](const std::string& why) {
          f->failure = why;
          f->window->close();
          return G_SOURCE_REMOVE;
        };
        if (++f->ticks > 900) return fail("stuck at step " + std::to_string(f->step));
        // A file dialog is cancelled as an operator would.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it; it = it->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
            ++f->dialogs_cancelled;
          }
        }
        g_list_free(toplevels);
        WebKitWebView* view = open_view();
        if (!view) return G_SOURCE_CONTINUE;
        switch (f->step) {
          case 0:  // the first run, before anything else
            f->heading = evaluate(view, "document.querySelector('main h1')?.textContent ?? ''");
            if (f->heading != "Welcome to Velloran") break;
            screenshot(view, "window-first-run");
            evaluate(view,
                     "document.querySelector('input[name=read_terms]').click();"
                     "setTimeout(() => [...document.querySelectorAll('button')]"
                     "  .find((b) => b.textContent.trim() === 'I accept').click(), 100); 'ok'");
            f->step = 1;
            break;
          case 1: {  // accepted, on the record
            auto [status, terms] = f->served->call("GET", "/eula");
            if (status != 200 || terms.value("accepted", false) != true) break;
            evaluate(view, "location.hash = '#/new'; 'ok'");
            f->step = 2;
            break;
          }
          case 2:  // a typed path, then the dialog
            if (evaluate(view, "String(!!document.querySelector('[data-pick=pick_folder]'))") != "true") break;
            evaluate(view,
                     "const input = document.querySelector('input[name=folder]');"
                     "input.value = '/typed/by hand'; input.dispatchEvent(new Event('input', { bubbles: true }));"
                     "setTimeout(() => document.querySelector('[data-pick=pick_folder]').click(), 100); 'ok'");
            f->step = 3;
            break;
          case 3:  // cancelled: the typed path stands
            if (f->dialogs_cancelled == 0) break;
            f->typed = evaluate(view, "document.querySelector('input[name=folder]').value");
            f->hint = evaluate(view, "document.querySelector('[data-path-hint]').textContent");
            screenshot(view, "window-new-matter");
            f->window->close();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &flow);
  window->run_main_window(api::session_start_url(origin, velloran::testing::kToken), WindowGeometry{});
  ASSERT_EQ(flow.failure, "") << "last heading: " << flow.heading;
  EXPECT_EQ(flow.dialogs_cancelled, 1);
  EXPECT_EQ(flow.typed, "/typed/by hand");
  EXPECT_EQ(flow.hint.find("File dialogs open only"), std::string::npos) << flow.hint;
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(fs::exists(fs::path(VELLORAN_BINARY_DIR) / "screenshots" / "window-first-run.png"));
}

// The number of distinct colours on the screen (a blank screen has one or
// two; a page of text, scores), and the screen saved as `name`.
size_t screen_colours(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 0;
  std::set<uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  fs::path folder = fs::path(VELLORAN_BINARY_DIR) / "screenshots";
  fs::create_directories(folder);
  gdk_pixbuf_save(shot, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return colours.size();
}

// The program itself in window mode: it opens its window rather than the
// browser and shows the interface in it; a second start on the same port
// shows the conflict page rather than exiting, and an interrupt closes it;
// closing the main window ends the program as a success, the server stopped.
TEST(Window, TheProgramShowsItsInterfaceAndClosingTheWindowEndsIt) {
  using namespace std::chrono_literals;
  TempDir home, out;
  const int port = velloran::testing::free_port();
  const std::vector<std::string> env = {"HOME=" + home.path().string()};
  const std::string program = std::string(VELLORAN_BINARY_DIR) + "/velloran";
  velloran::testing::ChildProcess first({program, "--port", std::to_string(port)}, env, out.path());
  ASSERT_TRUE(first.wait_for_stdout("API server ready at", 30s)) << first.err();

  velloran::testing::ChildProcess second({program, "--port", std::to_string(port)}, env, out.path());
  ASSERT_TRUE(velloran::testing::eventually([&] {
    return second.err().find("is already in use") != std::string::npos;
  })) << second.err();
  EXPECT_FALSE(second.wait(2s)) << "the conflict window closed by itself: " << second.err();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(20s), 0) << second.err();

  EXPECT_FALSE(first.wait(1s)) << first.err();
  EXPECT_EQ(first.err().find("Falling back to browser mode."), std::string::npos) << first.err();
  EXPECT_EQ(first.err().find("desktop.window"), std::string::npos) << first.err();

  // Its window shows the interface (the first run's terms: text, not a
  // blank page), and closing it as a window manager would ends the program.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  size_t colours = 0;
  EXPECT_TRUE(
      velloran::testing::eventually([&] { return (colours = screen_colours("window-program")) > 50; }, 60s, 500ms))
      << "the window stayed blank: " << colours << " colours";
  std::this_thread::sleep_for(1s);  // the part the conflict window covered is drawn again
  screen_colours("window-program");
  ASSERT_TRUE(velloran::testing::close_window_titled("Velloran")) << "no window titled Velloran";
  EXPECT_EQ(first.wait(20s), 0) << first.err();
  EXPECT_FALSE(velloran::testing::raw_http(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 1000ms).size())
      << "the server still answers after its window closed";
}

}  // namespace
}  // namespace velloran::app
