/*
 * Shows a page notification through the shell's notifier and answers the JSON text null, or an
 * error when that failed. The work goes to a blocking thread when a runtime is current and runs in
 * place otherwise.
 */
#include "app/commands/bodies.hpp"
#include "app/notifications/notifications.hpp"

namespace orv::commands {

namespace {

// No notification service was made (no session bus): nothing can be shown.
struct Unreachable final : notify::Notifier {
  Result<void> show(const notify::Notification&) override {
    return fail(EngineErrorKind::Unavailable, notifications::kNotShown);
  }
  void set_action_handler(notify::ActionHandler) override {}
};

boost::asio::awaitable<Result<std::string>> show_notification(CommandInput input) {
  // The shared pointer is copied into the job, so the notifier stays alive while another thread
  // uses it.
  const std::shared_ptr<notify::Notifier> notifier = input.shell ? input.shell->notifier : nullptr;
  // The server's answer is waited for off the runtime's task threads.
  rt::Runtime* runtime = rt::Runtime::current();
  auto job = [notifier, title = input.text(0), body = input.text(1)]() -> Result<void> {
    // Stands in for a null notifier, so its absence takes the same error path as a failed show.
    Unreachable absent;
    return notifications::show_page_notification(notifier ? *notifier : absent, title, body);
  };
  Result<void> shown;
  if (runtime != nullptr) {
    auto waited = co_await runtime->run_blocking(std::move(job));
    // The outer result tells whether the job finished, the inner one what showing gave.
    if (!waited) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, notifications::kNotShown));
    shown = std::move(*waited);
  } else {
    shown = job();
  }
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return std::string("null");
}

}  // namespace

CommandBody notification_command_body(std::string_view command) {
  if (command == "show_notification") return show_notification;
  return {};
}

}  // namespace orv::commands
