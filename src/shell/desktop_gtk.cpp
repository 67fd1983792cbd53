// The desktop transport on Linux: one GTK3 window hosting a WebKitGTK web view.
//
// The UI is served from the embedded files under corvelle://app/. Calls come
// in through the script message handler "corvelle", each run on a thread of
// its own; answers and events go back by evaluating small scripts on the GTK
// main thread (workers only queue them and wake the main loop).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/assets.hpp"
#include "shell/desktop.hpp"

namespace corvelle::shell {

namespace {

constexpr const char* kScheme = "corvelle";
constexpr const char* kOrigin = "corvelle://app";
// Events queued for the page beyond this are dropped: a page that stopped
// running scripts must not make the backend grow without bound.
constexpr std::size_t kMaxQueuedEvents = 10000;

std::string jsonText(const nlohmann::json& j) {
  // ASCII-only output keeps the script free of characters a JS parser might trip on.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string stateDataDir(const WindowOptions& opts) {
  if (!opts.dataDir.empty()) return opts.dataDir;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/corvelle";
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : g_get_home_dir();
  return h + "/.local/share/corvelle";
}

bool ownPage(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view o(kOrigin);
  return u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' || u[o.size()] == '#');
}

// State shared between the GTK main thread and the call and event threads.
// Kept alive by every pending idle callback, so a late answer never touches a
// freed transport.
struct Shared {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::string> outbox;  // scripts waiting for the main thread
  std::size_t queuedEvents = 0;
  bool flushScheduled = false;
  bool closed = false;        // the window is gone: nothing more is evaluated
  int inFlight = 0;           // calls still running
  WebKitWebView* view = nullptr;
};

gboolean flushOutbox(gpointer data);

void post(const std::shared_ptr<Shared>& sh, std::string script, bool isEvent) {
  bool schedule = false;
  {
    std::lock_guard lock(sh->mu);
    if (sh->closed) return;
    if (isEvent) {
      if (sh->queuedEvents >= kMaxQueuedEvents) return;
      sh->queuedEvents++;
    }
    sh->outbox.push_back(std::move(script));
    if (!sh->flushScheduled) {
      sh->flushScheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, flushOutbox, new std::shared_ptr<Shared>(sh),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
  }
}

// Runs on the main thread: hands everything queued so far to the page in one
// evaluation, which keeps bursts of events cheap.
gboolean flushOutbox(gpointer data) {
  auto& sh = *static_cast<std::shared_ptr<Shared>*>(data);
  std::string script;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(sh->mu);
    sh->flushScheduled = false;
    sh->queuedEvents = 0;
    if (sh->closed || !sh->view) {
      sh->outbox.clear();
      return G_SOURCE_REMOVE;
    }
    for (auto& s : sh->outbox) {
      // One failing handler must not swallow the answers queued after it.
      script += "try{";
      script += s;
      script += "}catch(e){console.error(e)}\n";
    }
    sh->outbox.clear();
    view = sh->view;
  }
  if (!script.empty())
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

class GtkDesktop : public Transport {
 public:
  explicit GtkDesktop(WindowOptions opts) : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {}
  Status run(Application& app) override;

 private:
  static void serveAsset(WebKitURISchemeRequest* request, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onQuitSignal(gpointer self);
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);

  void handleMessage(const std::string& text);
  void startCall(const nlohmann::json& msg);
  void quit();

  WindowOptions opts_;
  std::shared_ptr<Shared> shared_;
  Application* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool quitting_ = false;
  int reloads_ = 0;
  // The last button press on the page, needed to start a window move.
  guint pressButton_ = 0;
  gint pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
  bool havePress_ = false;
};

void GtkDesktop::serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetHit hit;
  if (ownPage(uri)) hit = findAsset(path ? path : "/");
  int status = 200;
  std::string_view body;
  std::string mime = "text/plain; charset=utf-8";
  if (hit.asset) {
    body = hit.asset->data;
    mime = std::string(hit.mime);
  } else {
    status = 404;
    body = "not found";
  }
  // The embedded data lives for the whole process, so the stream borrows it.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  std::string bare = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, bare.c_str());
  if (status != 200) webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are set they replace the content type given above, so it goes in again.
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  bool hashed = hit.asset && hit.asset->path.starts_with("assets/");
  soup_message_headers_replace(headers, "Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean GtkDesktop::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // The bridge reaches the user's SSH keys and servers: no page or frame from
  // anywhere else may ever load in this view and post messages to it.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (ownPage(uri)) return FALSE;
  logLine(std::string("desktop: blocked navigation to ") + (uri ? uri : "(none)"));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean GtkDesktop::onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* t = static_cast<GtkDesktop*>(self);
  if (ev->type == GDK_BUTTON_PRESS) {
    t->pressButton_ = ev->button;
    t->pressX_ = static_cast<gint>(ev->x_root);
    t->pressY_ = static_cast<gint>(ev->y_root);
    t->pressTime_ = ev->time;
    t->havePress_ = true;
  }
  return FALSE;  // the page still gets the click
}

void GtkDesktop::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* t = static_cast<GtkDesktop*>(self);
  if (!t->view_ || !ownPage(webkit_web_view_get_uri(t->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  t->handleMessage(text);
}

void GtkDesktop::handleMessage(const std::string& text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    logLine("desktop: ignored a malformed bridge message");
    return;
  }
  std::string kind = msg.value("kind", std::string());
  if (kind == "call") {
    startCall(msg);
  } else if (kind == "window") {
    std::string op = msg.value("op", std::string());
    if (op == "minimise") {
      gtk_window_iconify(GTK_WINDOW(window_));
    } else if (op == "close") {
      gtk_window_close(GTK_WINDOW(window_));
    } else if (op == "drag") {
      if (havePress_)
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(pressButton_), pressX_, pressY_,
                                   pressTime_);
    }
  } else if (kind == "clipboard") {
    auto it = msg.find("text");
    if (it != msg.end() && it->is_string()) {
      std::string clip = it->get<std::string>();
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clip.c_str(),
                             static_cast<gint>(clip.size()));
    }
  }
}

void GtkDesktop::startCall(const nlohmann::json& msg) {
  auto cid = msg.find("callId");
  if (cid == msg.end() || !cid->is_string()) {
    logLine("desktop: ignored a call without a call id");
    return;
  }
  std::string callId = cid->get<std::string>();
  std::optional<std::uint32_t> id;
  std::string name;
  std::optional<CallOutcome> early;
  auto mid = msg.find("methodId");
  auto mname = msg.find("methodName");
  if (mid != msg.end() && mid->is_number_unsigned() && mid->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    id = static_cast<std::uint32_t>(mid->get<std::uint64_t>());
  } else if (mname != msg.end() && mname->is_string()) {
    name = mname->get<std::string>();
  } else {
    early = CallOutcome::error("TypeError", Error("call request needs methodId or methodName"));
  }
  nlohmann::json args = nlohmann::json::array();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (a->is_array()) args = *a;
    else if (!early) early = CallOutcome::error("TypeError", Error("arguments must be a JSON array"));
  }
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    shared_->inFlight++;
  }
  Application* app = app_;
  auto sh = shared_;
  std::thread([sh, app, callId = std::move(callId), id, name = std::move(name), args = std::move(args),
               early = std::move(early)] {
    CallOutcome out;
    if (early) {
      out = *early;
    } else if (auto resolved = app->registry().resolve(id, name)) {
      out = app->registry().call(*resolved, args);
    } else {
      std::string what = id ? text::format("unknown method id %u", *id) : "unknown method " + name;
      out = CallOutcome::error("TypeError", Error(what));
    }
    std::string script = "window.__corvelle&&window.__corvelle.resolve(" + jsonText(callId) + "," +
                         (out.ok ? "true" : "false") + "," + (out.isText ? "true" : "false") + "," +
                         jsonText(out.body) + ")";
    post(sh, std::move(script), false);
    std::lock_guard lock(sh->mu);
    sh->inFlight--;
    sh->idle.notify_all();
  }).detach();
}

gboolean GtkDesktop::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkDesktop*>(self)->quit();
  return TRUE;  // the window stays until the services are down
}

gboolean GtkDesktop::onQuitSignal(gpointer self) {
  static_cast<GtkDesktop*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

void GtkDesktop::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* t = static_cast<GtkDesktop*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || t->quitting_) return;
  // A page that keeps crashing is not reloaded forever.
  if (++t->reloads_ > 3) {
    logLine("desktop: web view crashed again, giving up");
    return;
  }
  logLine(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "desktop: web view ran out of memory, reloading"
                                                             : "desktop: web view crashed, reloading");
  webkit_web_view_reload(view);
}

void GtkDesktop::quit() {
  if (quitting_) return;
  quitting_ = true;
  gtk_main_quit();
}

Status GtkDesktop::run(Application& app) {
  if (!desktopAvailable()) return fail("cannot open a display");
  app_ = &app;
  // Installed before the services start, so a stop request in between is not lost.
  guint sigInt = g_unix_signal_add(SIGINT, &GtkDesktop::onQuitSignal, this);
  guint sigTerm = g_unix_signal_add(SIGTERM, &GtkDesktop::onQuitSignal, this);
  if (auto st = app.startup(); !st) {
    g_source_remove(sigInt);
    g_source_remove(sigTerm);
    return st;
  }

  std::string root = stateDataDir(opts_);
  std::string dataDir = root + "/webview";
  std::string cacheDir = root + "/webview-cache";
  g_mkdir_with_parents(root.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                    "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkDesktop::serveAsset, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::corvelle", G_CALLBACK(&GtkDesktop::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "corvelle");
  if (!opts_.userScript.empty()) {
    WebKitUserScript* us = webkit_user_script_new(opts_.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Compositing buys nothing for this UI and costs tens of megabytes.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page's console lines go to standard output when asked for, for diagnosis.
  if (const char* c = std::getenv("CORVELLE_WEBVIEW_CONSOLE"); c && *c && std::string_view(c) != "0")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  GdkRGBA bg{((opts_.backgroundRGBA >> 24) & 0xFF) / 255.0, ((opts_.backgroundRGBA >> 16) & 0xFF) / 255.0,
             ((opts_.backgroundRGBA >> 8) & 0xFF) / 255.0, (opts_.backgroundRGBA & 0xFF) / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktop::onDecidePolicy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkDesktop::onButtonPress), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkDesktop::onWebProcessGone), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  gtk_window_set_decorated(GTK_WINDOW(window_), opts_.frameless ? FALSE : TRUE);
  // The web view's own background alone leaves GTK grey on screen until the first paint.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = text::format("window{background-color:#%02X%02X%02X;}", (opts_.backgroundRGBA >> 24) & 0xFF,
                                  (opts_.backgroundRGBA >> 16) & 0xFF, (opts_.backgroundRGBA >> 8) & 0xFF);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktop::onDelete), this);
  if (opts_.maximised) gtk_window_maximize(GTK_WINDOW(window_));

  {
    std::lock_guard lock(shared_->mu);
    shared_->view = view_;
  }
  auto sh = shared_;
  auto sub = app.events().subscribe([sh](const EventRecord& rec) {
    post(sh, "window.__corvelle&&window.__corvelle.event(" + jsonText(rec.name) + "," + rec.dataJson + ")", true);
  });
  std::string start = std::string(kOrigin) + (opts_.url.starts_with("/") ? "" : "/") + opts_.url;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_main();

  g_source_remove(sigInt);
  g_source_remove(sigTerm);
  app.events().unsubscribe(sub);
  {
    // Calls already running finish first (a started method runs to its end),
    // within a bound, before the services they use are shut down.
    std::unique_lock lock(shared_->mu);
    shared_->closed = true;
    shared_->view = nullptr;
    shared_->outbox.clear();
    shared_->idle.wait_for(lock, std::chrono::seconds(5), [this] { return shared_->inFlight == 0; });
  }
  app.shutdown();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(ctx);
  // Lets GTK finish tearing the window down before the process goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return {};
}

}  // namespace

bool desktopAvailable() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

std::unique_ptr<Transport> makeDesktopTransport(const WindowOptions& options) {
  return std::make_unique<GtkDesktop>(options);
}

}  // namespace corvelle::shell
