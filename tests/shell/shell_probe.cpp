// Runs the desktop application on the fixture page and prints the page's title once it starts
// with "done " (the page's report of its command calls), then closes the window.
#include <cstdio>
#include <cstring>

#include "shell/desktop.h"

namespace quorlith_app::page {
const EmbeddedFiles& shell_page_files();
}

int main() {
  quorlith_app::shell::DesktopOptions options;
  options.files = &quorlith_app::page::shell_page_files();
  options.on_window = [](GtkWindow* window, WebKitWebView* view) {
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                       const char* title = webkit_web_view_get_title(v);
                       if (!title || std::strncmp(title, "done ", 5) != 0) return;
                       std::printf("window %s\n%s\n", gtk_window_get_title(GTK_WINDOW(w)), title);
                       gtk_widget_destroy(GTK_WIDGET(w));
                     }),
                     window);
    g_timeout_add_seconds(
        90,
        +[](gpointer) -> gboolean {
          std::fputs("the page never reported\n", stderr);
          std::fflush(nullptr);
          std::_Exit(3);
        },
        nullptr);
  };
  return quorlith_app::shell::run_desktop(options);
}
