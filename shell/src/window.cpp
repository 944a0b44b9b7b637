#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bridge_script.hpp"
#include "content_policy.hpp"
#include "gl_renderer.hpp"
#include "tavoku/app/bridge_messages.hpp"
#include "tavoku/app/version.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/shell/assets.hpp"

namespace tavoku::shell {
namespace {

constexpr std::string_view kTarget = "tavoku_desktop::window";
// The page's own origin. Its host is deliberately not "localhost": the page
// takes a localhost host name to mean it runs in development.
constexpr std::string_view kScheme = "tavoku";
constexpr std::string_view kHost = "app";
constexpr const char* kEntryUrl = "tavoku://app/index.html";

class Window final : public app::EventSink {
 public:
  Window(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime)
      : bridge_(state, table, runtime, *this),
        csp_(content_security_policy(state.registry_url)),
        script_(bridge_script(webkit_transport(), state.registry_url)) {}

  void emit(std::string_view event, const app::Json& payload) override {
    deliver(app::event_message(event, payload));
  }

  int run(const WindowOptions& options) {
    WebKitWebContext* context = webkit_web_context_get_default();
    if (options.automation) allow_automation(context);
    // One page, no history to go back through: nothing to keep in memory
    // for pages already left.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Window::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tavoku", G_CALLBACK(&Window::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "tavoku");
    WebKitUserScript* script =
        webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), std::string(app::kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    // A view a driver may take over must say so when it is made.
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                     "is-controlled-by-automation", options.automation, nullptr));
    configure(webkit_web_view_get_settings(view_));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    start_url_ = options.start_url;
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // The driver ends its session by closing the page: the program ends
    // with it.
    if (options.automation) {
      g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window);
    }
    webkit_web_view_load_uri(view_, start_url_.empty() ? kEntryUrl : start_url_.c_str());
    gtk_widget_show_all(window);
    TLOG(INFO, kTarget, "window opened");
    gtk_main();
    return 0;
  }

 private:
  // The page draws no 3D. Compositing is left to the engine where a GPU
  // does it, and turned off where GL renders on the CPU (see
  // is_software_renderer).
  static void configure(WebKitSettings* settings) {
    webkit_settings_set_enable_webgl(settings, FALSE);
    const std::string renderer = probe_gl_renderer();
    if (renderer.empty()) {
      TLOG(INFO, kTarget, "no GL renderer found; compositing left to the web engine");
    } else if (is_software_renderer(renderer)) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      TLOG(INFO, kTarget, "GL renders on the CPU; the page is painted without compositing",
           {{"renderer", renderer}});
    } else {
      TLOG(INFO, kTarget, "GL renders on a GPU", {{"renderer", renderer}});
    }
  }

  // Lets the WebDriver service that started the program (it names its
  // inspector address in WEBKIT_INSPECTOR_SERVER) open a session; the
  // session drives the window's own view, so what is tested is the page as
  // users get it: same origin, policy and bridge.
  void allow_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Window::on_automation_started),
                     this);
    TLOG(WARN, kTarget, "automation allowed: a WebDriver service may drive this window");
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app::kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Window::on_create_web_view), data);
    const char* id = webkit_automation_session_get_id(session);
    TLOG(INFO, kTarget, "automation session started", {{"session", id != nullptr ? id : ""}});
  }

  // The window has one view, and every browsing context the driver asks
  // for is that one. The view stays the window's (the signal takes no
  // reference).
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view_;
  }

  // Runs on the GTK thread: the page's call arrives as a JSON text.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only the application's own pages reach the back end, whatever
    // another page finds under window.webkit.
    const char* page = webkit_web_view_get_uri(self->view_);
    if (page == nullptr || !is_own_page(page)) {
      TLOG(WARN, kTarget, "refused a bridge call from a page that is not the application's",
           {{"uri", page != nullptr ? page : ""}});
      return;
    }
    char* text = jsc_value_to_string(value);
    const std::string request = text ? text : "";
    g_free(text);
    self->bridge_.handle(request, [self](const app::Json& reply) { self->deliver(reply); });
  }

  // From any thread: hands the message to the page on the GTK thread.
  void deliver(const app::Json& message) {
    struct Job {
      Window* self;
      std::string script;
    };
    auto* job =
        new Job{this, "window.__TAVOKU_DELIVER__(" + app::message_text(message, true) + ")"};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          if (job->self->view_ != nullptr) {
            webkit_web_view_evaluate_javascript(job->self->view_, job->script.c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        job);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Only the page's own host serves it: the same page under another host
    // would be another origin, with other storage and, for "localhost",
    // development behaviour.
    const Asset* asset = nullptr;
    if (is_own_host(webkit_uri_scheme_request_get_uri(request))) {
      asset = find_asset(webkit_uri_scheme_request_get_path(request));
    }
    std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    GBytes* gbytes = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    g_bytes_unref(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    // The page's fetch() sees only these headers, not the content type above.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
    if (asset->path == "/index.html") {
      soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Navigation stays on the application's own pages (and the page a test
  // named to start with); everything else, new windows included, is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* self = static_cast<Window*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own_page(target.c_str()) ||
         (!self->start_url_.empty() && target == self->start_url_))) {
      return FALSE;
    }
    TLOG(WARN, kTarget, "refused navigation away from the application", {{"uri", target}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool is_own_page(const char* uri) {
    return g_str_has_prefix(uri, "tavoku:") && is_own_host(uri);
  }

  static bool is_own_host(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* host = g_uri_get_host(parsed);
    const bool own = host != nullptr && std::string_view(host) == kHost &&
                     g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return own;
  }

  // The pages the bridge is injected into.
  static constexpr const char* kOwnPages[] = {"tavoku://app/*", nullptr};

  app::Bridge bridge_;
  std::string start_url_;
  std::string csp_;
  std::string script_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::optional<int> run_window(app::AppState& state, const app::CommandTable& table,
                              app::Runtime& runtime, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  // Lives to the end of the process: callbacks may still reach it at exit.
  auto* window = new Window(state, table, runtime);
  return window->run(options);
}

}  // namespace tavoku::shell

// The module's one entry point, looked up by name when the program opens
// its window (see window_loader.cpp).
extern "C" __attribute__((visibility("default"))) bool tavoku_window_run(
    tavoku::app::AppState* state, const tavoku::app::CommandTable* table,
    tavoku::app::Runtime* runtime, const tavoku::shell::WindowOptions* options, int* exit_code) {
  auto result = tavoku::shell::run_window(*state, *table, *runtime, *options);
  if (!result) return false;
  *exit_code = *result;
  return true;
}
