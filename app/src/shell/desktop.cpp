#include "shell/desktop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glib-unix.h>

#include "jobs/app.h"
#include "jobs/start.h"
#include "quorlith/model/runtime.h"
#include "quorlith/util/run_folder.h"
#include "shell/handles.h"
#include "shell/window.h"

namespace quorlith_app::shell {

namespace {

// Called on the scan thread after a scheduled scan found something; the count is not used.
void notify_attention(uint64_t) {
  on_main([] {
    if (MainWindow* window = MainWindow::current()) window->request_attention();
  });
}

// A second start on the same data home asks this one to come forward.
gboolean bring_forward(gpointer) {
  if (MainWindow* window = MainWindow::current()) gtk_window_present(window->window());
  return G_SOURCE_CONTINUE;
}

// A logout, `kill` or Ctrl+C: the program ends as closing its window ends it, through on_exit.
gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// A data home that is not ours runs nothing: the window opens to say why.
void show_refusal(MainWindow& window, const std::string& refusal) {
  GtkWidget* box = gtk_message_dialog_new(window.window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", refusal.c_str());
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

// The final exit: a model runtime this program started is stopped.
void on_exit(const std::shared_ptr<jobs::App>& app) {
  if (app) app->on_exit();
  quorlith::util::remove_run_folder();
}

}  // namespace

int run_desktop(const DesktopOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Quorlith failed to start: no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)\n", stderr);
    return 101;
  }
  const std::filesystem::path home = quorlith::runtime::home();
  // Before the lock is taken: a second start may ask us to come forward as soon as we hold it.
  // (SIGUSR1 is WebKit's: its JavaScript engine stops threads with it.)
  const Source raise_requests(g_unix_signal_add(SIGUSR2, bring_forward, nullptr));
  const Source quit_requests[] = {Source(g_unix_signal_add(SIGTERM, quit, nullptr)),
                                  Source(g_unix_signal_add(SIGHUP, quit, nullptr)),
                                  Source(g_unix_signal_add(SIGINT, quit, nullptr))};
  // There is no resource folder to record an engine folder from: the tools are found beside
  // the executable and on the system.
  auto started = jobs::start_up(home, notify_attention);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return started.error().raised ? 0 : 1;
  }
  if (started->app->refusal) std::fprintf(stderr, "quorlith: %s\n", started->app->refusal->c_str());
  std::shared_ptr<jobs::App> app;
  {
    MainWindow window(*options.files);
    window.set_app(started->app);
    if (started->app->refusal) show_refusal(window, *started->app->refusal);
    started->app.reset();
    if (options.on_window) options.on_window(window.window(), window.view());
    gtk_main();
    app = window.app();
  }
  on_exit(app);
  // The job threads end with the process: leave without tearing down what they still use.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quorlith_app::shell
