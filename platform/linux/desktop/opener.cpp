// The opener on GIO: default handlers through g_app_info_launch_default_for_uri,
// reveal through the file manager's D-Bus interface.
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>

namespace platform::opener {

namespace {

IoError from_gerror(GError* error) {
  IoError out = IoError::custom(IoKind::Other, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return out;
}

std::string to_uri(std::string_view target) {
  if (target.find("://") != std::string_view::npos) return std::string(target);
  GFile* file = g_file_new_for_path(std::string(target).c_str());
  char* uri = g_file_get_uri(file);
  std::string out(uri);
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

IoResult<void> open(std::string_view target) {
  if (target.find("://") == std::string_view::npos && !g_file_test(std::string(target).c_str(), G_FILE_TEST_EXISTS))
    return std::unexpected(IoError::custom(IoKind::NotFound, "path does not exist"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(to_uri(target).c_str(), nullptr, &error)) return std::unexpected(from_gerror(error));
  return {};
}

IoResult<bool> reveal(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const std::string uri = to_uri(file.string());
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
  }
  if (error) g_error_free(error);
  auto opened = open(file.parent_path().string());
  if (!opened) return std::unexpected(opened.error());
  return false;
}

}  // namespace platform::opener
