#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bridge_script.hpp"
#include "tavoku/app/version.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/shell/assets.hpp"

namespace tavoku::shell {
namespace {

constexpr std::string_view kTarget = "tavoku_desktop::window";

class Window final : public app::EventSink {
 public:
  Window(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime)
      : bridge_(state, table, runtime, *this), csp_(content_security_policy(state.registry_url)) {}

  void emit(std::string_view event, const app::Json& payload) override {
    app::Json message = app::Json::object();
    message["event"] = event;
    message["payload"] = payload;
    deliver(message);
  }

  int run(const std::string& start_url) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "tavoku", &Window::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavoku");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tavoku", G_CALLBACK(&Window::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "tavoku");
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(webkit_transport()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), std::string(app::kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(
        view_, start_url.empty() ? "tavoku://localhost/index.html" : start_url.c_str());
    gtk_widget_show_all(window);
    TLOG(INFO, kTarget, "window opened");
    gtk_main();
    return 0;
  }

 private:
  // Runs on the GTK thread: the page's call arrives as a JSON text.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    app::Json request = app::Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      return;
    }
    app::Json id = request.contains("id") ? request["id"] : app::Json();
    app::Json args = request.contains("args") ? request["args"] : app::Json::object();
    self->bridge_.call(request["cmd"].get<std::string>(), std::move(args),
                       [self, id](const app::CommandResult& r) {
                         app::Json reply = app::Json::object();
                         reply["id"] = id;
                         if (r) {
                           reply["ok"] = *r;
                         } else {
                           reply["err"] = r.error();
                         }
                         self->deliver(reply);
                       });
  }

  // From any thread: hands the message to the page on the GTK thread.
  void deliver(const app::Json& message) {
    struct Job {
      Window* self;
      std::string script;
    };
    auto* job =
        new Job{this, "window.__TAVOKU_DELIVER__(" +
                          message.dump(-1, ' ', true, app::Json::error_handler_t::replace) + ")"};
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
    const Asset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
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
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->path == "/index.html") {
      soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  app::Bridge bridge_;
  std::string csp_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::optional<int> run_window(app::AppState& state, const app::CommandTable& table,
                              app::Runtime& runtime, const std::string& start_url) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  // Lives to the end of the process: callbacks may still reach it at exit.
  auto* window = new Window(state, table, runtime);
  return window->run(start_url);
}

}  // namespace tavoku::shell
