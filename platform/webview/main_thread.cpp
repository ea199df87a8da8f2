/*
 * Puts a gate that can be closed before the application's own main-thread posting, so late work is
 * refused.
 */
#include "platform/webview/main_thread.hpp"

#include "platform/webview/app.hpp"

namespace orv::webview {

bool GtkMainThread::post(std::move_only_function<void()> fn) {
  if (closed_.load()) return false;
  post_to_main(std::move(fn));
  return true;
}

bool GtkMainThread::is_main_thread() const { return on_main_thread(); }

}  // namespace orv::webview
