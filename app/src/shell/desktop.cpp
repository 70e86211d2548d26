#include "shell/desktop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glib-unix.h>

#include "jobs/app.h"
#include "jobs/instance.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/runtime.h"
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

// Builds the one App and starts its background jobs. There is no resource folder to record
// an engine folder from: the tools are found beside the executable and on the system.
void setup_app(MainWindow& window, const std::filesystem::path& home) {
  auto app = jobs::App::open(home);
  // Servers an earlier run left behind when it was killed are ours to stop.
  app->stop_left_servers();
  app->load_in_background();
  app->watch->resume();
  app->update->start_automatic();
  app->schedule->on_attention(notify_attention);
  app->schedule->run();
  window.set_app(std::move(app));
}

// The final exit: a model runtime this program started is stopped.
void on_exit(const std::shared_ptr<jobs::App>& app) {
  if (app) app->on_exit();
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
  auto instance = jobs::InstanceLock::take(home);
  if (!instance) {
    const bool raised = jobs::InstanceLock::raise_holder(home);
    std::fprintf(stderr, "%s%s\n", instance.error().chain().c_str(), raised ? "; its window was brought forward" : "");
    return raised ? 0 : 1;
  }
  std::shared_ptr<jobs::App> app;
  {
    MainWindow window(*options.files);
    setup_app(window, home);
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
