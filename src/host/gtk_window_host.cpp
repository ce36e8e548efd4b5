// SPDX-License-Identifier: MIT
#include "host/gtk_window_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "host/news_pictures.h"
#include "host/page_assets.h"
#include "host/page_call.h"
#include "host/page_policy.h"
#include "host/page_scripts.h"
#include "host/picture_fetches.h"
#include "platform/curl_http_client.h"
#include "platform/process.h"

namespace tolmo::host {
namespace {

constexpr const char* kScheme = "tolmo";
constexpr const char* kMessageHandler = "tolmo";

// Per-user directories named after the application identifier.
std::string user_dir(const char* base, const std::string& identifier) {
  return (std::filesystem::path(base) / identifier).string();
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `work` on the main loop; any thread.
void post_to_main_loop(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  delete_posted);
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a request of the program's own scheme with `bytes` (and, for a
// page file, the page's policy).
enum class Policy { None, Page };
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes,
                       const std::string& media_type, Policy policy) {
  auto* owned = new std::string(std::move(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), static_cast<gssize>(owned->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "tolmo-bytes", owned,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // These header lines stand for all of the answer's: the type goes in too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", media_type.c_str());
  if (policy == Policy::Page) {
    soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
  }
  // The type is the one read from the bytes; the web view is not to guess another.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// "127.0.0.1:9222" or "[::1]:9222": a literal loopback address and a port.
bool is_loopback_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  GInetAddress* inet = g_inet_address_new_from_string(host.c_str());
  bool loopback = inet != nullptr && g_inet_address_get_is_loopback(inet);
  if (inet != nullptr) g_object_unref(inet);
  return loopback;
}

// WebKit reads these when it starts and then serves the page, with script
// execution, over a socket bound wherever they say. WebDriver sessions use
// the remote inspector, so it stays only where automation is allowed (a
// development build asked to), and only on a loopback address.
void restrict_inspector_environment(bool allow_automation) {
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    const char* value = g_getenv(name);
    if (value == nullptr) continue;
    if (!allow_automation || !is_loopback_address(value)) g_unsetenv(name);
  }
}

}  // namespace

struct WindowHost::State {
  HostIdentity identity;
  WindowSettings window_settings;
  WindowHostOptions options;
  Invoke invoke;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::atomic<int> exit_status{0};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> exit_requested{false};
  // The name the current page load gave itself (its latest call), to which
  // events are addressed; empty until it calls.
  std::string page;
  std::function<void()> page_gone;
  // News pictures are fetched, decoded and fitted for the page here, off
  // the main thread.
  std::unique_ptr<PictureFetches> picture_fetches;
  std::size_t pictures_asked = 0;  // by the current page load

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  Result<void> build();
  void serve_news_picture(WebKitURISchemeRequest* request);
  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);
};

void WindowHost::State::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path != nullptr && path == kNewsPicturePath) {
    static_cast<State*>(data)->serve_news_picture(request);
    return;
  }
  auto served = serve_page_path(stored_page_assets(), path != nullptr ? path : "");
  if (!served) {
    finish_with_error(request, served.error());
    return;
  }
  finish_with_bytes(request, std::move(served->bytes), served->media_type, Policy::Page);
}

void WindowHost::State::serve_news_picture(WebKitURISchemeRequest* request) {
  auto source = news_picture_source(webkit_uri_scheme_request_get_uri(request));
  if (!source) {
    finish_with_error(request, "a news picture needs its address");
    return;
  }
  // Fitted to the view as it is now (no picture area is wider than the
  // view; the display's scale multiplies its pixels), the page load's
  // first pictures to the widest areas, its later ones to a card.
  std::uint32_t width = PictureFit{}.width;
  std::uint32_t scale = 1;
  if (view != nullptr) {
    int allocated = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    if (allocated > 0) width = static_cast<std::uint32_t>(allocated);
    scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view))));
  }
  PictureFit fit = fit_for_picture(pictures_asked++, width, scale);
  // Answered on the main thread once fetched; the request stays alive until then.
  g_object_ref(request);
  picture_fetches->fetch(std::move(*source), fit, [request](Result<Picture> picture) {
    post_to_main_loop([request, picture = std::move(picture)]() mutable {
      if (picture) {
        finish_with_bytes(request, std::move(picture->bytes), picture->media_type, Policy::None);
      } else {
        finish_with_error(request, picture.error());
      }
      g_object_unref(request);
    });
  });
}

gboolean WindowHost::State::on_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  state->handle_message(message, reply, js);
  return TRUE;
}

void WindowHost::State::handle_message(const std::string& text, WebKitScriptMessageReply* reply,
                                       JSCContext* js) {
  // Answered exactly once, on the main thread.
  auto answer = [reply, js](Result<Json> outcome) {
    std::string body = page_answer(outcome);
    JSCValue* value = jsc_value_new_string(js, body.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  const char* at = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (at == nullptr || !is_page_address(at)) {
    answer(Err("calls are answered only from the launcher's page"));
    return;
  }
  auto call = parse_page_call(text);
  if (!call) {
    answer(Err(call.error()));
    return;
  }
  if (!call->page.empty()) page = call->page;
  invoke(call->name, std::move(call->payload), std::move(answer));
}

gboolean WindowHost::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The window only ever shows the stored page, at its own origin.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Qualifying links are opened in the system handler by the link script.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void WindowHost::State::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                              gpointer data) {
  auto* state = static_cast<State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tolmo-launcher");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), state);
}

WebKitWebView* WindowHost::State::on_automation_create_view(WebKitAutomationSession*,
                                                            gpointer data) {
  // A WebDriver session drives the one real window.
  return static_cast<State*>(data)->view;
}

void WindowHost::State::on_view_close(WebKitWebView*, gpointer data) {
  // The page (or a WebDriver session) asked to close the view: close the
  // window as if the user had.
  auto* state = static_cast<State*>(data);
  if (state->window != nullptr) gtk_widget_destroy(state->window);
}

void WindowHost::State::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document replaced the page (a reload, or a navigation within the
  // origin): whatever the old one registered goes with it, before the new
  // one can call.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* state = static_cast<State*>(data);
  state->page.clear();
  state->pictures_asked = 0;
  if (state->page_gone) state->page_gone();
}

void WindowHost::State::on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->window = nullptr;
  state->view = nullptr;
  if (state->loop_running.exchange(false)) gtk_main_quit();
}

Result<void> WindowHost::State::build() {
  std::string data_dir = user_dir(g_get_user_data_dir(), identity.identifier);
  std::string cache_dir = user_dir(g_get_user_cache_dir(), identity.identifier);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  picture_fetches = std::make_unique<PictureFetches>(
      std::make_unique<platform::CurlHttpClient>(
          platform::CurlHttpClient::Options{options.extra_ca_file}),
      PictureFetches::Options{});
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  for (const auto& accepted : options.accepted_certificates) {
    // A missing file is no error: the demo services may not have made theirs yet.
    GList* certificates = g_tls_certificate_list_new_from_file(accepted.pem_file.c_str(), nullptr);
    for (GList* item = certificates; item != nullptr; item = item->next) {
      for (const auto& name : accepted.hosts) {
        webkit_web_context_allow_tls_certificate_for_host(
            context, static_cast<GTlsCertificate*>(item->data), name.c_str());
      }
    }
    g_list_free_full(certificates, g_object_unref);
  }
  if (options.allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tolmo", G_CALLBACK(on_message),
                   this);
  std::vector<const char*> start_sources = {kIpcRuntimeScript, kLinkScript};
  for (const auto& source : options.start_scripts) start_sources.push_back(source.c_str());
  for (const char* source : start_sources) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  for (const auto& source : options.extra_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", options.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (view == nullptr) return Err("the web view could not be created");
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return Err("the window could not be created");
  gtk_window_set_title(GTK_WINDOW(window), window_settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), window_settings.width, window_settings.height);
  gtk_widget_set_size_request(window, window_settings.width, window_settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), window_settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), window_settings.decorations);
  gtk_window_set_role(GTK_WINDOW(window), window_settings.label.c_str());

  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, window_settings.icon_size,
                                   window_settings.icon_size);
  gdk_pixbuf_fill(icon, window_settings.icon_rgba);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  return {};
}

WindowHost::WindowHost(HostIdentity identity, WindowSettings window, WindowHostOptions options)
    : m_state(std::make_unique<State>()) {
  m_state->identity = std::move(identity);
  m_state->window_settings = std::move(window);
  m_state->options = std::move(options);
  // Here, before the back end starts its threads and before WebKit starts.
  restrict_inspector_environment(m_state->options.allow_automation);
}

WindowHost::~WindowHost() = default;

void WindowHost::post_to_main(std::function<void()> work) { post_to_main_loop(std::move(work)); }

void WindowHost::request_exit(int status) {
  if (m_state->exit_requested.exchange(true)) return;
  m_state->exit_status = status;
  post_to_main([state = m_state.get()] {
    if (state->window != nullptr) gtk_widget_destroy(state->window);
  });
}

void WindowHost::schedule_event_flush(bridge::EventHub& hub) {
  post_to_main([&hub] { hub.flush(); });
}

void WindowHost::set_page_gone_handler(std::function<void()> handler) {
  m_state->page_gone = std::move(handler);
}

void WindowHost::deliver_events(const std::vector<bridge::Delivery>& slice,
                                bridge::EventHub::SliceTaken taken) {
  // Listeners exist only once the page has called (listen is a call).
  if (m_state->view == nullptr || m_state->page.empty()) {
    taken();
    return;
  }
  // The slice goes to the page as one JSON text, parsed once there, and
  // addressed to the page load that listens (a call sent as a new load
  // commits would otherwise run in the new page, whose callback numbers
  // start again at 1): [[event, [[handler, id], ...], [payload, ...]], ...].
  std::size_t size = 2;
  for (const auto& run : slice) {
    size += run.event.size() + 32 * run.listeners.size() + 16;
    for (const auto& payload : run.payloads) size += payload.size() + 1;
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t r = 0; r < slice.size(); ++r) {
    const auto& run = slice[r];
    if (r > 0) text += ',';
    text += "[\"";
    text += run.event;  // event names need no escaping
    text += "\",[";
    for (std::size_t l = 0; l < run.listeners.size(); ++l) {
      if (l > 0) text += ',';
      text += '[' + std::to_string(run.listeners[l].handler) + ',' +
              std::to_string(run.listeners[l].id) + ']';
    }
    text += "],[";
    for (std::size_t p = 0; p < run.payloads.size(); ++p) {
      if (p > 0) text += ',';
      text += run.payloads[p];
    }
    text += "]]";
  }
  text += ']';

  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "page", g_variant_new_string(m_state->page.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "slice",
                        g_variant_new_take_string(g_strndup(text.data(), text.size())));
  // The completion comes once the page has run every listener of the slice
  // (or could not: the page went away), and lets the next slice go.
  auto on_done = [](GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    auto* done = static_cast<bridge::EventHub::SliceTaken*>(data);
    (*done)();
    delete done;
  };
  static constexpr char kBody[] = "window.__TOLMO_IPC__.deliver(page, slice);";
  webkit_web_view_call_async_javascript_function(
      m_state->view, kBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      on_done, new bridge::EventHub::SliceTaken(std::move(taken)));
}

Result<void> WindowHost::open_url(const std::string& url) {
  return platform::open_in_default_handler(url);
}

Result<int> WindowHost::run(Invoke invoke) {
  m_state->invoke = std::move(invoke);
  // The desktop matches the window to its entry and icon by this name: the
  // X11 WM_CLASS (instance, and class once GTK has started: it would
  // capitalise it) and the Wayland application id.
  g_set_prgname(m_state->identity.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
  gdk_set_program_class(m_state->identity.identifier.c_str());
  TRY(m_state->build());
  std::string entry = std::string(kPageOrigin) + "/" + m_state->window_settings.page_entry;
  webkit_web_view_load_uri(m_state->view, entry.c_str());
  gtk_widget_show_all(m_state->window);
  gtk_window_present(GTK_WINDOW(m_state->window));
  m_state->loop_running = true;
  gtk_main();
  m_state->loop_running = false;
  if (m_state->window != nullptr) gtk_widget_destroy(m_state->window);
  g_clear_object(&m_state->context);
  return m_state->exit_status.load();
}

}  // namespace tolmo::host
