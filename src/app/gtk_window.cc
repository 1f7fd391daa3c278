// The window module on Linux: a GTK window holding a WebKit web view.
//
// Invariants:
// - Every GTK and WebKit call happens on the thread that runs the window
//   loop; the two calls other threads may make (`close`,
//   `notify_handoff_pending`) only queue work for that loop.
// - The web view shows the program's own origin and nothing else: any other
//   navigation, in the page or in a frame, is refused (a link the operator
//   follows opens in the browser instead), and new windows are never made.
//   The bridge therefore only ever answers the program's own pages, and
//   checks the page's address again on every call.
// - The web view keeps nothing on disk: cookies, caches and storage live in
//   memory for the life of the window, since pages show personal data.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "app/window.h"

namespace velloran::app {

namespace {

constexpr const char* kBridgeName = "velloran";

// Defines `window.velloranDesktop` in the program's own pages: one
// promise-returning function per call of the bridge.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.velloran;
  if (!bridge || window.location.origin !== ORIGIN) return;
  const call = (method, args) => bridge.postMessage({ method, args });
  const api = {
    pick_folder: () => call("pick_folder", []),
    pick_handoff_zip: () => call("pick_handoff_zip", []),
    pick_pdf: () => call("pick_pdf", []),
    pick_backup_zip: () => call("pick_backup_zip", []),
    open_path: (path) => call("open_path", [path]),
    reveal_path: (path) => call("reveal_path", [path]),
  };
  Object.defineProperty(window, "velloranDesktop", { value: Object.freeze(api) });
})();)JS";

constexpr const char* kHandoffScript = "document.dispatchEvent(new CustomEvent('velloran-handoff-pending'));";

// True when `uri` is on `origin` ("http://127.0.0.1:8100"): the origin
// itself, or followed by a path, query or fragment. A prefix alone is not
// enough: "http://127.0.0.1:81000" or "…:8100@evil" must not pass.
bool on_origin(const char* uri, const std::string& origin) {
  if (!uri) return false;
  std::string_view u(uri);
  if (!u.starts_with(origin)) return false;
  if (u.size() == origin.size()) return true;
  char next = u[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// `text` as a JavaScript string literal (the origin holds only ASCII
// letters, digits and ":/.", but it is quoted as if it could hold anything).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

bool is_web_link(const char* uri) {
  std::string_view u(uri ? uri : "");
  return u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
}

// One open picker: answers exactly once, whether the operator chooses,
// cancels, or the dialog goes away with its window.
struct PickState {
  std::function<void(std::optional<std::string>)> done;
  bool answered = false;
  void answer(std::optional<std::string> path) {
    if (answered) return;
    answered = true;
    done(std::move(path));
  }
};

class GtkWindowComponent final : public WindowComponent, public PickerHost {
 public:
  explicit GtkWindowComponent(const WindowContext& context) : context_(context) {}

  std::pair<int, int> screen_size() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
    if (!monitor) throw std::runtime_error("no screen");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return {area.width, area.height};
  }

  void run_main_window(const std::string& url, const WindowGeometry& geometry) override {
    make_window(geometry.width, geometry.height, true);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (geometry.x && geometry.y) gtk_window_move(GTK_WINDOW(window_), *geometry.x, *geometry.y);
    make_view(!!context_.bridge_call);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_main();
  }

  void run_page_window(const std::string& html, int width, int height) override {
    make_window(width, height, false);
    make_view(false);
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, html.c_str(), "about:blank");
    gtk_main();
  }

  void notify_handoff_pending() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* me = static_cast<GtkWindowComponent*>(self);
          if (me->view_) {
            webkit_web_view_evaluate_javascript(me->view_, kHandoffScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void close() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* me = static_cast<GtkWindowComponent*>(self);
          if (me->window_) gtk_window_close(GTK_WINDOW(me->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool has_window() const override { return window_ != nullptr; }

  void pick(const PickerSpec& spec, std::function<void(std::optional<std::string>)> done) override {
    auto* state = new PickState{std::move(done)};
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        spec.title, GTK_WINDOW(window_),
        spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, spec.folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    for (const FileFilter& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* s = static_cast<PickState*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // The first chosen path; a non-local choice has none.
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = name;
                           g_free(name);
                         }
                       }
                       s->answer(std::move(path));
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     state);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* s = static_cast<PickState*>(data);
                       s->answer(std::nullopt);
                       delete s;
                     }),
                     state);
    gtk_widget_show(dialog);
  }

 private:
  void make_window(int width, int height, bool resizable) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* me = static_cast<GtkWindowComponent*>(self);
                       me->window_ = nullptr;
                       me->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  void make_view(bool with_bridge) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_bridge) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
      g_signal_connect(content, "script-message-with-reply-received::velloran", G_CALLBACK(on_bridge_message), this);
      // The script is offered to the top frame of the program's own origin
      // only. (The web view shows no other; the bridge checks again.)
      std::string source = kBridgeScript;
      source.replace(source.find("ORIGIN"), 6, json_string(context_.origin));
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(web);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // never a second window; decide-policy already sent the link out
                     }),
                     nullptr);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<GtkWindowComponent*>(self)->warn(
                           "desktop.web_view_ended",
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended for memory");
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void warn(const std::string& event, const std::string& detail) const {
    if (context_.log_warning) context_.log_warning(event, detail);
  }

  bool allowed(const char* uri) const {
    return on_origin(uri, context_.origin) || std::string_view(uri ? uri : "") == "about:blank";
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* me = static_cast<GtkWindowComponent*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default (show, or download what cannot be shown)
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && me->allowed(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the operator followed leaves for the browser; anything a page
    // tries by itself goes nowhere.
    if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action) && me->context_.open_external) {
      me->context_.open_external(uri);
    }
    return TRUE;
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* me = static_cast<GtkWindowComponent*>(self);
    if (!me->view_ || !on_origin(webkit_web_view_get_uri(me->view_), me->context_.origin)) {
      webkit_script_message_reply_return_error_message(reply, "The desktop answers only Velloran's own pages.");
      return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    std::string json = text ? text : "";
    g_free(text);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    me->context_.bridge_call(json, *me, [js, reply](BridgeAnswer answer) {
      if (answer.ok()) {
        JSCValue* value = jsc_value_new_from_json(js, answer.json.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    return TRUE;
  }

  // A download (a pack, a redacted PDF) is saved where the operator says,
  // never into a folder chosen for them.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(
        download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self) -> gboolean {
          auto* me = static_cast<GtkWindowComponent*>(self);
          GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", me->window_ ? GTK_WINDOW(me->window_) : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                          "_Save", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested ? suggested : "download");
          gchar* uri = nullptr;
          if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
          }
          gtk_widget_destroy(dialog);
          if (!uri) {
            webkit_download_cancel(d);
            return TRUE;
          }
          webkit_download_set_allow_overwrite(d, TRUE);  // the dialog asked already
          webkit_download_set_destination(d, uri);
          g_free(uri);
          return TRUE;
        }),
        self);
  }

  WindowContext context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

}  // namespace velloran::app

// The module's entry: null when there is no display to open a window on.
extern "C" __attribute__((visibility("default"))) velloran::app::WindowComponent* velloran_create_window_component(
    const velloran::app::WindowContext* context) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new velloran::app::GtkWindowComponent(*context);
}
