// The runtime's hop to the GTK main thread: posts to the default GLib main
// context, which the framework's event loop runs.
#pragma once

#include <atomic>

#include "local-providers/runtime/main_thread.hpp"

namespace orv::webview {

class GtkMainThread final : public rt::MainThreadHop {
 public:
  // Any thread. False once closed (the function is dropped unrun).
  bool post(std::move_only_function<void()> fn) override;
  bool is_main_thread() const override;
  // Refuses further posts (the event loop has ended).
  void close() noexcept { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace orv::webview
