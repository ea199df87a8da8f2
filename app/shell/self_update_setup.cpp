/*
 * Fills one SelfUpdate record with closures over the start's parts, through which the update code
 * makes an updater, runs jobs, notifies and restarts. Building the record starts none of this
 * work; it happens when a closure is called.
 */
#include "app/shell/self_update_setup.hpp"

#include "app/notifications/notifications.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "orv/app_settings.hpp"
#include "platform/updater/install.hpp"

namespace orv::shell {

std::shared_ptr<const update::SelfUpdate> make_self_update(SelfUpdateParts parts) {
  auto self = std::make_shared<update::SelfUpdate>();
  const std::string version = parts.core->version;
  // The program path is looked up at each call, so a failed lookup fails that call and not the
  // start.
  self->make_updater = [version]() -> Result<std::unique_ptr<updater::Updater>> {
    const auto program = updater::running_program();
    if (!program) return fail(EngineErrorKind::Unavailable, "the running program cannot be found");
    updater::UpdaterConfig config;
    config.endpoint = std::string(app_build::kUpdaterEndpoint);
    config.public_key = std::string(app_build::kUpdaterPubkey);
    config.running_version = version;
    config.target = *program;
    config.user_agent = "Orvesta-Desktop/" + version + " Linux";
    return updater::make_updater(std::move(config));
  };
  // Kept as a raw pointer, so the runtime must outlive every copy of these closures.
  rt::Runtime* runtime = &parts.runtime;
  self->run_detached = [runtime](std::function<void()> job) {
    runtime->spawn([runtime, job = std::move(job)]() -> boost::asio::awaitable<void> {
      auto run = job;
      (void)co_await runtime->run_blocking(std::move(run));
    });
  };
  self->show_update_required_page = std::move(parts.show_update_required_page);
  self->save_window_state = std::move(parts.save_window_state);
  self->restart = std::move(parts.request_restart);
  // Held weakly: the notifier's action handler holds this record, so a strong pointer would close
  // an ownership cycle.
  std::weak_ptr<notify::Notifier> notifier = parts.notifier;
  // A copy, because capturing `self` would make the record own itself.
  auto detached = self->run_detached;
  // The server's answer is not waited for on the gate's task.
  self->show_update_notification = [notifier, detached](const std::string& v) {
    detached([notifier, v] {
      if (auto n = notifier.lock()) notifications::show_update_notification(*n, "Orvesta", v);
    });
  };
  return self;
}

}  // namespace orv::shell
