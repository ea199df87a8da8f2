/*
 * Remembers where windows were and puts them back. The keeper reads the file, applies the entry
 * under its window's label, and then follows GTK's signals to keep a current geometry in memory.
 * Only a close request or an explicit save writes it out, merged into what the file holds by then.
 * The reader and the writer must agree on the field names and on the ranges accepted, or a saved
 * entry is dropped at the next start.
 */
#include "app/shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include "local-providers/core/json.hpp"
#include "local-providers/engine/settings_io.hpp"
#include "platform/webview/native.hpp"

namespace orv::shell {

namespace {

// The order matters: read_geometry takes the matched fields by their index here.
constexpr json::FieldSpec kGeometryFields[] = {
    {.name = "x"}, {.name = "y"}, {.name = "width"}, {.name = "height"}, {.name = "maximized"}};

std::optional<WindowGeometry> read_geometry(const json::Value& value) {
  auto fields = json::match_record(value, kGeometryFields, "window state");
  if (!fields || !value.as_object()) return std::nullopt;
  // These ranges make the casts to int lossless, and even the far edge fits: 1073741823 + 100000
  // is below INT_MAX.
  auto x = json::read_signed(*(*fields)[0], INT_MIN / 2, INT_MAX / 2);
  auto y = json::read_signed(*(*fields)[1], INT_MIN / 2, INT_MAX / 2);
  auto w = json::read_signed(*(*fields)[2], 1, 100000);
  auto h = json::read_signed(*(*fields)[3], 1, 100000);
  auto m = json::read_bool(*(*fields)[4]);
  // One bad field drops the whole entry, so a width of 0 also discards a valid position.
  if (!x || !y || !w || !h || !m) return std::nullopt;
  return WindowGeometry{static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*w), static_cast<int>(*h), *m};
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto value = json::parse_strict(text);
  if (!value) return states;
  const json::Object* object = value->as_object();
  if (!object) return states;
  for (const auto& member : *object) {
    if (auto g = read_geometry(member.value)) states.insert_or_assign(member.key, *g);
  }
  return states;
}

// The reason for a refusal is lost here; the keeper's constructor reads the file itself because it
// must tell a missing file from a refused one.
WindowStates load_window_states(const std::filesystem::path& file) {
  auto text = read_own_file(file);
  return text ? parse_window_states(*text) : WindowStates{};
}

Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  json::Writer w(2);
  w.begin_object();
  for (const auto& [label, g] : states) {
    w.key(label).begin_object();
    w.key("x").value(g.x).key("y").value(g.y).key("width").value(g.width).key("height").value(g.height);
    w.key("maximized").value(g.maximized);
    w.end_object();
  }
  w.end_object();
  std::string text = w.take();
  text += '\n';

  // The result is not tested: if the folder is still missing, the open below fails and reports it.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window state could not be saved"));
  std::size_t done = 0;
  bool ok = true;
  // A write may take only part of the text, so it goes on from `done`. A result of 0 counts as a
  // failure, as retrying it could loop for ever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression, so that the descriptor is closed even after a failed
  // write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window state could not be saved"));
  }
  return {};
}

std::filesystem::path window_state_path(std::string_view identifier) {
  std::filesystem::path base;
  // A relative or empty value is passed over: with XDG_CONFIG_HOME set to "conf" and HOME to
  // "/home/a", the base is "/home/a/.config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(identifier) / std::string(kWindowStateFile);
}

struct WindowStateKeeper::Impl {
  std::filesystem::path file;
  std::string label;
  // Becomes null by itself when GTK destroys the window, through the weak pointer.
  GtkWindow* window = nullptr;
  // The position and size are those of the unmaximised window, even while `maximized` is true.
  WindowGeometry current;
  // The file was there but not ours to read (not a regular file, too large):
  // it is left as it is and the state is not saved.
  bool leave_file = false;
  std::vector<gulong> signals;
};

namespace {

// A maximised window is skipped, so that its screen-filling size does not replace the one to
// return to.
void record_normal(WindowStateKeeper::Impl* impl) {
  if (!impl->window || gtk_window_is_maximized(impl->window)) return;
  gtk_window_get_position(impl->window, &impl->current.x, &impl->current.y);
  gtk_window_get_size(impl->window, &impl->current.width, &impl->current.height);
}

// FALSE lets GTK go on with its own handling of the event; in on_delete it also lets the window
// close.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  record_normal(static_cast<WindowStateKeeper::Impl*>(data));
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<WindowStateKeeper::Impl*>(data);
  impl->current.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The file is read again just before saving, so that entries of other labels written since the
// start are kept. Only `data` is used, which lets `save` call this without an event; once the
// window is gone, the last recorded geometry is written.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WindowStateKeeper::Impl*>(data);
  record_normal(impl);
  if (impl->leave_file) return FALSE;
  WindowStates states = load_window_states(impl->file);
  states.insert_or_assign(impl->label, impl->current);
  (void)save_window_states(impl->file, states);  // a failed save only loses the remembered state
  return FALSE;
}

}  // namespace

WindowStateKeeper::WindowStateKeeper(std::filesystem::path file, webview::Window& window) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->label = window.label();
  impl_->window = webview::native_window(window);
  WindowStates states;
  if (auto text = read_own_file(impl_->file)) {
    states = parse_window_states(*text);
  } else if (text.error().why != FileRefusal::Why::Missing) {
    report_ignored_file(impl_->file, text.error().reason);
    impl_->leave_file = true;
  }
  if (auto it = states.find(impl_->label); it != states.end()) {
    const WindowGeometry& g = it->second;
    // The normal size and position are set before maximising, so that the window has them to
    // return to.
    gtk_window_resize(impl_->window, g.width, g.height);
    gtk_window_move(impl_->window, g.x, g.y);
    if (g.maximized) gtk_window_maximize(impl_->window);
    // Taken from the file and not asked of GTK, where the requests above may not have taken effect
    // yet.
    impl_->current = g;
  } else {
    // Without this a first save could hold a width of 0, which read_geometry refuses.
    record_normal(impl_.get());
  }
  // The handlers get the bare Impl pointer, so they must be disconnected before it is freed.
  impl_->signals.push_back(g_signal_connect(impl_->window, "configure-event", G_CALLBACK(on_configure), impl_.get()));
  impl_->signals.push_back(g_signal_connect(impl_->window, "window-state-event", G_CALLBACK(on_state), impl_.get()));
  impl_->signals.push_back(g_signal_connect(impl_->window, "delete-event", G_CALLBACK(on_delete), impl_.get()));
  g_object_add_weak_pointer(G_OBJECT(impl_->window), reinterpret_cast<gpointer*>(&impl_->window));
}

WindowStateKeeper::~WindowStateKeeper() {
  // A destroyed window has already dropped its handlers and cleared this pointer.
  if (!impl_->window) return;
  for (gulong id : impl_->signals) g_signal_handler_disconnect(impl_->window, id);
  g_object_remove_weak_pointer(G_OBJECT(impl_->window), reinterpret_cast<gpointer*>(&impl_->window));
}

void WindowStateKeeper::save() { on_delete(nullptr, nullptr, impl_.get()); }

}  // namespace orv::shell
