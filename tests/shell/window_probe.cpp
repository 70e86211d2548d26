// Runs the desktop application on the real page and drives it like a user: once the page has
// loaded, the script file given as the first argument runs in the page as the body of an async
// function; it may ask the probe, through `probe(request)`, for real key presses and mouse
// clicks on the window, or for keys typed into the X server by xdotool. The folder picker is
// answered with QUORLITH_PICK. The probe prints one line, "result " and the script's answer as
// JSON (a text answer as it is, or "error " and the failure), then closes the window. A script
// still running when the window goes (the desktop ended by a signal) gives no line: the desktop
// ends as it ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gdk/gdkx.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "shell/desktop.h"
#include "shell/handles.h"

namespace {

using quorlith::util::Json;

GtkWindow* g_main = nullptr;
WebKitWebView* g_view = nullptr;
Json g_pickers = Json::array();  // what the probe saw of each folder picker
bool g_ran = false;
bool g_closing = false;  // the window is going: what happens to the script is no answer

[[noreturn]] void finish(const std::string& line, int status) {
  std::printf("%s\n", line.c_str());
  std::fflush(nullptr);
  std::_Exit(status);
}

GdkDevice* device(bool keyboard) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

// A key press and release as the toolkit would deliver them from the keyboard.
void press_key(const std::string& name) {
  guint state = 0;
  std::string key = name;
  if (key.starts_with("Shift+")) {
    state = GDK_SHIFT_MASK;
    key = key.substr(6);
  }
  guint keyval = gdk_keyval_from_name(key.c_str());
  if (keyval == GDK_KEY_VoidSymbol) finish("error no key named " + name, 2);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n);
  const guint16 code = n > 0 ? keys[0].keycode : 0;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(g_main))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, device(true));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// A left click at a point of the page (CSS pixels, the view's own coordinates).
void click(double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(g_view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, device(false));
    gtk_widget_event(GTK_WIDGET(g_view), event);
    gdk_event_free(event);
  }
}

// The picker's answer, given once it has QUORLITH_PICK selected: it selects a folder only when the
// listing of the folder above has loaded, which on a busy machine comes late (an answer after a
// fixed wait chose the folder above). Answered anyway after 30 s, so that the test fails on it.
struct PickAnswer {
  GtkDialog* picker;
  int polls_left = 600;
};

gboolean answer_picker(gpointer data) {
  auto* answer = static_cast<PickAnswer*>(data);
  const char* chosen = std::getenv("QUORLITH_PICK");
  bool ready = chosen == nullptr;
  if (chosen) {
    const quorlith_app::shell::Ref<gchar> name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(answer->picker))};
    ready = name && std::string(name.get()) == chosen;
  }
  if (!ready && --answer->polls_left > 0) return G_SOURCE_CONTINUE;
  gtk_dialog_response(answer->picker, chosen ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete answer;
  return G_SOURCE_REMOVE;
}

// Answers a picker the moment it shows: records whether it is modal to the main window, then
// chooses QUORLITH_PICK.
gboolean watch_pickers(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkWindow* picker = GTK_WINDOW(w->data);
    if (g_object_get_data(G_OBJECT(picker), "seen")) continue;
    g_object_set_data(G_OBJECT(picker), "seen", picker);
    g_pickers.push_back(Json{{"modal", gtk_window_get_modal(picker) == TRUE},
                             {"parent", gtk_window_get_transient_for(picker) == g_main}});
    const char* folder = std::getenv("QUORLITH_PICK");
    if (folder) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(picker), folder);
    g_timeout_add(50, answer_picker, new PickAnswer{GTK_DIALOG(picker)});
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

struct Pending {
  quorlith_app::shell::PendingReply reply;
  std::string answer;
  std::string shot;                               // a file to write the visible page to first
  std::vector<std::vector<std::string>> xdotool;  // xdotool runs still to make, in order
};

void send(Pending* r) {
  r->reply.resolve(r->answer);
  delete r;
}

// Let the page see the events before the script goes on.
void send_soon(Pending* r) {
  g_timeout_add(
      150,
      +[](gpointer p) -> gboolean {
        send(static_cast<Pending*>(p));
        return G_SOURCE_REMOVE;
      },
      r);
}

// Runs the pending xdotool commands one after the other without blocking the main loop, which
// must go on reading the X events they cause; a command that fails answers the script with an
// error.
void next_xdotool(Pending* r) {
  if (r->xdotool.empty()) return send_soon(r);
  std::vector<std::string> args = std::move(r->xdotool.front());
  r->xdotool.erase(r->xdotool.begin());
  std::vector<char*> argv{const_cast<char*>("xdotool")};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                     &error)) {
    r->answer = quorlith::util::to_compact(Json{{"error", error ? error->message : "xdotool did not start"}});
    g_clear_error(&error);
    return send(r);
  }
  g_child_watch_add(
      pid,
      +[](GPid child, gint status, gpointer p) {
        g_spawn_close_pid(child);
        auto* pending = static_cast<Pending*>(p);
        if (!g_spawn_check_wait_status(status, nullptr)) {
          pending->answer = quorlith::util::to_compact(Json{{"error", "xdotool failed"}});
          return send(pending);
        }
        next_xdotool(pending);
      },
      r);
}

// The page's requests: {xkeys: [...]} (real X key events: xdotool gives the window the X input
// focus, then types the keys, in xdotool's names such as "Tab", "shift+Tab", "Return", "1",
// through the XTEST extension as a keyboard would), {keys: [...]}, {click: [x, y]},
// {pickers: true}, {icons: true},
// {window: true} (the window's size and whether the toolkit is asked for its dark variant),
// {resize: [w, h]} (as a window manager would ask; the toolkit keeps to the minimum size), and
// {shot: "name.png"}, the visible page written under QUORLITH_SHOTS.
void on_probe(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  const quorlith_app::shell::Ref<gchar> text(jsc_value_to_json(message, 0));
  auto request = quorlith::util::parse_json(text ? text.get() : "null");
  Json answer = nullptr;
  if (request && request->is_object()) {
    if (request->contains("keys"))
      for (const auto& key : (*request)["keys"]) press_key(key.get<std::string>());
    if (request->contains("click")) click((*request)["click"][0].get<double>(), (*request)["click"][1].get<double>());
    if (request->contains("pickers")) answer = g_pickers;
    if (request->contains("resize"))
      gtk_window_resize(g_main, (*request)["resize"][0].get<int>(), (*request)["resize"][1].get<int>());
    if (request->contains("window")) {
      gint width = 0, height = 0;
      gtk_window_get_size(g_main, &width, &height);
      gboolean dark = FALSE;
      g_object_get(gtk_widget_get_settings(GTK_WIDGET(g_main)), "gtk-application-prefer-dark-theme", &dark, nullptr);
      answer = Json{{"size", Json::array({width, height})}, {"dark", dark == TRUE}};
    }
    if (request->contains("icons")) {
      Json sizes = Json::array();
      GList* icons = gtk_window_get_icon_list(g_main);
      for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
      g_list_free(icons);
      GList* defaults = gtk_window_get_default_icon_list();
      Json fallback = Json::array();
      for (GList* i = defaults; i; i = i->next) fallback.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
      g_list_free(defaults);
      answer = Json{{"window", sizes}, {"default", fallback}};
    }
  }
  auto* pending = new Pending{{reply, jsc_value_get_context(message)}, quorlith::util::to_compact(answer), "", {}};
  if (request && request->is_object() && request->contains("xkeys")) {
    const auto window = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(g_main)));
    pending->xdotool.push_back({"windowfocus", "--sync", std::to_string(window)});
    std::vector<std::string> type{"key", "--delay", "60"};
    for (const auto& key : (*request)["xkeys"]) type.push_back(key.get<std::string>());
    pending->xdotool.push_back(std::move(type));
    return next_xdotool(pending);
  }
  if (request && request->is_object() && request->contains("shot")) {
    const char* dir = std::getenv("QUORLITH_SHOTS");
    pending->shot = (std::filesystem::path(dir ? dir : ".") / (*request)["shot"].get<std::string>()).string();
    webkit_web_view_get_snapshot(
        g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer p) {
          auto* r = static_cast<Pending*>(p);
          if (cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
            cairo_surface_write_to_png(shot, r->shot.c_str());
            cairo_surface_destroy(shot);
          }
          send(r);
        },
        pending);
    return;
  }
  send_soon(pending);
}

constexpr const char* kHelpers = R"JS(
const probe = (request) => window.webkit.messageHandlers.probe.postMessage(request).then((t) => JSON.parse(t));
const $ = (sel) => document.querySelector(sel);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const until = async (what, test, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error('waited in vain for ' + what);
    await sleep(50);
  }
};
const press = (...keys) => probe({ keys });
const xpress = async (...xkeys) => {
  const answer = await probe({ xkeys });
  if (answer && answer.error) throw new Error(answer.error);
};
const click = async (sel) => {
  const e = await until(sel, () => $(sel));
  e.scrollIntoView({ block: 'center' });
  const r = e.getBoundingClientRect();
  await probe({ click: [r.left + r.width / 2, r.top + r.height / 2] });
};
const text = (sel) => ($(sel) ? $(sel).innerText : null);
)JS";

void run_script(const std::string& body) {
  const std::string function = std::string(kHelpers) + body;
  webkit_web_view_call_async_javascript_function(
      g_view, function.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer) {
        // A script cut off as the desktop ends (a signal, say): the desktop's own exit decides.
        if (g_closing) return;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) finish(std::string("error ") + (error ? error->message : "no result"), 2);
        // A script that answers JSON text keeps its key order; other values cross as objects.
        gchar* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        const std::string line = std::string("result ") + (json ? json : "null");
        g_free(json);
        finish(line, 0);
      },
      nullptr);
}

}  // namespace

namespace quorlith_app::page {
const EmbeddedFiles& ui_files();
}

int main(int argc, char** argv) {
  if (argc != 2) finish("error usage: window_probe SCRIPT.js", 2);
  auto body = quorlith::util::read_file(argv[1]);
  if (!body) finish("error cannot read " + std::string(argv[1]), 2);
  static const std::string script = *body;
  quorlith_app::shell::DesktopOptions options;
  options.files = &quorlith_app::page::ui_files();
  options.on_window = [](GtkWindow* window, WebKitWebView* view) {
    g_main = window;
    g_view = view;
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_closing = true; }), nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::probe", G_CALLBACK(on_probe), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "probe", nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED || g_ran) return;
                       g_ran = true;
                       gtk_widget_grab_focus(GTK_WIDGET(g_view));
                       run_script(script);
                     }),
                     nullptr);
    g_timeout_add(100, watch_pickers, nullptr);
    g_timeout_add_seconds(
        240, +[](gpointer) -> gboolean { finish("error the script did not finish", 3); }, nullptr);
  };
  return quorlith_app::shell::run_desktop(options);
}
