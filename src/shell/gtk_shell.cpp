// The window shell on Linux: a GTK 3 window hosting a WebKitGTK web view.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>

#include "panel/panel.h"
#include "shell/crash_page.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/shell_core.h"

extern "C" const unsigned char orvelo_shell_bridge_begin[];
extern "C" const unsigned char orvelo_shell_bridge_end[];

namespace orvelo {
namespace {

constexpr char kScheme[] = "orvelo";
constexpr char kOrigin[] = "orvelo://panel/";
constexpr char kStartPage[] = "orvelo://panel/index.html";
constexpr char kHandlerName[] = "orvelo";
// The live preview on the panel's origin, as page script names it.
constexpr char kPreviewName[] = "preview";

// Runs `fn` on the GTK main thread (at once when already there).
void onMainThread(std::function<void()> fn) {
  auto* data = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      data, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// State shared with callbacks that may outlive the window: they check `window` first.
struct WindowState {
  GtkWidget* window = nullptr;  // main thread only; null once the window is gone
  WebKitWebView* view = nullptr;
  int crashes = 0;              // web process crashes in a row (main thread only)
  gint64 lastCrash = 0;         // when the latest one happened (monotonic, microseconds)
};

class GtkWindowOps : public WindowOps {
 public:
  explicit GtkWindowOps(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  void unminimise() override {
    onMainThread([s = state_] {
      if (s->window) gtk_window_deiconify(GTK_WINDOW(s->window));
    });
  }
  void show(const std::string& activationToken) override {
    onMainThread([s = state_, activationToken] {
      if (!s->window) return;
      gtk_widget_show(s->window);
      // The launcher's token ends its startup notification and lets the window past
      // focus-stealing prevention; without one the window is presented as it is.
      if (!activationToken.empty()) gtk_window_set_startup_id(GTK_WINDOW(s->window), activationToken.c_str());
      gtk_window_present(GTK_WINDOW(s->window));
    });
  }

 private:
  std::shared_ptr<WindowState> state_;
};

struct Shell {
  const ShellOptions* options = nullptr;
  std::shared_ptr<WindowState> state = std::make_shared<WindowState>();
  std::unique_ptr<ShellCore> core;
};

// Answers a bound call and lets go of its reply. Results travel as their JSON text and the
// page's wrapper parses them: an object handed over as a value would lose the order of its
// keys on the way to the page.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Result<std::string>& result) {
  if (result.ok()) {
    JSCValue* value = jsc_value_new_string(context, result.value().c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

bool fromPanel(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && g_str_has_prefix(uri, kOrigin);
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!fromPanel(shell->state->view)) {
    webkit_script_message_reply_return_error_message(reply, "origen no permitido");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  const auto parsed = nlohmann::json::parse(json ? json : "", nullptr, false);
  g_free(json);
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  shell->core->call(parsed, [held, context](Result<std::string> result) {
    answer(held, context, result);
  });
  return TRUE;
}

void finishNotFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no encontrado");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers `request` with the whole of `answer`.
void finish(WebKitURISchemeRequest* request, const StreamedAnswer& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size()));
  const std::string& type = answer.contentType;
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
  g_bytes_unref(bytes);
}

// Serves the panel files at orvelo://panel/, and the live preview under
// orvelo://panel/preview when the program offers one, and nothing else.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !path || !g_str_has_prefix(uri, kOrigin)) return finishNotFound(request);
  g_object_ref(request);
  auto answered = [request](const StreamedAnswer& answer) {
    finish(request, answer);
    g_object_unref(request);
  };
  if (auto now = shell->core->request(path, answered)) answered(*now);
}

// The page never leaves the panel: links elsewhere open in the user's browser.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, nullptr);
  }
  return TRUE;
}

// A crashed web process leaves the panel frozen on its last frame: load it again. A crash
// within a minute of the previous one shows a message instead, and after that nothing is
// loaded again.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !state->window) return;
  const gint64 now = g_get_monotonic_time();
  if (state->crashes > 0 && now - state->lastCrash > 60 * G_USEC_PER_SEC) state->crashes = 0;
  state->lastCrash = now;
  ++state->crashes;
  if (state->crashes == 1) {
    webkit_web_view_load_uri(view, kStartPage);
  } else if (state->crashes == 2) {
    webkit_web_view_load_html(view, kCrashPage, kOrigin);
  }
}

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  return shell->state->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvelo");
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(ORVELO_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
}

std::string bridgeScript(const ShellOptions& options) {
  std::string script(reinterpret_cast<const char*>(orvelo_shell_bridge_begin),
                     reinterpret_cast<const char*>(orvelo_shell_bridge_end));
  nlohmann::json names = nlohmann::json::array();
  for (const BoundMethod& m : options.methods) names.push_back(m.name);
  script += "(" + nlohmann::json(options.boundNamespace).dump() + ", " +
            nlohmann::json(options.boundObject).dump() + ", " + names.dump() + ", " +
            nlohmann::json(kHandlerName).dump() + ", " +
            (options.preview ? nlohmann::json(kPreviewName) : nlohmann::json()).dump() + ");\n";
  return script;
}

GdkRGBA rgba(std::uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// The window icon: the panel's logo, which is the product emblem.
void setWindowIcon(GtkWindow* window) {
  gtk_window_set_icon_name(window, "orvelo");
  auto logo = findPanelFile("Orvelo Logo.png");
  if (!logo) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->bytes.data()), logo->bytes.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

gboolean onQuitSignal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->state->window) gtk_widget_destroy(shell->state->window);
  return G_SOURCE_CONTINUE;
}

std::string displayError() {
  const char* name = gdk_get_display_arg_name();
  if (!name) name = g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : g_getenv("DISPLAY");
  if (!name || !*name) return "no hay pantalla disponible (DISPLAY no está definido)";
  return std::string("no se pudo abrir la pantalla ") + name;
}

}  // namespace

std::optional<StartFailure> runShell(const ShellOptions& options) {
  // One instance per user, decided before anything is shown or started.
  SecondLaunch self;
  self.args = options.args;
  if (char* cwd = g_get_current_dir()) {
    self.workingDir = cwd;
    g_free(cwd);
  }
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = g_getenv(name);
    if (token && *token && self.activationToken.empty()) self.activationToken = token;
  }
  auto lock = InstanceLock::acquire(options.singleInstanceId, self);
  if (lock->role() == InstanceLock::Role::HandedOver) return std::nullopt;

  g_set_prgname("orvelo");
  if (!gtk_init_check(nullptr, nullptr)) return StartFailure{Error(displayError())};
  g_set_application_name(options.window.title.c_str());

  Shell shell;
  shell.options = &options;
  shell.core = std::make_unique<ShellCore>(options, onMainThread);
  GtkWindowOps ops(shell.state);

  // SIGINT and SIGTERM close the window, as the user would. They come through GLib's
  // signal handler rather than platform/stop_requests.h: that one reads signals that
  // every thread blocks, and JavaScriptCore starts threads of its own that unblock all
  // signals, so in this process a blocked SIGTERM would still end it at once.
  guint sigint = g_unix_signal_add(SIGINT, onQuitSignal, &shell);
  guint sigterm = g_unix_signal_add(SIGTERM, onQuitSignal, &shell);

  // The web context: the panel's scheme, and automation when a WebDriver starts us.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &shell);
  }

  // The bound object: a script at document start, and the handler that answers it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(onScriptMessage), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(bridgeScript(options).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The window, dark from its first frame: the web view paints only once its web
  // process has painted, so the window itself carries the background colour too.
  const WindowDescription& desc = options.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), desc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), desc.width, desc.height);
  GdkGeometry geometry{};
  geometry.min_width = desc.minWidth;
  geometry.min_height = desc.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  setWindowIcon(GTK_WINDOW(window));
  GdkRGBA background = rgba(desc.background);
  {
    char css[96];
    g_snprintf(css, sizeof(css), "window { background-color: #%06x; }", desc.background & 0xffffff);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->state->window = nullptr;
                     s->state->view = nullptr;
                     gtk_main_quit();
                   }),
                   &shell);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  shell.state->view = view;
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), shell.state.get());
  if (options.automation) {
    // The automation session closes its view when it ends; that closes the window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* s = static_cast<Shell*>(data);
                       if (s->state->window) gtk_widget_destroy(s->state->window);
                     }),
                     &shell);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kStartPage);
  gtk_widget_show_all(window);

  // Later launches are taken from now on; the start-up hook runs while the page loads
  // (started last, so that nothing that may throw comes between its start and its join).
  if (options.onSecondLaunch) lock->listen(options.onSecondLaunch);
  std::thread startup;
  if (options.startup) startup = std::thread([&] { options.startup(&ops); });

  gtk_main();

  // The window is gone. Take no more launches, end the preview, let the start-up hook and
  // the calls that are still running finish, then run the shutdown hook.
  lock->stop();
  shell.core->close();
  if (startup.joinable()) startup.join();
  if (options.shutdown) options.shutdown();
  // Removed only now: a signal during the shutdown hook must not cut it short.
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_object_unref(context);
  // The lock is held until the process is gone (the kernel drops it then): the program
  // still tears down after this, and a launch meanwhile must wait for that.
  (void)lock.release();
  return std::nullopt;
}

}  // namespace orvelo
