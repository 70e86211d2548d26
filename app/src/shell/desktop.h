// The desktop half of the program: the window shell, the start-up that builds `App` and its
// background jobs, and the exit.
#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "page/files.h"

namespace quorlith_app::shell {

struct DesktopOptions {
  const page::EmbeddedFiles* files = nullptr;  // the front end served; required
  // Called on the main thread once the window "main" and its web view exist (a test watches
  // its page through them).
  std::function<void(GtkWindow*, WebKitWebView*)> on_window;
};

// Opens the window, starts the application and runs the event loop until the window closes;
// the exit status (101 when the window shell cannot be built).
int run_desktop(const DesktopOptions& options);

}  // namespace quorlith_app::shell
