#include "shell/window.h"

#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "quorlith/util/json.h"

namespace quorlith::embedded {
std::string_view window_icon_png();
}

namespace quorlith_app::shell {

namespace {

using quorlith::util::Json;

MainWindow* g_current = nullptr;  // main thread only

// Installed before any script of the page runs. The page calls window.__QUORLITH__.invoke(name,
// args): a promise of the JSON answer, rejected with the error text. Answers cross as JSON text
// and are parsed here: a value handed across as an object loses its key order on the way.
constexpr const char* kInvokeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.quorlith;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (name, args) =>
    Promise.resolve()
      .then(() => channel.postMessage({ name: String(name), args: args === undefined ? {} : args }))
      .catch((e) => { throw text(e); })
      .then((answer) => JSON.parse(answer));
  Object.defineProperty(window, '__QUORLITH__', { value: Object.freeze({ invoke }) });
})();)JS";

constexpr GdkRGBA kBackground = {5 / 255.0, 7 / 255.0, 6 / 255.0, 1.0};

// One context for every window of the program, kept until the process ends: WebKit's own
// per-user data and cache go under folders named after the application identifier (not the
// program's name), and our scheme is registered once.
WebKitWebContext* web_context() {
  static WebKitWebContext* context = [] {
    const std::string id(kAppId);
    const Ref<gchar> data(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
    const Ref<gchar> cache(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
    const Ref<WebKitWebsiteDataManager> manager(
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.get(),
                                                 "base-cache-directory", cache.get(), nullptr)));
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager.get());
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(made, scheme.c_str(), &MainWindow::serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return made;
  }();
  return context;
}

Ref<GdkPixbuf> pixbuf_from_png(std::string_view png) {
  const Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr))
    return nullptr;
  return share(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The window's icons: the compiled-in 32 x 32 picture as every window's default, and the page's
// logo at the sizes a desktop shows (sharp: the logo is pixel art).
void set_icons(GtkWindow* window, const page::EmbeddedFiles& files) {
  if (const Ref<GdkPixbuf> icon = pixbuf_from_png(quorlith::embedded::window_icon_png()))
    gtk_window_set_default_icon(icon.get());
  const page::EmbeddedFile* logo = page::lookup(files, "/lith.png");
  auto bytes = logo && logo->path == "/lith.png" ? page::decompress(*logo) : quorlith::fail("no logo");
  const Ref<GdkPixbuf> full = bytes ? pixbuf_from_png(*bytes) : nullptr;
  if (!full) return;
  std::vector<Ref<GdkPixbuf>> sizes;
  Ref<GList> icons;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    sizes.emplace_back(
        gdk_pixbuf_scale_simple(full.get(), size, size, size < 64 ? GDK_INTERP_BILINEAR : GDK_INTERP_NEAREST));
    icons.reset(g_list_append(icons.release(), sizes.back().get()));
  }
  gtk_window_set_icon_list(window, icons.get());
}

bool ours(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

}  // namespace

void on_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

MainWindow::MainWindow(const page::EmbeddedFiles& files)
    : files_(files), policy_(page::content_security_policy(files)) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebContext* context = web_context();
  const Ref<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const Ref<WebKitUserScript> script(webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                            nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  calls_ =
      Connection(content.get(), "script-message-with-reply-received::quorlith", G_CALLBACK(&MainWindow::on_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "quorlith", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_web_view_set_background_color(view_, &kBackground);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), nullptr);
  // The page has its own confirmation box: alert, confirm and prompt show nothing (confirm
  // answers no), and there is no browser menu (Back, Reload, Save Image As).
  g_signal_connect(view_, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                     const auto type = webkit_script_dialog_get_dialog_type(dialog);
                     if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                     if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Quorlith");
  gtk_window_set_role(window_, "main");
  gtk_window_set_default_size(window_, 1180, 760);
  set_icons(window_, files_);
  GdkGeometry minimum{};
  minimum.min_width = 940;
  minimum.min_height = 620;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // The page's own background, shown before it paints.
  const Ref<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #050706; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The hint stays until the user comes to the window.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWindow* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(w, FALSE);
                     return FALSE;
                   }),
                   nullptr);
  destroyed_ = Connection(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                            if (g_current == self) g_current = nullptr;
                            gtk_main_quit();
                          }),
                          this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_current = this;
  // The scheme handler is the context's, shared by every view: it serves the current window's files.
  webkit_web_view_load_uri(view_, fmt::format("{}/index.html", kOrigin).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  if (g_current == this) {
    g_current = nullptr;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

MainWindow* MainWindow::current() { return g_current; }

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer) {
  MainWindow* self = g_current;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string key = take_text(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const page::EmbeddedFile* file = self && ours(uri) ? page::lookup(self->files_, key) : nullptr;
  auto bytes = file ? page::decompress(*file) : quorlith::fail("no such file {}", key);
  if (!bytes) {
    const Ref<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().chain().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = bytes->size();
  const Ref<GInputStream> stream(g_memory_input_stream_new_from_data(g_memdup2(bytes->data(), size), size, g_free));
  const Ref<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(page::media_type(file->path)).c_str());
  Ref<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Security-Policy", self->policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean MainWindow::on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  PendingReply pending(reply, jsc_value_get_context(message));
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || !ours(uri)) {
    pending.reject("command calls are only taken from the application's own page");
    return TRUE;
  }
  const Ref<gchar> text(jsc_value_to_json(message, 0));
  auto parsed = quorlith::util::parse_json(text ? text.get() : "null");
  if (!parsed || !parsed->is_object() || !(*parsed)["name"].is_string()) {
    pending.reject("a command call needs a command name");
    return TRUE;
  }
  const std::string name = (*parsed)["name"].get<std::string>();
  Json args = parsed->contains("args") ? std::move((*parsed)["args"]) : Json::object();
  // The reply stays here: it and its script context are answered and released on the main thread.
  const uint64_t id = self->next_call_++;
  self->waiting_.emplace(id, std::move(pending));
  CommandCall call{
      std::move(args),
      [id](Answer answer) {
        on_main([id, answer = std::move(answer)] {
          if (MainWindow* window = current()) window->answer(id, answer);
        });
      },
      &MainWindow::pick_folder,
  };
  if (!dispatch_command(name, std::move(call), self->app_))
    self->answer(id, std::unexpected(fmt::format("command `{}` not found", name)));
  return TRUE;
}

void MainWindow::answer(uint64_t id, const Answer& answer) {
  auto waiting = waiting_.extract(id);
  if (waiting.empty()) return;
  // The JSON text itself; the page's bridge parses it (never script source built by us).
  if (answer)
    waiting.mapped().resolve(quorlith::util::to_compact(*answer));
  else
    waiting.mapped().reject(answer.error());
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No second window, and no page that is not ours.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !ours(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void MainWindow::request_attention() { gtk_window_set_urgency_hint(window_, TRUE); }

std::optional<std::string> MainWindow::pick_folder() {
  using Chosen = std::promise<std::optional<std::string>>;
  auto chosen = std::make_shared<Chosen>();
  auto outcome = chosen->get_future();
  on_main([chosen] {
    // One picker at a time: a second request while one is open answers none.
    MainWindow* self = current();
    if (!self || self->picker_) {
      chosen->set_value(std::nullopt);
      return;
    }
    self->picker_.reset(
        gtk_file_chooser_native_new(nullptr, self->window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    GtkNativeDialog* picker = GTK_NATIVE_DIALOG(self->picker_.get());
    // Modal to the window: the page behind takes no clicks or keys while it is open.
    gtk_native_dialog_set_modal(picker, TRUE);
    g_signal_connect_data(
        picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            // None for a choice that is not a local path.
            if (const Ref<gchar> name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) path = name.get();
          }
          // Our own copy: the picker, and with it `p`, may go below.
          const auto chosen = *static_cast<std::shared_ptr<Chosen>*>(p);
          chosen->set_value(std::move(path));
          MainWindow* self = current();
          if (self && static_cast<gpointer>(self->picker_.get()) == static_cast<gpointer>(dialog))
            self->picker_.reset();
        }),
        new std::shared_ptr<Chosen>(chosen),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Chosen>*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(picker);
  });
  return outcome.get();
}

}  // namespace quorlith_app::shell
