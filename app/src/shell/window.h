// The window "main": a WebKitGTK view on the embedded front end, served under our own scheme
// with its security policy, and the page's command channel. Main thread only, except where a
// function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/answer.h"
#include "jobs/app.h"
#include "page/files.h"
#include "shell/handles.h"

namespace quorlith_app::shell {

// The origin every page of ours has; nothing else may be shown.
inline constexpr std::string_view kScheme = "quorlith";
inline constexpr std::string_view kOrigin = "quorlith://app";
// The application identifier: WebKit's per-user folders are named after it.
inline constexpr std::string_view kAppId = "io.corvendrake.quorlith";

// Runs `fn` on the main thread (from any thread); `fn` must not throw.
void on_main(std::function<void()> fn);

class MainWindow {
 public:
  // Answers a request of the web view for our scheme from the current window's files.
  static void serve(WebKitURISchemeRequest* request, gpointer self);

  // Opens the window "main" on "index.html". The files must outlive the window.
  explicit MainWindow(const page::EmbeddedFiles& files);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // The shared state every command but pick_folder receives; none until the start-up sets it.
  void set_app(std::shared_ptr<jobs::App> app) { app_ = std::move(app); }
  const std::shared_ptr<jobs::App>& app() const { return app_; }

  // The open window "main", or none once it is closed.
  static MainWindow* current();

  // Asks the desktop for the user's attention (the urgency hint until the window has focus).
  void request_attention();

  // From a command worker: shows a folder picker on the main thread and waits until it is
  // closed. The chosen folder's path, or none (cancelled, or not a local path).
  static std::optional<std::string> pick_folder();

 private:
  static gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  // Answers the page call `id` once, if it still waits.
  void answer(uint64_t id, const Answer& answer);

  const page::EmbeddedFiles& files_;
  const std::string policy_;
  // The toolkit owns the window (until it is destroyed) and the window its view.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Connection calls_;                  // the page's command calls, answered through this window
  Connection destroyed_;              // the window's end, which ends the event loop
  Ref<GtkFileChooserNative> picker_;  // the one open folder picker
  // Page calls a command worker is answering, by call number; released with the window.
  std::map<uint64_t, PendingReply> waiting_;
  uint64_t next_call_ = 0;
  std::shared_ptr<jobs::App> app_;
};

}  // namespace quorlith_app::shell
