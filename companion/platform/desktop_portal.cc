/*
 * Shows the desktop's file chooser over D-Bus and blocks until the user answers. The OpenFile call
 * returns just a request handle; the answer comes later as a Response signal on that request
 * object. portal_pick therefore subscribes to the path it predicts from its token before calling,
 * then turns the thread's private main context until on_response has filled the shared Response.
 * The response code then decides between a path, an empty string and an exception.
 */
#include "companion/platform/desktop_portal.h"

#include <stdexcept>

#include "companion/platform/system_dialogs.h"

namespace companion {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

// The portal's Response signal for one request, once it has arrived.
struct Response {
  bool arrived = false;
  // Starting at 2 makes a signal with an unexpected signature, which on_response marks as arrived
  // but does not unpack, end as a failed dialog.
  guint32 code = 2;  // 0 chosen, 1 cancelled, anything else failed
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  // A second signal would overwrite `results` and leak the reference already held there.
  if (response->arrived) return;
  response->arrived = true;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    // The "@" form hands over a new reference to the dictionary, which portal_pick releases.
    g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
  }
}

// A main context of this thread's own while the dialog is open, so the Response signal is
// dispatched here and nowhere else.
class OwnMainContext {
 public:
  OwnMainContext() : context_(g_main_context_new()) {
    // GDBus delivers a signal to the context that was thread-default at subscription, so this push
    // must come before any ResponseListener is made.
    g_main_context_push_thread_default(context_);
  }
  ~OwnMainContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // TRUE blocks until a source is ready, so the waiting loop does not spin.
  void iterate() { g_main_context_iteration(context_, TRUE); }

 private:
  GMainContext* context_;
};

// Listens for the Response signal on the request object `path` while it lives.
class ResponseListener {
 public:
  // `response` is passed as a raw pointer and must outlive the subscription.
  ResponseListener(GDBusConnection* bus, const std::string& path, Response& response)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(
            bus, PORTAL, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr)) {}
  ~ResponseListener() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  ResponseListener(const ResponseListener&) = delete;
  ResponseListener& operator=(const ResponseListener&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

// The request object the portal will use for `token`: the caller's unique bus name without
// its ":" and with "." as "_".
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The + 1 skips the ":", so ":1.42" with token "t" gives
  // "/org/freedesktop/portal/desktop/request/1_42/t".
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

// Returns a floating reference, which the g_variant_new call in portal_pick takes over.
GVariant* options(const std::string& kind, const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&builder, "{sv}", "accept_label",
                        g_variant_new_string(dialog_texts(kind).button));
  g_variant_builder_add(&builder, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (kind == "folder") {
    g_variant_builder_add(&builder, "{sv}", "directory", g_variant_new_boolean(TRUE));
  } else {
    g_variant_builder_add(&builder, "{sv}", "filters",
                          g_variant_new_parsed("[('Review records (*.jsonl)', [(uint32 0, "
                                               "'*.jsonl')]), ('All files', [(uint32 0, '*')])]"));
    g_variant_builder_add(
        &builder, "{sv}", "current_filter",
        g_variant_new_parsed("('Review records (*.jsonl)', [(uint32 0, '*.jsonl')])"));
  }
  return g_variant_builder_end(&builder);
}

// True when `error` says nothing on the bus answers as a file-chooser portal.
bool portal_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// The one local file named in the portal's `results`.
std::string chosen_path(GVariant* results) {
  const gchar** uris = nullptr;
  // "^a&s" allocates just the array; its strings still belong to `results`. That is why g_free
  // suffices and `results` must stay alive until the URI is converted.
  if (results == nullptr || !g_variant_lookup(results, "uris", "^a&s", &uris) || uris == nullptr ||
      uris[0] == nullptr) {
    g_free(uris);
    throw std::runtime_error("The portal named no file.");
  }
  gchar* filename = g_filename_from_uri(uris[0], nullptr, nullptr);
  g_free(uris);
  if (filename == nullptr) throw std::runtime_error("The portal named no local file.");
  std::string path(filename);
  g_free(filename);
  return path;
}

}  // namespace

std::optional<std::string> portal_pick(GDBusConnection* bus, const std::string& kind) {
  // Declaration order matters: the listener is destroyed first, while the response it points to
  // and the context it uses still exist.
  OwnMainContext context;
  Response response;
  std::string token = "ombriel" + std::to_string(g_random_int());
  std::string expected = request_path(bus, token);
  std::optional<ResponseListener> listener;
  listener.emplace(bus, expected, response);

  GError* error = nullptr;
  // G_MAXINT means the call has no timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, PORTAL, PORTAL_PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ss@a{sv})", "", dialog_texts(kind).title, options(kind, token)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
  if (error != nullptr) {
    bool missing = portal_missing(error);
    // Copied because g_error_free also frees the message.
    std::string message = error->message;
    g_error_free(error);
    if (missing) return std::nullopt;
    throw std::runtime_error(message);
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // Portals older than the handle_token option choose their own request object.
  if (expected != handle) {
    listener.reset();
    listener.emplace(bus, handle, response);
  }
  // `handle` points into `reply`, so this has to wait until the path has been compared and
  // subscribed to.
  g_variant_unref(reply);
  while (!response.arrived) context.iterate();
  listener.reset();

  // Frees the results on each way out below, including the throws; chosen_path has copied its
  // string by then.
  struct Release {
    GVariant* results;
    ~Release() {
      if (results) g_variant_unref(results);
    }
  } release{response.results};
  if (response.code == 1) return std::string();
  if (response.code != 0) throw std::runtime_error("The portal's dialog failed.");
  return chosen_path(response.results);
}

}  // namespace companion
