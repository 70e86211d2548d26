// Owning handles for what the toolkit hands us (GLib, GTK and WebKit objects, texts, errors,
// signal connections, main-loop sources): each is released once, by the function its type
// needs, on every way out of the scope that holds it. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace quorlith_app::shell {

// How a reference of `T` is taken and dropped; GObjects unless said otherwise below.
template <typename T>
struct RefTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
};
// Types released by a function of their own; texts the toolkit gives away (g_build_filename,
// jsc_value_to_json …) by g_free; a list's cells, not what they point to.
template <typename T, void (*Release)(T*)>
struct ReleasedBy {
  static void unref(T* p) { Release(p); }
};
inline void free_text(gchar* text) { g_free(text); }
template <>
struct RefTraits<gchar> : ReleasedBy<gchar, free_text> {};
template <>
struct RefTraits<GError> : ReleasedBy<GError, g_error_free> {};
template <>
struct RefTraits<GList> : ReleasedBy<GList, g_list_free> {};
template <>
struct RefTraits<SoupMessageHeaders> : ReleasedBy<SoupMessageHeaders, soup_message_headers_unref> {};
template <>
struct RefTraits<WebKitUserScript> : ReleasedBy<WebKitUserScript, webkit_user_script_unref> {};
template <>
struct RefTraits<WebKitScriptMessageReply> : ReleasedBy<WebKitScriptMessageReply, webkit_script_message_reply_unref> {
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* p) { return webkit_script_message_reply_ref(p); }
};

template <typename T>
struct Unref {
  void operator()(T* p) const { RefTraits<T>::unref(p); }
};

// One reference of a `T` (or the whole of it, for texts and errors). Made from a pointer, it
// adopts the reference the pointer came with; `release()` hands it on to a call that takes it.
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// A reference of our own to an object someone else holds.
template <typename T>
Ref<T> share(T* p) {
  return Ref<T>(p ? RefTraits<T>::ref(p) : nullptr);
}

// A text the toolkit gave away, as a string (empty for none).
inline std::string take_text(gchar* text) {
  const Ref<gchar> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// A signal handler connected while this lives. It keeps the object alive so that the handler
// can be removed at the end, unless the object's own end removed it first. Handlers without
// data (or with data that lives as long as the program) need none: they end with their object.
class Connection {
 public:
  Connection() = default;
  Connection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : object_(G_OBJECT(g_object_ref(instance))), id_(g_signal_connect(instance, signal, handler, data)) {}
  Connection(Connection&& other) noexcept : object_(std::move(other.object_)), id_(std::exchange(other.id_, 0)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      disconnect();
      object_ = std::move(other.object_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Connection() { disconnect(); }

  void disconnect() {
    if (object_ && id_ && g_signal_handler_is_connected(object_.get(), id_))
      g_signal_handler_disconnect(object_.get(), id_);
    id_ = 0;
    object_.reset();
  }

 private:
  Ref<GObject> object_;
  gulong id_ = 0;
};

// A main-loop source attached while this lives, for a source that never removes itself.
class Source {
 public:
  explicit Source(guint id) : id_(id) {}
  Source(Source&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Source& operator=(Source&&) = delete;
  ~Source() {
    if (id_) g_source_remove(id_);
  }

 private:
  guint id_;
};

// A page call waiting for its answer: the reply and the script context it is answered in.
// Answered at most once; one dropped unanswered answers the page with undefined.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context) : reply_(share(reply)), context_(share(context)) {}
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) noexcept = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Resolves the page's promise with `text` as a string (the page parses what is JSON).
  void resolve(const std::string& text) {
    if (!reply_) return;
    const Ref<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    done();
  }
  // Rejects the page's promise with `text`.
  void reject(const std::string& text) {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_.get(), text.c_str());
    done();
  }

 private:
  void done() {
    reply_.reset();
    context_.reset();
  }

  Ref<WebKitScriptMessageReply> reply_;
  Ref<JSCContext> context_;
};

}  // namespace quorlith_app::shell
