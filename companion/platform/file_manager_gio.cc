#include <gio/gio.h>

#include <memory>

#include "companion/core/errors.h"
#include "companion/platform/file_manager.h"

namespace companion {

void show_in_file_manager(const std::string& folder) {
  // GIO escapes the path into the URI; the handler receives exactly this one folder.
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(folder.c_str()),
                                                         g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "no reason given";
    g_clear_error(&error);
    throw ValidationError("The file manager could not be opened: " + reason);
  }
}

}  // namespace companion
