// The desktop opener on Linux, through GIO: the default handler that the
// person's desktop registered for the address's scheme or the file's type
// (mimeapps.list, the same choice `xdg-open` and `gio open` make).
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/opener/opener.hpp"

namespace orv::opener {
namespace {

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const noexcept { Free(p); }
};
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;

Result<void> launch(const std::string& uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  ErrorPtr error(raw);
  return std::unexpected(command_error(EngineErrorKind::Unavailable,
                                       std::string("no program opened it: ") + (error ? error->message : "unknown reason")));
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the path is not absolute"));
  GError* raw = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!uri) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the path has no file address"));
  std::string out(uri);
  g_free(uri);
  return out;
}

// The reveal in flight: the file manager's D-Bus answer decides whether the
// plain folder is opened in its place.
struct Reveal {
  Done done;
  std::string folder_uri;
};

void revealed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (answer) {
    g_variant_unref(answer);
    reveal->done({});
    return;
  }
  // No file manager speaks the interface: open the folder itself.
  reveal->done(launch(reveal->folder_uri));
}

class GioOpener final : public Opener {
 public:
  void open_uri(const std::string& uri, Done done) override { done(launch(uri)); }

  void reveal(const std::filesystem::path& path, Done done) override {
    auto item = file_uri(path);
    if (!item) return done(std::unexpected(item.error()));
    const std::filesystem::path parent = path.has_relative_path() ? path.parent_path() : path;
    auto folder = file_uri(parent);
    if (!folder) return done(std::unexpected(folder.error()));
    // The freedesktop file-manager interface selects the item; asynchronous,
    // so that a slow file manager never holds the main thread.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return done(launch(*folder));
    const char* items[] = {item->c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, revealed,
                           new Reveal{std::move(done), std::move(*folder)});
    g_object_unref(bus);
  }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<GioOpener>(); }

}  // namespace orv::opener
