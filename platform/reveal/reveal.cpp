/*
 * Shows an item in the file manager by asking the session bus first, and falls back to opening the
 * folder that holds it. The item's path becomes a percent-encoded URI for both routes. The
 * fallback goes through the caller's open_uri if one is set, otherwise through GIO's default
 * handler, and its result is what the caller gets.
 */
#include "platform/reveal/reveal.hpp"

#include <gio/gio.h>

namespace orv::reveal {
namespace {

struct Unref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};

// Takes ownership of the error and frees it, so the pointer must not be used afterwards; null
// gives "unknown".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown";
  if (error) g_error_free(error);
  return text;
}

Result<void> open_with_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return fail(EngineErrorKind::Unavailable, error_text(error));
  }
  return {};
}

class FileManagerRevealer final : public Revealer {
 public:
  explicit FileManagerRevealer(FileManagerOptions options) : options_(std::move(options)) {}

  Result<void> reveal(const std::filesystem::path& item) override {
    if (show_items(file_uri(item))) return {};
    // For "/a/b.txt" this opens "/a"; a bare name has no parent and is opened itself.
    const std::filesystem::path parent = item.has_parent_path() ? item.parent_path() : item;
    const std::string uri = file_uri(parent);
    return options_.open_uri ? options_.open_uri(uri) : open_with_default(uri);
  }

 private:
  bool show_items(const std::string& uri) const {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      // Called only to free the error: a failed bus attempt leads to the fallback and is not
      // reported.
      error_text(error);
      return false;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(options_.bound.count()), nullptr, &error);
    if (!reply) {
      error_text(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  FileManagerOptions options_;
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned so that c >> 4 stays within 0 to 15. A space, 0x20, gives "%20".
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::unique_ptr<Revealer> make_file_manager_revealer(FileManagerOptions options) {
  return std::make_unique<FileManagerRevealer>(std::move(options));
}

}  // namespace orv::reveal
